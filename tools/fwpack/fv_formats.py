"""The PI firmware-volume formats fwpack writes and reads: the volume header, FFS file headers,
section headers (plain and GUID-defined), dependency expressions, TE headers and the LZMA
header, each with one pack and one unpack function so that what is written and what is read
back are described by the same layout."""
import collections
import json
import struct
import uuid


class FwpackError(Exception):
    """Input that fwpack cannot pack or edit: its text says what and where."""


def align(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def guid_bytes(text):
    return uuid.UUID(text).bytes_le


def guid_text(raw):
    return str(uuid.UUID(bytes_le=bytes(raw))).upper()


def ucs2(text):
    return text.encode("utf-16-le") + b"\0\0"


# --- Volume header (EFI_FIRMWARE_VOLUME_HEADER and its block map) ----------------------------
FFS2_GUID = "8C8CE578-8A3D-4F1C-9935-896185C32DD3"
FV_SIGNATURE = b"_FVH"
FV_REVISION = 2
# Zero vector, file-system GUID, length, signature, attributes, header length, checksum,
# extended-header offset, reserved, revision.
_FV_HEADER = struct.Struct("<16s16sQ4sIHHHBB")
FV_HEADER_SIZE = _FV_HEADER.size  # 0x38: up to the block map
_FV_BLOCK = struct.Struct("<II")  # block count, block length; (0, 0) ends the map
ERASE_BYTE = 0xFF  # erase polarity 1
# Read enabled and status, sticky write, memory mapped, erase polarity 1; alignment in bits 16-20.
FVB2_READ_ENABLED_CAP, FVB2_READ_STATUS = 0x2, 0x4
FVB2_STICKY_WRITE, FVB2_MEMORY_MAPPED, FVB2_ERASE_POLARITY = 0x200, 0x400, 0x800
FV_BLOCK_SIZE = 0x1000
_FV_CHECKSUM_OFFSET = 0x32

VolumeHeader = collections.namedtuple(
    "VolumeHeader", "file_system length signature attributes header_length checksum ext_offset "
    "revision")


def pack_volume_header(length, attributes):
    """A volume header of one run of FV_BLOCK_SIZE blocks, with its checksum."""
    header_length = FV_HEADER_SIZE + 2 * _FV_BLOCK.size
    header = bytearray(_FV_HEADER.pack(bytes(16), guid_bytes(FFS2_GUID), length, FV_SIGNATURE,
                                       attributes, header_length, 0, 0, 0, FV_REVISION))
    header += _FV_BLOCK.pack(length // FV_BLOCK_SIZE, FV_BLOCK_SIZE) + _FV_BLOCK.pack(0, 0)
    checksum = -sum(struct.unpack(f"<{len(header) // 2}H", header)) & 0xFFFF
    struct.pack_into("<H", header, _FV_CHECKSUM_OFFSET, checksum)
    return bytes(header)


def unpack_volume_header(data, offset):
    (_, file_system, length, signature, attributes, header_length, checksum, ext_offset, _,
     revision) = _FV_HEADER.unpack_from(data, offset)
    return VolumeHeader(guid_text(file_system), length, signature, attributes, header_length,
                        checksum, ext_offset, revision)


# The extended header (EFI_FIRMWARE_VOLUME_EXT_HEADER) fwpack only steps over: name, size.
_FV_EXT_HEADER = struct.Struct("<16sI")


def unpack_volume_ext_header_size(data, offset):
    return _FV_EXT_HEADER.unpack_from(data, offset)[1]


# --- FFS file header (EFI_FFS_FILE_HEADER) ----------------------------------------------------
_FFS_HEADER = struct.Struct("<16sBBBB3sB")  # name, header and file checksums, type, attributes,
#                                             size (24 bits), state
FFS_HEADER_SIZE = _FFS_HEADER.size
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

FileHeader = collections.namedtuple("FileHeader", "name type attributes size state")


def pack_file_header(name, file_type, attributes, size, data):
    """The header of a file of `size` bytes holding `data`, both checksums computed (the data's
    only when the attributes ask for it) and the state valid."""
    header = bytearray(_FFS_HEADER.pack(guid_bytes(name), 0, 0, file_type, attributes,
                                        size.to_bytes(3, "little"), 0))
    header[0x10] = -sum(header) & 0xFF
    header[0x11] = (-sum(data) & 0xFF) if attributes & FFS_ATTRIB_CHECKSUM else FFS_FIXED_CHECKSUM
    header[0x17] = ~FFS_STATE_VALID & 0xFF
    return bytes(header)


def unpack_file_header(data, offset):
    name, _, _, file_type, attributes, size, state = _FFS_HEADER.unpack_from(data, offset)
    return FileHeader(guid_text(name), file_type, attributes, int.from_bytes(size, "little"),
                      state)


def file_data_alignment(attributes):
    return FFS_ALIGNMENTS[(attributes >> 3) & 7]


def alignment_attribute(alignment):
    """The data-alignment attribute bits for at least `alignment`, and the alignment they give."""
    index = next(i for i, a in enumerate(FFS_ALIGNMENTS) if a >= alignment)
    return index << 3, FFS_ALIGNMENTS[index]


def pad_file(size):
    """A pad file of `size` bytes (at least a header), its data the erase value."""
    data = bytes([ERASE_BYTE]) * (size - FFS_HEADER_SIZE)
    header = pack_file_header("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", FILE_TYPES["PAD"], 0, size,
                              data)
    return header + data


# --- Section headers (EFI_COMMON_SECTION_HEADER, EFI_GUID_DEFINED_SECTION) -------------------
SECTION_ALIGN = 4
SECTION_TYPES = {"GUID_DEFINED": 0x02, "PE32": 0x10, "TE": 0x12, "DXE_DEPEX": 0x13,
                 "VERSION": 0x14, "USER_INTERFACE": 0x15, "FIRMWARE_VOLUME_IMAGE": 0x17,
                 "RAW": 0x19, "PEI_DEPEX": 0x1B, "SMM_DEPEX": 0x1C}
_SECTION_HEADER = struct.Struct("<3sB")  # size (24 bits), type
SECTION_HEADER_SIZE = _SECTION_HEADER.size
# 0xFFFFFF: the size is in an extended header, which fwpack neither writes nor reads.
_LARGE_SECTION = 0xFFFFFF


def pack_section(kind, body):
    """A section of type `kind` (a SECTION_TYPES name) around body."""
    size = SECTION_HEADER_SIZE + len(body)
    if size >= _LARGE_SECTION:
        raise FwpackError("section too large")
    return _SECTION_HEADER.pack(size.to_bytes(3, "little"), SECTION_TYPES[kind]) + body


def unpack_section_header(data, offset):
    """(size, type) of the section at the offset."""
    size, kind = _SECTION_HEADER.unpack_from(data, offset)
    size = int.from_bytes(size, "little")
    if size < SECTION_HEADER_SIZE or size == _LARGE_SECTION:
        raise FwpackError(f"section at 0x{offset:X} has a size this tool does not read")
    return size, kind


LZMA_SECTION_GUID = "EE4E5898-3914-4259-9D6E-DC7BD79403CF"
# The common header, then the definition GUID, DataOffset and Attributes.
_GUID_SECTION_HEADER = struct.Struct("<3sB16sHH")
GUID_SECTION_HEADER_SIZE = _GUID_SECTION_HEADER.size

GuidSection = collections.namedtuple("GuidSection", "size guid data_offset attributes")


def pack_guid_section_header(size, guid, data_offset, attributes):
    if size >= _LARGE_SECTION:
        raise FwpackError("the GUID-defined section needs a large-section header")
    return _GUID_SECTION_HEADER.pack(size.to_bytes(3, "little"), SECTION_TYPES["GUID_DEFINED"],
                                     guid_bytes(guid), data_offset, attributes)


def unpack_guid_section_header(data, offset):
    size, _, guid, data_offset, attributes = _GUID_SECTION_HEADER.unpack_from(data, offset)
    return GuidSection(int.from_bytes(size, "little"), guid_text(guid), data_offset, attributes)


# --- LZMA header (the "alone" format's 13 bytes) ---------------------------------------------
_LZMA_HEADER = struct.Struct("<BIQ")  # properties, dictionary size, uncompressed size
LZMA_HEADER_SIZE = _LZMA_HEADER.size

LzmaHeader = collections.namedtuple("LzmaHeader", "lc lp pb dictionary size")


def pack_lzma_header(header):
    return _LZMA_HEADER.pack((header.pb * 5 + header.lp) * 9 + header.lc, header.dictionary,
                             header.size)


def unpack_lzma_header(data):
    props, dictionary, size = _LZMA_HEADER.unpack_from(data, 0)
    return LzmaHeader(props % 9, props // 9 % 5, props // 45, dictionary, size)


# --- Dependency expressions -------------------------------------------------------------------
DEPEX_PUSH, DEPEX_AND, DEPEX_TRUE, DEPEX_END = 0x02, 0x03, 0x06, 0x08


def read_guid_table(table_path):
    """The GUID table (uefi/guids.json), the one the C++ code is built from: each entry's
    constant with its GUID (the dependency expressions name the same constants the code
    locates) and with its PI name (as the simulator's summaries print it)."""
    try:
        with open(table_path, encoding="utf-8") as f:
            entries = json.load(f)["guids"]
        guids, names = {}, {}
        for entry in entries:
            constant = entry["constant"]
            guids[constant] = guid_bytes(entry["guid"])
            names[constant] = entry["name"]
    except (OSError, ValueError, KeyError, TypeError) as error:
        raise FwpackError(f"{table_path}: not a readable GUID table ({error})") from error
    return guids, names


def read_guid_names(table_path):
    """GUID bytes by constant name, from the GUID table."""
    return read_guid_table(table_path)[0]


def read_pi_names(table_path):
    """PI names by constant name, from the GUID table."""
    return read_guid_table(table_path)[1]


def depex(terms, guid_names):
    """The postfix byte code of TRUE or of all terms required together."""
    if terms == ["TRUE"]:
        return bytes([DEPEX_TRUE, DEPEX_END])
    code = bytearray()
    for i, term in enumerate(terms):
        if term not in guid_names:
            raise FwpackError(f"dependency {term} is not a GUID of uefi/guids.json")
        code += bytes([DEPEX_PUSH]) + guid_names[term]
        if i > 0:
            code.append(DEPEX_AND)
    code.append(DEPEX_END)
    return bytes(code)


# --- TE header (EFI_TE_IMAGE_HEADER) ----------------------------------------------------------
TE_SIGNATURE = 0x5A56  # "VZ"
# Signature, machine, section count, subsystem, StrippedSize, entry point, base of code, image
# base, then the relocation and debug directories (address, size).
_TE_HEADER = struct.Struct("<HHBBHIIQIIII")
TE_HEADER_SIZE = _TE_HEADER.size  # 40

TeHeader = collections.namedtuple(
    "TeHeader", "machine sections subsystem stripped_size entry_rva base_of_code image_base "
    "reloc_rva reloc_size debug_rva debug_size")


def pack_te_header(header):
    return _TE_HEADER.pack(TE_SIGNATURE, *header)


def unpack_te_header(data, offset=0):
    signature, *fields = _TE_HEADER.unpack_from(data, offset)
    if signature != TE_SIGNATURE:
        raise FwpackError(f"no TE image at 0x{offset:X}")
    return TeHeader(*fields)
