#!/usr/bin/env python3
"""The files boardsim writes, read by the tools the README names for them.

  artefacts_test.py timeline BOARDSIM WORKDIR         timeline.svg is well-formed SVG and shows
                                                      every course step and every pad
  artefacts_test.py readme-commands BOARDSIM WORKDIR README [IMAGES]
                                                      the commands README.md and docs/ print, run
                                                      as written: sigrok-cli and jq on boardsim's
                                                      files, UEFIExtract and fwpack on the images;
                                                      and every link between the pages resolves

Each runs the default course into WORKDIR/out first.
"""
import json
import re
import shlex
import shutil
import subprocess
import tempfile
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

SVG = "{http://www.w3.org/2000/svg}"


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def run_boardsim(boardsim, workdir):
    workdir = Path(workdir)
    if workdir.exists():
        shutil.rmtree(workdir)
    workdir.mkdir(parents=True)
    subprocess.run([boardsim], cwd=workdir, check=True, stdout=subprocess.DEVNULL)
    return workdir


def vcd_pads(path):
    return re.findall(r"^\$var wire 1 \S+ (\S+) \$end$", path.read_text(), re.M)


def check_timeline(boardsim, workdir):
    workdir = run_boardsim(boardsim, workdir)
    course = json.loads(subprocess.run([boardsim, "--print-default-scenario"], check=True,
                                       capture_output=True, text=True).stdout)["course"]
    try:
        root = ET.parse(workdir / "out" / "timeline.svg").getroot()
    except ET.ParseError as error:
        fail(f"timeline.svg is not well-formed XML: {error}")
    if root.tag != SVG + "svg":
        fail(f"the root element is {root.tag}, not svg")
    texts = [t.text or "" for t in root.iter(SVG + "text")]
    # One row per step of the course, in course order (repeated steps repeat).
    step_names = set(course)
    rows = [t for t in texts if t in step_names]
    if rows != course:
        fail(f"step rows {rows}, course {course}")
    pads = vcd_pads(workdir / "out" / "pads.vcd")
    if len(pads) != 5:
        fail(f"pads.vcd names {pads}")
    for pad in pads:
        if not any(t.startswith(pad + " ") for t in texts):
            fail(f"no row for {pad}")
        lines = [p for p in root.iter(SVG + "polyline")
                 if (p.findtext(SVG + "title") or "").startswith(pad + ":")]
        if len(lines) != 1:
            fail(f"{pad}: {len(lines)} level lines")
    tips = [t.text or "" for t in root.iter(SVG + "title")]
    for what in ("PEI Stall 100000 us", "PEI Stall 20000 us", "Stall 10000 us:", "S3 sleep:"):
        if not any(t.startswith(what) for t in tips):
            fail(f"no bar for {what}")
    if sum(t.startswith("S3 sleep:") for t in tips) != course.count("resume"):
        fail("not one sleep bar per resume")
    print(f"timeline.svg: {len(course)} steps, {len(pads)} pads")


def readme_block_after(readme, marker):
    at = readme.index(marker)
    block = re.search(r"```sh\n(.*?)```", readme[at:], re.S)
    return block.group(1)


def doc_pages(readme_path):
    """README.md and the pages of docs/ beside it."""
    readme = Path(readme_path)
    return [readme] + sorted((readme.parent / "docs").glob("*.md"))


def docs_text(readme_path):
    return "\n".join(page.read_text() for page in doc_pages(readme_path))


def anchor(heading):
    """The fragment a heading gets (lower case, punctuation dropped, spaces as hyphens)."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def check_links(readme_path):
    """Every relative link of the pages names a file that exists, and a heading of it when it
    has a fragment."""
    bad = []
    count = 0
    for page in doc_pages(readme_path):
        text = re.sub(r"```.*?```", "", page.read_text(), flags=re.S)
        for target in re.findall(r"\]\(([^)\s]+)\)", text):
            if re.match(r"^[a-z]+:", target):
                continue
            count += 1
            path, _, fragment = target.partition("#")
            linked = (page.parent / path).resolve() if path else page
            if not linked.exists():
                bad.append(f"{page.name}: {target}: no such file")
            elif fragment and linked.suffix == ".md":
                headings = re.findall(r"^#+ (.*)$", linked.read_text(), re.M)
                if fragment not in {anchor(h) for h in headings}:
                    bad.append(f"{page.name}: {target}: no such heading")
    if bad:
        fail("links that do not resolve:\n  " + "\n  ".join(bad))
    print(f"links: {count} resolve")


def check_readme_commands(boardsim, workdir, readme_path):
    workdir = run_boardsim(boardsim, workdir)
    readme = docs_text(readme_path)

    # sigrok-cli: one sample per millisecond; the pulses are 100 and 20 low samples.
    command = next(line for line in readme.splitlines() if line.startswith("sigrok-cli "))
    result = subprocess.run(shlex.split(command), cwd=workdir, capture_output=True, text=True)
    if result.returncode != 0:
        fail(f"{command}: exit {result.returncode}: {result.stderr}")
    samples = {}
    for line in result.stdout.splitlines():
        match = re.match(r"^(pad_[0-9A-F]{8}):(.*)$", line)
        if match:
            samples[match.group(1)] = samples.get(match.group(1), "") + match.group(2)
    for pad, width in (("pad_0B0E0015", 100), ("pad_0B08000B", 20)):
        lows = [len(run) for run in re.findall(r"[.\\]+", samples.get(pad, ""))]
        if not any(abs(run - width) <= 1 for run in lows):
            fail(f"{pad}: low runs {lows} in the sigrok-cli output, none of {width} ms\n"
                 + result.stdout[:2000])
    print("sigrok-cli: pulses of 100 and 20 ms")

    # jq: each recipe of the trace.jsonl section, as written.
    block = readme_block_after(readme, "Three recipes:")
    recipes = [r.strip() for r in re.split(r"^#.*$", block, flags=re.M) if r.strip()]
    expected = ["BoardGpioPei\t", "s3 BoardWakeSmm GPE0_EN_127_96 <- 0x1AA00",
                '"target":"0:31.0 GEN_RANGE0"']
    if len(recipes) != len(expected):
        fail(f"{len(recipes)} jq recipes in the README")
    for recipe, want in zip(recipes, expected):
        result = subprocess.run(["bash", "-c", recipe], cwd=workdir, capture_output=True,
                                text=True)
        if result.returncode != 0 or want not in result.stdout:
            fail(f"{recipe}\nexit {result.returncode}: {result.stderr}\n{result.stdout[:1000]}")
    print(f"jq: {len(recipes)} recipes")


def check_uefiextract_command(readme_path, images):
    """The README's UEFIExtract command, run as printed from a root holding a copy of
    build/images/Board.fv (the real build folder gets no dump)."""
    readme = docs_text(readme_path)
    command = next(line for line in readme.splitlines() if "UEFIExtract Board.fv" in line)
    if shutil.which("UEFIExtract") is None:
        print("UEFIExtract: not installed, command not run")
        return
    with tempfile.TemporaryDirectory(prefix="uefiextract-readme-") as root:
        folder = Path(root) / "build" / "images"
        folder.mkdir(parents=True)
        shutil.copyfile(Path(images) / "Board.fv", folder / "Board.fv")
        result = subprocess.run(["bash", "-c", command], cwd=root, capture_output=True, text=True)
        said = (result.stdout + result.stderr).strip()
        expected = "parse: not a single Volume Top File is found, the image may be corrupted"
        if result.returncode != 0 or said != expected or not (folder / "Board.fv.dump").is_dir():
            fail(f"{command}: exit {result.returncode}: {said}")
        if expected not in readme:
            fail("the README does not quote what UEFIExtract says")
    print(f"UEFIExtract: {command}")


def check_fwpack_commands(readme_path, images):
    """The fwpack commands of docs/integrating.md, run as printed in a copy of the release folder
    build/release (beside build/images) and nothing else; its SHA256SUMS checked there too."""
    commands = [line for line in docs_text(readme_path).splitlines()
                if line.startswith("tools/fwpack/fwpack.py add-to-")]
    if len(commands) != 2:
        fail(f"{len(commands)} fwpack commands in the docs, expected 2")
    release = Path(images).resolve().parent / "release"
    with tempfile.TemporaryDirectory(prefix="fwpack-docs-") as parent:
        root = Path(parent) / "release"
        shutil.copytree(release, root)
        sums = subprocess.run(["sha256sum", "--quiet", "-c", "SHA256SUMS"], cwd=root,
                              capture_output=True, text=True)
        if sums.returncode != 0:
            fail(f"sha256sum -c SHA256SUMS in the release folder: {sums.stdout}{sums.stderr}")
        for command in commands:
            firmware = next(w for w in shlex.split(command) if w.startswith("/usr/share/OVMF/"))
            if not Path(firmware).exists():
                print(f"fwpack: {firmware} not installed, command not run")
                continue
            result = subprocess.run(["bash", "-c", command], cwd=root, capture_output=True,
                                    text=True)
            out = shlex.split(command)[shlex.split(command).index("--out") + 1]
            if result.returncode != 0 or not (Path(root) / out).is_file() \
                    or "wrote " not in result.stdout:
                fail(f"{command}: exit {result.returncode}: {result.stdout}{result.stderr}")
            print(f"fwpack: {command.split()[1]} wrote {out}")


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "timeline":
        check_timeline(sys.argv[2], sys.argv[3])
    elif len(sys.argv) >= 5 and sys.argv[1] == "readme-commands":
        check_readme_commands(sys.argv[2], sys.argv[3], sys.argv[4])
        check_links(sys.argv[4])
        if len(sys.argv) >= 6 and sys.argv[5]:
            check_uefiextract_command(sys.argv[4], sys.argv[5])
            check_fwpack_commands(sys.argv[4], sys.argv[5])
    else:
        print(__doc__)
        sys.exit(2)


if __name__ == "__main__":
    main()
