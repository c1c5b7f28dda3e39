#!/usr/bin/python3
"""The sleep half of the course under a real firmware core: OVMF's SMM core dispatches
BoardWakeSmm from flash into SMRAM, its handlers run in real SMM after the firmware has locked
SMM, and a real S3 suspend and resume replays the boot script.

Debian's OVMF (SMM build) gets BoardDxe, BoardWakeSmm and two test-only drivers of ours in its
DXE volume (tools/fwpack/fwpack.py add-to-dxe-volume). RealFwSxSmm (tests/realfw/sx_dispatch_smm.cpp)
supplies what OVMF lacks and the board's firmware has: the Sx and power-button dispatchers, the
SMM boot-script protocol, protocol 441FFA18-..., and a software SMI (command 0xD7 on port 0xB2,
the event on port 0xB3) that runs the handlers registered for S3, S4, S5 entry or the power
button as a PI dispatcher calls them. It installs those protocols when RealFwSxPublish (a DXE
driver held back until OVMF's variable services and EFI_S3_SAVE_STATE_PROTOCOL are in) raises the
publish SMI, so that BoardWakeSmm's GetVariable through the runtime services finds "Setup".
RealFwSxPublish also puts a recorder in front of OVMF's EFI_S3_SAVE_STATE_PROTOCOL.Write that
passes every call on and reports BoardDxe's MEM_READ_WRITE entries with their data and masks
(QEMU logs the replay's addresses and widths, not values). Both report on QEMU's debug console
(port 0x402).

The machine boots twice from the same variable store, with S3 enabled in QEMU. The boot program
RealFwSleep.efi runs after the end of DXE (SMM locked), reports where OVMF loaded the drivers
(their loaded-image protocols, found by file GUID), raises S3 entry twice, S4, S5 and the
power button. The first boot has no "Setup": the program then writes it (options 0, 1, 2, 0xFF)
and powers off. The second boot reads the options; the program then points the FACS waking
vector at a real-mode routine below 1 MiB and enters S3 through PM1a_CNT; the test wakes the
machine through QEMU's QMP monitor (system_wakeup); OVMF's resume path replays its boot script
and jumps to the routine, which prints "realfw-wake" on the debug console and powers off.

Checked, per boot: SMRAM locked (q35's D_LCK) when the boot program runs; BoardWakeSmm loaded
inside SMRAM (SMRAM from EFI_SMM_ACCESS2); in the SMI in which it registers its three Sx
handlers and its power-button handler with the test driver, at the image's own offsets (linker
map), its library start-up's SPI presence read and no other access; still loaded after its
entry (OVMF's SMM core unloads a driver whose entry fails). The second boot runs under gdb
(smm_entry_gdb.py), which stops at the entry point where the first boot found the driver and
reads the status it returns from RAX.
Every handler call, from QEMU's trace: the test driver prints a debug-console line before the
handlers of an event and one after each call, and SMM runs with interrupts off, so everything the
trace holds between the two is the handler's: device registers, unclaimed ports, unclaimed
memory (the driver's own debug-console lines, the boot-script records, left out). Each of
BoardWakeSmm's calls must make exactly its list and nothing more: OnS3Entry, OnS4Entry and
OnS5Entry the GPE0 status write (0x186C), the enable read and write (0x187C) for the options in
force, the first S3 entry also its three ECAM reads of 0:29.6 and its three boot-script entries
in the test driver's report (none at the second); OnPowerButton nothing. Every handler's status
is EFI_SUCCESS. On the second boot: BoardDxe's three MEM_READ_WRITE entries as OVMF's protocol
took them (32 bits, data 0, mask 0xFFFFFFFE, at 0xFD6D0AA0, 0xFD690760 and 0xFD690770) and, after
the S3 entry, their replay (read then write, 32 bits, in that order) in QEMU's log of unclaimed
memory, and the routine reached.

What q35 cannot show, and so no check claims:
- Bits a handler sets in GPE0_EN: nothing decodes 0x187C on q35, it reads all ones, so setting a
  bit there changes nothing in the value written. The enable check sees the bits a handler clears
  (all four options clear, 0, on the first boot; bits 11 and 13 cleared on the second) and that
  nothing else is cleared; the bits the second boot's options set (9, 15, 16) are not seen.
- The values of 0:29.6: the ECAM window the handler uses (0xC0000000) is unclaimed on q35, reads
  give 0, so the boot-script entries' value 0 cannot be told from a constant 0. Their order,
  widths and addresses are checked, and the reads themselves.
- The replay of BoardWakeSmm's entries at resume: OVMF has no SMM save-state protocol of its own,
  so entries recorded in SMM go only to the test driver's report, and OVMF's boot script never
  holds them; nothing at resume can touch 0:29.6 for them (no check looks for it there).
- Writes to the debug console (port 0x402) by a handler: they are the test driver's reporting
  channel and left out of the handler's list (they would garble its lines).

Page attributes, on the second boot: at the S3 suspend (the processor stopped where the boot
program entered S3, DXE's page tables in force) QEMU's monitor gives the registers, and the
test walks the page tables from CR3 for BoardDxe's pages (where the boot program found it
loaded; xp reads each entry); gdb walks SMM's page tables from CR3 at OnS3Entry's first call
(after OVMF's SMM ready-to-lock) for BoardWakeSmm's pages. Per page: writable (every level),
not executable (any level). A core that protects an image makes code read-only and executable
and everything else (headers, data, relocations) not executable; the test classifies each image
as protected, unprotected (every page writable and executable) or partly protected (fails).
Found with Debian's OVMF: its DXE core protects page-aligned images from the flash volume
(BoardDxe linked with 4 KiB section alignment: headers and data NX, code read-only), so there a
page-aligned BoardDxe left open fails; images whose sections are not page-aligned (16-byte
alignment: code and data share pages) stay open, which the note says. Its SMM core protects no
SMM image, page-aligned or not (its own code pages are writable and executable too), so for
BoardWakeSmm the test reports what it finds and fails only on a partial protection.

Limits: every QEMU run has the limit of run_qemu.py (300 s, REALFW_QEMU_LIMIT_S), waits on QMP
and gdb included; a hang in SMM (no QMP event, no console output) fails at that limit, a CPU
exception in SMM (OVMF's exception handler prints its dump on the serial console and halts)
fails at once. Either way QEMU and gdb are killed, the tails of the serial console (with the
dump), the debug console and QEMU's output are printed with the test's findings, and the
temporary folder is removed.

Exit status 0: pass; 1: fail; 77: skipped (QEMU, OVMF or mtools missing)."""
import argparse
import json
import os
import re
import select
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                                "fwpack"))
import page_walk  # noqa: E402
import pefile  # noqa: E402
import run_qemu  # noqa: E402

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
GDB = "/usr/bin/gdb"
FWPACK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "fwpack",
                      "fwpack.py")
CODE = run_qemu.VARIANTS["smm"][0]
FLASH_FILES = ["realfw/RealFwSxSmm.ffs", "realfw/RealFwSxPublish.ffs", "BoardDxe.ffs",
               "BoardWakeSmm.ffs"]
OPTIONS_WRITTEN = (0, 1, 2, 0xFF)  # "Setup" bytes 2698-2701 the boot program writes
STATUS_PORT, ENABLE_PORT = 0x186C, 0x187C
ECAM_29_6 = 0xC00EE000
# Registers of 0:29.6 the first S3 entry reads, with their width and boot-script address.
DEVICE_ROWS = [(0x14, 4, 2, 0x1D0614), (0x10, 4, 2, 0x1D0610), (0x04, 1, 0, 0x1D0604)]
UNCLAIMED_READ = 0  # what q35 gives for memory nothing claims (0:29.6 is absent there)
SPI_ID = 0xFE033002  # SpiPeripheralPresent reads the controller id here
PARKED_PADS = [0xFD6D0AA0, 0xFD690760, 0xFD690770]
PARKED_DATA, PARKED_MASK = 0, 0xFFFFFFFE  # BoardDxe's MEM_READ_WRITE entries: clear the output bit
HANDLERS = {"OnS3Entry": ("sx", 3), "OnS4Entry": ("sx", 4), "OnS5Entry": ("sx", 5),
            "OnPowerButton": ("power button", None)}
EVENTS = ["S3 entry", "S3 entry", "S4 entry", "S5 entry", "power button"]
EVENT_CODES = {"S3 entry": 1, "S4 entry": 2, "S5 entry": 3, "power button": 4}
SLP_EN = 1 << 13

TRACE = re.compile(r"^memory_region_ops_(read|write) cpu \d+ mr \S+ addr (0x[0-9a-f]+) "
                   r"value (0x[0-9a-f]+) size (\d+) name '([^']*)'")
UNCLAIMED = re.compile(r"^Invalid (read|write) at addr (0x[0-9A-Fa-f]+), size (\d+)")
# A symbol of the linker's map: section:offset, name (plain, or C++ decorated as ?Name@smm@fw@@...),
# address as linked.
# The test driver's lines around the handlers it runs for an event.
HANDLERS_START = re.compile(r"^sxsmm: smi \d+ (S3 entry|S4 entry|S5 entry|power button)$")
HANDLER_CALL = re.compile(r"^sxsmm: smi (\d+) (S3 entry|S4 entry|S5 entry|power button) handler "
                          r"([0-9A-Fa-f]+) status (\S+)$")
REGISTRATION = re.compile(r"^sxsmm: (?:sx|power button) register .*handler ([0-9A-Fa-f]+) ")
HANDLERS_END = re.compile(r"^sxsmm: smi \d+ .* handlers run \d+$")
MAP_SYMBOL = re.compile(r"^\s*[0-9a-f]{4}:[0-9a-f]{8}\s+\??(\w+)\S*\s+([0-9a-f]{16})")


def expected_enable(read, options, bits_11_13):
    """What a sleep-entry handler writes to the enable register that read `read`."""
    value = read
    rows = [(0x200, options[1]), (0x10000, options[2]), (0x8000, options[3])]
    if bits_11_13:
        rows.insert(0, (0x2800, options[0]))
    for bits, option in rows:
        value = value | bits if option else value & ~bits
    return value & 0xFFFFFFFF


def handler_offsets(map_path):
    """RVA of each handler of BoardWakeSmm and of its entry point, from the linker's map."""
    offsets, base = {}, None
    with open(map_path, encoding="latin-1") as f:
        for line in f:
            if "Preferred load address is" in line:
                base = int(line.split()[-1], 16)
            m = MAP_SYMBOL.match(line)
            if m and (m[1] in HANDLERS or m[1] == "ModuleEntryPoint"):
                offsets[m[1]] = int(m[2], 16)
    return {name: address - base for name, address in offsets.items()}


def read_trace(path):
    """Accesses in order: (kind, rw, address, value, size, region); kind "dev" for a device's
    region (address: the offset in the region, which for "io", the unclaimed ports, is the port),
    "unclaimed" for memory nothing claims (no value). The ACPI timer's reads, the bulk of the log
    (OVMF's polling), are kept only while the test driver runs handlers."""
    events, text, in_handlers = [], "", False
    with open(path, encoding="latin-1") as f:
        for line in f:
            if line.endswith("'acpi-tmr'\n") and not in_handlers:
                continue
            m = TRACE.match(line)
            if m:
                value = int(m[3], 16) & 0xFFFFFFFF
                events.append(("dev", m[1], int(m[2], 16), value, int(m[4]), m[5]))
                if m[5] == "isa-debugcon" and m[1] == "write":
                    if value != 0x0A:
                        text += chr(value & 0xFF)
                        continue
                    if HANDLERS_START.match(text):
                        in_handlers = True
                    elif HANDLERS_END.match(text):
                        in_handlers = False
                    text = ""
                continue
            m = UNCLAIMED.match(line)
            if m:
                events.append(("unclaimed", m[1], int(m[2], 16), None, int(m[3]), ""))
    return events


def debug_console_lines(events, first=False):
    """The debug console's lines as the trace has them: (index of the line's last access, text),
    with `first` (index of its first access, index of its last, text)."""
    lines, text, start = [], "", None
    for index, (kind, rw, _, value, _, region) in enumerate(events):
        if kind == "dev" and region == "isa-debugcon" and rw == "write":
            start = index if start is None else start
            if value == 0x0A:
                lines.append((start, index, text) if first else (index, text))
                text, start = "", None
            else:
                text += chr(value & 0xFF)
    return lines


def entry_accesses(events, base, size):
    """What BoardWakeSmm's entry made in the SMI in which OVMF's SMM core dispatched it: every
    access from that SMI's write to 0xB2 to the test driver's line for the entry's last
    registration (the entry returns right after it), the driver's debug-console lines left out.
    OVMF's SMM core makes no access the trace holds before it starts the image. Returns (SMI
    command, accesses as handler_calls gives them) or None."""
    ours = [(first, last) for first, last, m in
            ((f, la, REGISTRATION.match(text)) for f, la, text in debug_console_lines(events, True))
            if m and base <= int(m[1], 16) < base + size]
    if not ours:
        return None
    smi = max((i for i, e in enumerate(events[:ours[0][0]]) if e[5] == "apm-io" and
               e[1] == "write" and e[2] == 0xB2), default=None)
    if smi is None:
        return None
    return events[smi][3], [(rw, address, value, width, region if kind == "dev" else "")
                            for kind, rw, address, value, width, region in
                            events[smi + 1:ours[-1][1]] if region != "isa-debugcon"]


def smi_groups(events):
    """Per software SMI of the test driver (0xD7 written to 0xB2): the event code written to 0xB3
    before it and the accesses up to the boot program's next console output."""
    groups, current, code = [], None, None
    for event in events:
        kind, rw, address, value, _, region = event
        if region == "apm-io" and rw == "write" and address == 0xB3 and value:
            code = value
        if region == "apm-io" and rw == "write" and address == 0xB2 and value == 0xD7:
            current = (code, [])
            groups.append(current)
            continue
        if region == "serial" and rw == "write":
            current = None
        elif current is not None:
            current[1].append(event)
    return groups


def handler_calls(events):
    """Every handler call of the test driver's software SMIs: (SMI number, event, handler
    address, status, accesses). The accesses are all the trace holds between the driver's line
    before the call and its line after it (SMM runs with interrupts off, so they are the
    handler's): device regions, unclaimed ports and memory, each (rw, address, value, size,
    region), region "" for unclaimed memory; the driver's own debug-console lines (the boot-script
    records) left out."""
    calls, start = [], None
    for first, last, text in debug_console_lines(events, first=True):
        if HANDLERS_START.match(text):
            start = last
            continue
        m = HANDLER_CALL.match(text)
        if m and start is not None:
            accesses = [(rw, address, value, size, region if kind == "dev" else "")
                        for kind, rw, address, value, size, region in events[start + 1:first]
                        if region != "isa-debugcon"]
            calls.append((int(m[1]), m[2], int(m[3], 16), m[4], accesses))
            start = last
        elif HANDLERS_END.match(text):
            start = None
    return calls


def qmp_command(stream, command, events, deadline, arguments=None):
    """Sends a QMP command and returns its answer; events that come first go to `events`."""
    message = {"execute": command}
    if arguments:
        message["arguments"] = arguments
    stream.write(json.dumps(message) + "\n")
    stream.flush()
    while True:
        answer = qmp_message(stream, deadline)
        if answer is None:
            return None
        if "event" in answer:
            events.append(answer["event"])
        else:
            return answer


class QmpStream:
    """QMP's messages, one a line, read in short waits so that the run's limit and a fault dump
    on the console are noticed while QEMU says nothing (Deadline.check raises)."""

    def __init__(self, connection):
        self.connection, self.buffer = connection, b""

    def write(self, text):
        self.connection.sendall(text.encode())

    def flush(self):
        pass

    def read(self, deadline):
        """The next message, or None once QEMU has closed the monitor."""
        while b"\n" not in self.buffer:
            deadline.check()
            if not select.select([self.connection], [], [], 0.2)[0]:
                continue
            data = self.connection.recv(65536)
            if not data:
                return None
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)


def qmp_message(stream, deadline):
    return stream.read(deadline)


def dxe_pages(stream, events, deadline, console):
    """At the suspend: the registers (QEMU's monitor) and, from DXE's page tables in force, the
    walk of BoardDxe's pages where the boot program found it loaded (its console line), each
    entry read with the monitor's xp."""
    def monitor(command):
        answer = qmp_command(stream, "human-monitor-command", events, deadline,
                             {"command-line": command})
        return (answer or {}).get("return", "")

    def read64(address):
        m = re.search(r":\s*0x([0-9a-fA-F]+)", monitor(f"xp /1gx 0x{address:x}"))
        return int(m[1], 16) if m else 0

    text = monitor("info registers")
    registers = {k: int(v, 16) for k, v in re.findall(r"\b(CR0|CR3|CR4|EFER)=([0-9a-fA-F]+)", text)}
    _, lines = run_qemu.console_lines(run_qemu.read_text(console), echo=False)
    found = [rest.split() for rest in values(lines, "image BoardDxe base ")]
    pages = None
    if found and "CR3" in registers:
        base, size = int(found[0][0], 16), int(found[0][-1], 16)
        pages = page_walk.walk_image(read64, registers["CR3"], registers.get("CR4", 0), base, size)
    return {"registers": registers, "pages": pages}


def run_boot(workdir, tag, firmware, variables, drive, entry=None, inspect=None):
    """Boots once with S3 enabled; wakes the machine when it suspends, after asking QEMU's monitor
    for the page tables in force ("info tlb") and the registers. With `entry` (where BoardWakeSmm's
    entry point lies), QEMU runs under gdb (smm_entry_gdb.py), which catches the status the entry
    returns and, with `inspect` ((handler address, (image base, size))), walks the SMM page tables
    for the image at the handler's first call. Returns QEMU's exit status (None under gdb), the
    console, the debug console, the trace path, the QMP events, gdb's findings, what the monitor
    said at the suspend ({"tlb": text, "registers": text} or None) and the run time. Raises
    run_qemu.Stopped (QEMU and gdb killed) at the run's limit or on a CPU fault; the exception
    carries the console and the debug console."""
    qmp_path = os.path.join(workdir, f"qmp-{tag}.sock")
    console = os.path.join(workdir, f"console-{tag}.log")
    debug = os.path.join(workdir, f"debug-{tag}.log")
    trace = os.path.join(workdir, f"trace-{tag}.log")
    output = os.path.join(workdir, f"qemu-{tag}.log")
    pidfile = os.path.join(workdir, f"qemu-{tag}.pid")
    _, options, _ = run_qemu.VARIANTS["smm"]
    command = [
        run_qemu.QEMU, *options, "-global", "ICH9-LPC.disable_s3=0", "-m", "256", "-nodefaults",
        "-display", "none", "-vga", "none", "-no-reboot", "-serial", f"file:{console}",
        "-monitor", "none", "-qmp", f"unix:{qmp_path},server=on,wait=on", "-pidfile", pidfile,
        "-debugcon", f"file:{debug}", "-global", "isa-debugcon.iobase=0x402",
        "-d", "guest_errors,trace:memory_region_ops_read,trace:memory_region_ops_write",
        "-D", trace,
        "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={firmware}",
        "-drive", f"if=pflash,format=raw,unit=1,file={variables}",
        "-drive", f"if=none,id=boot,format=raw,file={drive}",
        "-device", "virtio-blk-pci,drive=boot",
    ]
    result = os.path.join(workdir, f"entry-{tag}.json")
    if entry is not None:
        config = os.path.join(workdir, f"gdb-{tag}.json")
        with open(config, "w", encoding="utf-8") as f:
            json.dump({"command": shlex.join(command + ["-S", "-gdb", "stdio"]), "entry": entry,
                       "inspect": inspect[0] if inspect else None,
                       "image": list(inspect[1]) if inspect else None, "result": result}, f)
        command = [GDB, "-batch", "-nx", "-x", os.path.join(HERE, "smm_entry_gdb.py")]
    started = time.monotonic()
    deadline = run_qemu.Deadline([console, debug])
    with open(output, "wb") as log:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log,
                                   stderr=subprocess.STDOUT, start_new_session=True,
                                   env=dict(os.environ, SMM_ENTRY_CONFIG=os.path.join(
                                       workdir, f"gdb-{tag}.json")))
    events, monitor = [], None
    try:
        # QEMU waits for the monitor before it starts the machine.
        while not os.path.exists(qmp_path) and process.poll() is None:
            deadline.check()
            time.sleep(0.05)
        if process.poll() is None:
            with socket.socket(socket.AF_UNIX) as qmp:
                qmp.connect(qmp_path)
                stream = QmpStream(qmp)
                qmp_message(stream, deadline)  # the greeting
                qmp_command(stream, "qmp_capabilities", events, deadline)
                while True:  # until QEMU exits and closes the monitor
                    message = qmp_message(stream, deadline)
                    if message is None:
                        break
                    if "event" in message:
                        events.append(message["event"])
                    if message.get("event") == "SUSPEND":
                        # The processor stopped where the boot program entered S3: DXE's page
                        # tables are in force.
                        monitor = dxe_pages(stream, events, deadline, console)
                        qmp_command(stream, "system_wakeup", events, deadline)
        status = deadline.wait(process)
    except run_qemu.Stopped as stop:
        stop.debug = run_qemu.read_text(debug)
        stop.output = run_qemu.read_text(output)
        raise
    finally:
        run_qemu.kill(process, pidfile)  # QEMU, or gdb and the QEMU it started
    elapsed = time.monotonic() - started
    text = run_qemu.read_text(console) + run_qemu.read_text(output)
    debug_lines = [line.strip() for line in run_qemu.read_text(debug).splitlines()]
    caught = None
    if entry is not None:
        status = None
        if os.path.exists(result):
            with open(result, encoding="utf-8") as f:
                caught = json.load(f)
    return status, text, debug_lines, trace, events, caught, monitor, elapsed


PAGE = 0x1000
SCN_MEM_EXECUTE = 0x20000000
def image_pages(pe_path):
    """Per page of the image (offset): "code" (an executable section), "data" (headers, data,
    relocations) or "code+data" for a page that holds both (sections not page-aligned). A
    section's page-alignment padding belongs to it."""
    pe = pefile.PE(pe_path, fast_load=True)
    size = pe.OPTIONAL_HEADER.SizeOfImage
    starts = [(0, "data")] + [(section.VirtualAddress, "code" if section.Characteristics &
                               SCN_MEM_EXECUTE else "data") for section in pe.sections]
    ends = [start for start, _ in starts[1:]] + [size]
    spans = [(start, end, kind) for (start, kind), end in zip(starts, ends) if end > start]
    pages = {}
    for page in range(0, size, PAGE):
        kinds = sorted({kind for start, end, kind in spans if start < page + PAGE and end > page})
        pages[page] = "+".join(kinds)
    return pages, pe.OPTIONAL_HEADER.SectionAlignment


def check_protection(name, pe_path, base, pages, fail, core_protects):
    """Compares what the page tables give the image's pages ({address: (writable, not
    executable, leaf size)}) with what image protection means: code read-only and executable,
    everything else not executable. A mix of the two, or (where `core_protects`: the core is
    known to protect page-aligned images) a page-aligned image left open, fails. Returns the
    note."""
    kinds, alignment = image_pages(pe_path)
    rows, missing = [], []
    for offset, kind in kinds.items():
        got = pages.get(base + offset)
        if got is None:
            missing.append(offset)
            continue
        rows.append((offset, kind, got))
    listing = ", ".join(f"+0x{o:X} {k} {'RW' if w else 'RO'} {'NX' if nx else 'X'}" +
                        (f" (in a {size >> 10} KiB page)" if size != PAGE else "")
                        for o, k, (w, nx, size) in rows)
    if missing:
        fail(f"{name}: pages not mapped: " + ", ".join(f"+0x{o:X}" for o in missing))
        return f"{name}: {listing}"
    protected = all((not w and not nx) if k == "code" else (k == "data" and nx)
                    for _, k, (w, nx, _) in rows)
    open_ = all(w and not nx for _, _, (w, nx, _) in rows)
    layout = (f"sections aligned to 0x{alignment:X}" +
              ("" if alignment >= PAGE else ", so code and data share pages and cannot be "
               "protected page by page"))
    if protected:
        verdict = "protected: code read-only and executable, headers and data not executable"
    elif open_:
        verdict = "unprotected: every page writable and executable"
        if alignment >= PAGE and core_protects:
            fail(f"{name}: page-aligned, yet the core left every page writable and executable "
                 f"({listing})")
    else:
        verdict = "partly protected"
        fail(f"{name}: pages neither protected (code read-only and executable, the rest not "
             f"executable) nor all open: {listing}")
    return f"{name} ({layout}): {verdict} ({listing})"


def image_base(lines, name):
    """Where the boot program found a driver from flash loaded, or None."""
    for rest in values(lines, f"image {name} base "):
        return int(rest.split()[0], 16)
    return None


def check_entry_status(caught, base, first_base, errors):
    """The status BoardWakeSmm's entry returned to OVMF's SMM core, as gdb caught it."""
    if base is None or base != first_base:
        errors.append(f"[entry] BoardWakeSmm loaded at {base and hex(base)} after "
                      f"{first_base and hex(first_base)} the boot before: its entry could not "
                      "be caught where it was expected")
        return "entry status not caught"
    if caught is None or caught["entries"] != 1 or caught["status"] is None:
        errors.append(f"[entry] gdb did not catch one entry and its return: {caught}")
        return "entry status not caught"
    if caught["status"] != 0:
        errors.append(f"[entry] BoardWakeSmm's entry returned 0x{caught['status']:X}")
    return (f"BoardWakeSmm's entry (0x{base:X} + entry point) returned 0x{caught['status']:X} "
            f"to OVMF's SMM core at 0x{caught['return_address']:X} (gdb; system table "
            f"0x{caught['system_table']:X})")


def values(lines, prefix):
    return [line[len(prefix):].strip() for line in lines if line.startswith(prefix)]


def check_boot(tag, lines, debug, trace_events, options, offsets, errors):
    """Checks one boot; returns what the note prints about it."""
    notes = []

    def fail(message):
        errors.append(f"[{tag}] {message}")

    # Where OVMF put the drivers (boot program) and where SMRAM lies (test driver).
    images = {}
    for rest in values(lines, "image "):
        name, _, base, _, size = rest.split()
        images[name] = (int(base, 16), int(size, 16))
    smram = [tuple(int(x, 16) for x in rest.split()[:2]) for rest in values(debug, "sxsmm: smram ")]
    if "BoardWakeSmm" not in images:
        fail("BoardWakeSmm is not loaded after the boot (never dispatched, or unloaded because "
             "its entry failed)")
        return notes
    base, size = images["BoardWakeSmm"]
    inside = any(start <= base and base + size <= start + length for start, length in smram)
    if not smram or not inside:
        fail(f"BoardWakeSmm at 0x{base:X} is not inside SMRAM " +
             ", ".join(f"0x{s:X}+0x{n:X}" for s, n in smram))
    notes.append(f"OVMF's SMM core loaded BoardWakeSmm at 0x{base:X} ({size} bytes), inside SMRAM "
                 + ", ".join(f"0x{s:X}-0x{s + n - 1:X}" for s, n in smram) +
                 "; the image is still loaded after its entry")
    lock = values(lines, "smram control ")
    if not lock or not lock[0].endswith("locked"):
        fail(f"SMRAM not locked when the boot program ran: {lock}")
    notes.append(f"SMRAM control register (0:0.0 0x9D) at the boot program: {lock[0] if lock else '?'}")
    startup = entry_accesses(trace_events, base, size)
    want = [("read", SPI_ID, None, 2, "")]
    if startup is None or startup[1] != want:
        fail("the entry's accesses in the SMI that registered its handlers: " +
             ((describe(startup[1]) or "none") if startup else "no such SMI") +
             "; expected only its library start-up's SPI presence read, " + describe(want))
    else:
        notes.append(f"entry: its only access the 16-bit read of 0x{SPI_ID:X} (library start-up, "
                     "SPI controller id; q35 reads 0, so no start-up frames), in the SMI "
                     f"(0xB2 <- 0x{startup[0]:X}, OVMF's dispatch request) that registered the "
                     "handlers")
    setup = values(lines, "Setup ")
    notes.append(f"\"Setup\" at the boot program: {setup[0] if setup else '?'}")

    # Registrations, each at the handler's own offset in the loaded image.
    registered = {}
    for rest in values(debug, "sxsmm: sx register ") + values(debug,
                                                              "sxsmm: power button register "):
        fields = rest.split()
        handler = int(fields[fields.index("handler") + 1], 16)
        status = fields[fields.index("status") + 1]
        sx_type = int(fields[fields.index("type") + 1]) if "type" in fields else None
        registered[handler] = (sx_type, fields[fields.index("phase") + 1], status)
    for name, (source, sx_type) in HANDLERS.items():
        address = base + offsets[name]
        got = registered.get(address)
        if got != (sx_type, "0", "EFI_SUCCESS"):
            fail(f"{name} (0x{address:X}) not registered with the {source} dispatcher as "
                 f"type {sx_type} entry: {got}")
    others = sorted(a for a in registered if not base <= a < base + size)
    notes.append("registered by BoardWakeSmm: " + ", ".join(
        f"{n} 0x{base + offsets[n]:X}" for n in HANDLERS) + "; also registered for S3 entry by "
        "OVMF's own SMM drivers (run as well): " + (", ".join(f"0x{a:X}" for a in others) or "none"))

    # The software SMIs: the boot program's five (after the publish SMI of the DXE companion).
    groups = [g for g in smi_groups(trace_events) if g[0] in EVENT_CODES.values()]
    raised = values(lines, "smi ")
    if len(groups) != len(EVENTS) or any("handled" not in r or "not handled" in r
                                         for r in raised):
        fail(f"software SMIs: {len(groups)} in the trace, boot program says {raised}")
        return notes
    reports = [line for line in debug if line.startswith("sxsmm: smi ")]
    calls = handler_calls(trace_events)
    bootscript = [line for line in debug if line.startswith("sxsmm: bootscript ")]
    for index, (event, (code, group)) in enumerate(zip(EVENTS, groups)):
        number = index + 2  # the publish SMI is the test driver's first
        if code != EVENT_CODES[event]:
            fail(f"SMI {index + 1}: event code {code}, expected {EVENT_CODES[event]}")
        ours = [r for r in reports if r.startswith(f"sxsmm: smi {number} {event} handler ")]
        own = [r for r in ours if int(r.split("handler ")[1].split()[0], 16) in
               range(base, base + size)]
        expected_handler = {"S3 entry": "OnS3Entry", "S4 entry": "OnS4Entry",
                            "S5 entry": "OnS5Entry", "power button": "OnPowerButton"}[event]
        want_handler = f"{base + offsets[expected_handler]:X}"
        if len(own) != 1 or not own[0].endswith(f"handler {want_handler} status EFI_SUCCESS"):
            fail(f"{event} ({index + 1}.): BoardWakeSmm's handler reports {own}")
        if any(not r.endswith("EFI_SUCCESS") for r in ours):
            fail(f"{event}: a handler failed: {ours}")
        # Every access the handler made, nothing more than its own list.
        made = [c for c in calls if c[0] == number and c[2] == base + offsets[expected_handler]]
        if len(made) != 1:
            fail(f"{event} ({index + 1}.): {len(made)} calls of {expected_handler} in the trace")
            continue
        accesses = made[0][4]
        want = []
        if event != "power button":
            read = next((v for rw, a, v, _, r in accesses if rw == "read" and a == ENABLE_PORT
                         and r == "io"), 0xFFFFFFFF)
            enable = expected_enable(read, options, event != "S5 entry")
            want = [("write", STATUS_PORT, 0xFFFFFFFF, 4, "io"),
                    ("read", ENABLE_PORT, read, 4, "io"), ("write", ENABLE_PORT, enable, 4, "io")]
            if index == 0:
                want += [("read", ECAM_29_6 + reg, None, width, "")
                         for reg, width, _, _ in DEVICE_ROWS]
        if accesses != want:
            fail(f"{event} ({index + 1}.): {expected_handler}'s accesses " +
                 (describe(accesses) or "none") + "; expected " + (describe(want) or "none"))
        notes.append(f"{event} ({index + 1}.): {ours[0].split(' handler ')[1] if ours else '?'}; "
                     + (describe(accesses) or "no access"))
    # Boot-script entries: the three of the first S3 entry, in order, with what 0:29.6 read.
    want_script = [f"sxsmm: bootscript {i} pci_config_write width {w} address 0x{a:x} count 1 "
                   f"value 0x{UNCLAIMED_READ:x}" for i, (_, _, w, a) in enumerate(DEVICE_ROWS)]
    if bootscript != want_script:
        fail(f"boot-script entries recorded by the test driver: {bootscript}")
    starts = [debug.index(f"sxsmm: smi {n} S3 entry") if f"sxsmm: smi {n} S3 entry" in debug
              else None for n in (2, 3)]
    if None in starts or not all(starts[0] < debug.index(line) < starts[1] for line in bootscript):
        fail("boot-script entries outside the first S3 entry")
    notes.append("boot-script entries recorded in SMM (test driver): " +
                 "; ".join(line.split("bootscript ")[1] for line in bootscript))
    return notes


def check_resume(lines, debug, trace_events, qmp_events, errors):
    """The S3 suspend and resume of the second boot."""
    notes = []
    sleep = [i for i, e in enumerate(trace_events) if e[0] == "dev" and e[5] == "acpi-cnt" and
             e[1] == "write" and e[3] & SLP_EN]
    acpi = values(lines, "acpi ")
    s3_type = int(acpi[0].split("s3 ")[1].split()[0]) if acpi else None
    if "SUSPEND" not in qmp_events or "WAKEUP" not in qmp_events:
        errors.append(f"[S3] the machine did not suspend and wake: QMP events {qmp_events}")
        return notes
    if len(sleep) != 2 or (trace_events[sleep[0]][3] >> 10) & 7 != s3_type:
        errors.append("[S3] PM1a_CNT writes with SLP_EN: " +
                      describe([e[1:5] for e in (trace_events[i] for i in sleep)]))
        return notes
    recorded = values(debug, "sxdxe: bootscript ")
    want_recorded = [f"{i} mem_read_write width 2 address 0x{a:x} data 0x{PARKED_DATA:x} mask "
                     f"0x{PARKED_MASK:x} EFI_SUCCESS" for i, a in enumerate(PARKED_PADS)]
    if recorded != want_recorded:
        errors.append(f"[S3] MEM_READ_WRITE entries through OVMF's save-state protocol: "
                      f"{recorded}, expected {want_recorded}")
    notes.append("BoardDxe's entries as OVMF's EFI_S3_SAVE_STATE_PROTOCOL took them (our "
                 "recorder in front of it): " + "; ".join(recorded))
    resume = trace_events[sleep[0] + 1:sleep[1]]
    replay = [(e[1], e[2], e[4]) for e in resume
              if e[0] == "unclaimed" and 0xFD000000 <= e[2] < 0xFE000000]
    want = [(rw, address, 4) for address in PARKED_PADS for rw in ("read", "write")]
    if replay != want:
        errors.append(f"[S3] replay at resume: {replay}, expected {want}")
    if "realfw-wake" not in debug or debug.index("realfw-wake") < max(
            i for i, line in enumerate(debug) if line.startswith("sxsmm:")):
        errors.append("[S3] the waking vector's routine did not run")
    notes.append(f"S3 entered (PM1a_CNT 0x{trace_events[sleep[0]][2]:X} <- "
                 f"0x{trace_events[sleep[0]][3]:04X}), woken through QMP; OVMF's boot-script "
                 "executor replayed BoardDxe's entries: " +
                 ", ".join(f"{rw} 0x{a:X}/{s * 8}" for rw, a, s in replay))
    notes.append(f"routine at {values(lines, 'waking vector ')[0].split()[0]} reached "
                 "(\"realfw-wake\" on the debug console), then S5 through PM1a_CNT "
                 f"(0x{trace_events[sleep[1]][3]:04X})")
    return notes


def check_pages(images, lines, monitor, caught, errors):
    """What OVMF's cores gave the pages of BoardDxe (DXE's page tables, read by QEMU's monitor at
    the S3 suspend) and of BoardWakeSmm (SMM's page tables, walked by gdb at OnS3Entry's first
    call, after OVMF's SMM ready-to-lock)."""
    notes = []

    def fail(message):
        errors.append(f"[pages] {message}")

    found = {}
    for rest in values(lines, "image "):
        name, _, base, _, size = rest.split()
        found[name] = (int(base, 16), int(size, 16))
    if not monitor or not monitor["pages"] or "BoardDxe" not in found:
        fail(f"no DXE page tables walked at the suspend: {monitor}")
    else:
        base, _ = found["BoardDxe"]
        registers = monitor["registers"]
        walked = {p["address"]: (p["writable"], p["nx"], p["size"]) for p in monitor["pages"]
                  if p["present"]}
        notes.append(f"DXE page tables (QEMU's monitor at the suspend, CR3 "
                     f"0x{registers['CR3']:X}, CR0.WP {registers.get('CR0', 0) >> 16 & 1}, "
                     f"EFER.NXE {registers.get('EFER', 0) >> 11 & 1}): " +
                     check_protection("BoardDxe", os.path.join(images, "BoardDxe.efi"), base,
                                      walked, fail, core_protects=True))
    pages = (caught or {}).get("pages")
    if not pages:
        fail(f"no SMM page tables walked at OnS3Entry: {caught and caught.get('pages_error')}")
    else:
        base = pages[0]["address"]
        walked = {p["address"]: (p["writable"], p["nx"], p["size"]) for p in pages if p["present"]}
        notes.append(f"SMM page tables (gdb at OnS3Entry, CR3 0x{caught['cr3']:X}, CR0.WP "
                     f"{caught['cr0'] >> 16 & 1}, EFER.NXE {caught['efer'] >> 11 & 1}): " +
                     check_protection("BoardWakeSmm", os.path.join(images, "BoardWakeSmm.efi"),
                                      base, walked, fail, core_protects=False))
        core = caught.get("core_page")
        if core and core["present"]:
            notes.append(f"SMM page tables: OVMF's SMM core, its code page 0x{core['address']:X} "
                         f"(the entry's return address): {'RW' if core['writable'] else 'RO'} "
                         f"{'NX' if core['nx'] else 'X'}")
    return notes


def describe(accesses):
    """(rw, address, value, size[, region]) as R/W address=value/bits, the region named where it
    is not an unclaimed port or unclaimed memory (there the address is an offset in it)."""
    return ", ".join(f"{e[0][0].upper()} " + (f"{e[4]}+" if e[4:] and e[4] not in ("", "io") else
                                               "") + f"0x{e[1]:X}" +
                     (f"=0x{e[2]:X}" if e[2] is not None else "") + f"/{e[3] * 8}"
                     for e in accesses)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--images", required=True, help="folder with the built images")
    parser.add_argument("--map", required=True, help="BoardWakeSmm's linker map")
    parser.add_argument("--keep", help="keep the firmware, logs and traces in this folder")
    args = parser.parse_args()
    run_qemu.end_on_signals()

    missing = [p for p in (run_qemu.QEMU, CODE, run_qemu.OVMF_VARS) if not os.path.exists(p)]
    missing += [tool for tool in run_qemu.MTOOLS if shutil.which(tool) is None]
    missing += [GDB] if not os.path.exists(GDB) else []
    if missing:
        print("SKIP: the sleep and resume test needs " + ", ".join(missing))
        return SKIP
    wanted = ["RealFwSleep.efi"] + FLASH_FILES
    absent = [n for n in wanted if not os.path.exists(os.path.join(args.images, n))]
    if absent or not os.path.exists(args.map):
        print("FAIL: not built: " + ", ".join(absent + [args.map]))
        return 1
    offsets = handler_offsets(args.map)
    if set(offsets) != set(HANDLERS) | {"ModuleEntryPoint"}:
        print(f"FAIL: handlers in {args.map}: {sorted(offsets)}")
        return 1

    errors, notes, elapsed_total, stopped = [], [], 0.0, False
    with tempfile.TemporaryDirectory(prefix="sleep-") as workdir:
        firmware = os.path.join(workdir, "OVMF_CODE_SLEEP.fd")
        subprocess.run([sys.executable, FWPACK, "add-to-dxe-volume", "--out", firmware, CODE] +
                       [os.path.join(args.images, n) for n in FLASH_FILES], check=True,
                       stdout=subprocess.DEVNULL)
        variables = os.path.join(workdir, "vars.fd")
        shutil.copyfile(run_qemu.OVMF_VARS, variables)
        drive = os.path.join(workdir, "drive.img")
        run_qemu.make_drive(drive, [(os.path.join(args.images, "RealFwSleep.efi"),
                                     "/EFI/BOOT/BOOTX64.EFI")])
        kept = [firmware, variables]
        first_base = first_size = None
        for tag, options in (("without Setup", (0, 0, 0, 0)), ("with Setup", OPTIONS_WRITTEN)):
            short = tag.split()[0]
            # The second boot catches the entry's status where the first found the driver, and
            # walks the SMM page tables at OnS3Entry's first call.
            entry = inspect = None
            if first_base is not None:
                entry = first_base + offsets["ModuleEntryPoint"]
                inspect = (first_base + offsets["OnS3Entry"], (first_base, first_size))
            try:
                status, text, debug, trace, qmp_events, caught, monitor, elapsed = run_boot(
                    workdir, short, firmware, variables, drive, entry, inspect)
            except run_qemu.Stopped as stop:
                run_qemu.print_tail(stop.console, "serial console")
                run_qemu.print_tail(stop.debug, "debug console")
                if stop.output.strip():
                    run_qemu.print_tail(stop.output, "QEMU and gdb output")
                last = [line for line in stop.debug.splitlines() if line.strip()][-1:]
                errors.append(f"[{tag}] QEMU {stop.reason}; QEMU" +
                              (" and gdb" if entry is not None else "") + " killed; the debug "
                              f"console's last line: {last[0] if last else 'none'}")
                stopped = True
                break
            elapsed_total += elapsed
            print(f"boot {tag}: QEMU " + (f"exited with {status}" if entry is None else
                                          "under gdb") + f", {elapsed:.1f} s")
            _, lines = run_qemu.console_lines(text)
            base = image_base(lines, "BoardWakeSmm")
            if entry is None:
                first_base = base
                first_size = next((int(r.split()[-1], 16) for r in values(
                    lines, "image BoardWakeSmm base ")), 0)
                if base is None:
                    errors.append(f"[{tag}] the boot program did not find BoardWakeSmm loaded")
            else:
                notes.append(f"[{tag}] " + check_entry_status(caught, base, first_base, errors))
            for line in debug:
                print("  debug console: " + line)
            events = read_trace(trace)
            kept += [trace, os.path.join(workdir, f"debug-{short}.log")]
            if (status or 0) != 0 or "SHUTDOWN" not in qmp_events:
                errors.append(f"[{tag}] QEMU exit status {status}, QMP events {qmp_events}: "
                              "the machine did not power off")
            if "done" not in lines and short == "without":
                errors.append(f"[{tag}] the boot program did not finish")
            if short == "without" and values(lines, "set Setup") != ["EFI_SUCCESS"]:
                errors.append(f"[{tag}] writing Setup: {values(lines, 'set Setup')}")
            notes += [f"[{tag}] {n}" for n in check_boot(tag, lines, debug, events, options,
                                                         offsets, errors)]
            if short == "with":
                notes += [f"[{tag}] {n}" for n in check_resume(lines, debug, events, qmp_events,
                                                               errors)]
                notes += [f"[{tag}] {n}" for n in check_pages(args.images, lines, monitor, caught,
                                                              errors)]
            if args.keep:
                run_qemu.keep_files(args.keep, [p for p in kept if os.path.exists(p)], text)
    if not stopped:
        print(f"both boots: {elapsed_total:.1f} s in QEMU")
    if errors:
        print("Found:" if notes else "Found nothing more.")
        for note in notes:
            print("  " + note)
        for error in errors:
            print("FAIL: " + error)
        return 1
    print("From OVMF: the SMM core's load of BoardWakeSmm into SMRAM, its SMM lock before the boot "
          "program, the S3 suspend, the resume path and its boot-script replay (QEMU's logs).")
    print("From our test driver (RealFwSxSmm): the Sx and power-button dispatch, the SMM "
          "boot-script records, the software SMI that runs the handlers.")
    for note in notes:
        print("  " + note)
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
