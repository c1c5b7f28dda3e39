#!/usr/bin/python3
"""OVMF dispatches our drivers from its own flash.

Builds a copy of Debian's OVMF with BoardDxe.ffs (and, on the SMM build, BoardWakeSmm.ffs) added
to its DXE volume (tools/fwpack/fwpack.py add-to-dxe-volume), and a variable store that already
holds "PchSetup" (watchdog enabled and halted, timer value 300), so that BoardDxe finds it when
OVMF's DXE dispatcher starts it. The boot program RealFwBoot.efi is alone on its drive: its
attempts to load the drivers from the drive fail, and what it reports was done by the copies in
flash. Checks:
- the type-240 SMBIOS structure is in the table before the boot program did anything, and
  ready to boot reaches BoardDxe's notification;
- QEMU's trace (memory_region_ops_write) shows the watchdog writes of BoardDxe's entry;
- QEMU's log of the code it translates (in_asm) shows where each image's entry point ran: an
  image is loaded at a page boundary, so its entry code appears at an address with the entry
  point's offset in the page and the entry point's bytes. BoardDxe's entry must have run. On the
  SMM build, BoardWakeSmm's must not have: its dependency expression names SMM protocols OVMF
  does not produce (the Sx and power-button dispatchers among them), so the SMM dispatcher
  holds it back, and the boot completes without it.

QEMU's run has the limit of run_qemu.py (a hang or a CPU fault ends it, with the console's tail).

Exit status 0: pass; 1: fail; 77: skipped (QEMU, OVMF or mtools missing)."""
import argparse
import os
import re
import shutil
import struct
import sys
import tempfile
import uuid

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE, "tools", "fwpack"))
import fwpack  # noqa: E402
import pefile  # noqa: E402
import run_qemu  # noqa: E402
from fv_formats import align  # noqa: E402

SKIP = 77
# Files added per OVMF build.
FILES = {"smm": ["BoardDxe", "BoardWakeSmm"], "plain": ["BoardDxe"]}

# The variable store of OVMF_VARS: a volume whose data starts with the authenticated variable
# store header; variables follow it, each header 4-byte aligned.
AUTH_STORE_GUID = "AAF32C78-947B-439A-A180-2E144EC37792"
STORE_HEADER_SIZE = 28
STORE_FORMATTED, STORE_HEALTHY = 0x5A, 0xFE
VARIABLE_START_ID, VARIABLE_ADDED = 0x55AA, 0x3F
NV_BS_RT = 0x7
PCH_SETUP_GUID = "4570B7F1-ADE8-4943-8DC3-406472842384"


def setup_layout(path):
    """The sizes and offsets of platform/setup_variables.h by name: the variable is laid out as
    the firmware reads it."""
    text = open(path, encoding="utf-8").read()
    return {m[1]: int(m[2], 0) for m in
            re.finditer(r"constexpr uint32_t (\w+) = (0x[0-9A-Fa-f]+|\d+);", text)}


LAYOUT = setup_layout(os.path.join(SOURCE, "firmware", "platform", "setup_variables.h"))
PCH_SETUP_SIZE = LAYOUT["PchSetupSize"]
# Watchdog enable and halt set, timer value 300.
PCH_SETUP_BYTES = {LAYOUT["PchSetupWatchdogEnable"]: 1, LAYOUT["PchSetupWatchdogHalt"]: 1,
                   LAYOUT["PchSetupWatchdogTimeout"]: 0x2C,
                   LAYOUT["PchSetupWatchdogTimeout"] + 1: 0x01}
# What BoardDxe's entry writes for that: timer value, reload, control with the halt bit (0x0800)
# set on what the unclaimed port reads (all ones).
WATCHDOG_WRITES = [(0x412, 0x12C, 2), (0x400, 0x1, 2), (0x408, 0xFFFF, 2)]
PAGE = 0x1000
ENTRY_BYTES = 16
ASM_LINE = re.compile(r"^0x([0-9a-f]+):\s+((?:[0-9a-f]{2} )*[0-9a-f]{2})\s{2,}")
TRACE_WRITE = re.compile(r"memory_region_ops_write .*addr (0x[0-9a-f]+) value (0x[0-9a-f]+) "
                         r"size (\d+) name 'io'")


def variable_store_with_pch_setup(source, target):
    """Copies OVMF's empty variable store and adds "PchSetup" to it."""
    store = bytearray(open(source, "rb").read())
    header_length = struct.unpack_from("<H", store, 0x30)[0]
    signature = store[header_length:header_length + 16]
    store_format, state = store[header_length + 20], store[header_length + 21]
    if (signature != uuid.UUID(AUTH_STORE_GUID).bytes_le or store_format != STORE_FORMATTED or
            state != STORE_HEALTHY):
        raise SystemExit(f"FAIL: {source} does not start with a healthy authenticated store")
    first = align(header_length + STORE_HEADER_SIZE, 4)
    if struct.unpack_from("<H", store, first)[0] != 0xFFFF:
        raise SystemExit(f"FAIL: {source} is not empty: cannot place PchSetup first")
    name = "PchSetup\0".encode("utf-16-le")
    data = bytearray(PCH_SETUP_SIZE)
    for offset, value in PCH_SETUP_BYTES.items():
        data[offset] = value
    # StartId, State, Reserved, Attributes, MonotonicCount, TimeStamp, PubKeyIndex, NameSize,
    # DataSize, VendorGuid; then name and data.
    record = struct.pack("<HBBIQ16sIII16s", VARIABLE_START_ID, VARIABLE_ADDED, 0, NV_BS_RT, 0,
                         bytes(16), 0, len(name), len(data),
                         uuid.UUID(PCH_SETUP_GUID).bytes_le) + name + data
    store[first:first + len(record)] = record
    with open(target, "wb") as f:
        f.write(store)


def watchdog_writes(trace_path):
    writes = []
    with open(trace_path, encoding="latin-1") as trace:
        for line in trace:
            m = TRACE_WRITE.search(line)
            if m and int(m[1], 16) in (port for port, _, _ in WATCHDOG_WRITES):
                writes.append((int(m[1], 16), int(m[2], 16), int(m[3])))
    return writes


def entry_signature(image_path):
    """Offset of the entry point in its page and the first bytes of the code there."""
    pe = pefile.PE(image_path)
    entry = pe.OPTIONAL_HEADER.AddressOfEntryPoint
    return entry % PAGE, pe.get_data(entry, ENTRY_BYTES)


def entries_run(log_path, signatures):
    """Per image name, the addresses where QEMU translated code starting with its entry point
    (at the entry's offset in a page)."""
    found = {name: [] for name in signatures}
    block = []

    def close():
        if not block:
            return
        start = block[0][0]
        code = b"".join(code for _, code in block)
        for name, (offset, prefix) in signatures.items():
            if start % PAGE == offset and code.startswith(prefix):
                found[name].append(start)

    with open(log_path, encoding="latin-1") as log:
        for line in log:
            m = ASM_LINE.match(line)
            if m:
                block.append((int(m[1], 16), bytes.fromhex(m[2].replace(" ", ""))))
            elif line.startswith("IN:") or line.startswith("----"):
                close()
                block = []
    close()
    return found


def check(lines, writes):
    errors = []

    def value(prefix):
        hits = [line[len(prefix):].strip() for line in lines if line.startswith(prefix)]
        return hits[-1] if hits else None

    for name in ("BoardDxe", "BoardWakeSmm"):
        if value(f"{name} load") != "EFI_NOT_FOUND":
            errors.append(f"the boot program loaded {name} from its drive: "
                          f"{value(name + ' load')}, expected EFI_NOT_FOUND")
    before, after = value("t240 before"), value("t240 after")
    if before != "1" or after != "1":
        errors.append(f"type-240 structures before {before}, after {after}: expected the one "
                      "BoardDxe added while OVMF dispatched it, before the boot program ran")
    handles = [int(line.split()[2], 16) for line in lines if line.startswith("t240 handle")]
    dumps = [[int(b, 16) for b in line.split()[2:]] for line in lines
             if line.startswith("t240 bytes")]
    if not any(dump == run_qemu.expected_record(h) for h, dump in zip(handles, dumps)):
        errors.append("no type-240 structure with the expected bytes")
    if not (value("ready to boot signalled") or "").startswith("EFI_SUCCESS"):
        errors.append("ready to boot was not signalled")
    if writes != WATCHDOG_WRITES:
        errors.append("watchdog writes in QEMU's trace: " +
                      (", ".join(f"0x{p:X}=0x{v:X}" for p, v, _ in writes) or "none") +
                      "; expected " + ", ".join(f"0x{p:X}=0x{v:X}" for p, v, _ in WATCHDOG_WRITES))
    if "done" not in lines:
        errors.append("the boot program did not finish")
    return errors


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--images", required=True, help="folder with the built images")
    parser.add_argument("--ovmf", choices=FILES, default="smm", help="OVMF build to run")
    parser.add_argument("--keep", help="keep the firmware, console log and trace in this folder")
    args = parser.parse_args()
    run_qemu.end_on_signals()

    code = run_qemu.VARIANTS[args.ovmf][0]
    missing = [p for p in (run_qemu.QEMU, code, run_qemu.OVMF_VARS) if not os.path.exists(p)]
    missing += [tool for tool in run_qemu.MTOOLS if shutil.which(tool) is None]
    if missing:
        print("SKIP: the flash-dispatch test needs " + ", ".join(missing))
        return SKIP
    wanted = ["RealFwBoot.efi"] + [name + ".ffs" for name in FILES[args.ovmf]]
    absent = [n for n in wanted if not os.path.exists(os.path.join(args.images, n))]
    if absent:
        print("FAIL: not built: " + ", ".join(absent))
        return 1

    with tempfile.TemporaryDirectory(prefix="flash-") as workdir:
        firmware = os.path.join(workdir, "OVMF_CODE_BOARD.fd")
        files = [open(os.path.join(args.images, n + ".ffs"), "rb").read()
                 for n in FILES[args.ovmf]]
        with open(firmware, "wb") as f:
            f.write(fwpack.add_to_dxe_volume(open(code, "rb").read(), files))
        variables = os.path.join(workdir, "vars-pchsetup.fd")
        variable_store_with_pch_setup(run_qemu.OVMF_VARS, variables)
        drive = os.path.join(workdir, "drive.img")
        run_qemu.make_drive(drive, [(os.path.join(args.images, "RealFwBoot.efi"),
                                     "/EFI/BOOT/BOOTX64.EFI")])
        trace = os.path.join(workdir, "trace.log")
        try:
            status, console, elapsed = run_qemu.run_qemu(
                workdir, drive, args.ovmf, code=firmware, variables=variables,
                extra=["-d", "in_asm,trace:memory_region_ops_write", "-D", trace])
        except run_qemu.Stopped as stop:
            run_qemu.print_tail(stop.console)
            print(f"FAIL: QEMU {stop.reason}; killed")
            return 1
        writes = watchdog_writes(trace)
        ran = entries_run(trace, {n: entry_signature(os.path.join(args.images, n + ".efi"))
                                  for n in FILES[args.ovmf]})
        if args.keep:
            run_qemu.keep_files(args.keep, (firmware, variables, trace), console)
    text, lines = run_qemu.console_lines(console)
    print("  watchdog writes: " + ", ".join(f"0x{p:X}=0x{v:X}" for p, v, _ in writes))
    print(f"QEMU exited with {status} after {elapsed:.1f} s")
    for name, addresses in ran.items():
        print(f"  {name} entry point ran at: " +
              (", ".join(f"0x{a:X}" for a in addresses) or "nowhere"))
    errors = check(lines, writes)
    if not ran["BoardDxe"]:
        errors.append("BoardDxe's entry point never ran")
    if ran.get("BoardWakeSmm"):
        errors.append("BoardWakeSmm's entry point ran, though OVMF lacks what its depex names")
    return run_qemu.verdict(
        errors, status, text,
        "PASS: BoardDxe dispatched from flash by OVMF's DXE dispatcher" +
        ("; BoardWakeSmm held back by the SMM dispatcher (its entry never ran), and the "
         "boot completed without it" if args.ovmf == "smm" else ""))


if __name__ == "__main__":
    sys.exit(main())
