#!/usr/bin/python3
"""An independent parser reads Board.fv as we meant it: Debian's UEFIExtract (uefitool-cli) must
report no errors, our four files with their GUIDs, types, valid checksums and sections, and
extracted image bodies byte-identical to the images we built (the rebased TE images of the PEI
modules, the PE32 images of the others), each file identical to its .ffs.

UEFIExtract always says "not a single Volume Top File is found" for a volume that is not the
top of the boot flash; Board.fv is not, and must not carry one. That message alone is expected.

Exit status 0: pass; 1: fail; 77: skipped (UEFIExtract missing)."""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                                "fwpack"))
import fv_formats  # noqa: E402
import pefile  # noqa: E402

SKIP = 77
UEFIEXTRACT = "UEFIExtract"
EXPECTED_MESSAGES = {"parse: not a single Volume Top File is found, the image may be corrupted"}
FILE_SUBTYPES = {"PEIM": "PEI module", "DRIVER": "DXE driver", "SMM": "SMM module"}
DEPEX_SECTIONS = {"PEIM": "PEI dependency section", "DRIVER": "DXE dependency section",
                  "SMM": "MM dependency section"}
IMAGE_SECTIONS = {"TE": "TE image section", "PE32": "PE32 image section"}
# What the PI standards name the protocols and PPIs our modules depend on (the one the standards
# leave unnamed by its GUID, as the simulator's summaries call it).
PI_NAMES = {
    "2AB86EF5-ECB5-4134-B556-3854CA1FE1B4": "EFI_PEI_READ_ONLY_VARIABLE2_PPI",
    "03583FF6-CB36-4940-947E-B9B39F4AFAF7": "EFI_SMBIOS_PROTOCOL",
    "E857CAF6-C046-45DC-BE3F-EE0765FBA887": "EFI_S3_SAVE_STATE_PROTOCOL",
    "1E5668E2-8481-11D4-BCF1-0080C73C8881": "EFI_VARIABLE_ARCH_PROTOCOL",
    "26BACCB2-6F42-11D4-BCE7-0080C73C8881": "EFI_METRONOME_ARCH_PROTOCOL",
    "456D2859-A84B-4E47-A2EE-3276D886997D": "EFI_SMM_SX_DISPATCH2_PROTOCOL",
    "1B1183FA-1823-46A7-8872-9C578755409D": "EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL",
    "441FFA18-8714-421E-8C95-587080796FEE": "SMM protocol 441FFA18-8714-421E-8C95-587080796FEE",
    "320AFE62-E593-49CB-A9F1-D4C2F4AF014C": "EFI_S3_SMM_SAVE_STATE_PROTOCOL",
}
HEX_ADDRESS = re.compile(r"^0x[0-9A-F]{8,16}$")


def info(folder):
    """The "Key: value" lines of an element's info.txt (continuation lines joined under the
    last key). "Type" comes twice: the element's kind, then its type byte as "Type#2"."""
    fields, key = {}, None
    with open(os.path.join(folder, "info.txt"), encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            m = re.match(r"^([A-Za-z][A-Za-z0-9 ]*?): ?(.*)$", line)
            if m:
                key = m[1] + "#2" if m[1] in fields else m[1]
                fields[key] = m[2]
            elif key:
                fields[key] += "\n" + line
    return fields


def children(folder):
    """Sub-elements of a dump folder in their order ("<index> <name>")."""
    entries = [e for e in os.listdir(folder) if os.path.isdir(os.path.join(folder, e))]
    return [os.path.join(folder, e) for e in sorted(entries, key=lambda e: int(e.split()[0]))]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def expected_depex(terms):
    """The expression a layout's depex list stands for: TRUE when empty, else all terms ANDed."""
    if not terms:
        return ["TRUE", "END"]
    lines = []
    for i, term in enumerate(terms):
        lines.append("PUSH " + term["guid"])
        if i:
            lines.append("AND")
    return lines + ["END"]


def depex_name_errors(name, terms):
    return [f"{name}: depex term {term} is not named as the PI standards name "
            f"{term.get('guid')} ({PI_NAMES.get(term.get('guid'))})"
            for term in terms if PI_NAMES.get(term.get("guid")) != term.get("name")]


def layout_errors(layout):
    """Board.fv.json's own form: addresses and offsets hex strings, sizes numbers, each
    address the volume's base plus its offset. Converts the hex strings to numbers in place."""
    errors = []

    def convert(where, entry, fields):
        for field in fields:
            value = entry.get(field)
            if not isinstance(value, str) or not HEX_ADDRESS.match(value):
                errors.append(f"{where}: {field} {value!r} is not a hex address")
                entry[field] = 0
            else:
                entry[field] = int(value, 16)
        if not isinstance(entry.get("size"), int):
            errors.append(f"{where}: size {entry.get('size')!r} is not a number")

    convert("volume", layout, ["base"])
    for entry in layout["files"]:
        convert(entry["file"], entry, ["offset", "address"])
        places = [entry]
        if "image" in entry:
            convert(entry["file"] + " image", entry["image"],
                    ["offset", "address", "image_base", "entry"])
            places.append(entry["image"])
        for place in places:
            if place["address"] != layout["base"] + place["offset"]:
                errors.append(f"{entry['file']}: address 0x{place['address']:X} is not base + "
                              f"offset 0x{place['offset']:X}")
    return errors


def number(text):
    """A value as UEFIExtract prints it: "1Ch (28)" or "FFF00D80h"."""
    return int(text.split()[0].rstrip("h"), 16)


def rebase_errors(name, te, pe_path, image_base):
    """The extracted TE image is the linked PE image with the headers before its section table
    replaced by the 40-byte TE header and every relocated address moved by the new base."""
    pe = pefile.PE(pe_path)
    stripped = int.from_bytes(te[6:8], "little")
    moved = image_base - pe.OPTIONAL_HEADER.ImageBase
    original = bytearray(pe.__data__[stripped:])
    width = {pefile.RELOCATION_TYPE["IMAGE_REL_BASED_HIGHLOW"]: 4,
             pefile.RELOCATION_TYPE["IMAGE_REL_BASED_DIR64"]: 8}
    sites = 0
    for block in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", []):
        for reloc in block.entries:
            if reloc.type not in width:
                continue
            n = width[reloc.type]
            at = pe.get_offset_from_rva(reloc.rva) - stripped
            value = int.from_bytes(original[at:at + n], "little") + moved
            original[at:at + n] = (value % (1 << 8 * n)).to_bytes(n, "little")
            sites += 1
    errors = []
    if te[fv_formats.TE_HEADER_SIZE:] != bytes(original):
        errors.append(f"{name}: TE image is not the PE image rebased to 0x{image_base:X}")
    if sites == 0:
        errors.append(f"{name}: no relocation applied")
    return errors


def check_module(entry, folder, images):
    errors = []
    name = entry["file"]
    fields = info(folder)
    if fields.get("File GUID") != entry["guid"]:
        errors.append(f"{name}: GUID {fields.get('File GUID')}")
    if number(fields.get("Type#2", "0h")) != fv_formats.FILE_TYPES[entry["type"]]:
        errors.append(f"{name}: file type {fields.get('Type#2')}")
    if fields.get("Subtype") != FILE_SUBTYPES[entry["type"]]:
        errors.append(f"{name}: reported as {fields.get('Subtype')}")
    for checksum in ("Header checksum", "Data checksum"):
        if not fields.get(checksum, "").endswith("valid") or "invalid" in fields[checksum]:
            errors.append(f"{name}: {checksum} {fields.get(checksum)}")
    if fields.get("State") != "F8h":
        errors.append(f"{name}: state {fields.get('State')}")
    if number(fields.get("Base", "0h")) != entry["offset"]:
        errors.append(f"{name}: at 0x{number(fields.get('Base', '0h')):X}, "
                      f"expected 0x{entry['offset']:X}")
    if read(os.path.join(folder, "header.bin")) + read(os.path.join(folder, "body.bin")) != \
            read(os.path.join(images, name + ".ffs")):
        errors.append(f"{name}: the file in the volume differs from {name}.ffs")

    sections = [(os.path.basename(s).split(" ", 1)[1], s) for s in children(folder)]
    image = entry["image"]
    kinds = [kind for kind, _ in sections]
    want = [DEPEX_SECTIONS[entry["type"]], IMAGE_SECTIONS[image["format"]], "UI section",
            "Version section"]
    if [k for k in kinds if k != "Raw section"] != want:
        errors.append(f"{name}: sections {kinds}, expected {want} (and pad sections)")
        return errors
    found = dict(sections)
    depex = info(found[want[0]]).get("Parsed expression", "").split("\n")
    depex = [line.strip() for line in depex if line.strip()]
    if depex != expected_depex(entry["depex"]):
        errors.append(f"{name}: dependency expression {depex}, layout {entry['depex']}")
    errors += depex_name_errors(name, entry["depex"])
    body = read(os.path.join(found[want[1]], "body.bin"))
    built = read(os.path.join(images, name + (".te" if image["format"] == "TE" else ".efi")))
    if body != built:
        errors.append(f"{name}: extracted {image['format']} image differs from the built one")
    image_info = info(found[want[1]])
    if number(image_info.get("Image base", "0h")) != image["image_base"]:
        errors.append(f"{name}: image base {image_info.get('Image base')}")
    if image["format"] == "TE":
        errors += rebase_errors(name, body, os.path.join(images, name + ".efi"),
                                image["image_base"])
        # Where the TE header must lie for the image to run in place: where it does lie.
        adjusted = number(image_info.get("Adjusted image base", "0h"))
        section_base = number(image_info.get("Base", "0h"))
        if adjusted != image["address"] or section_base + 4 != image["offset"]:
            errors.append(f"{name}: TE image at 0x{image['address']:X} runs at 0x{adjusted:X}")
    if info(found["UI section"]).get("Text") != name:
        errors.append(f"{name}: UI name {info(found['UI section']).get('Text')}")
    version = info(found["Version section"])
    if not version.get("Version string") or not version.get("Build number"):
        errors.append(f"{name}: no version in the version section")
    return errors


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--images", required=True)
    args = parser.parse_args()
    if shutil.which(UEFIEXTRACT) is None:
        print("SKIP: UEFIExtract (Debian package uefitool-cli) is not installed")
        return SKIP
    layout = json.load(open(os.path.join(args.images, "Board.fv.json"), encoding="utf-8"))
    errors = layout_errors(layout)
    with tempfile.TemporaryDirectory(prefix="uefiextract-") as workdir:
        volume = os.path.join(workdir, "Board.fv")
        shutil.copyfile(os.path.join(args.images, "Board.fv"), volume)
        run = subprocess.run([UEFIEXTRACT, volume, "all"], cwd=workdir, capture_output=True,
                             text=True, check=False)
        messages = [m for m in (run.stdout + run.stderr).splitlines() if m.strip()]
        for message in messages:
            print("  UEFIExtract: " + message)
            if message not in EXPECTED_MESSAGES:
                errors.append(f"UEFIExtract reports: {message}")
        if run.returncode != 0:
            errors.append(f"UEFIExtract exit status {run.returncode}")
        root = os.path.join(workdir, "Board.fv.dump")
        volumes = children(root) if os.path.isdir(root) else []
        if len(volumes) != 1:
            print("FAIL: UEFIExtract found no single volume in Board.fv")
            return 1
        fields = info(volumes[0])
        for key, expected in (("Subtype", "FFSv2"), ("Erase polarity", "1"),
                              ("Signature", "_FVH"), ("Revision", "2")):
            if fields.get(key) != expected:
                errors.append(f"volume {key}: {fields.get(key)}, expected {expected}")
        if not fields.get("Checksum", "").endswith("valid") or "invalid" in fields["Checksum"]:
            errors.append(f"volume checksum {fields.get('Checksum')}")
        if number(fields.get("Full size", "0h")) != layout["size"]:
            errors.append(f"volume size {fields.get('Full size')}")

        modules = [e for e in layout["files"] if "guid" in e]
        files = [f for f in children(volumes[0]) if os.path.isfile(os.path.join(f, "info.txt"))
                 and info(f).get("Type") == "File" and info(f).get("Subtype") != "Pad"]
        by_guid = {info(f).get("File GUID"): f for f in files}
        if sorted(by_guid) != sorted(m["guid"] for m in modules) or len(files) != 4:
            errors.append(f"files found: {sorted(by_guid)}, expected our four")
        for entry in modules:
            if entry["guid"] in by_guid:
                errors += check_module(entry, by_guid[entry["guid"]], args.images)
            print(f"  {entry['file']}: {entry['type']} {entry['guid']} at 0x{entry['offset']:05X}"
                  f", {entry['image']['format']} image at 0x{entry['image']['address']:08X}")
    for error in errors:
        print("FAIL: " + error)
    if not errors:
        print("PASS")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
