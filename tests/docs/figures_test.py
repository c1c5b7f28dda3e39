#!/usr/bin/env python3
"""The figures README.md and docs/ quote from a run, held to a run of today's build.

  figures_test.py check  BOARDSIM WORKDIR SOURCE   fails naming each figure the run contradicts
  figures_test.py update BOARDSIM WORKDIR SOURCE   writes today's figures into the pages (and a
                                                   new docs/report.png, where Chromium is)

A page marks each such figure where it stands:

  the default run has <!--fig run.default.records-->2,967<!--/fig--> records

(the comments do not show on the rendered page); a source line is marked after it with the text
that line holds, `board_dxe.cpp:84`<!--line SpiPeripheralStartup()-->. The names are those of FIGURES below. Besides
the marked figures, a record count, a size in KB, a peak stack or a source line (file.cpp:N)
written in prose without a mark fails the check, so that no new figure goes unchecked; code
blocks (what a tool prints) are left alone, except the lines of trace.txt a page quotes, which
must be lines of the default run's trace.txt. docs/report.png carries the record count its
picture shows in a text chunk ("boardsim records"), held to the run's like the pages.
"""
import base64
import json
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib
from pathlib import Path

MARK = re.compile(r"<!--fig ([^>]+?)-->(.*?)<!--/fig-->", re.S)
# A source line a page names, and the text that line holds: `file.cpp:84`<!--line Text()-->.
LINE = re.compile(r"([\w/.-]+\.(?:cpp|h|py)):(\d+)(`?)<!--line (.+?)-->")
# Figures that must carry a mark when written in prose.
UNMARKED = [
    (re.compile(r"\b\d[\d,]*\s*KB\b"), "a size in KB"),
    (re.compile(r"\b\d[\d,]* (?:trace )?records\b"), "a record count"),
    (re.compile(r"\b[\w/.-]+\.(?:cpp|h|py):\d+\b"), "a source line"),
    (re.compile(r"\bpeak stack \d"), "a peak stack"),
]
TRACE_LINE = re.compile(r"^\[\d+\.\d{6} ms\] ")
PAGES = ["README.md", "CHANGELOG.md", "docs/*.md"]

# The scenarios whose runs the pages quote, by the name the figures use.
SCENARIOS = {
    "default": None,
    "spi_stuck": {"spi": {"status": "stuck_0x10"}},
}


def grouped(number):
    return f"{number:,}"


def kilobytes(size):
    return grouped((size + 500) // 1000)


class Run:
    """One boardsim run: its summary and files."""

    def __init__(self, boardsim, workdir, name, scenario, images):
        out = Path(workdir) / (name + ("-images" if images else ""))
        if out.exists():
            shutil.rmtree(out)
        out.mkdir(parents=True)
        # Relative paths: the page names the scenario file, so its size must not depend on
        # where the test runs.
        args = [str(Path(boardsim).resolve()), "--out", "out"]
        if scenario is not None:
            (out / "scenario.json").write_text(json.dumps(scenario))
            args += ["--scenario", "scenario.json"]
        if images:
            args.append("--images")
        done = subprocess.run(args, cwd=out, stdout=subprocess.PIPE, text=True)
        if done.returncode not in (0, 3):
            raise SystemExit(f"FAIL: boardsim {' '.join(args[1:])} exited {done.returncode}")
        self.text = done.stdout
        self.out = out / "out"

    def summary_number(self, pattern):
        found = re.findall(pattern, self.text[self.text.rfind("== end at"):])
        if not found:
            raise SystemExit(f"FAIL: the summary has no '{pattern}'")
        return int(found[0])


def figures(boardsim, workdir, source):
    """Every figure the pages may quote, by name, as the pages write it."""
    values = {}
    for name, scenario in SCENARIOS.items():
        run = Run(boardsim, workdir, name, scenario, images=False)
        values[f"run.{name}.records"] = grouped(run.summary_number(r"(\d+) trace records"))
        values[f"run.{name}.accesses"] = grouped(run.summary_number(r"(\d+) accesses in"))
        values[f"run.{name}.report_kb"] = kilobytes((run.out / "report.html").stat().st_size)
        values[f"run.{name}.trace_jsonl_kb"] = kilobytes((run.out / "trace.jsonl").stat().st_size)
        failures = re.search(r"failures and time-outs: (\d+)", run.text[run.text.rfind("== end"):])
        values[f"run.{name}.failures"] = grouped(int(failures.group(1)) if failures else 0)
        different = re.search(r"failures and time-outs: \d+ \((\d+) different\)",
                              run.text[run.text.rfind("== end"):])
        values[f"run.{name}.failures_different"] = (different.group(1) if different
                                                    else values[f"run.{name}.failures"])
        checks = re.findall(r"restore check: (\d+) registers", run.text)
        for i, count in enumerate(checks):
            values[f"run.{name}.restore_check.{i + 1}"] = count
    images = Run(boardsim, workdir, "default", None, images=True)
    # "image: BoardSioPei entry: 6382 instructions, peak stack 176 bytes": the largest of each.
    for what, peak in re.findall(r"image: (.+?): \d+ instructions, peak stack (\d+) bytes",
                                 images.text):
        key = "images.stack." + what.replace("!", ".")
        values[key] = grouped(max(int(peak), int(values.get(key, "0").replace(",", ""))))
    # How long the first build takes, as ./board says before it builds.
    board = (Path(source) / "board").read_text()
    for var in ("FRESH_RUN_BUILD", "FRESH_TEST_BUILD"):
        values["build." + var.lower()] = re.search(var + r'="([^"]*)"', board).group(1)
    return values


def line_of(source, path, text):
    """The number of the first line of PATH (a path from the source tree, or one ending it)
    that holds TEXT."""
    candidates = [Path(source) / path] + sorted(Path(source).glob("**/" + Path(path).name))
    for candidate in candidates:
        if candidate.is_file() and str(candidate).endswith(path):
            for number, line in enumerate(candidate.read_text().splitlines(), start=1):
                if text in line:
                    return str(number)
    return None


def pages(source):
    for pattern in PAGES:
        yield from sorted(Path(source).glob(pattern))


def prose(text):
    """The text outside code blocks, code blocks blanked line for line."""
    lines, fenced = [], False
    for line in text.splitlines():
        if line.lstrip().startswith("```"):
            fenced = not fenced
            lines.append("")
        else:
            lines.append("" if fenced else line)
    return "\n".join(lines)


def png_text(path, key):
    data = Path(path).read_bytes()
    at = 8
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"tEXt" and body.split(b"\0", 1)[0] == key.encode():
            return body.split(b"\0", 1)[1].decode()
        at += 12 + length
    return None


def with_png_text(data, key, value):
    body = key.encode() + b"\0" + value.encode()
    chunk = struct.pack(">I4s", len(body), b"tEXt") + body
    chunk += struct.pack(">I", zlib.crc32(b"tEXt" + body) & 0xFFFFFFFF)
    # After IHDR (8-byte signature, 25-byte IHDR chunk).
    return data[:33] + chunk + data[33:]


def screenshot(report, png, records):
    """docs/report.png: the default run's report at its pad waveforms, the trace filtered to
    step pei.gpio and pad18 below them, in Chromium 1280 pixels wide."""
    if shutil.which("chromium") is None:
        print("chromium is not installed: docs/report.png left as it is")
        return
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "boardsim"))
    from report_browser_test import DevTools, start_chromium  # noqa: E402
    profile = tempfile.mkdtemp(prefix="figures-chromium-")
    browser = start_chromium(profile)
    try:
        dt = DevTools(browser)
        target = dt.call("Target.createTarget", url="about:blank")["targetId"]
        session = dt.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        dt.call("Page.enable", session)
        dt.call("Emulation.setDeviceMetricsOverride", session, width=1280, height=640,
                deviceScaleFactor=1, mobile=False)
        dt.call("Page.navigate", session,
                url=f"file://{report}#step=pei.gpio&register=pad18")
        dt.wait_event("Page.loadEventFired")
        dt.call("Runtime.evaluate", session,
                expression="document.getElementById('waveforms').previousElementSibling"
                           ".scrollIntoView()")
        data = dt.call("Page.captureScreenshot", session, format="png")["data"]
        png.write_bytes(with_png_text(base64.b64decode(data), "boardsim records", records))
    finally:
        browser.kill()
        browser.wait()
        shutil.rmtree(profile, ignore_errors=True)


def main():
    if len(sys.argv) != 5 or sys.argv[1] not in ("check", "update"):
        raise SystemExit(__doc__)
    mode, boardsim, workdir, source = sys.argv[1:]
    values = figures(boardsim, workdir, source)
    problems = []
    default_trace = set((Path(workdir) / "default" / "out" / "trace.txt").read_text()
                        .splitlines())
    for page in pages(source):
        text = page.read_text()
        name_of = page.relative_to(source)

        def value(name):
            return values.get(name)

        for match in MARK.finditer(text):
            name, stated = match.group(1).strip(), match.group(2)
            wanted = value(name)
            if wanted is None:
                problems.append(f"{name_of}: no figure named '{name}'")
            elif stated != wanted:
                problems.append(f"{name_of}: {name} is {wanted} in today's run, the page says "
                                f"{stated}")
        for match in LINE.finditer(text):
            path, stated, text_there = match.group(1), match.group(2), match.group(4)
            wanted = line_of(source, path, text_there)
            if wanted != stated:
                problems.append(f"{name_of}: {path}:{stated} is to hold '{text_there}', which is "
                                f"on line {wanted}")
        for number, line in enumerate(text.splitlines(), start=1):
            for match in MARK.finditer(line):
                if line[:match.start()].count("`") % 2:
                    problems.append(f"{name_of}:{number}: a figure mark inside code, where it "
                                    f"shows as written")
        # Trace lines a page quotes in a code block: each as the default run writes it.
        for number, line in enumerate(text.splitlines(), start=1):
            if TRACE_LINE.match(line) and line not in default_trace:
                problems.append(f"{name_of}:{number}: trace line not in today's default run: "
                                f"{line}")
        blank = lambda m: " " * len(m.group(0))
        unmarked = prose(LINE.sub(blank, MARK.sub(blank, text)))
        for pattern, what in UNMARKED:
            for match in pattern.finditer(unmarked):
                line = unmarked.count("\n", 0, match.start()) + 1
                problems.append(f"{name_of}:{line}: {what} without a figure mark: "
                                f"'{match.group(0)}'")
        if mode == "update":
            updated = MARK.sub(lambda m: m.group(0) if value(m.group(1).strip()) is None else
                               f"<!--fig {m.group(1)}-->{value(m.group(1).strip())}<!--/fig-->",
                               text)
            updated = LINE.sub(lambda m: m.group(0) if line_of(source, m.group(1), m.group(4))
                               is None else f"{m.group(1)}:{line_of(source, m.group(1), m.group(4))}"
                               f"{m.group(3)}<!--line {m.group(4)}-->", updated)
            if updated != text:
                page.write_text(updated)
                print(f"updated {name_of}")
    png = Path(source) / "docs" / "report.png"
    records = values["run.default.records"]
    if mode == "update":
        screenshot(Path(workdir).resolve() / "default" / "out" / "report.html", png, records)
    elif png_text(png, "boardsim records") != records:
        problems.append(f"docs/report.png shows {png_text(png, 'boardsim records')} records, "
                        f"today's run {records}: run 'figures_test.py update'")
    if mode == "check":
        for problem in problems:
            print("FAIL: " + problem)
        if problems:
            print("(tests/docs/figures_test.py update BOARDSIM WORKDIR SOURCE writes today's "
                  "figures into the pages)")
            sys.exit(1)
        print(f"{len(values)} figures of the run checked against the pages")
    else:
        for problem in problems:
            if "without a figure mark" in problem or "no figure named" in problem:
                print("still to mark by hand: " + problem)


if __name__ == "__main__":
    main()
