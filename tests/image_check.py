#!/usr/bin/python3
"""Checks a firmware image: machine, subsystem, entry point inside .text, relocations present,
no imports, no time stamp or debug directory, size in budget; for images that run in place from
flash also that sections sit at their addresses and that no writable section has content; for
images a core protects page by page (--page-protected) that every section starts on a page
boundary, no section is both writable and executable, and NX_COMPAT is set."""
import argparse
import sys

import pefile

MACHINES = {"ia32": (0x014C, "PE32"), "x64": (0x8664, "PE32+")}
SUBSYSTEMS = {"efi_boot_service_driver": 11, "efi_application": 10}
IMAGE_SCN_MEM_WRITE = 0x80000000
IMAGE_SCN_MEM_EXECUTE = 0x20000000
IMAGE_DLLCHARACTERISTICS_NX_COMPAT = 0x0100
PAGE = 0x1000


def page_protection_errors(pe):
    """What keeps a protecting core from mapping the image page by page: code read-only and
    executable, data not executable. It can only do so for sections that start on a page of
    their own, and NX_COMPAT says the image expects it."""
    errors = []
    opt = pe.OPTIONAL_HEADER
    align = opt.SectionAlignment
    if align < PAGE or align & (align - 1):
        errors.append(f"section alignment 0x{align:X}: not 4 KiB or a larger power of two")
    for s in pe.sections:
        name = s.Name.rstrip(b"\0").decode()
        if s.VirtualAddress % PAGE:
            errors.append(f"section {name} at 0x{s.VirtualAddress:X}: not on a 4 KiB boundary")
        if s.Characteristics & IMAGE_SCN_MEM_WRITE and s.Characteristics & IMAGE_SCN_MEM_EXECUTE:
            errors.append(f"section {name} is both writable and executable")
    if not opt.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_NX_COMPAT:
        errors.append(f"NX_COMPAT not set (DllCharacteristics 0x{opt.DllCharacteristics:04X})")
    return errors


def check(path, machine, subsystem, budget, run_in_place, page_protected=False):
    errors = []
    pe = pefile.PE(path)
    want_machine, want_magic = MACHINES[machine]
    if pe.FILE_HEADER.Machine != want_machine:
        errors.append(f"machine 0x{pe.FILE_HEADER.Machine:04X}, expected 0x{want_machine:04X}")
    magic = {0x10B: "PE32", 0x20B: "PE32+"}.get(pe.OPTIONAL_HEADER.Magic, "?")
    if magic != want_magic:
        errors.append(f"optional header {magic}, expected {want_magic}")
    if pe.OPTIONAL_HEADER.Subsystem != SUBSYSTEMS[subsystem]:
        errors.append(f"subsystem {pe.OPTIONAL_HEADER.Subsystem}, expected {SUBSYSTEMS[subsystem]}")
    entry = pe.OPTIONAL_HEADER.AddressOfEntryPoint
    text = [s for s in pe.sections if s.Name.rstrip(b"\0") == b".text"]
    if not text or not text[0].contains_rva(entry):
        errors.append(f"entry point 0x{entry:X} is not inside .text")
    reloc_dir = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
    if reloc_dir.Size == 0 or not any(s.Name.rstrip(b"\0") == b".reloc" for s in pe.sections):
        errors.append("no base relocations (.reloc)")
    import_dir = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]]
    if import_dir.Size != 0:
        errors.append("the image imports symbols")
    # Nothing that changes from build to build or names the build machine's paths.
    if pe.FILE_HEADER.TimeDateStamp != 0:
        errors.append(f"time stamp 0x{pe.FILE_HEADER.TimeDateStamp:08X}: rebuilds would differ")
    debug_dir = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_DEBUG"]]
    if debug_dir.Size != 0:
        errors.append("the image has a debug directory (symbols belong in the symbol file)")
    if run_in_place:
        opt = pe.OPTIONAL_HEADER
        if opt.SectionAlignment != opt.FileAlignment:
            errors.append(f"section alignment 0x{opt.SectionAlignment:X} differs from file alignment "
                          f"0x{opt.FileAlignment:X}: the image cannot run in place")
        for s in pe.sections:
            if s.PointerToRawData and s.PointerToRawData != s.VirtualAddress:
                name = s.Name.rstrip(b"\0").decode()
                errors.append(f"section {name} lies at file offset 0x{s.PointerToRawData:X}, "
                              f"not at its address 0x{s.VirtualAddress:X}")
        for s in pe.sections:
            if s.Characteristics & IMAGE_SCN_MEM_WRITE and s.SizeOfRawData > 0:
                name = s.Name.rstrip(b"\0").decode()
                errors.append(f"writable section {name} has {s.SizeOfRawData} bytes of content")
    if page_protected:
        errors += page_protection_errors(pe)
    size = len(pe.__data__)
    if size > budget:
        errors.append(f"size {size} bytes exceeds the budget of {budget}")
    return errors, size


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--machine", choices=MACHINES, required=True)
    parser.add_argument("--subsystem", choices=SUBSYSTEMS, default="efi_boot_service_driver")
    parser.add_argument("--budget", type=int, required=True)
    parser.add_argument("--run-in-place", action="store_true")
    parser.add_argument("--page-protected", action="store_true",
                        help="the image is loaded by a core that protects it page by page")
    parser.add_argument("image")
    args = parser.parse_args()
    errors, size = check(args.image, args.machine, args.subsystem, args.budget, args.run_in_place,
                         args.page_protected)
    name = args.image.rsplit("/", 1)[-1]
    if errors:
        for e in errors:
            print(f"{name}: {e}", file=sys.stderr)
        return 1
    pages = ", page-aligned, W^X, NX_COMPAT" if args.page_protected else ""
    print(f"{name}: ok ({args.machine}, subsystem {SUBSYSTEMS[args.subsystem]}, {size} bytes{pages})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
