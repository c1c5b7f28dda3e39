"""Building the board's FFS files and its volume from the linked images: each module's sections
(dependency expression, pad, image, user interface, version), its TE image rebased to run in
place where the file lies, and the volume with where everything lies in it."""
import json
import os
import struct

import pefile

from fv_formats import (ERASE_BYTE, FFS_ATTRIB_CHECKSUM, FFS_FILE_ALIGN, FFS_HEADER_SIZE,
                        FILE_TYPES, FV_BLOCK_SIZE, FVB2_ERASE_POLARITY, FVB2_MEMORY_MAPPED,
                        FVB2_READ_ENABLED_CAP, FVB2_READ_STATUS, FVB2_STICKY_WRITE,
                        SECTION_ALIGN, SECTION_HEADER_SIZE, TE_HEADER_SIZE, FwpackError, TeHeader,
                        align, alignment_attribute, depex, pack_file_header, pack_section,
                        pack_te_header, pack_volume_header, pad_file, read_guid_names,
                        read_pi_names, guid_text, ucs2)

# Per file type: the depex section type and how the image is carried.
MODULE_KINDS = {"PEIM": ("PEI_DEPEX", "TE"), "DRIVER": ("DXE_DEPEX", "PE32"),
                "SMM": ("SMM_DEPEX", "PE32")}


def stripped_size(pe):
    """TE StrippedSize: the PE file's bytes before its section headers."""
    return pe.DOS_HEADER.e_lfanew + 4 + 20 + pe.FILE_HEADER.SizeOfOptionalHeader


def te_image(pe_data, image_base):
    """The TE form of an XIP PE image: headers up to the section table replaced by the 40-byte
    TE header, relocations applied for `image_base` (the TE header then lies at
    image_base + StrippedSize - 40)."""
    pe = pefile.PE(data=pe_data)
    pe.relocate_image(image_base)
    pe.OPTIONAL_HEADER.ImageBase = image_base
    data = pe.write()
    stripped = stripped_size(pe)
    reloc = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
    header = pack_te_header(TeHeader(
        pe.FILE_HEADER.Machine, pe.FILE_HEADER.NumberOfSections, pe.OPTIONAL_HEADER.Subsystem,
        stripped, pe.OPTIONAL_HEADER.AddressOfEntryPoint, pe.OPTIONAL_HEADER.BaseOfCode,
        image_base, reloc.VirtualAddress, reloc.Size, 0, 0))
    return header + bytes(data[stripped:]), stripped


def image_info(pe_data):
    pe = pefile.PE(data=pe_data, fast_load=True)
    opt = pe.OPTIONAL_HEADER
    return opt.SectionAlignment, opt.AddressOfEntryPoint, opt.ImageBase, stripped_size(pe)


class Module:
    """One module's FFS file: depex, (pad,) image, UI and version sections."""

    def __init__(self, spec, guid_names, version):
        self.name, self.type, self.guid = spec["name"], spec["type"], spec["guid"]
        self.pe = open(spec["image"], "rb").read()
        depex_kind, self.image_kind = MODULE_KINDS[self.type]
        self.depex_terms = spec["depex"].split()
        self.head = pack_section(depex_kind, depex(self.depex_terms, guid_names))
        self.tail = [pack_section("USER_INTERFACE", ucs2(self.name)),
                     pack_section("VERSION", struct.pack("<H", version[0]) + ucs2(version[1]))]
        section_alignment, self.entry, self.linked_base, stripped = image_info(self.pe)
        self.attributes, self.data_alignment = alignment_attribute(section_alignment)
        self.attributes |= FFS_ATTRIB_CHECKSUM
        # How far before the image body its RVA 0 lies: a TE image (made of a PE laid out as in
        # memory) drops StrippedSize - 40 bytes of it.
        self.rva0 = stripped - TE_HEADER_SIZE if self.image_kind == "TE" else 0
        # Pad so that RVA 0 is aligned as the image's sections need, with the file data aligned
        # (file data starts right after the header).
        offset = FFS_HEADER_SIZE + align(len(self.head), SECTION_ALIGN)
        pad = -(offset - FFS_HEADER_SIZE + SECTION_HEADER_SIZE - self.rva0) % self.data_alignment
        self.pad = pack_section("RAW", bytes(pad - SECTION_HEADER_SIZE)) if pad else b""
        self.body_offset = offset + pad + SECTION_HEADER_SIZE  # image body inside the file

    def build(self, file_address):
        """The file's bytes when its header lies at `file_address` (PEI modules are rebased to
        run there in place; the others are loaded and relocated by their core)."""
        if self.image_kind == "TE":
            self.image_base = file_address + self.body_offset - self.rva0
            assert self.image_base % self.data_alignment == 0
            self.image = te_image(self.pe, self.image_base)[0]
        else:
            self.image = self.pe
            self.image_base = self.linked_base
        parts = [self.head, self.pad, pack_section(self.image_kind, self.image)] + self.tail
        data = b""
        for part in parts:
            data += bytes(align(len(data), SECTION_ALIGN) - len(data)) + part
        size = FFS_HEADER_SIZE + len(data)
        return pack_file_header(self.guid, FILE_TYPES[self.type], self.attributes, size,
                                data) + data


def place(offset, alignment):
    """Offset of the next file header from `offset` whose data is aligned, and the pad file
    that fills the gap (a gap smaller than a pad file's header moves on by one alignment)."""
    start = offset
    while (start + FFS_HEADER_SIZE) % alignment:
        start += FFS_FILE_ALIGN
    gap = start - offset
    if gap and gap < FFS_HEADER_SIZE:
        start += align(FFS_HEADER_SIZE - gap, alignment)
        gap = start - offset
    return start, pad_file(gap) if gap else b""


def read_manifest(manifest_path, source):
    """A volume manifest (Board.fv.modules.json) with its paths made whole: the GUID table's
    in the source tree, the images' beside the manifest."""
    with open(manifest_path, encoding="utf-8") as f:
        manifest = json.load(f)
    manifest["guids"] = manifest["guids"].replace("@SOURCE@", source)
    folder = os.path.dirname(os.path.abspath(manifest_path))
    for spec in manifest["modules"]:
        spec["image"] = os.path.join(folder, spec["image"])
    return manifest


def load_modules(manifest_path, source, names=None):
    """The modules of a volume manifest (Board.fv.modules.json), all or the named ones, in
    the order asked for."""
    manifest = read_manifest(manifest_path, source)
    guid_names = read_guid_names(manifest["guids"])
    version = (int(manifest["build_number"]), manifest["version"])
    specs = {spec["name"]: spec for spec in manifest["modules"]}
    unknown = [n for n in (names or []) if n not in specs]
    if unknown:
        raise FwpackError("not in the manifest: " + ", ".join(unknown))
    return [Module(specs[n], guid_names, version) for n in (names or list(specs))]


def hex_address(value):
    """An address or offset as Board.fv.json writes it: "0xFFF00000"."""
    return f"0x{value:08X}"


def depex_entries(terms, guid_names, pi_names):
    """The dependency terms as Board.fv.json lists them: each protocol or PPI by its PI name
    with its GUID; TRUE (nothing required) as no term."""
    if terms == ["TRUE"]:
        return []
    entries = []
    for term in terms:
        if term not in pi_names:
            raise FwpackError(f"dependency {term} has no PI name in the GUID table")
        entries.append({"name": pi_names[term], "guid": guid_text(guid_names[term])})
    return entries


# The fields of a layout entry that are addresses or offsets (written in hex); sizes stay numbers.
ADDRESS_FIELDS = ("offset", "address", "image_base", "entry")


def layout_entry(entry):
    """A layout entry as Board.fv.json writes it: addresses and offsets as hex strings."""
    entry = {k: hex_address(v) if k in ADDRESS_FIELDS else v for k, v in entry.items()}
    if "image" in entry:
        entry["image"] = layout_entry(entry["image"])
    return entry


def build_volume(manifest, out_dir):
    """Writes each module's FFS file (and a PEI module's TE image), Board.fv at the manifest's
    base and Board.fv.json; prints the layout."""
    base, size = int(manifest["base"], 0), int(manifest["size"], 0)
    if size % FV_BLOCK_SIZE:
        raise FwpackError("the volume size must be a whole number of blocks")
    guid_names = read_guid_names(manifest["guids"])
    pi_names = read_pi_names(manifest["guids"])
    version = (int(manifest["build_number"]), manifest["version"])
    modules = [Module(spec, guid_names, version) for spec in manifest["modules"]]
    alignment = max([16] + [m.data_alignment for m in modules])
    attributes = (FVB2_READ_ENABLED_CAP | FVB2_READ_STATUS | FVB2_STICKY_WRITE |
                  FVB2_MEMORY_MAPPED | FVB2_ERASE_POLARITY | (alignment.bit_length() - 1) << 16)
    if base % alignment:
        raise FwpackError(f"base 0x{base:X} is not aligned to {alignment}")
    body = bytearray(pack_volume_header(size, attributes))
    layout = []
    for module in modules:
        offset, pad = place(len(body), module.data_alignment)
        if pad:
            layout.append({"file": "(pad)", "offset": len(body), "address": base + len(body),
                           "size": len(pad)})
        body += pad
        data = module.build(base + offset)
        body += data
        body += bytes([ERASE_BYTE]) * (align(len(body), FFS_FILE_ALIGN) - len(body))
        image_offset = offset + module.body_offset
        layout.append({
            "file": module.name, "guid": module.guid, "type": module.type,
            "offset": offset, "address": base + offset, "size": len(data),
            "depex": depex_entries(module.depex_terms, guid_names, pi_names),
            "image": {"format": module.image_kind, "offset": image_offset,
                      "address": base + image_offset, "size": len(module.image),
                      "image_base": module.image_base,
                      "entry": module.image_base + module.entry},
        })
        with open(f"{out_dir}/{module.name}.ffs", "wb") as f:
            f.write(data)
        if module.image_kind == "TE":
            with open(f"{out_dir}/{module.name}.te", "wb") as f:
                f.write(module.image)
    if len(body) > size:
        raise FwpackError(f"{len(body)} bytes of files do not fit a volume of {size}")
    free = size - len(body)
    body += bytes([ERASE_BYTE]) * free
    with open(f"{out_dir}/Board.fv", "wb") as f:
        f.write(body)
    with open(f"{out_dir}/Board.fv.json", "w", encoding="utf-8") as f:
        json.dump({"volume": "Board.fv", "base": hex_address(base), "size": size, "free": free,
                   "files": [layout_entry(entry) for entry in layout]}, f, indent=2)
        f.write("\n")
    for entry in layout:
        line = f"  0x{entry['offset']:05X}  0x{entry['address']:08X}  {entry['size']:6}  {entry['file']}"
        if "image" in entry:
            image = entry["image"]
            line += f" ({image['format']} at 0x{image['address']:08X}, base 0x{image['image_base']:X})"
        print(line)
    print(f"  Board.fv: {size} bytes at 0x{base:08X}, {free} free")
