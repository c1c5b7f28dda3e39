#!/usr/bin/python3
"""Symbol files of the firmware images.

An image's symbol file (<name>.debug) is a second link of the same objects with DWARF kept. The
linker then adds section headers and a debug directory, so the symbol file's sections lie at
other addresses than the shipped image's, but each section holds the same code and data at the
same offsets. gdb therefore needs one address per section:

  symbols.py check IMAGE SYMBOLS IMAGE_MAP SYMBOLS_MAP
      fails unless every symbol sits at the same section offset in both links and, where all
      sections moved alike, the section bytes are equal once the symbol file is rebased.
  symbols.py gdb IMAGE LOAD_ADDRESS
      prints the gdb command that loads IMAGE's symbol file for an image loaded at LOAD_ADDRESS.
"""
import os
import re
import sys

import pefile

MAP_SYMBOL = re.compile(r"^\s*([0-9a-fA-F]{4}):([0-9a-fA-F]{8})\s+(\S+)\s+[0-9a-fA-F]{16}")


def map_symbols(path):
    """(section number, offset, name) of every public and static symbol in an lld-link map."""
    with open(path, encoding="latin-1") as f:
        return sorted({(int(m[1], 16), int(m[2], 16), m[3])
                       for m in map(MAP_SYMBOL.match, f) if m})


def sections(pe):
    return {s.Name.rstrip(b"\0").decode(): s for s in pe.sections}


def check(image_path, symbols_path, image_map, symbols_map):
    errors = []
    shipped, debug = map_symbols(image_map), map_symbols(symbols_map)
    if not shipped:
        errors.append(f"{image_map}: no symbols found")
    if shipped != debug:
        moved = sorted(set(shipped) ^ set(debug), key=lambda s: (s[2], s[0], s[1]))[:6]
        errors.append("symbols differ between the two links: " +
                      ", ".join(f"{n} {s:04X}:{o:08X}" for s, o, n in moved))
    image, symbols = pefile.PE(image_path), pefile.PE(symbols_path)
    ours, theirs = sections(image), sections(symbols)
    deltas = set()
    for name, section in ours.items():
        other = theirs.get(name)
        if other is None or other.Misc_VirtualSize < section.Misc_VirtualSize:
            errors.append(f"section {name} missing or shorter in the symbol file")
            continue
        if name != ".reloc":  # relocation blocks name pages: their bytes move with the rest
            deltas.add(other.VirtualAddress - section.VirtualAddress)
    if not errors and len(deltas) == 1:
        # Every section moved by the same amount: rebased by it, the bytes must be the same.
        delta = deltas.pop()
        symbols.relocate_image(image.OPTIONAL_HEADER.ImageBase - delta)
        for name, section in ours.items():
            if name == ".reloc":
                continue
            size = section.SizeOfRawData and section.Misc_VirtualSize
            mine = section.get_data()[:size]
            other = theirs[name].get_data()[:size]
            if mine != other:
                errors.append(f"section {name}: code or data differ from the shipped image")
    return errors


def gdb_command(image_path, load_address):
    image = pefile.PE(image_path)
    symbols_path = os.path.splitext(image_path)[0] + ".debug"
    parts = [f"add-symbol-file {symbols_path}"]
    for name, section in sections(image).items():
        if name == ".reloc":
            continue
        parts.append(f"-s {name} 0x{load_address + section.VirtualAddress:X}")
    return " ".join(parts)


def main(argv):
    if len(argv) == 6 and argv[1] == "check":
        errors = check(*argv[2:])
        for error in errors:
            print(f"{os.path.basename(argv[3])}: {error}", file=sys.stderr)
        return 1 if errors else 0
    if len(argv) == 4 and argv[1] == "gdb":
        print(gdb_command(argv[2], int(argv[3], 0)))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
