#!/usr/bin/python3
"""Packs the board's firmware images the way a PI firmware carries them.

  fwpack.py volume --manifest MODULES.json --out-dir DIR
      Builds one FFS file per module (DIR/<name>.ffs), the firmware volume DIR/Board.fv at the
      manifest's base address, DIR/Board.fv.json (where every file and image lies) and, for the
      PEI modules, DIR/<name>.te: the TE image rebased to run in place where the volume puts it.
  fwpack.py add-to-dxe-volume --out FILE FIRMWARE FFS...
      Adds FFS files to the free space of the volume that holds a firmware's DXE core, also when
      that volume lies inside an LZMA-compressed volume image (as in OVMF, whose main volume
      holds one file with the PEI and DXE volumes compressed together).
  fwpack.py add-to-pei-volume --manifest MODULES.json --source DIR --out FILE FIRMWARE NAME...
      Adds the named PEI modules to the volume that holds a firmware's PEI core, plain or
      LZMA-compressed, each built for where its file lies when that volume runs (the address is
      read off the images already in it), so that the PEI core runs its TE image in place.

All layout rules of files, sections, dependency expressions, TE images and volumes live in this
file. Images are read and rebased with pefile.
"""
import argparse
import json
import lzma
import os
import re
import struct
import sys
import uuid

import pefile

# --- Volume ---------------------------------------------------------------------------------
FFS2_GUID = "8C8CE578-8A3D-4F1C-9935-896185C32DD3"
FV_SIGNATURE = b"_FVH"
FV_REVISION = 2
FV_HEADER_SIZE = 0x38  # up to the block map
ERASE_BYTE = 0xFF  # erase polarity 1
# Read enabled and status, sticky write, memory mapped, erase polarity 1; alignment in bits 16-20.
FVB2_READ_ENABLED_CAP, FVB2_READ_STATUS = 0x2, 0x4
FVB2_STICKY_WRITE, FVB2_MEMORY_MAPPED, FVB2_ERASE_POLARITY = 0x200, 0x400, 0x800
FV_BLOCK_SIZE = 0x1000

# --- Files ----------------------------------------------------------------------------------
FFS_HEADER_SIZE = 24
FFS_FILE_ALIGN = 8
FILE_TYPES = {"RAW": 0x01, "FREEFORM": 0x02, "PEI_CORE": 0x04, "DXE_CORE": 0x05, "PEIM": 0x06,
              "DRIVER": 0x07, "APPLICATION": 0x09, "SMM": 0x0A, "FIRMWARE_VOLUME_IMAGE": 0x0B,
              "PAD": 0xF0}
FFS_ATTRIB_CHECKSUM = 0x40
FFS_FIXED_CHECKSUM = 0xAA
# Header construction, header valid, data valid; stored inverted under erase polarity 1.
FFS_STATE_VALID = 0x07
# Data alignment attribute (bits 3-5): the alignments a file may ask for.
FFS_ALIGNMENTS = [1, 16, 128, 512, 1024, 4096, 32768, 65536]

# --- Sections -------------------------------------------------------------------------------
SECTION_ALIGN = 4
SECTION_TYPES = {"GUID_DEFINED": 0x02, "PE32": 0x10, "TE": 0x12, "DXE_DEPEX": 0x13, "VERSION": 0x14,
                 "USER_INTERFACE": 0x15, "FIRMWARE_VOLUME_IMAGE": 0x17, "RAW": 0x19, "PEI_DEPEX": 0x1B, "SMM_DEPEX": 0x1C}
LZMA_SECTION_GUID = "EE4E5898-3914-4259-9D6E-DC7BD79403CF"
GUID_SECTION_HEADER_SIZE = 24  # common header, definition GUID, DataOffset, Attributes
LZMA_HEADER_SIZE = 13  # properties, dictionary size, u64 uncompressed size
# Per file type: the depex section type and how the image is carried.
MODULE_KINDS = {"PEIM": ("PEI_DEPEX", "TE"), "DRIVER": ("DXE_DEPEX", "PE32"),
                "SMM": ("SMM_DEPEX", "PE32")}

# --- Dependency expressions -----------------------------------------------------------------
DEPEX_PUSH, DEPEX_AND, DEPEX_TRUE, DEPEX_END = 0x02, 0x03, 0x06, 0x08

# --- TE images ------------------------------------------------------------------------------
TE_SIGNATURE = 0x5A56  # "VZ"
TE_HEADER_SIZE = 40


def align(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def guid_bytes(text):
    return uuid.UUID(text).bytes_le


def guid_text(raw):
    return str(uuid.UUID(bytes_le=bytes(raw))).upper()


def read_guid_names(header_path):
    """GUID constants of uefi/guids.h by name: the dependency expressions name the same
    constants the code locates."""
    text = open(header_path, encoding="utf-8").read()
    pattern = re.compile(r"EFI_GUID\s+(\w+)\s*=\s*\{\s*(0x[0-9A-Fa-f]+)\s*,\s*(0x[0-9A-Fa-f]+)\s*,"
                         r"\s*(0x[0-9A-Fa-f]+)\s*,\s*\{([^}]*)\}\s*\}")
    names = {}
    for m in pattern.finditer(text):
        tail = [int(b, 16) for b in m[5].split(",")]
        names[m[1]] = struct.pack("<IHH8B", int(m[2], 16), int(m[3], 16), int(m[4], 16), *tail)
    return names


def depex(terms, guid_names):
    """The postfix byte code of TRUE or of all terms required together."""
    if terms == ["TRUE"]:
        return bytes([DEPEX_TRUE, DEPEX_END])
    code = bytearray()
    for i, term in enumerate(terms):
        if term not in guid_names:
            raise SystemExit(f"fwpack: dependency {term} is not a GUID of uefi/guids.h")
        code += bytes([DEPEX_PUSH]) + guid_names[term]
        if i > 0:
            code.append(DEPEX_AND)
    code.append(DEPEX_END)
    return bytes(code)


def section(kind, body):
    size = 4 + len(body)
    if size >= 1 << 24:
        raise SystemExit("fwpack: section too large")
    return size.to_bytes(3, "little") + bytes([SECTION_TYPES[kind]]) + body


def ucs2(text):
    return text.encode("utf-16-le") + b"\0\0"


def file_header(name, file_type, attributes, size, data):
    header = bytearray(guid_bytes(name) + bytes([0, 0, FILE_TYPES[file_type], attributes]) +
                       size.to_bytes(3, "little") + bytes([0]))
    header[0x10] = -sum(header) & 0xFF
    header[0x11] = (-sum(data) & 0xFF) if attributes & FFS_ATTRIB_CHECKSUM else FFS_FIXED_CHECKSUM
    header[0x17] = ~FFS_STATE_VALID & 0xFF
    return bytes(header)


def pad_file(size):
    """A pad file of `size` bytes (at least a header), its data the erase value."""
    data = bytes([ERASE_BYTE]) * (size - FFS_HEADER_SIZE)
    return file_header("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", "PAD", 0, size, data) + data


def alignment_attribute(alignment):
    index = next(i for i, a in enumerate(FFS_ALIGNMENTS) if a >= alignment)
    return index << 3, FFS_ALIGNMENTS[index]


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
    header = struct.pack("<HHBBHIIQIIII", TE_SIGNATURE, pe.FILE_HEADER.Machine,
                         pe.FILE_HEADER.NumberOfSections, pe.OPTIONAL_HEADER.Subsystem, stripped,
                         pe.OPTIONAL_HEADER.AddressOfEntryPoint, pe.OPTIONAL_HEADER.BaseOfCode,
                         image_base, reloc.VirtualAddress, reloc.Size, 0, 0)
    assert len(header) == TE_HEADER_SIZE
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
        self.head = section(depex_kind, depex(self.depex_terms, guid_names))
        self.tail = [section("USER_INTERFACE", ucs2(self.name)),
                     section("VERSION", struct.pack("<H", version[0]) + ucs2(version[1]))]
        section_alignment, self.entry, self.linked_base, stripped = image_info(self.pe)
        self.attributes, self.data_alignment = alignment_attribute(section_alignment)
        self.attributes |= FFS_ATTRIB_CHECKSUM
        # How far before the image body its RVA 0 lies: a TE image (made of a PE laid out as in
        # memory) drops StrippedSize - 40 bytes of it.
        self.rva0 = stripped - TE_HEADER_SIZE if self.image_kind == "TE" else 0
        # Pad so that RVA 0 is aligned as the image's sections need, with the file data aligned
        # (file data starts right after the header).
        offset = FFS_HEADER_SIZE + align(len(self.head), SECTION_ALIGN)
        pad = -(offset - FFS_HEADER_SIZE + 4 - self.rva0) % self.data_alignment
        self.pad = section("RAW", bytes(pad - 4)) if pad else b""
        self.body_offset = offset + pad + 4  # image body inside the file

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
        parts = [self.head, self.pad, section(self.image_kind, self.image)] + self.tail
        data = b""
        for part in parts:
            data += bytes(align(len(data), SECTION_ALIGN) - len(data)) + part
        size = FFS_HEADER_SIZE + len(data)
        return file_header(self.guid, self.type, self.attributes, size, data) + data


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


def volume_header(length, attributes):
    blocks = length // FV_BLOCK_SIZE
    header = bytearray(bytes(16) + guid_bytes(FFS2_GUID) + struct.pack(
        "<Q4sIHHHBB", length, FV_SIGNATURE, attributes, FV_HEADER_SIZE + 16, 0, 0, 0, FV_REVISION))
    header += struct.pack("<IIII", blocks, FV_BLOCK_SIZE, 0, 0)
    checksum = -sum(struct.unpack(f"<{len(header) // 2}H", header)) & 0xFFFF
    header[0x32:0x34] = struct.pack("<H", checksum)
    return bytes(header)


def build_volume(manifest, out_dir):
    base, size = int(manifest["base"], 0), int(manifest["size"], 0)
    if size % FV_BLOCK_SIZE:
        raise SystemExit("fwpack: the volume size must be a whole number of blocks")
    guid_names = read_guid_names(manifest["guids"])
    version = (int(manifest["build_number"]), manifest["version"])
    modules = [Module(spec, guid_names, version) for spec in manifest["modules"]]
    alignment = max([16] + [m.data_alignment for m in modules])
    attributes = (FVB2_READ_ENABLED_CAP | FVB2_READ_STATUS | FVB2_STICKY_WRITE |
                  FVB2_MEMORY_MAPPED | FVB2_ERASE_POLARITY | (alignment.bit_length() - 1) << 16)
    if base % alignment:
        raise SystemExit(f"fwpack: base 0x{base:X} is not aligned to {alignment}")
    body = bytearray(volume_header(size, attributes))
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
            "depex": module.depex_terms,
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
        raise SystemExit(f"fwpack: {len(body)} bytes of files do not fit a volume of {size}")
    free = size - len(body)
    body += bytes([ERASE_BYTE]) * free
    with open(f"{out_dir}/Board.fv", "wb") as f:
        f.write(body)
    with open(f"{out_dir}/Board.fv.json", "w", encoding="utf-8") as f:
        json.dump({"volume": "Board.fv", "base": base, "size": size, "free": free,
                   "files": layout}, f, indent=2)
        f.write("\n")
    for entry in layout:
        line = f"  0x{entry['offset']:05X}  0x{entry['address']:08X}  {entry['size']:6}  {entry['file']}"
        if "image" in entry:
            image = entry["image"]
            line += f" ({image['format']} at 0x{image['address']:08X}, base 0x{image['image_base']:X})"
        print(line)
    print(f"  Board.fv: {size} bytes at 0x{base:08X}, {free} free")


# --- Adding files to an existing volume --------------------------------------------------------

def walk_files(fv, start):
    """(offset, size, type) of every file of the FFSv2 volume at `start` up to its free space."""
    length = struct.unpack_from("<Q", fv, start + 0x20)[0]
    header_length, _, ext_offset = struct.unpack_from("<HHH", fv, start + 0x30)
    offset = header_length
    if ext_offset:
        offset = ext_offset + struct.unpack_from("<I", fv, start + ext_offset + 16)[0]
    offset = align(offset, FFS_FILE_ALIGN)
    files = []
    while offset + FFS_HEADER_SIZE <= length:
        header = fv[start + offset:start + offset + FFS_HEADER_SIZE]
        if header == bytes([ERASE_BYTE]) * FFS_HEADER_SIZE:
            break
        size = int.from_bytes(header[0x14:0x17], "little")
        if size < FFS_HEADER_SIZE:
            raise SystemExit(f"fwpack: damaged file header at 0x{offset:X}")
        files.append((offset, size, header[0x12]))
        offset = align(offset + size, FFS_FILE_ALIGN)
    return files, offset, length


def insert_files(firmware, volume_offset, items, run_base=None):
    """`firmware` with the items added to the free space of the volume at the offset, and where
    each went. An item is an FFS file's bytes, or a Module, built for the address where its file
    lands when the volume runs at `run_base` (so a PEI module's TE image runs in place there)."""
    fv = bytearray(firmware)
    if fv[volume_offset + 0x28:volume_offset + 0x2C] != FV_SIGNATURE:
        raise SystemExit(f"fwpack: no volume at 0x{volume_offset:X}")
    if fv[volume_offset + 0x10:volume_offset + 0x20] != guid_bytes(FFS2_GUID):
        raise SystemExit("fwpack: the volume is not FFSv2")
    _, free, length = walk_files(fv, volume_offset)
    placed = []
    for item in items:
        if isinstance(item, Module):
            offset, pad = place(free, item.data_alignment)
            data = item.build(run_base + offset)
        else:
            offset, pad = place(free, FFS_ALIGNMENTS[(item[0x13] >> 3) & 7])
            data = item
        end = offset + len(data)
        if end > length:
            raise SystemExit(f"fwpack: {len(data)} bytes do not fit the volume's free space")
        fv[volume_offset + free:volume_offset + offset] = pad
        fv[volume_offset + offset:volume_offset + end] = data
        free = align(end, FFS_FILE_ALIGN)
        entry = {"offset": offset, "size": len(data)}
        if isinstance(item, Module):
            entry["file"] = item.name
            if run_base is not None:
                entry["address"] = run_base + offset
            if item.image_kind == "TE":
                entry["image"] = {"format": "TE", "address": run_base + offset + item.body_offset,
                                  "image_base": item.image_base,
                                  "entry": item.image_base + item.entry}
        placed.append(entry)
    return bytes(fv), placed


def walk_sections(data, start, end):
    """(offset, size, type) of the sections between start and end."""
    found = []
    offset = align(start, SECTION_ALIGN)
    while offset + 4 <= end:
        size = int.from_bytes(data[offset:offset + 3], "little")
        if size < 4 or size == 0xFFFFFF:
            raise SystemExit(f"fwpack: section at 0x{offset:X} has a size this tool does not read")
        found.append((offset, size, data[offset + 3]))
        offset = align(offset + size, SECTION_ALIGN)
    return found


def holds_file_type(data, volume_offset, type_name):
    files, _, _ = walk_files(data, volume_offset)
    return any(kind == FILE_TYPES[type_name] for _, _, kind in files)


def holds_dxe_core(data, volume_offset):
    return holds_file_type(data, volume_offset, "DXE_CORE")


def volume_run_base(data, volume_offset):
    """The address the volume at the offset runs at, read off the images it holds in place:
    the PEI core and PEI modules were rebased for their place in the running volume. A PE32
    image's headers lie at its ImageBase, a TE header at ImageBase + StrippedSize - 40."""
    files, _, _ = walk_files(data, volume_offset)
    bases = set()
    for file_offset, file_size, kind in files:
        if kind not in (FILE_TYPES["PEI_CORE"], FILE_TYPES["PEIM"]):
            continue
        start = volume_offset + file_offset
        for offset, size, section_type in walk_sections(data, start + FFS_HEADER_SIZE,
                                                        start + file_size):
            body = offset + 4
            if section_type == SECTION_TYPES["PE32"]:
                pe = pefile.PE(data=bytes(data[body:offset + size]), fast_load=True)
                bases.add(pe.OPTIONAL_HEADER.ImageBase - (body - volume_offset))
            elif section_type == SECTION_TYPES["TE"]:
                stripped = struct.unpack_from("<H", data, body + 6)[0]
                image_base = struct.unpack_from("<Q", data, body + 0x10)[0]
                bases.add(image_base + stripped - TE_HEADER_SIZE - (body - volume_offset))
    if len(bases) != 1:
        raise SystemExit("fwpack: the volume's images do not agree on where it runs: " +
                         (", ".join(f"0x{b:X}" for b in sorted(bases)) or "no image"))
    return bases.pop()


def lzma_volume_files(firmware):
    """Each file of the outer volume whose one section is LZMA-compressed (as OVMF packs its PEI
    and DXE volumes): (file offset, file size, file type, section start, section data offset,
    the packed bytes, the unpacked bytes)."""
    files, _, _ = walk_files(firmware, 0)
    for file_offset, file_size, kind in files:
        if kind != FILE_TYPES["FIRMWARE_VOLUME_IMAGE"]:
            continue
        sections = walk_sections(firmware, file_offset + FFS_HEADER_SIZE, file_offset + file_size)
        if len(sections) != 1 or sections[0][2] != SECTION_TYPES["GUID_DEFINED"]:
            continue
        start, size, _ = sections[0]
        if firmware[start + 4:start + 20] != guid_bytes(LZMA_SECTION_GUID):
            continue
        data_offset = struct.unpack_from("<H", firmware, start + 20)[0]
        packed = firmware[start + data_offset:start + size]
        yield (file_offset, file_size, kind, start, data_offset, packed,
               lzma.decompress(packed, format=lzma.FORMAT_ALONE))


def edit_volume(firmware, wanted, edit):
    """`firmware` (a volume at offset 0) with edit(data, volume offset) applied to the volume
    for which wanted(data, volume offset) holds: the outer volume itself, or one inside a file
    whose LZMA section holds volume images (as in OVMF, whose main volume holds one file with
    the PEI and DXE volumes compressed together). The edit keeps the volume's size."""
    if wanted(firmware, 0):
        return edit(firmware, 0)
    _, _, outer_length = walk_files(firmware, 0)
    for file_offset, file_size, kind, start, data_offset, packed, inner in \
            lzma_volume_files(firmware):
        volumes = [o + 4 for o, _, t in walk_sections(inner, 0, len(inner))
                   if t == SECTION_TYPES["FIRMWARE_VOLUME_IMAGE"]]
        target = [v for v in volumes if wanted(inner, v)]
        if not target:
            continue
        edited = edit(inner, target[0])
        # The volumes are unpacked to fixed addresses: nothing may move.
        assert len(edited) == len(inner)
        inner = edited
        # The same LZMA properties as before; the fastest preset keeps the repacking short, and
        # the outer volume has room for the slightly larger result.
        props, dictionary = packed[0], struct.unpack_from("<I", packed, 1)[0]
        lc, lp, pb = props % 9, props // 9 % 5, props // 45
        repacked = bytearray(lzma.compress(inner, format=lzma.FORMAT_ALONE, filters=[{
            "id": lzma.FILTER_LZMA1, "preset": 0, "dict_size": dictionary,
            "lc": lc, "lp": lp, "pb": pb}]))
        # Python writes an unknown size (all ones); the firmware's decoder needs the real one.
        repacked[5:LZMA_HEADER_SIZE] = struct.pack("<Q", len(inner))
        new_section = bytearray(firmware[start:start + data_offset]) + repacked
        if len(new_section) >= 1 << 24:
            raise SystemExit("fwpack: the repacked section needs a large-section header")
        new_section[0:3] = len(new_section).to_bytes(3, "little")
        data = bytes(firmware[file_offset + FFS_HEADER_SIZE:start]) + bytes(new_section)
        header = firmware[file_offset:file_offset + FFS_HEADER_SIZE]
        name = guid_text(header[0:16])
        type_name = next(k for k, v in FILE_TYPES.items() if v == kind)
        new_file = file_header(name, type_name, header[0x13], FFS_HEADER_SIZE + len(data), data)
        new_file = new_file + data
        end_old = align(file_offset + file_size, FFS_FILE_ALIGN)
        end_new = align(file_offset + len(new_file), FFS_FILE_ALIGN)
        tail = firmware[end_old:max(end_old, end_new)]
        if end_new > outer_length or any(b != ERASE_BYTE for b in tail):
            raise SystemExit("fwpack: the repacked volume image does not fit the free space")
        out = bytearray(firmware)
        out[file_offset:end_old] = bytes([ERASE_BYTE]) * (end_old - file_offset)
        out[file_offset:file_offset + len(new_file)] = new_file
        return bytes(out)
    return None


def add_to_dxe_volume(firmware, ffs_files):
    """`firmware` with the files added to its DXE volume: the volume holding the DXE core,
    plain or LZMA-compressed."""
    out = edit_volume(firmware, holds_dxe_core,
                      lambda data, volume: insert_files(data, volume, ffs_files)[0])
    if out is None:
        raise SystemExit("fwpack: no DXE volume found (neither plain nor LZMA-compressed)")
    return out


def add_to_pei_volume(firmware, modules):
    """`firmware` with the modules' FFS files added to its PEI volume (the one holding the PEI
    core, plain or LZMA-compressed), and where each went. The volume's run-time address is read
    off the images already in it; each module is built for the address its file gets there, so
    its TE image runs in place. Returns (firmware, volume run base, placed files)."""
    found = {}

    def edit(data, volume):
        found["base"] = volume_run_base(data, volume)
        data, found["placed"] = insert_files(data, volume, modules, found["base"])
        return data

    out = edit_volume(firmware, lambda data, volume: holds_file_type(data, volume, "PEI_CORE"),
                      edit)
    if out is None:
        raise SystemExit("fwpack: no PEI volume found (neither plain nor LZMA-compressed)")
    return out, found["base"], found["placed"]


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
            body = bytes(data[offset + 4:offset + size])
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
                stripped = struct.unpack_from("<H", body, 6)[0]
                rva = struct.unpack_from("<I", body, 8)[0]
                image_base = struct.unpack_from("<Q", body, 0x10)[0]
                at = rva - stripped + TE_HEADER_SIZE
                # TE images are ours: their entry code starts with register pushes, unrelocated.
                found.update(format="TE", entry_rva=rva, code=body[at:at + 8],
                             in_place_entry=image_base + rva, size=None)
        if "format" in found:
            found.setdefault("name", found["guid"])
            images.append(found)
    return images


def firmware_images(firmware):
    """volume_images of every volume of the firmware: the outer one and those inside its
    LZMA-compressed volume images."""
    images = volume_images(firmware, 0)
    for *_, inner in lzma_volume_files(firmware):
        for o, _, t in walk_sections(inner, 0, len(inner)):
            if t == SECTION_TYPES["FIRMWARE_VOLUME_IMAGE"]:
                images += volume_images(inner, o + 4)
    return images


def load_modules(manifest_path, source, names=None):
    """The modules of a volume manifest (Board.fv.modules.json), all or the named ones, in
    the order asked for."""
    with open(manifest_path, encoding="utf-8") as f:
        manifest = json.load(f)
    guid_names = read_guid_names(manifest["guids"].replace("@SOURCE@", source))
    version = (int(manifest["build_number"]), manifest["version"])
    folder = os.path.dirname(os.path.abspath(manifest_path))
    specs = {spec["name"]: dict(spec, image=os.path.join(folder, spec["image"]))
             for spec in manifest["modules"]}
    unknown = [n for n in (names or []) if n not in specs]
    if unknown:
        raise SystemExit("fwpack: not in the manifest: " + ", ".join(unknown))
    return [Module(specs[n], guid_names, version) for n in (names or list(specs))]


def main(argv):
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
    args = parser.parse_args(argv[1:])
    if args.command == "volume":
        with open(args.manifest, encoding="utf-8") as f:
            manifest = json.load(f)
        manifest["guids"] = manifest["guids"].replace("@SOURCE@", args.source)
        folder = os.path.dirname(os.path.abspath(args.manifest))
        for module in manifest["modules"]:
            module["image"] = os.path.join(folder, module["image"])
        build_volume(manifest, args.out_dir)
    elif args.command == "add-to-pei-volume":
        modules = load_modules(args.manifest, args.source, args.modules)
        firmware, base, placed = add_to_pei_volume(open(args.firmware, "rb").read(), modules)
        with open(args.out, "wb") as f:
            f.write(firmware)
        print(f"  PEI volume runs at 0x{base:X}")
        for entry in placed:
            image = entry["image"]
            print(f"  0x{entry['offset']:05X}  0x{entry['address']:08X}  {entry['size']:6}  "
                  f"{entry['file']} (TE at 0x{image['address']:08X}, base "
                  f"0x{image['image_base']:X}, entry 0x{image['entry']:X})")
    else:
        firmware = open(args.firmware, "rb").read()
        files = [open(path, "rb").read() for path in args.ffs]
        with open(args.out, "wb") as f:
            f.write(add_to_dxe_volume(firmware, files))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
