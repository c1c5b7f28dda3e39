#!/usr/bin/python3
"""A real PEI core dispatches BoardSioPei and BoardGpioPei from its own flash.

Builds a copy of Debian's 32-bit OVMF (OVMF32_CODE_4M.secboot.fd) with the FFS files of both PEI
modules added to its PEI volume (tools/fwpack/fwpack.py add-to-pei-volume: OVMF unpacks that
volume to a fixed address, which fwpack reads off the images already in it, and each TE image is
rebased to where its file lies there). QEMU (qemu-system-i386, q35 with SMM) boots it headless;
the IA32 build of the boot program, RealFwBoot32.efi, alone on its drive, prints the two modules'
HOBs from the HOB list in the configuration table and the LPC bridge's decode registers, and
powers the machine off.

QEMU runs under gdb (pei_status_gdb.py), which stops at each module's entry, wherever the PEI
core put it, and at its return: the status each returned is read from EAX there. At the entry it
also reads the PEI services pointer the core keeps below the interrupt descriptor table, where
the modules look it up, and compares it with the one the core passed to the entry.

QEMU logs, in one file and in the order things happened: the code it translates (in_asm), every
access to an I/O port or device register (memory_region_ops_read/write) and every access to
memory nothing claims (guest_errors: "Invalid read/write"). From that log:
- dispatch: the entry code of every PEI image and of the DXE core is found where it first ran
  (in place, or loaded at a page boundary, which keeps the entry point's offset in its page), so
  the log gives the order the cores started them in;
- each module's accesses: those between its entry and the next image's entry (the code in
  between is the module and the PEI services it calls, which touch no device);
- the Super I/O probe's writes at 0x4E, and what the unclaimed ports 0x4E/0x4F answered.

What this board (q35) answers where our board differs, and so what the modules do here:
- nothing decodes the SPI controller's configuration window (0xFE033000) or the PCH's private
  configuration space (0xFD000000): QEMU reads unclaimed memory as 0 and drops writes. The SPI
  device id reads 0, not 0x4B2B, so both modules skip the SPI start-up. Every GPIO pad's
  ownership reads 0 (host-owned) and every lock register 0 (unlocked): each of the nine pads is
  configured in full with plain register writes; a sideband message is sent only to unlock a
  locked pad, so the absent sideband bridge is never asked; and GpioUnlockRecord ends with the
  table's lock settings: OutputUnlock 0x940 for group 1, 0x40000 for group 5, 0x800 for group 8,
  0x201 for group 16, 0xC0 for group 18, everything else 0. The decode mirrors (PCR port 0x88)
  are dropped too.
- OVMF has no "Setup" variable: BoardGpioPei's GetVariable fails, which skips the pulses
  silently, so pad 0x0B0E0015 is never written and no wait is made (OVMF installs no
  EFI_PEI_STALL_PPI at all; the module would spin instead).
- q35's LPC bridge is at 0:31.0 and keeps what is written to 0x80-0x93, so the three tracked
  windows land in slots 0-2 (0x84, 0x88, 0x8C) as on our board; slot 3 (0x90) stays 0.
- nothing answers at ports 0x4E/0x4F (they read 0xFF): no entry key brings up vendor id 0x1934,
  so the probe writes its four keys twice with the two index bytes after each, and no 0x27 or
  0xAA; the 45-step script still runs, its read-modify-write steps on 0xFF.

OVMF's PEI core dispatches our modules after the module that installs permanent memory, so it
loads them into memory and relocates them rather than running them in place in the volume.

gdb and QEMU run under the limit of run_qemu.py: a hang or a CPU fault ends them, and the test
prints the console's tail.

Exit status 0: pass; 1: fail; 77: skipped (qemu-system-i386, the 32-bit OVMF, gdb or mtools
missing)."""
import argparse
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SOURCE, "tools", "fwpack"))
import fwpack  # noqa: E402
import pefile  # noqa: E402
import run_qemu  # noqa: E402
from fv_edit import inner_volumes, lzma_volume_files, walk_files, walk_sections  # noqa: E402
from fv_formats import (FFS_HEADER_SIZE, FILE_TYPES, SECTION_HEADER_SIZE,  # noqa: E402
                        SECTION_TYPES, TE_HEADER_SIZE, guid_text, unpack_te_header)

SKIP = 77
QEMU32 = "/usr/bin/qemu-system-i386"
GDB = "/usr/bin/gdb"
OVMF32_CODE = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"
OVMF32_VARS = "/usr/share/OVMF/OVMF32_VARS_4M.fd"
MODULES = ["BoardSioPei", "BoardGpioPei"]
PAGE = 0x1000
MIN_ENTRY_BYTES = 6
# Code run here during PEI came from a call through a null pointer (a PPI or service taken as
# present when it is not).
NULL_PAGE = 0x1000

# LpcRangeHob after the three tracked windows, from a list without it: (PrevStart, Start, End,
# BlockStart, BlockEnd, Length, InUse, Changed) per record.
LPC_RECORDS = [(0, 0x0A00, 0x0A1F, 0x0A00, 0x0AFF, 0x0020, 1, 0),
               (0, 0x0200, 0x02FE, 0x0200, 0x02FF, 0x00FF, 1, 0),
               (0, 0x0300, 0x03FE, 0x0300, 0x03FF, 0x00FF, 1, 0),
               (0, 0, 0, 0, 0, 0, 0, 0)]
LPC_HOB_LENGTH = 80
# Generic range slots 0-3 of target 0 afterwards (slot 3 untouched: q35 resets it to 0).
LPC_SLOTS = {0x84: 0x001C0A01, 0x88: 0x00FC0201, 0x8C: 0x00FC0301, 0x90: 0}
LPC_ENABLE_4E = 1 << 13  # register 0x82
LPC_MIRRORS = [(0xFD882770, 2), (0xFD882774, 2), (0xFD882730, 4), (0xFD882734, 4),
               (0xFD882738, 4)]
LPC_SLOT_VALUES = [0x001C0A01, 0x00FC0201, 0x00FC0301]
# The nine pads all configured (all read as host-owned and unlocked): OutputUnlock per group.
UNLOCK_LENGTH = 24 + 8 * 20
OUTPUT_UNLOCK = {1: 0x940, 5: 0x40000, 8: 0x800, 16: 0x201, 18: 0xC0}
# Pad-configuration dword 0 of the nine rows, in table order: PCR port of the group's community,
# the group's PadConfigOffset + 16 x pad number.
PAD_DWORD0 = [0xFD6D0AA0, 0xFD690760, 0xFD690770, 0xFD6A0B00, 0xFD6E0900, 0xFD6E0920,
              0xFD6E0950, 0xFD6A0A70, 0xFD6C07B0]
GPIO_COMMUNITIES = range(0xFD690000, 0xFD6F0000)
PULSED_PAD_DWORD0 = 0xFD6A09D0  # pad 0x0B0E0015, pulsed only when "Setup" asks for it
SIDEBAND_MAILBOX = range(0xC00F9000, 0xC00F9100)
SPI_ID = 0xFE033002
SPI_REGISTERS = range(0xFE032000, 0xFE033000)
# Super I/O: entry keys in probe order, vendor id index bytes, the script (port, and mask, or).
SIO_KEYS = [0x77, 0xA0, 0x87, 0x67]
SIO_VENDOR = 0x1934
SIO_SCRIPT = [(0x4E, 0, 0x67), (0x4E, 0, 0x67), (0x4E, 0, 0x25), (0x4F, 0xFC, 0x00),
              (0x4E, 0, 0x28), (0x4F, 0xFC, 0x03), (0x4E, 0, 0x28), (0x4F, 0xF3, 0x0C),
              (0x4E, 0, 0x28), (0x4F, 0xCF, 0x00), (0x4E, 0, 0x28), (0x4F, 0x3F, 0x00)]
for device, registers in ((0x02, [(0x30, 0), (0x61, 0), (0x60, 0), (0x70, 0)]),
                          (0x03, [(0x30, 0), (0x61, 0), (0x60, 0), (0x70, 0)]),
                          (0x09, [(0xF0, 0xDB), (0xF3, 0xDB), (0xF1, 0x09), (0xE0, 0x03),
                                  (0xE3, 0x03)])):
    SIO_SCRIPT += [(0x4E, 0, 0x07), (0x4F, 0, device)]
    for register, value in registers:
        SIO_SCRIPT += [(0x4E, 0, register), (0x4F, 0, value)]
SIO_SCRIPT.append((0x4E, 0, 0xAA))
assert len(SIO_SCRIPT) == 45
LPC_CONFIG = 0x8000F800  # 0xCF8 value of bus 0, device 31, function 0, register 0
LPC_REGISTERS = {0x80, 0x84, 0x88, 0x8C}  # dwords BoardSioPei may write (0x82 is in 0x80's)

# What the checks above established where q35 is not our board, and why it is right.
Q35_NOTES = [
    "SPI device id (0xFE033002) is unclaimed memory and reads 0, not 0x4B2B: both modules "
    "skipped the SPI start-up (no access to its register window), as with the controller absent",
    "GPIO communities (PCR 0xFD69-0xFD6E) are unclaimed: pads read host-owned, locks read clear, "
    "so all nine pads were configured with plain writes; no pad needed unlocking, so the absent "
    "sideband bridge was never sent a message",
    "no \"Setup\" variable in OVMF: BoardGpioPei skipped the pulses silently (no write to pad "
    "0x0B0E0015, no wait), so OVMF's missing stall PPI was never needed",
    "decode mirrors (PCR port 0x88) are unclaimed: written and dropped; the bridge itself (q35's "
    "LPC at 0:31.0) holds the windows",
    "no Super I/O at 0x4E/0x4F (reads 0xFF): the probe found no vendor id 0x1934 and wrote no "
    "0x27 or 0xAA; the 45-step script ran in full",
]

ASM_LINE = re.compile(r"^0x([0-9a-f]+):\s+((?:[0-9a-f]{2} )*[0-9a-f]{2})\s{2,}")
PORT_ACCESS = re.compile(r"memory_region_ops_(read|write) .*addr (0x[0-9a-f]+) value "
                         r"(0x[0-9a-f]+) size (\d+) name '([^']*)'")
MEMORY_ACCESS = re.compile(r"^Invalid (read|write) at addr (0x[0-9A-F]+), size (\d+)")
PORT_REGIONS = {"io", "pci-conf-idx", "pci-conf-data"}


ENTRY_CODE_BYTES = 16


def volume_images(data, volume_offset):
    """The images of the PEI core, PEI modules and DXE core in the volume at the offset: their
    names (user-interface section, else the file GUID), file types, entry point RVAs, entry
    point addresses when run in place, and the first bytes of their entry code up to the first
    byte a relocation changes (so that the code is recognised wherever a core loads it)."""
    kinds = {FILE_TYPES["PEI_CORE"]: "PEI_CORE", FILE_TYPES["PEIM"]: "PEIM",
             FILE_TYPES["DXE_CORE"]: "DXE_CORE"}
    files, _, _ = walk_files(data, volume_offset)
    images = []
    for file_offset, file_size, kind in files:
        if kind not in kinds:
            continue
        start = volume_offset + file_offset
        found = {"guid": guid_text(data[start:start + 16]), "type": kinds[kind]}
        for offset, size, section_type in walk_sections(data, start + FFS_HEADER_SIZE,
                                                        start + file_size):
            body = bytes(data[offset + SECTION_HEADER_SIZE:offset + size])
            if section_type == SECTION_TYPES["USER_INTERFACE"]:
                found["name"] = body.decode("utf-16-le").rstrip("\0")
            elif section_type == SECTION_TYPES["PE32"]:
                pe = pefile.PE(data=body)
                rva = pe.OPTIONAL_HEADER.AddressOfEntryPoint
                code = pe.get_data(rva, ENTRY_CODE_BYTES)
                fixed = [entry.rva for block in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", [])
                         for entry in block.entries if entry.type != 0]
                cut = min([r - rva for r in fixed if rva <= r < rva + len(code)] + [len(code)])
                found.update(format="PE32", entry_rva=rva, code=code[:cut],
                             in_place_entry=pe.OPTIONAL_HEADER.ImageBase + rva,
                             size=pe.OPTIONAL_HEADER.SizeOfImage)
            elif section_type == SECTION_TYPES["TE"]:
                te = unpack_te_header(body)
                at = te.entry_rva - te.stripped_size + TE_HEADER_SIZE
                # TE images are ours: their entry code starts with register pushes, unrelocated.
                found.update(format="TE", entry_rva=te.entry_rva, code=body[at:at + 8],
                             in_place_entry=te.image_base + te.entry_rva, size=None)
        if "format" in found:
            found.setdefault("name", found["guid"])
            images.append(found)
    return images


def firmware_images(firmware):
    """volume_images of every volume of the firmware: the outer one and those inside its
    LZMA-compressed volume images."""
    images = volume_images(firmware, 0)
    for *_, inner in lzma_volume_files(firmware):
        for volume in inner_volumes(inner):
            images += volume_images(inner, volume)
    return images


def read_log(path, images):
    """The log as a list of events in order: ("entry", image name, address), ("port", rw, port,
    value, size), ("memory", rw, address, size) for unclaimed memory, ("null", address) for code
    run in the first page."""
    events = []
    block = []

    def close():
        if not block:
            return
        start = block[0][0]
        if start < NULL_PAGE:
            events.append(("null", start))
        code = b"".join(c for _, c in block)
        for image in images:
            # A block may end (at a call) before the image's known entry bytes do.
            known = min(len(code), len(image["code"]))
            if start in (image["in_place_entry"], image.get("loaded_entry")) or (
                    start % PAGE == image["entry_rva"] % PAGE and known >= MIN_ENTRY_BYTES and
                    code[:known] == image["code"][:known]):
                events.append(("entry", image["name"], start))

    with open(path, encoding="latin-1") as log:
        for line in log:
            m = ASM_LINE.match(line)
            if m:
                block.append((int(m[1], 16), bytes.fromhex(m[2].replace(" ", ""))))
                continue
            # A block's code runs after it was translated: whatever follows it in the log.
            close()
            block = []
            m = PORT_ACCESS.search(line)
            if m and m[5] in PORT_REGIONS:
                size = int(m[4])
                value = int(m[3], 16) & ((1 << 8 * size) - 1)
                events.append(("port", m[1], int(m[2], 16), value, size))
                continue
            m = MEMORY_ACCESS.match(line)
            if m:
                events.append(("memory", m[1], int(m[2], 16), int(m[3])))
    close()
    return events


def window(events, name):
    """The accesses between the entry of the named image and the next image's entry, and
    whether another image was entered afterwards (the module returned to its core)."""
    starts = [i for i, e in enumerate(events) if e[0] == "entry" and e[1] == name]
    if not starts:
        return None, False
    later = [i for i, e in enumerate(events) if e[0] == "entry" and i > starts[0]]
    end = later[0] if later else len(events)
    return events[starts[0] + 1:end], bool(later)


def check_sio(accesses, errors):
    """BoardSioPei's accesses: LPC bridge through 0xCF8/0xCFC, its mirrors, the Super I/O."""
    config = None
    cf8_read = None
    slot_writes, mirror_writes, index_writes, data_writes, data_reads = [], [], [], [], []
    for access in accesses:
        kind, rw = access[0], access[1]
        if kind == "null":
            continue
        if kind == "port":
            _, _, port, value, size = access
            if port == 0xCF8 and rw == "read":
                cf8_read = value
            elif port == 0xCF8:
                if value & 0xFFFFFF00 == LPC_CONFIG or value == cf8_read:
                    config = value
                else:
                    errors.append(f"BoardSioPei: PCI configuration address 0x{value:08X}")
            elif 0xCFC <= port <= 0xCFF and rw == "write":
                register = (config or 0) & 0xFC
                if (config or 0) & 0xFFFFFF00 != LPC_CONFIG or register not in LPC_REGISTERS:
                    errors.append(f"BoardSioPei: configuration write 0x{value:X} with 0xCF8 at "
                                  f"0x{config or 0:08X}")
                elif register in (0x84, 0x88, 0x8C):
                    slot_writes.append(value)
                elif port == 0xCFE and not value & LPC_ENABLE_4E:
                    errors.append(f"BoardSioPei: decode enables written 0x{value:04X}, "
                                  "without bit 13")
            elif port == 0x4E and rw == "write":
                index_writes.append(value)
            elif port == 0x4F and rw == "write":
                data_writes.append(value)
            elif port == 0x4F:
                data_reads.append(value)
            elif rw == "write" and not 0xCFC <= port <= 0xCFF:
                errors.append(f"BoardSioPei: write 0x{value:X} to port 0x{port:X}")
        else:
            _, _, address, size = access
            if address in SPI_REGISTERS:
                errors.append(f"BoardSioPei: SPI register window touched at 0x{address:08X}")
            if rw == "write":
                if (address, size) in LPC_MIRRORS:
                    mirror_writes.append((address, size))
                else:
                    errors.append(f"BoardSioPei: memory write at 0x{address:08X}")
    if slot_writes != LPC_SLOT_VALUES:
        errors.append("BoardSioPei: generic range slot writes " +
                      " ".join(f"0x{v:08X}" for v in slot_writes))
    if mirror_writes != LPC_MIRRORS:
        errors.append("BoardSioPei: decode mirror writes " +
                      " ".join(f"0x{a:08X}/{s}" for a, s in mirror_writes))
    # The probe: two reads of 0x4F per key (vendor id high, low); the script's read-modify-write
    # steps read 0x4F once each and write what they read with their masks.
    probe_reads, script_reads = data_reads[:8], data_reads[8:]
    vendors = [probe_reads[i] << 8 | probe_reads[i + 1] for i in range(0, len(probe_reads), 2)]
    expected_index = []
    for key, vendor in zip(SIO_KEYS, vendors + [None] * 4):
        expected_index += [key, key, 0x23, 0x24]
        if vendor == SIO_VENDOR:
            errors.append("BoardSioPei: a Super I/O answered with vendor id 0x1934 on q35")
    expected_data = []
    reads = iter(script_reads)
    for port, mask, value in SIO_SCRIPT:
        if port == 0x4E:
            expected_index.append(value)
        elif mask:
            expected_data.append((next(reads, 0xFF) & mask) | value)
        else:
            expected_data.append(value)
    if len(data_reads) != 8 + 5:
        errors.append(f"BoardSioPei: {len(data_reads)} reads of port 0x4F, expected 8 by the "
                      "probe and 5 by the script")
    if index_writes != expected_index:
        errors.append("BoardSioPei: writes to 0x4E " + " ".join(f"{v:02X}" for v in index_writes) +
                      "; expected " + " ".join(f"{v:02X}" for v in expected_index))
    if data_writes != expected_data:
        errors.append("BoardSioPei: writes to 0x4F " + " ".join(f"{v:02X}" for v in data_writes) +
                      "; expected " + " ".join(f"{v:02X}" for v in expected_data))
    return index_writes, data_reads


def check_gpio(accesses, errors):
    """BoardGpioPei's accesses: GPIO community registers only (and the sideband mailbox, which
    is not needed here)."""
    dword0 = []
    for access in accesses:
        if access[0] == "null":
            continue
        if access[0] == "port":
            _, rw, port, value, _ = access
            if rw == "write":
                errors.append(f"BoardGpioPei: write 0x{value:X} to port 0x{port:X}")
            continue
        _, rw, address, _ = access
        if address in SPI_REGISTERS:
            errors.append(f"BoardGpioPei: SPI register window touched at 0x{address:08X}")
        if rw != "write":
            continue
        if address in SIDEBAND_MAILBOX:
            errors.append(f"BoardGpioPei: sideband message at 0x{address:08X}, though no lock "
                          "register reads set")
        elif address not in GPIO_COMMUNITIES:
            errors.append(f"BoardGpioPei: memory write at 0x{address:08X}")
        elif address == PULSED_PAD_DWORD0:
            errors.append("BoardGpioPei: pad 0x0B0E0015 driven, though OVMF has no \"Setup\"")
        elif address in PAD_DWORD0 and address not in dword0:
            dword0.append(address)
    if dword0 != PAD_DWORD0:
        errors.append("BoardGpioPei: pad configuration dword 0 written at " +
                      " ".join(f"0x{a:08X}" for a in dword0) + "; expected the nine rows")


def check_console(lines, errors):
    def value(prefix):
        hits = [line[len(prefix):].strip() for line in lines if line.startswith(prefix)]
        return hits[-1] if hits else None

    if value("LpcRangeHob count") != "1":
        errors.append(f"LpcRangeHob count {value('LpcRangeHob count')}, expected 1")
    if value("LpcRangeHob length") != str(LPC_HOB_LENGTH):
        errors.append(f"LpcRangeHob length {value('LpcRangeHob length')}, expected 80")
    for record, want in enumerate(LPC_RECORDS):
        got = value(f"LpcRangeHob record {record} ")
        fields = tuple(int(f, 16) for f in got.split()[:6]) + tuple(
            int(f) for f in got.split()[6:]) if got else None
        if fields != want:
            errors.append(f"LpcRangeHob record {record}: {got}")
    if value("GpioUnlockRecord count") != "1":
        errors.append(f"GpioUnlockRecord count {value('GpioUnlockRecord count')}, expected 1")
    if value("GpioUnlockRecord length") != str(UNLOCK_LENGTH):
        errors.append(f"GpioUnlockRecord length {value('GpioUnlockRecord length')}, "
                      f"expected {UNLOCK_LENGTH}")
    for entry in range(20 if value("GpioUnlockRecord length") else 0):
        got = value(f"GpioUnlockRecord entry {entry} ")
        want = (0, OUTPUT_UNLOCK.get(entry, 0))
        if got is None or tuple(int(f, 16) for f in got.split()) != want:
            errors.append(f"GpioUnlockRecord entry {entry}: {got}, expected "
                          f"{want[0]:08x} {want[1]:08x}")
    for register, want in LPC_SLOTS.items():
        got = value(f"lpc {register:02x} ")
        if got is None or int(got, 16) != want:
            errors.append(f"LPC register 0x{register:X}: {got}, expected 0x{want:08X}")
    enables = value("lpc 82 ")
    if enables is None or not int(enables, 16) & LPC_ENABLE_4E:
        errors.append(f"LPC register 0x82: {enables}, expected bit 13 (port 0x4E) set")
    if "done" not in lines:
        errors.append("the boot program did not finish")


def run_under_gdb(workdir, code, drive, log, modules):
    """Boots the firmware under gdb (pei_status_gdb.py), which catches each module's entry and
    return; QEMU logs translated code, device accesses and unclaimed memory to `log`. Returns the
    console output, the time taken and, per module, its entry and return addresses, how often it
    was entered and the status it returned."""
    variables = os.path.join(workdir, "vars.fd")
    shutil.copyfile(OVMF32_VARS, variables)
    console_path = os.path.join(workdir, "console.log")
    qemu = [QEMU32, *run_qemu.VARIANTS["smm"][1], "-m", "256", "-nodefaults", "-display", "none",
            "-vga", "none", "-no-reboot", "-serial", f"file:{console_path}", "-monitor", "none",
            "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={code}",
            "-drive", f"if=pflash,format=raw,unit=1,file={variables}",
            "-drive", f"if=none,id=boot,format=raw,file={drive}",
            "-device", "virtio-blk-pci,drive=boot",
            "-d", "in_asm,guest_errors,trace:memory_region_ops_read,trace:memory_region_ops_write",
            "-D", log, "-S", "-gdb", "stdio"]
    config = os.path.join(workdir, "gdb.json")
    result = os.path.join(workdir, "statuses.json")
    pidfile = os.path.join(workdir, "qemu.pid")
    qemu += ["-pidfile", pidfile]
    with open(config, "w", encoding="utf-8") as f:
        json.dump({"command": shlex.join(qemu), "result": result,
                   "modules": [{"name": m["name"], "in_place_entry": m["in_place_entry"],
                                "entry_rva": m["entry_rva"]} for m in modules]}, f)
    gdb_log = os.path.join(workdir, "gdb.log")
    started = time.monotonic()
    deadline = run_qemu.Deadline(console_path)
    with open(gdb_log, "wb") as out:
        gdb = subprocess.Popen([GDB, "-batch", "-nx", "-x",
                                os.path.join(HERE, "pei_status_gdb.py")],
                               env=dict(os.environ, PEI_STATUS_CONFIG=config),
                               stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                               start_new_session=True)
    try:
        deadline.wait(gdb)
    finally:
        run_qemu.kill(gdb, pidfile)  # gdb and the QEMU it started
    elapsed = time.monotonic() - started
    if not os.path.exists(result):
        run_qemu.print_tail(run_qemu.read_text(console_path))
        run_qemu.print_tail(run_qemu.read_text(gdb_log), "gdb output")
        raise SystemExit("FAIL: gdb did not write the modules' statuses")
    with open(console_path, encoding="latin-1") as f:
        console = f.read()
    with open(result, encoding="utf-8") as f:
        return console, elapsed, json.load(f)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--images", required=True, help="folder with the built images")
    parser.add_argument("--keep", help="keep the firmware, console log and QEMU log here")
    args = parser.parse_args()
    run_qemu.end_on_signals()

    missing = [p for p in (QEMU32, OVMF32_CODE, OVMF32_VARS, GDB) if not os.path.exists(p)]
    missing += [tool for tool in run_qemu.MTOOLS if shutil.which(tool) is None]
    if missing:
        print("SKIP: the PEI dispatch test needs " + ", ".join(missing))
        return SKIP
    manifest = os.path.join(args.images, "Board.fv.modules.json")
    boot = os.path.join(args.images, "RealFwBoot32.efi")
    absent = [p for p in (manifest, boot) if not os.path.exists(p)]
    if absent:
        print("FAIL: not built: " + ", ".join(absent))
        return 1

    modules = fwpack.load_modules(manifest, SOURCE, MODULES)
    firmware, base, placed = fwpack.add_to_pei_volume(open(OVMF32_CODE, "rb").read(), modules)
    print(f"  OVMF's PEI volume runs at 0x{base:X}")
    for entry in placed:
        image = entry["image"]
        print(f"  {entry['file']}: file at 0x{entry['address']:X}, TE image at "
              f"0x{image['address']:X}, base 0x{image['image_base']:X}, "
              f"entry 0x{image['entry']:X}")
    images = firmware_images(firmware)
    with tempfile.TemporaryDirectory(prefix="pei-") as workdir:
        code = os.path.join(workdir, "OVMF32_CODE_BOARD.fd")
        with open(code, "wb") as f:
            f.write(firmware)
        drive = os.path.join(workdir, "drive.img")
        run_qemu.make_drive(drive, [(boot, "/EFI/BOOT/BOOTIA32.EFI")])
        log = os.path.join(workdir, "qemu.log")
        try:
            console, elapsed, statuses = run_under_gdb(
                workdir, code, drive, log, [i for i in images if i["name"] in MODULES])
        except run_qemu.Stopped as stop:
            run_qemu.print_tail(stop.console)
            print(f"FAIL: QEMU under gdb {stop.reason}; killed")
            return 1
        # Where gdb caught the modules' entries: there QEMU translates the entry code in
        # pieces around the breakpoint, shorter than the bytes that recognise it elsewhere.
        for image in images:
            if image["name"] in MODULES:
                image["loaded_entry"] = statuses[image["name"]]["entry"]
        events = read_log(log, images)
        if args.keep:
            run_qemu.keep_files(args.keep, (code, log), console)

    text, lines = run_qemu.console_lines(console)
    print(f"QEMU powered off after {elapsed:.1f} s")
    errors = []
    for name in MODULES:
        got = statuses[name]
        if got["entry"] is None:
            print(f"  {name}: entry never reached")
            continue
        status = got["status"]
        print(f"  {name}: entered at 0x{got['entry']:X}, returned to 0x{got['return_address']:X} "
              f"with " + ("nothing (did not return)" if status is None else f"0x{status:08X}"))
        if status != 0:
            errors.append(f"{name} returned " + ("nothing" if status is None else
                                                 f"0x{status:08X}") + ", expected EFI_SUCCESS")
        passed, kept = got["services_argument"], got["services_below_idt"]
        print(f"  {name}: PEI services pointer passed 0x{passed:X}, below the IDT " +
              ("unknown" if kept is None else f"0x{kept:X}"))
        if kept != passed:
            errors.append(f"{name}: the PEI services pointer below the IDT is not the one the "
                          "core passed to the entry")
    order = [(name, address) for kind, name, address in
             (e for e in events if e[0] == "entry")]
    print("  started, in order: " + ", ".join(f"{n} (0x{a:X})" for n, a in order))
    names = [n for n, _ in order]
    for name in MODULES:
        if names.count(name) != 1:
            errors.append(f"{name} started {names.count(name)} times, expected once")
    if "PeiVariable" in names and "BoardGpioPei" in names and (
            names.index("BoardGpioPei") < names.index("PeiVariable")):
        errors.append("BoardGpioPei started before PeiVariable, which installs the variable "
                      "PPI its dependency expression names")

    sio, sio_returned = window(events, "BoardSioPei")
    gpio, gpio_returned = window(events, "BoardGpioPei")
    for name, accesses in (("BoardSioPei", sio), ("BoardGpioPei", gpio)):
        for access in accesses or []:
            if access[0] == "null":
                errors.append(f"{name}: code ran at 0x{access[1]:X}, a call through a null "
                              "pointer")
    if sio is not None:
        index_writes, data_reads = check_sio(sio, errors)
        print("  BoardSioPei wrote to 0x4E: " + " ".join(f"{v:02X}" for v in index_writes))
        print("  port 0x4F read: " + " ".join(f"{v:02X}" for v in data_reads))
        spi = [a for a in sio if a[0] == "memory" and a[2] == SPI_ID]
        if not spi:
            errors.append("BoardSioPei: no SPI presence test (read of 0xFE033002)")
        # The script's last step is the module's last access before it returns.
        last = [a for a in sio if a[0] == "port" and a[1] == "write"][-1:]
        if last != [("port", "write", 0x4E, 0xAA, 1)] or not sio_returned:
            errors.append("BoardSioPei did not end with the script's last step and return")
    if gpio is not None:
        check_gpio(gpio, errors)
        if not [a for a in gpio if a[0] == "memory" and a[2] == SPI_ID]:
            errors.append("BoardGpioPei: no SPI presence test (read of 0xFE033002)")
        if not gpio_returned:
            errors.append("BoardGpioPei did not return: no image started after it")
    check_console(lines, errors)
    if not errors:
        for note in Q35_NOTES:
            print("  q35: " + note)
    return run_qemu.verdict(
        errors, 0, text,
        "PASS: OVMF's PEI core dispatched BoardSioPei and BoardGpioPei from its PEI volume; "
        "both returned; their HOBs, decode windows and register accesses are as derived")


if __name__ == "__main__":
    sys.exit(main())
