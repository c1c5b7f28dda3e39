#!/usr/bin/python3
"""The release checksums: build/images/SHA256SUMS lists every shipped file once (each module's
image and FFS file, each PEI module's TE image, Board.fv and Board.fv.json, as the volume's
manifest names the modules) and nothing else, and `sha256sum -c` in the images folder accepts
it.

Exit status 0: pass; 1: fail."""
import argparse
import json
import os
import subprocess
import sys


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--images", required=True, help="the build's images folder")
    args = parser.parse_args()
    with open(os.path.join(args.images, "Board.fv.modules.json"), encoding="utf-8") as f:
        manifest = json.load(f)
    expected = {"Board.fv", "Board.fv.json"}
    for module in manifest["modules"]:
        expected |= {module["image"], module["name"] + ".ffs"}
        if module["type"] == "PEIM":
            expected.add(module["name"] + ".te")
    with open(os.path.join(args.images, "SHA256SUMS"), encoding="utf-8") as f:
        listed = [line.rstrip("\n").split("  ", 1)[1] for line in f]
    problems = []
    twice = sorted({name for name in listed if listed.count(name) > 1})
    if twice:
        problems.append(f"listed more than once: {twice}")
    if set(listed) != expected:
        problems.append(f"missing: {sorted(expected - set(listed))}, "
                        f"not shipped: {sorted(set(listed) - expected)}")
    result = subprocess.run(["sha256sum", "-c", "--strict", "SHA256SUMS"], cwd=args.images,
                            capture_output=True, text=True, check=False)
    if result.returncode != 0:
        problems.append("sha256sum -c: " + result.stdout + result.stderr)
    for p in problems:
        print("FAIL: " + p)
    if not problems:
        print(f"SHA256SUMS: {len(listed)} files, all matching")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
