#!/usr/bin/python3
"""Packs the board's firmware images the way a PI firmware carries them.

  fwpack.py volume --manifest MODULES.json --source DIR --out-dir DIR
      Builds one FFS file per module (DIR/<name>.ffs), the firmware volume DIR/Board.fv at the
      manifest's base address, DIR/Board.fv.json (where every file and image lies) and, for the
      PEI modules, DIR/<name>.te: the TE image rebased to run in place where the volume puts it.
  fwpack.py add-to-dxe-volume --out FILE FIRMWARE FFS...
      Adds FFS files to the free space of the volume that holds a firmware's DXE core, also when
      that volume lies inside an LZMA-compressed volume image (as in OVMF, whose main volume
      holds one file with the PEI and DXE volumes compressed together). Prints each file added
      (name, GUID, offset in the DXE volume, size) and the file written.
  fwpack.py add-to-pei-volume --manifest MODULES.json --source DIR --out FILE FIRMWARE NAME...
      Adds the named PEI modules to the volume that holds a firmware's PEI core, plain or
      LZMA-compressed, each built for where its file lies when that volume runs (the address is
      read off the images already in it), so that the PEI core runs its TE image in place.
      Prints where the volume runs, each file added (offset, address, size, name, GUID, TE
      image) and the file written.

The layout rules live beside this command line: fv_formats.py (the headers, one pack and one
unpack function each), fv_build.py (FFS files, TE images, the volume) and fv_edit.py (adding
files to another firmware's volumes). Images are read and rebased with pefile. Other programs
import the functions named below from here.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fv_build import build_volume, load_modules, read_manifest  # noqa: E402
from fv_edit import add_to_dxe_volume, add_to_dxe_volume_placed, add_to_pei_volume  # noqa: E402
from fv_formats import FwpackError  # noqa: E402

__all__ = ["FwpackError", "add_to_dxe_volume", "add_to_pei_volume", "build_volume",
           "load_modules"]


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    vol = commands.add_parser("volume")
    vol.add_argument("--manifest", required=True)
    vol.add_argument("--source", required=True, help="source tree (@SOURCE@ in the manifest)")
    vol.add_argument("--out-dir", required=True)
    ins = commands.add_parser("add-to-dxe-volume")
    ins.add_argument("--out", required=True)
    ins.add_argument("firmware")
    ins.add_argument("ffs", nargs="+")
    pei = commands.add_parser("add-to-pei-volume")
    pei.add_argument("--manifest", required=True, help="Board.fv.modules.json of the build")
    pei.add_argument("--source", required=True, help="source tree (@SOURCE@ in the manifest)")
    pei.add_argument("--out", required=True)
    pei.add_argument("firmware")
    pei.add_argument("modules", nargs="+", help="module names, e.g. BoardSioPei BoardGpioPei")
    return parser.parse_args(argv[1:])


def run(args):
    if args.command == "volume":
        build_volume(read_manifest(args.manifest, args.source), args.out_dir)
    elif args.command == "add-to-pei-volume":
        modules = load_modules(args.manifest, args.source, args.modules)
        with open(args.firmware, "rb") as f:
            firmware, base, placed = add_to_pei_volume(f.read(), modules)
        with open(args.out, "wb") as f:
            f.write(firmware)
        print(f"  PEI volume runs at 0x{base:X}")
        for entry in placed:
            image = entry["image"]
            print(f"  0x{entry['offset']:05X}  0x{entry['address']:08X}  {entry['size']:6}  "
                  f"{entry['file']} {entry['guid']} (TE at 0x{image['address']:08X}, base "
                  f"0x{image['image_base']:X}, entry 0x{image['entry']:X})")
        print(f"  wrote {args.out}")
    else:
        with open(args.firmware, "rb") as f:
            firmware = f.read()
        files = []
        for path in args.ffs:
            with open(path, "rb") as f:
                files.append(f.read())
        firmware, placed = add_to_dxe_volume_placed(firmware, files)
        with open(args.out, "wb") as f:
            f.write(firmware)
        for entry in placed:
            print(f"  {entry['file']} {entry['guid']} at 0x{entry['offset']:X} in the DXE volume, "
                  f"{entry['size']} bytes")
        print(f"  wrote {args.out}")


def main(argv):
    args = parse_arguments(argv)
    try:
        run(args)
    except FwpackError as error:
        print(f"fwpack: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
