#!/usr/bin/python3
"""The lines of firmware/ the shipped images execute, for ./board coverage.

Runs boardsim on the images (--images --executed) over the default course and every scenario
file of a folder (not its subfolders: the sideband time-outs take minutes on the images), joins the blocks of code each module ran, and maps each instruction of the
images' debug files (the same links with DWARF) to its source lines, inline frames included: a
line has code in an image when some instruction names it, and ran when such an instruction lay
in a block that ran. Nothing is added to the images: the blocks come from the emulator.

Usage: coverage_images.py --boardsim PROGRAM --images DIR --scenarios DIR --out FILE.json
Writes {"lines": {file: {line: 1 ran | 0 not}}, "runs": n}.
"""
import bisect
import json
import os
import re
import subprocess
import sys
import tempfile

MODULES = ["BoardGpioPei", "BoardSioPei", "BoardDxe", "BoardWakeSmm"]


def arg(name):
    return sys.argv[sys.argv.index(name) + 1]


def text_vma(path):
    """(image base, VMA of .text) of a PE file, from llvm-objdump's headers."""
    out = subprocess.run(["llvm-objdump-14", "-h", "-p", path], check=True, capture_output=True,
                         text=True).stdout
    base = int(re.search(r"^ImageBase\s+([0-9a-fA-F]+)", out, re.M).group(1), 16)
    text = int(re.search(r"^\s*\d+\s+\.text\s+[0-9a-f]+\s+([0-9a-f]+)", out, re.M).group(1), 16)
    return base, text


def tree_path(name):
    while name.startswith("./"):
        name = name[2:]
    at = name.find("firmware/")
    return name[at:] if at >= 0 else None


def instruction_frames(debug):
    """Every instruction address of the debug file's code with its frames' (file, line)."""
    out = subprocess.run(["llvm-objdump-14", "-d", "--no-show-raw-insn", debug], check=True,
                         capture_output=True, text=True).stdout
    addresses = [int(m.group(1), 16) for m in re.finditer(r"^\s*([0-9a-f]+):\s", out, re.M)]
    result = subprocess.run(["llvm-symbolizer-14", "--obj=" + debug, "--inlining",
                             "--output-style=LLVM"], input="".join(f"0x{a:x}\n" for a in addresses),
                            check=True, capture_output=True, text=True).stdout
    frames = []
    for chunk in result.split("\n\n"):
        lines = chunk.strip("\n").split("\n")
        places = []
        for place in lines[1::2]:
            file, _, rest = place.rpartition(":")
            file, _, line = file.rpartition(":")
            path = tree_path(file)
            if path and line.isdigit() and int(line) > 0:
                places.append((path, int(line)))
        frames.append(places)
    return list(zip(addresses, frames[:len(addresses)]))


def main():
    boardsim, images, scenarios, out = (arg("--boardsim"), arg("--images"), arg("--scenarios"),
                                        arg("--out"))
    runs = [None] + sorted(os.path.join(scenarios, f) for f in os.listdir(scenarios)
                           if f.endswith(".json")) if os.path.isdir(scenarios) else [None]
    blocks = {m: {} for m in MODULES}
    with tempfile.TemporaryDirectory(prefix="image-coverage-") as work:
        executed = os.path.join(work, "executed.json")
        for scenario in runs:
            command = [boardsim, "--images", "-q", "--no-source-lines", "--executed", executed,
                       "--out", os.path.join(work, "out")]
            if scenario:
                command += ["--scenario", scenario]
            status = subprocess.run(command, stdout=subprocess.DEVNULL).returncode
            # 3 and 5: the scenario's findings, what it is for; anything else: it did not run.
            if status not in (0, 3, 5):
                print(f"coverage_images: {scenario or 'default course'}: boardsim exited {status}",
                      file=sys.stderr)
                return 1
            with open(executed) as f:
                for m in json.load(f)["modules"]:
                    for start, size in m["blocks"]:
                        have = blocks.setdefault(m["module"], {})
                        have[start] = max(have.get(start, 0), size)

    lines = {}
    for module in MODULES:
        efi, debug = (os.path.join(images, module + ext) for ext in (".efi", ".debug"))
        efi_base, efi_text = text_vma(efi)
        _, debug_text = text_vma(debug)
        # An RVA of the image is this far from the same instruction's address in the debug file.
        delta = debug_text - (efi_text - efi_base)
        starts = sorted(blocks.get(module, {}))
        ends = [s + blocks[module][s] for s in starts]
        for address, places in instruction_frames(debug):
            rva = address - delta
            i = bisect.bisect_right(starts, rva) - 1
            ran = i >= 0 and any(starts[j] <= rva < ends[j] for j in range(max(0, i - 8), i + 1))
            for file, line in places:
                per_file = lines.setdefault(file, {})
                per_file[str(line)] = max(per_file.get(str(line), 0), 1 if ran else 0)
    with open(out, "w") as f:
        json.dump({"lines": lines, "runs": len(runs)}, f, indent=0, sort_keys=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
