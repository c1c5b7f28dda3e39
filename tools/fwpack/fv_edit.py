"""Adding files to another firmware's volumes: walking a volume's files and a file's sections,
placing FFS files (or modules built for where they land) in a volume's free space, and doing
so also inside an LZMA-compressed volume image, as OVMF packs its PEI and DXE volumes."""
import lzma

import pefile

from fv_build import Module, place
from fv_formats import (ERASE_BYTE, FFS2_GUID, FFS_FILE_ALIGN, FFS_HEADER_SIZE, FILE_TYPES,
                        FV_SIGNATURE, GUID_SECTION_HEADER_SIZE, LZMA_HEADER_SIZE,
                        LZMA_SECTION_GUID, SECTION_ALIGN, SECTION_HEADER_SIZE, SECTION_TYPES,
                        TE_HEADER_SIZE, FwpackError, align, file_data_alignment,
                        pack_file_header, pack_guid_section_header, pack_lzma_header,
                        unpack_file_header, unpack_guid_section_header, unpack_lzma_header,
                        unpack_section_header, unpack_te_header, unpack_volume_ext_header_size,
                        unpack_volume_header)


def walk_files(fv, start):
    """(offset, size, type) of every file of the FFSv2 volume at `start` up to its free space,
    the offset of that free space and the volume's length."""
    header = unpack_volume_header(fv, start)
    offset = header.header_length
    if header.ext_offset:
        offset = header.ext_offset + unpack_volume_ext_header_size(fv, start + header.ext_offset)
    offset = align(offset, FFS_FILE_ALIGN)
    files = []
    while offset + FFS_HEADER_SIZE <= header.length:
        if fv[start + offset:start + offset + FFS_HEADER_SIZE] == bytes([ERASE_BYTE]) * FFS_HEADER_SIZE:
            break
        file = unpack_file_header(fv, start + offset)
        if file.size < FFS_HEADER_SIZE:
            raise FwpackError(f"damaged file header at 0x{offset:X}")
        files.append((offset, file.size, file.type))
        offset = align(offset + file.size, FFS_FILE_ALIGN)
    return files, offset, header.length


def walk_sections(data, start, end):
    """(offset, size, type) of the sections between start and end."""
    found = []
    offset = align(start, SECTION_ALIGN)
    while offset + SECTION_HEADER_SIZE <= end:
        size, kind = unpack_section_header(data, offset)
        found.append((offset, size, kind))
        offset = align(offset + size, SECTION_ALIGN)
    return found


def file_ui_name(ffs):
    """The name an FFS file's user-interface section gives it, or "(unnamed)"."""
    for offset, size, section_type in walk_sections(ffs, FFS_HEADER_SIZE, len(ffs)):
        if section_type == SECTION_TYPES["USER_INTERFACE"]:
            text = bytes(ffs[offset + SECTION_HEADER_SIZE:offset + size]).decode("utf-16-le",
                                                                                 "replace")
            return text.split("\0", 1)[0] or "(unnamed)"
    return "(unnamed)"


def insert_files(firmware, volume_offset, items, run_base=None):
    """`firmware` with the items added to the free space of the volume at the offset, and where
    each went. An item is an FFS file's bytes, or a Module, built for the address where its file
    lands when the volume runs at `run_base` (so a PEI module's TE image runs in place there)."""
    fv = bytearray(firmware)
    header = unpack_volume_header(fv, volume_offset)
    if header.signature != FV_SIGNATURE:
        raise FwpackError(f"no volume at 0x{volume_offset:X}")
    if header.file_system != FFS2_GUID:
        raise FwpackError("the volume is not FFSv2")
    _, free, length = walk_files(fv, volume_offset)
    placed = []
    for item in items:
        if isinstance(item, Module):
            offset, pad = place(free, item.data_alignment)
            data = item.build(run_base + offset)
        else:
            offset, pad = place(free, file_data_alignment(unpack_file_header(item, 0).attributes))
            data = item
        end = offset + len(data)
        if end > length:
            raise FwpackError(f"{len(data)} bytes do not fit the volume's free space")
        fv[volume_offset + free:volume_offset + offset] = pad
        fv[volume_offset + offset:volume_offset + end] = data
        free = align(end, FFS_FILE_ALIGN)
        entry = {"offset": offset, "size": len(data), "guid": unpack_file_header(data, 0).name,
                 "file": file_ui_name(data)}
        if isinstance(item, Module):
            if run_base is not None:
                entry["address"] = run_base + offset
            if item.image_kind == "TE":
                entry["image"] = {"format": "TE", "address": run_base + offset + item.body_offset,
                                  "image_base": item.image_base,
                                  "entry": item.image_base + item.entry}
        placed.append(entry)
    return bytes(fv), placed


def holds_file_type(data, volume_offset, type_name):
    files, _, _ = walk_files(data, volume_offset)
    return any(kind == FILE_TYPES[type_name] for _, _, kind in files)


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
            body = offset + SECTION_HEADER_SIZE
            if section_type == SECTION_TYPES["PE32"]:
                pe = pefile.PE(data=bytes(data[body:offset + size]), fast_load=True)
                bases.add(pe.OPTIONAL_HEADER.ImageBase - (body - volume_offset))
            elif section_type == SECTION_TYPES["TE"]:
                te = unpack_te_header(data, body)
                bases.add(te.image_base + te.stripped_size - TE_HEADER_SIZE -
                          (body - volume_offset))
    if len(bases) != 1:
        raise FwpackError("the volume's images do not agree on where it runs: " +
                          (", ".join(f"0x{b:X}" for b in sorted(bases)) or "no image"))
    return bases.pop()


def lzma_volume_files(firmware):
    """Each file of the outer volume whose one section is LZMA-compressed (as OVMF packs its PEI
    and DXE volumes): (file offset, file size, section start, its GuidSection header, the packed
    bytes, the unpacked bytes)."""
    files, _, _ = walk_files(firmware, 0)
    for file_offset, file_size, kind in files:
        if kind != FILE_TYPES["FIRMWARE_VOLUME_IMAGE"]:
            continue
        sections = walk_sections(firmware, file_offset + FFS_HEADER_SIZE, file_offset + file_size)
        if len(sections) != 1 or sections[0][2] != SECTION_TYPES["GUID_DEFINED"]:
            continue
        start, size, _ = sections[0]
        guided = unpack_guid_section_header(firmware, start)
        if guided.guid != LZMA_SECTION_GUID:
            continue
        packed = firmware[start + guided.data_offset:start + size]
        yield (file_offset, file_size, start, guided, packed,
               lzma.decompress(packed, format=lzma.FORMAT_ALONE))


def inner_volumes(inner):
    """Offsets of the volume images inside an unpacked LZMA section."""
    return [o + SECTION_HEADER_SIZE for o, _, t in walk_sections(inner, 0, len(inner))
            if t == SECTION_TYPES["FIRMWARE_VOLUME_IMAGE"]]


def repack(inner, packed):
    """inner packed with the same LZMA properties as `packed`. The fastest preset keeps the
    repacking short; the outer volume has room for the slightly larger result."""
    old = unpack_lzma_header(packed)
    repacked = bytearray(lzma.compress(inner, format=lzma.FORMAT_ALONE, filters=[{
        "id": lzma.FILTER_LZMA1, "preset": 0, "dict_size": old.dictionary,
        "lc": old.lc, "lp": old.lp, "pb": old.pb}]))
    # Python writes an unknown size (all ones); the firmware's decoder needs the real one.
    new = unpack_lzma_header(repacked)._replace(size=len(inner))
    repacked[:LZMA_HEADER_SIZE] = pack_lzma_header(new)
    return bytes(repacked)


def edit_volume(firmware, wanted, edit):
    """`firmware` (a volume at offset 0) with edit(data, volume offset) applied to the volume
    for which wanted(data, volume offset) holds: the outer volume itself, or one inside a file
    whose LZMA section holds volume images (as in OVMF, whose main volume holds one file with
    the PEI and DXE volumes compressed together). The edit keeps the volume's size."""
    if wanted(firmware, 0):
        return edit(firmware, 0)
    _, _, outer_length = walk_files(firmware, 0)
    for file_offset, file_size, start, guided, packed, inner in lzma_volume_files(firmware):
        target = [v for v in inner_volumes(inner) if wanted(inner, v)]
        if not target:
            continue
        edited = edit(inner, target[0])
        # The volumes are unpacked to fixed addresses: nothing may move.
        assert len(edited) == len(inner)
        repacked = repack(edited, packed)
        between = firmware[start + GUID_SECTION_HEADER_SIZE:start + guided.data_offset]
        new_section = pack_guid_section_header(
            guided.data_offset + len(repacked), guided.guid, guided.data_offset,
            guided.attributes) + bytes(between) + repacked
        old = unpack_file_header(firmware, file_offset)
        data = bytes(firmware[file_offset + FFS_HEADER_SIZE:start]) + new_section
        new_file = pack_file_header(old.name, old.type, old.attributes,
                                    FFS_HEADER_SIZE + len(data), data) + data
        end_old = align(file_offset + file_size, FFS_FILE_ALIGN)
        end_new = align(file_offset + len(new_file), FFS_FILE_ALIGN)
        tail = firmware[end_old:max(end_old, end_new)]
        if end_new > outer_length or any(b != ERASE_BYTE for b in tail):
            raise FwpackError("the repacked volume image does not fit the free space")
        out = bytearray(firmware)
        out[file_offset:end_old] = bytes([ERASE_BYTE]) * (end_old - file_offset)
        out[file_offset:file_offset + len(new_file)] = new_file
        return bytes(out)
    return None


def add_to_dxe_volume(firmware, ffs_files):
    """`firmware` with the files added to its DXE volume: the volume holding the DXE core,
    plain or LZMA-compressed."""
    return add_to_dxe_volume_placed(firmware, ffs_files)[0]


def add_to_dxe_volume_placed(firmware, ffs_files):
    """add_to_dxe_volume, and where each file went: (firmware, placed files), each placed file
    with its offset in the DXE volume, size, GUID and name."""
    found = {}

    def edit(data, volume):
        data, found["placed"] = insert_files(data, volume, ffs_files)
        return data

    out = edit_volume(firmware, lambda data, volume: holds_file_type(data, volume, "DXE_CORE"),
                      edit)
    if out is None:
        raise FwpackError("no DXE volume found (neither plain nor LZMA-compressed)")
    return out, found["placed"]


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
        raise FwpackError("no PEI volume found (neither plain nor LZMA-compressed)")
    return out, found["base"], found["placed"]
