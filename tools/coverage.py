#!/usr/bin/python3
"""What ./board coverage runs around the coverage tree's programs.

  coverage.py corpus BOARDSIM OUTDIR
      writes one scenario file per case of tests/images/fault_corpus.json (the case's patch over
      the built-in scenario, as the differential test merges it) into OUTDIR (the sideband
      time-out cases into OUTDIR/time-outs) and prints their paths
  coverage.py report --profdata FILE --objects PROGRAM... --html DIR --uncovered FILE
                     [--parts TEXT] [--images FILE]
      writes llvm-cov's HTML report of the firmware sources into DIR, the regions no run reached
      into FILE (per source file), and prints a one-screen summary; with --images, the lines the
      shipped images executed (coverage_images.py) beside the host build's
"""
import json
import os
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LLVM_COV = "llvm-cov-14"


def merge_patch(target, patch):
    """RFC 7386: objects merge key by key, null removes, anything else replaces."""
    if not isinstance(patch, dict):
        return patch
    if not isinstance(target, dict):
        target = {}
    out = dict(target)
    for key, value in patch.items():
        if value is None:
            out.pop(key, None)
        else:
            out[key] = merge_patch(out.get(key), value)
    return out


def corpus(boardsim, outdir):
    default = json.loads(subprocess.run([boardsim, "--print-default-scenario"], check=True,
                                        capture_output=True, text=True).stdout)
    with open(os.path.join(REPO, "tests/images/fault_corpus.json")) as f:
        cases = json.load(f)["cases"]
    os.makedirs(outdir, exist_ok=True)
    for case in cases:
        scenario = merge_patch(default, case["patch"])
        scenario["description"] = case["name"]
        if "course" in case:
            scenario["course"] = case["course"]
        # The sideband's full time-outs take seconds on the host build and minutes on the
        # images: a folder of their own, which the images' part leaves out.
        folder = os.path.join(outdir, "time-outs") if case.get("time_outs") else outdir
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, case["name"] + ".json")
        with open(path, "w") as f:
            json.dump(scenario, f, indent=1)
        print(path)


def firmware_file(name):
    """The tree-relative path of a firmware source, or None for anything else."""
    name = os.path.normpath(name)
    at = name.find("firmware/")
    if name.startswith("/") and not name.startswith(REPO):
        return None
    return name[at:] if at >= 0 else None


def uncovered_regions(export):
    """(file, first line, first column, last line, last column) of the code regions that no
    copy of the code ran: the chipset library is built once per phase, and a region counts as
    reached when any phase's copy ran it."""
    counts = {}
    for data in export["data"]:
        for function in data["functions"]:
            names = function["filenames"]
            for region in function["regions"]:
                line0, col0, line1, col1, count, file_id, _expanded, kind = region[:8]
                if kind != 0:  # code regions only (not skipped or expansion regions)
                    continue
                name = firmware_file(names[file_id])
                if name is None:
                    continue
                key = (name, line0, col0, line1, col1)
                counts[key] = max(counts.get(key, 0), count)
    return sorted(k for k, c in counts.items() if c == 0)


def source_line(name, number):
    try:
        with open(os.path.join(REPO, name)) as f:
            for n, line in enumerate(f, 1):
                if n == number:
                    return line.strip()
    except OSError:
        pass
    return ""


def percent(part):
    count, covered = part.get("count", 0), part.get("covered", 0)
    if count == 0:
        return "      -      "
    return f"{covered:4}/{count:<4} {100.0 * covered / count:3.0f}%"


def compare_images(images, common, sources):
    """The images' line coverage per file, and the lines one build runs and the other does not,
    listed beside the images' file."""
    with open(images) as f:
        image = json.load(f)
    lcov = "" if common is None else subprocess.run(
        [LLVM_COV, "export", "-format=lcov"] + common + sources, check=True, capture_output=True,
        text=True, cwd=REPO).stdout
    host = {}
    name = None
    for line in lcov.splitlines():
        if line.startswith("SF:"):
            name = firmware_file(line[3:])
        elif line.startswith("DA:") and name:
            number, count = line[3:].split(",")[:2]
            host.setdefault(name, {})
            host[name][int(number)] = max(host[name].get(int(number), 0), int(count))
    files, host_only, image_only = {}, [], []
    for name, lines in image["lines"].items():
        ran = {int(n) for n, r in lines.items() if r}
        files[name] = {"count": len(lines), "covered": len(ran)}
        for n in sorted(int(n) for n in lines):
            counted = host.get(name, {}).get(n)
            if common is None:
                if n not in ran:
                    host_only.append((name, n))
            elif counted and n not in ran:
                host_only.append((name, n))
            elif n in ran and counted == 0:
                image_only.append((name, n))
    listing = os.path.splitext(images)[0] + ".txt"
    with open(listing, "w") as out:
        if common is None:
            out.write("# Lines with code in the images that they never executed\n")
        else:
            out.write("# Lines the host build ran that the images never executed (with code in "
                      "them)\n")
        for name, n in host_only:
            out.write(f"{'never run' if common is None else 'host only'}   {name}:{n}  "
                      f"{source_line(name, n)[:90]}\n")
        out.write("\n# Lines the images executed that the host build never ran\n")
        for name, n in image_only:
            out.write(f"images only {name}:{n}  {source_line(name, n)[:90]}\n")
    return {"files": files, "runs": image["runs"], "host_only": len(host_only),
            "image_only": len(image_only), "listing": listing,
            "total": {"count": sum(f["count"] for f in files.values()),
                      "covered": sum(f["covered"] for f in files.values())}}


def report(args):
    profdata = args[args.index("--profdata") + 1]
    html = args[args.index("--html") + 1]
    uncovered_path = args[args.index("--uncovered") + 1]
    parts = args[args.index("--parts") + 1] if "--parts" in args else ""
    images = args[args.index("--images") + 1] if "--images" in args else None
    objects = args[args.index("--objects") + 1:]
    objects = [o for o in objects[:next((i for i, o in enumerate(objects) if o.startswith("--")),
                                        len(objects))]]
    object_args = [objects[0]] + [a for o in objects[1:] for a in ("-object", o)]
    sources = [os.path.join(REPO, "firmware")]
    common = ["-instr-profile", profdata] + object_args
    if not profdata:
        # Only the images ran: their lines alone.
        image_lines = compare_images(images, None, sources)
        print("lines of firmware/ the images execute (no host-build part ran)")
        for name, f in sorted(image_lines["files"].items()):
            print(f"{name[len('firmware/'):]:<40} {percent(f):>13}")
        print(f"{'total':<40} {percent(image_lines['total']):>13}")
        print(f"{image_lines['runs']} image runs; lines with code that never ran: "
              f"{os.path.relpath(image_lines['listing'])}")
        return
    subprocess.run([LLVM_COV, "show", "-format=html", "-output-dir", html,
                    "-show-line-counts-or-regions", "-show-branches=count",
                    "-show-expansions", "-project-title=firmware/ covered by " + (parts or "runs")]
                   + common + sources, check=True, cwd=REPO)
    export = json.loads(subprocess.run([LLVM_COV, "export", "-format=text"] + common + sources,
                                       check=True, capture_output=True, text=True,
                                       cwd=REPO).stdout)

    files = {}
    for data in export["data"]:
        for f in data["files"]:
            name = firmware_file(f["filename"])
            if name is not None:
                files[name] = f["summary"]
    regions = uncovered_regions(export)
    by_file = {}
    for name, line0, col0, line1, col1 in regions:
        by_file.setdefault(name, []).append((line0, col0, line1, col1))
    with open(uncovered_path, "w") as out:
        out.write("# Code regions of firmware/ that no run reached (any phase's copy counts)\n")
        for name in sorted(by_file):
            out.write(f"\n{name}: {len(by_file[name])} regions\n")
            for line0, col0, line1, col1 in by_file[name]:
                where = f"{line0}:{col0}" + (f"-{line1}:{col1}" if line1 != line0 else f"-{col1}")
                out.write(f"  {where:<16} {source_line(name, line0)[:90]}\n")

    image_lines = None
    if images:
        image_lines = compare_images(images, common, sources)

    print(f"coverage of firmware/ by {parts or 'the runs'} (host build)")
    header = f"{'file':<40} {'lines':>13} {'branches':>13} {'regions':>13}"
    if image_lines is not None:
        header += f" {'image lines':>13}"
    print(header)
    totals = {"lines": [0, 0], "branches": [0, 0], "regions": [0, 0]}
    for name in sorted(files):
        s = files[name]
        row = f"{name[len('firmware/'):]:<40} {percent(s['lines']):>13} " \
              f"{percent(s['branches']):>13} {percent(s['regions']):>13}"
        if image_lines is not None:
            row += f" {percent(image_lines.get('files', {}).get(name, {})):>13}"
        print(row)
        for key in totals:
            totals[key][0] += s[key]["covered"]
            totals[key][1] += s[key]["count"]
    total = f"{'total':<40} " + " ".join(
        f"{percent({'covered': c, 'count': n}):>13}" for c, n in totals.values())
    if image_lines is not None:
        total += f" {percent(image_lines.get('total', {})):>13}"
    print(total)
    print(f"{len(regions)} regions in {len(by_file)} files never reached: "
          f"{os.path.relpath(uncovered_path)}")
    if image_lines is not None:
        print(f"image lines: {image_lines['runs']} image runs; lines the host build covers but the "
              f"images never execute: {image_lines['host_only']}, the reverse: "
              f"{image_lines['image_only']} ({os.path.relpath(image_lines['listing'])})")
    print(f"report: {os.path.relpath(os.path.join(html, 'index.html'))}")


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "corpus":
        corpus(sys.argv[2], sys.argv[3])
        return 0
    if len(sys.argv) >= 2 and sys.argv[1] == "report":
        report(sys.argv[2:])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
