"""gdb commands for the board's images on a running UEFI firmware (QEMU's gdb stub).

  (gdb) source tools/fwpack/gdb_board.py
  (gdb) board-images build/images
      lists the images the firmware has loaded, finds ours among them and loads each one's
      symbol file (<name>.debug) at the address it was loaded at.

How the load address is found, with nothing but what UEFI defines: the DXE core keeps an
EFI_SYSTEM_TABLE_POINTER ("IBI SYST") on a 4 MiB boundary of memory; the system table's
configuration table holds the EFI_DEBUG_IMAGE_INFO_TABLE, one entry per loaded image with its
EFI_LOADED_IMAGE_PROTOCOL, whose ImageBase is the load address. An image is ours when its
headers in memory give the built image's entry point, size and section table.
"""
import os
import struct
import sys

import gdb
import pefile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import symbols  # noqa: E402

SYSTEM_TABLE_POINTER_SIGNATURE = 0x5453595320494249  # "IBI SYST"
DEBUG_IMAGE_INFO_TABLE_GUID = "49152E77-1ADA-4764-B7A2-7AFEFED95E8B"
ALIGNMENT = 4 << 20
IMAGE_INFO_NORMAL = 1
# EFI_SYSTEM_TABLE (x86-64): NumberOfTableEntries, ConfigurationTable.
ST_ENTRIES, ST_CONFIGURATION = 0x68, 0x70
# EFI_LOADED_IMAGE_PROTOCOL (x86-64): ImageBase, ImageSize.
LI_IMAGE_BASE, LI_IMAGE_SIZE = 0x40, 0x48
HEADERS = 0x200  # at least the headers of our images


def read(address, size):
    return bytes(gdb.selected_inferior().read_memory(address, size))


def u64(address):
    return struct.unpack("<Q", read(address, 8))[0]


def u32(address):
    return struct.unpack("<I", read(address, 4))[0]


def guid(raw):
    a, b, c = struct.unpack_from("<IHH", raw)
    tail = raw[8:16].hex().upper()
    return f"{a:08X}-{b:04X}-{c:04X}-{tail[:4]}-{tail[4:]}"


def system_table(top):
    for address in range(top - ALIGNMENT, 0, -ALIGNMENT):
        try:
            if u64(address) == SYSTEM_TABLE_POINTER_SIGNATURE:
                return u64(address + 8)
        except gdb.MemoryError:
            continue
    raise gdb.GdbError("no EFI_SYSTEM_TABLE_POINTER found: is the DXE phase running?")


def loaded_images(table):
    """(image base, image size) of every image in the debug image info table."""
    entries, configuration = u64(table + ST_ENTRIES), u64(table + ST_CONFIGURATION)
    for i in range(entries):
        entry = configuration + 24 * i
        if guid(read(entry, 16)) != DEBUG_IMAGE_INFO_TABLE_GUID:
            continue
        header = u64(entry + 16)
        size, infos = u32(header + 4), u64(header + 8)
        for j in range(size):
            info = u64(infos + 8 * j)
            if info == 0 or u32(info) != IMAGE_INFO_NORMAL:
                continue
            loaded = u64(info + 8)
            yield u64(loaded + LI_IMAGE_BASE), u64(loaded + LI_IMAGE_SIZE)
        return
    raise gdb.GdbError("the configuration table holds no debug image info table")


def fingerprint(headers):
    """What a loader leaves as linked in an image's headers: entry point, size and the section
    table (it rewrites ImageBase)."""
    pe = pefile.PE(data=headers, fast_load=True)
    opt = pe.OPTIONAL_HEADER
    return (pe.FILE_HEADER.Machine, opt.AddressOfEntryPoint, opt.SizeOfImage,
            tuple((s.Name, s.VirtualAddress, s.Misc_VirtualSize, s.Characteristics)
                  for s in pe.sections))


class BoardImages(gdb.Command):
    """board-images IMAGES_DIR [MEMORY_TOP]: find our images in a running UEFI firmware and
    load their symbol files. MEMORY_TOP (default 4 GiB) bounds the search for the system table
    pointer."""

    def __init__(self):
        super().__init__("board-images", gdb.COMMAND_FILES)

    def invoke(self, argument, from_tty):
        args = gdb.string_to_argv(argument)
        if not args:
            raise gdb.GdbError("usage: board-images IMAGES_DIR [MEMORY_TOP]")
        folder = args[0]
        top = int(args[1], 0) if len(args) > 1 else 1 << 32
        ours = {}
        for name in sorted(os.listdir(folder)):
            if name.endswith(".efi") and os.path.exists(os.path.join(folder, name[:-4] + ".debug")):
                with open(os.path.join(folder, name), "rb") as f:
                    ours[fingerprint(f.read(HEADERS))] = os.path.join(folder, name)
        table = system_table(top)
        print(f"system table at 0x{table:X}")
        for base, size in loaded_images(table):
            try:
                header = fingerprint(read(base, HEADERS))
            except (gdb.MemoryError, pefile.PEFormatError):
                continue
            if header in ours:
                image = ours[header]
                print(f"{os.path.basename(image)} loaded at 0x{base:X} ({size} bytes)")
                gdb.execute(symbols.gdb_command(image, base), from_tty)


BoardImages()
