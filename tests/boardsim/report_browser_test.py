#!/usr/bin/python3
"""report.html in Debian's headless Chromium, driven over its DevTools protocol on a pipe.

boardsim runs a scenario whose SPI status stays stuck (so steps have failures), then Chromium
opens the report from disk. Checked: no console message of level error and no uncaught
exception while it loads; every step has its section, the failures are listed under their
steps, and the table holds the records; typing into the page's register filter (real input
events through the protocol) narrows the table to exactly the records trace.jsonl has for
that register, and a step chosen in the address's fragment narrows it further; each shown
access links to the firmware line trace.jsonl names, and the link opens that line; a screenshot
of the page is neither empty nor blank.

Usage: report_browser_test.py BOARDSIM WORKDIR [--screenshot PNG]
Exit status 77 (skipped) when Chromium is not installed.
"""
import base64
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib
from pathlib import Path

SCENARIO = {"spi": {"status": "stuck_0x10"}}
FILTER = "GPE0_EN"
STEP = "s3"


class DevTools:
    """The browser end of --remote-debugging-pipe: JSON messages ended by a NUL byte."""

    def __init__(self, browser):
        self.browser = browser
        self.to_browser, self.from_browser = browser.stdin_pipe, browser.stdout_pipe
        self.next_id = 0
        self.buffer = b""
        self.events = []

    def _message(self):
        while b"\0" not in self.buffer:
            chunk = os.read(self.from_browser, 1 << 16)
            if not chunk:
                raise RuntimeError("Chromium closed its end of the pipe")
            self.buffer += chunk
        raw, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(raw)

    def call(self, method, session=None, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        while True:
            reply = self._message()
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply.get("result", {})
            self.events.append(reply)

    def wait_event(self, method):
        for i, event in enumerate(self.events):
            if event.get("method") == method:
                return self.events.pop(i)
        while True:
            event = self._message()
            if event.get("method") == method:
                return event
            self.events.append(event)


def start_chromium(profile):
    to_browser_r, to_browser_w = os.pipe()
    from_browser_r, from_browser_w = os.pipe()

    def fds():  # the child's fd 3 reads the commands, fd 4 takes the replies
        commands, replies = os.dup(to_browser_r), os.dup(from_browser_w)
        commands, replies = os.dup2(commands, 100), os.dup2(replies, 101)
        os.dup2(commands, 3)
        os.dup2(replies, 4)

    browser = subprocess.Popen(
        ["chromium", "--headless", "--remote-debugging-pipe", "--no-sandbox", "--disable-gpu",
         "--no-first-run", "--no-default-browser-check", "--disable-extensions",
         f"--user-data-dir={profile}", "--window-size=1200,900", "about:blank"],
        preexec_fn=fds, close_fds=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(to_browser_r)
    os.close(from_browser_w)
    browser.stdin_pipe, browser.stdout_pipe = to_browser_w, from_browser_r
    return browser


def png_pixels(data):
    """Width, height and the rows of RGB(A) tuples of an 8-bit truecolour PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, idat = 8, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    assert depth == 8 and colour in (2, 6), f"PNG depth {depth} colour type {colour}"
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = previous[i]
            c = previous[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(bytes(line))
        previous = line
    return width, height, bpp, rows


def main():
    if shutil.which("chromium") is None:
        print("chromium is not installed: skipped")
        return 77
    boardsim, work = sys.argv[1], sys.argv[2]
    screenshot = sys.argv[sys.argv.index("--screenshot") + 1] if "--screenshot" in sys.argv else None
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    scenario = os.path.join(work, "stuck.json")
    with open(scenario, "w") as f:
        json.dump(SCENARIO, f)
    out = os.path.join(work, "out")
    subprocess.run([boardsim, "-q", "--scenario", scenario, "--out", out], check=True,
                   stdout=subprocess.DEVNULL)
    report = os.path.abspath(os.path.join(out, "report.html"))
    with open(os.path.join(out, "trace.jsonl")) as f:
        records = [json.loads(line) for line in f]
    steps = [r["step"] for r in records if r["kind"] == "step"]
    expect_filtered = sum(FILTER.lower() in r.get("register", "").lower() for r in records)
    expect_step = sum(FILTER.lower() in r.get("register", "").lower() and r["step"] == STEP
                      for r in records)

    failures = []
    profile = tempfile.mkdtemp(prefix="report-chromium-")
    browser = start_chromium(profile)
    try:
        dt = DevTools(browser)
        version = dt.call("Browser.getVersion")["product"]
        target = dt.call("Target.createTarget", url="about:blank")["targetId"]
        session = dt.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        for domain in ("Page", "Runtime", "Log"):
            dt.call(f"{domain}.enable", session)
        dt.call("Page.navigate", session, url="file://" + report)
        dt.wait_event("Page.loadEventFired")

        def evaluate(expression):
            result = dt.call("Runtime.evaluate", session, expression=expression, returnByValue=True)
            if "exceptionDetails" in result:
                raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
            return result["result"].get("value")

        page_steps = evaluate("[...document.querySelectorAll('section.step')].map(s => s.dataset.step)")
        if page_steps != steps:
            failures.append(f"step sections {page_steps}, the trace has {steps}")
        marked = evaluate("document.querySelectorAll('section.step.has-failures li.failure').length")
        if not marked:
            failures.append("no failure listed under a step")
        if "failures and time-outs" not in evaluate("document.getElementById('verdict').textContent"):
            failures.append("the verdict does not name the failures")
        shown = evaluate("document.querySelectorAll('#trace-body tr').length")
        total = evaluate("document.getElementById('match-count').textContent")
        if not shown or f"of {len(records)} records" not in total:
            failures.append(f"table: {shown} rows shown, count '{total}', {len(records)} records")

        # Typed into the register filter: focus, then text as keyboard input.
        evaluate("document.getElementById('f-register').focus()")
        dt.call("Input.insertText", session, text=FILTER)
        texts = evaluate("[...document.querySelectorAll('#trace-body tr')].map(r => r.textContent)")
        if len(texts) != expect_filtered or not all(FILTER in t for t in texts):
            failures.append(f"register filter {FILTER}: {len(texts)} rows, trace.jsonl has "
                            f"{expect_filtered}: {texts[:3]}")
        evaluate(f"location.hash = 'step={STEP}'")
        dt.wait_event("Page.navigatedWithinDocument")
        rows = evaluate("document.querySelectorAll('#trace-body tr').length")
        chosen = evaluate("document.getElementById('f-step').value")
        if rows != expect_step or chosen != STEP:
            failures.append(f"step {STEP} and {FILTER}: {rows} rows (step control '{chosen}'), "
                            f"trace.jsonl has {expect_step}")

        # The source column: each shown access's link is trace.jsonl's source, and following
        # one opens its file in the Sources section at that line.
        links = evaluate("[...document.querySelectorAll('#trace-body tr td.source a')]"
                         ".map(a => a.textContent)")
        # (A tree whose firmware libraries carry no line tables, the sanitizer tree, names none.)
        expect_links = [r["source"] for r in records
                        if FILTER.lower() in r.get("register", "").lower() and r["step"] == STEP
                        and "source" in r]
        if links != expect_links:
            failures.append(f"source links {links[:3]}, trace.jsonl has {expect_links[:3]}")
        elif links:
            evaluate("document.querySelector('#trace-body tr td.source a').click()")
            dt.wait_event("Page.navigatedWithinDocument")
            file, line = links[0].split(" ")[0].rsplit(":", 1)
            shown_line = evaluate("(() => { const s = document.querySelector('span.here');"
                                  " return s && s.closest('details').open ? s.id : ''; })()")
            if shown_line != f"src-{file}:{line}":
                failures.append(f"link {links[0]} shows '{shown_line}'")
        evaluate("location.hash = ''")
        # Each failure links to the record it rests on, and that row links back to it.
        link = evaluate("(() => { const a = document.querySelector('li.failure a.rec');"
                        " return a ? [a.parentElement.id, a.getAttribute('href')] : null; })()")
        if not link:
            failures.append("no failure links to its record")
        else:
            failure_id, href = link
            evaluate(f"location.hash = '{href[1:]}'")
            dt.wait_event("Page.navigatedWithinDocument")
            back = evaluate("[...document.querySelectorAll('#marked-row td.findings a')]"
                            ".map(a => a.getAttribute('href'))")
            index = int(href.split("=")[1])
            if not back or f"#{failure_id}" not in back:
                failures.append(f"{href}: the marked row links back to {back}, not #{failure_id}")
            marked_time = evaluate("document.querySelector('#marked-row td').textContent")
            if not marked_time or records[index]["kind"] == "step":
                failures.append(f"{href}: no marked row, or one that shows nothing")
        # The PM-timer reads hidden by their control, and a kind chosen.
        evaluate("document.getElementById('clear').click()")
        evaluate("(() => { const c = document.getElementById('f-no-pm-timer'); c.checked = true;"
                 " c.dispatchEvent(new Event('input')); })()")
        count = evaluate("document.getElementById('match-count').textContent")
        without_pm = sum(r.get("device") != "pm-timer" for r in records)
        if not count.startswith(f"{without_pm} of {len(records)} records"):
            failures.append(f"hide PM-timer reads: '{count}', trace.jsonl has {without_pm}")
        evaluate("(() => { const k = document.getElementById('f-kind'); k.value = 'step';"
                 " k.dispatchEvent(new Event('input')); })()")
        count = evaluate("document.getElementById('match-count').textContent")
        if not count.startswith(f"{len(steps)} of"):
            failures.append(f"kind step: '{count}', trace.jsonl has {len(steps)} steps")
        evaluate("document.getElementById('clear').click()")
        # Which build ran, on top: the commit, and the shipped files' sums in a tree that builds
        # them (boardsim is at <tree>/tools/boardsim/boardsim).
        identity = evaluate("document.getElementById('identity').textContent")
        sums = Path(boardsim).resolve().parents[2] / "images" / "SHA256SUMS"
        if "commit" not in identity or (sums.is_file() and "Board.fv" not in identity):
            failures.append(f"build identity: '{identity[:200]}'")
        # Nothing wider than a 1,280-pixel window.
        dt.call("Emulation.setDeviceMetricsOverride", session, width=1280, height=900,
                deviceScaleFactor=1, mobile=False)
        widths = evaluate("[document.documentElement.scrollWidth,"
                          " document.documentElement.clientWidth]")
        if widths[0] > widths[1]:
            failures.append(f"at 1280 px the page is {widths[0]} px wide")

        evaluate("window.scrollTo(0, 0)")
        png = base64.b64decode(dt.call("Page.captureScreenshot", session, format="png")["data"])
        if screenshot:
            with open(screenshot, "wb") as f:
                f.write(png)
        width, height, bpp, pixels = png_pixels(png)
        colours = {}
        for row in pixels[::4]:
            for x in range(0, width * bpp, bpp * 4):
                colour = row[x:x + 3]
                colours[colour] = colours.get(colour, 0) + 1
        background = max(colours.values()) if colours else 0
        drawn = sum(colours.values()) - background
        if width < 100 or height < 100 or len(colours) < 8 or drawn < sum(colours.values()) // 50:
            failures.append(f"screenshot {width}x{height} looks blank: {len(colours)} colours, "
                            f"{drawn} of {sum(colours.values())} samples off the background")

        dt.call("Browser.close")
        errors = []
        for event in dt.events:
            method, params = event.get("method"), event.get("params", {})
            if method == "Runtime.exceptionThrown":
                errors.append(params["exceptionDetails"].get("text", "exception"))
            elif method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
                errors.append(str(params.get("args")))
            elif method == "Log.entryAdded" and params["entry"].get("level") == "error":
                errors.append(params["entry"].get("text"))
        if errors:
            failures.append(f"console errors: {errors}")
    finally:
        try:
            browser.wait(timeout=20)
        except subprocess.TimeoutExpired:
            browser.kill()
        shutil.rmtree(profile, ignore_errors=True)

    for failure in failures:
        print("FAIL:", failure)
    if failures:
        return 1
    print(f"report.html ({os.path.getsize(report)} bytes) in {version}: "
          f"{len(steps)} step sections, {marked} failures marked, {len(records)} records; "
          f"filter {FILTER}: {expect_filtered} rows, with step {STEP}: {expect_step}; "
          f"screenshot {width}x{height}, {len(colours)} colours")
    return 0


if __name__ == "__main__":
    sys.exit(main())
