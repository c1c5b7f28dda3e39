/*
 * Keeps an SMBIOS structure table as a list of handle-tagged records and serves it to firmware
 * through an EFI_SMBIOS_PROTOCOL whose static Add, Remove and GetNext find their table through the
 * owner pointer stored after the protocol. Records enter through Add, Insert or the constructor's
 * pre-populated type-128 entries; each is cut to the end of its string set by StructureSize and
 * gets its handle written into bytes 2-3. GetNext hands out per-handle copies placed in the
 * table's arena, and TableBytes, DumpBytes and WriteDump turn the list into the byte layout
 * dmidecode reads.
 */
#include "sim/dxe/smbios_table.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "sim/board.h"

namespace sim {

namespace {
using Codes = uefi::EfiStatusCodes<uefi::DxeStatus>;

// Both entry point forms write this offset as the table address and the table is appended right
// after it, so it must stay at least as large as the longer entry point (0x1F bytes).
constexpr size_t kDumpTableOffset = 0x20;
// Upper bound on how far Add scans a caller's record for its terminating double zero, since the
// protocol call carries no length.
constexpr size_t kLargestStructure = 0x10000;

// Writes the low `bytes` bytes of value little-endian, e.g. 0x1234 with 2 bytes gives 34 12; out
// must already hold offset + bytes bytes.
void PutLe(std::vector<uint8_t>& out, size_t offset, uint64_t value, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) out[offset + i] = uint8_t(value >> (8 * i));
}

// Makes the bytes [first, first + length) sum to 0 modulo 256 through the byte at `at`.
void FixChecksum(std::vector<uint8_t>& out, size_t first, size_t length, size_t at) {
  // Zeroing the checksum byte first keeps its old value out of the sum. Example: other bytes
  // summing to 0x37 give 0x100 - 0x37 = 0xC9; a sum of 0 gives 0x100, which the cast turns into 0.
  out[at] = 0;
  uint8_t sum = 0;
  for (size_t i = first; i < first + length; ++i) sum = uint8_t(sum + out[i]);
  out[at] = uint8_t(0x100 - sum);
}

// Type 128, formatted length 4, handle bytes left 0 for the constructor to fill, then the two zero
// bytes of an empty string set, so StructureSize gives 6.
std::vector<uint8_t> PrePopulatedStructure() { return {0x80, 0x04, 0x00, 0x00, 0x00, 0x00}; }
}  // namespace

// The range check runs in 64 bits: firstHandle 0xFEF0 with 20 structures would need handles up to
// 0xFF03, past 0xFEFE, and throws instead of wrapping the 16-bit handle.
SmbiosTable::SmbiosTable(const SmbiosTableConfig& config) : config_(config) {
  interface_ = ArenaNew<Interface>(arena_);
  interface_->protocol.Add = &SmbiosTable::Add;
  interface_->protocol.UpdateString = &SmbiosTable::UpdateString;
  interface_->protocol.Remove = &SmbiosTable::Remove;
  interface_->protocol.GetNext = &SmbiosTable::GetNext;
  interface_->protocol.MajorVersion = config.majorVersion;
  interface_->protocol.MinorVersion = config.minorVersion;
  interface_->owner = this;
  if (uint64_t(config.firstHandle) + config.presentStructures > uint64_t(kSmbiosLastHandle) + 1)
    throw std::invalid_argument("smbios: present structures run past the last handle");
  for (uint32_t i = 0; i < config.presentStructures; ++i) {
    Structure s{uint16_t(config.firstHandle + i), PrePopulatedStructure()};
    // Each copy gets its own handle in bytes 2-3: firstHandle, firstHandle + 1 and so on.
    PutLe(s.bytes, 2, s.handle, 2);
    structures_.push_back(std::move(s));
  }
}

void SmbiosTable::BindServices(const ServiceBinder& bind) {
  BindSlots(&interface_->protocol, 0, 4, "Smbios", bind);
}

// Works because protocol is the first member of Interface, so the pointer a caller passes as This
// is also the address of the Interface holding owner.
SmbiosTable& SmbiosTable::Owner(const uefi::EFI_SMBIOS_PROTOCOL* This) {
  return *reinterpret_cast<const Interface*>(This)->owner;
}

const SmbiosTable::Structure* SmbiosTable::Find(uint16_t handle) const {
  for (const Structure& s : structures_)
    if (s.handle == handle) return &s;
  return nullptr;
}

// Returns the lowest handle not in use, scanning from 0, so handles freed by Remove are reused
// first; 0xFFFE when all of 0 to 0xFEFE are taken. Each step calls Find, so the cost grows with
// the square of the table size.
uint16_t SmbiosTable::FreeHandle() const {
  for (uint32_t h = 0; h <= kSmbiosLastHandle; ++h)
    if (Find(uint16_t(h)) == nullptr) return uint16_t(h);
  return uefi::SMBIOS_HANDLE_PI_RESERVED;
}

// Needs at least 6 bytes and a formatted length of 4 or more, then scans from the end of the
// formatted area for the first pair of zero bytes. Example: 80 04 00 00 41 00 00 has the pair at 5
// and 6, so the size is 7; no pair before limit gives 0.
size_t SmbiosTable::StructureSize(const uint8_t* record, size_t limit) {
  if (record == nullptr || limit < 6 || record[1] < 4) return 0;
  for (size_t p = record[1]; p + 1 < limit; ++p)
    if (record[p] == 0 && record[p + 1] == 0) return p + 2;
  return 0;
}

// Unlike Add, ignores the handle in the record and always takes the lowest free one, and drops
// anything after the string set; a malformed record and a full table both yield 0xFFFE.
uint16_t SmbiosTable::Insert(const std::vector<uint8_t>& record) {
  size_t size = StructureSize(record.data(), record.size());
  uint16_t handle = FreeHandle();
  if (size == 0 || handle == uefi::SMBIOS_HANDLE_PI_RESERVED)
    return uefi::SMBIOS_HANDLE_PI_RESERVED;
  Structure s{handle, std::vector<uint8_t>(record.begin(), record.begin() + size)};
  PutLe(s.bytes, 2, handle, 2);
  structures_.push_back(std::move(s));
  return handle;
}

// Logs every call in adds and, when a board is active, on the board, whatever the outcome. The
// checks run in order, so failAdd reports EFI_OUT_OF_RESOURCES even for a handle that would
// otherwise be out of range or taken.
uefi::DxeStatus EFIAPI SmbiosTable::Add(const uefi::EFI_SMBIOS_PROTOCOL* This, uefi::EFI_HANDLE,
                                        uefi::EFI_SMBIOS_HANDLE* SmbiosHandle,
                                        const uefi::EFI_SMBIOS_TABLE_HEADER* Record) {
  SmbiosTable& table = Owner(This);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(Record);
  size_t size = StructureSize(bytes, kLargestStructure);
  // handleIn reads 0 when the handle pointer is null and the record is empty when malformed, so
  // even a rejected call leaves a complete log entry.
  AddCall call{size ? std::vector<uint8_t>(bytes, bytes + size) : std::vector<uint8_t>{},
               SmbiosHandle ? *SmbiosHandle : uint16_t(0), uefi::SMBIOS_HANDLE_PI_RESERVED,
               Codes::Success};
  uint16_t handle = call.handleIn;
  if (SmbiosHandle == nullptr || size == 0) {
    call.status = Codes::InvalidParameter;
  } else if (table.config_.failAdd) {
    call.status = Codes::OutOfResources;
  } else if (handle == uefi::SMBIOS_HANDLE_PI_RESERVED) {
    handle = table.FreeHandle();
    if (handle == uefi::SMBIOS_HANDLE_PI_RESERVED) call.status = Codes::OutOfResources;
  } else if (handle > kSmbiosLastHandle) {
    call.status = Codes::InvalidParameter;
  } else if (table.Find(handle) != nullptr) {
    call.status = Codes::AlreadyStarted;
  }
  if (call.status == Codes::Success) {
    // The stored copy gets the final handle in bytes 2-3, replacing whatever the caller wrote
    // there; the caller's buffer itself is not written.
    Structure s{handle, call.record};
    PutLe(s.bytes, 2, handle, 2);
    table.structures_.push_back(std::move(s));
    *SmbiosHandle = handle;
    call.handleOut = handle;
  }
  table.adds.push_back(call);
  char details[80];
  char assigned[16] = "none";
  if (call.status == Codes::Success)
    std::snprintf(assigned, sizeof assigned, "0x%04X", unsigned(call.handleOut));
  std::snprintf(details, sizeof details, "type %u, %zu bytes, handle 0x%04X passed, %s assigned",
                size ? unsigned(bytes[0]) : 0u, size, unsigned(call.handleIn), assigned);
  if (Board* board = Board::ActiveOrNull()) {
    CoreCall& recorded = board->RecordCall("DXE", "EFI_SMBIOS_PROTOCOL.Add", details, call.status);
    // The passed handle is recorded only when there was a pointer to read it from, and the
    // returned one only on success.
    if (SmbiosHandle) recorded.handlePassed = call.handleIn;
    if (call.status == Codes::Success) recorded.handleReturned = call.handleOut;
  }
  return call.status;
}

uefi::DxeStatus EFIAPI SmbiosTable::UpdateString(const uefi::EFI_SMBIOS_PROTOCOL*,
                                                 uefi::EFI_SMBIOS_HANDLE*, uefi::UINTN*,
                                                 const uefi::CHAR8*) {
  return Codes::Unsupported;
}

// Also drops the firmware copy's map entry, so a later structure under the same handle gets a
// fresh arena copy sized for its own bytes. An unknown handle, 0xFFFE included, gives
// EFI_INVALID_PARAMETER.
uefi::DxeStatus EFIAPI SmbiosTable::Remove(const uefi::EFI_SMBIOS_PROTOCOL* This,
                                           uefi::EFI_SMBIOS_HANDLE SmbiosHandle) {
  auto& list = Owner(This).structures_;
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const Structure& s) { return s.handle == SmbiosHandle; });
  if (it == list.end()) return Codes::InvalidParameter;
  list.erase(it);
  Owner(This).records_.erase(SmbiosHandle);
  return Codes::Success;
}

uefi::DxeStatus EFIAPI SmbiosTable::GetNext(const uefi::EFI_SMBIOS_PROTOCOL* This,
                                            uefi::EFI_SMBIOS_HANDLE* SmbiosHandle,
                                            uefi::EFI_SMBIOS_TYPE* Type,
                                            uefi::EFI_SMBIOS_TABLE_HEADER** Record,
                                            uefi::EFI_HANDLE* ProducerHandle) {
  SmbiosTable& table = Owner(This);
  // Counted before the argument check, so rejected calls count too.
  ++table.getNextCalls;
  if (SmbiosHandle == nullptr || Record == nullptr) return Codes::InvalidParameter;
  auto& list = table.structures_;
  size_t next = 0;
  // 0xFFFE starts the walk at the first structure; any other handle resumes after it and must
  // still be in the table, otherwise EFI_NOT_FOUND with the handle untouched.
  if (*SmbiosHandle != uefi::SMBIOS_HANDLE_PI_RESERVED) {
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const Structure& s) { return s.handle == *SmbiosHandle; });
    if (it == list.end()) return Codes::NotFound;
    next = size_t(it - list.begin()) + 1;
  }
  for (; next < list.size(); ++next) {
    // A null Type returns every structure; otherwise mismatches are skipped, e.g. Type 128 over
    // handles 0, 1, 2 of types 128, 1, 128 returns 0 and then 2.
    if (Type != nullptr && list[next].type() != *Type) continue;
    *SmbiosHandle = list[next].handle;
    // The caller reads the record where the table keeps it for the firmware: a copy in the
    // table's memory, which stays valid however the list changes later.
    const std::vector<uint8_t>& bytes = list[next].bytes;
    // The arena block is allocated once per handle and refilled on every call, so repeated walks
    // hand out the same pointer.
    auto [it, added] = table.records_.try_emplace(list[next].handle, nullptr);
    if (added) it->second = table.arena_.HostAt(table.arena_.Allocate(bytes.size()), bytes.size());
    std::copy(bytes.begin(), bytes.end(), it->second);
    *Record = reinterpret_cast<uefi::EFI_SMBIOS_TABLE_HEADER*>(it->second);
    if (ProducerHandle != nullptr) *ProducerHandle = nullptr;
    return Codes::Success;
  }
  // Past the end the handle becomes 0xFFFE so a loop can restart with the same variable; with
  // getNextKeepsLastHandle it stays as passed in.
  if (!table.config_.getNextKeepsLastHandle) *SmbiosHandle = uefi::SMBIOS_HANDLE_PI_RESERVED;
  return Codes::NotFound;
}

// Strings start right after the formatted area and each runs to its NUL; the loop stops at the
// empty string ending the set, so 80 04 00 00 41 00 42 00 00 gives A and B.
std::vector<std::string> SmbiosTable::Structure::strings() const {
  std::vector<std::string> out;
  size_t p = bytes[1];
  while (p + 1 < bytes.size() && bytes[p] != 0) {
    std::string text(reinterpret_cast<const char*>(bytes.data() + p));
    p += text.size() + 1;
    out.push_back(std::move(text));
  }
  return out;
}

std::vector<uint8_t> SmbiosTable::TableBytes() const {
  std::vector<uint8_t> out;
  for (const Structure& s : structures_) out.insert(out.end(), s.bytes.begin(), s.bytes.end());
  // End-of-table structure: type 127, length 4, handle 0xFEFF stored little-endian, empty string
  // set.
  out.insert(out.end(), {kSmbiosEndOfTableType, 0x04, 0xFF, 0xFE, 0x00, 0x00});
  return out;
}

std::vector<uint8_t> SmbiosTable::DumpBytes(EntryPoint entryPoint) const {
  std::vector<uint8_t> table = TableBytes();
  std::vector<uint8_t> out(kDumpTableOffset, 0);
  if (entryPoint == EntryPoint::Smbios3) {
    std::copy_n("_SM3_", 5, out.begin());
    out[0x06] = 0x18;  // entry point length
    out[0x07] = config_.majorVersion;
    out[0x08] = config_.minorVersion;
    out[0x0A] = 0x01;  // entry point revision 3.0
    PutLe(out, 0x0C, table.size(), 4);
    PutLe(out, 0x10, kDumpTableOffset, 8);
    FixChecksum(out, 0, 0x18, 0x05);
  } else {
    // An SMBIOS 2 entry point names a 2.x version, so a table configured as version 3 is announced
    // as 2.8.
    bool two = config_.majorVersion == 2;
    size_t largest = 0;
    for (const Structure& s : structures_) largest = std::max(largest, s.bytes.size());
    std::copy_n("_SM_", 4, out.begin());
    out[0x05] = 0x1F;  // entry point length
    out[0x06] = two ? config_.majorVersion : 2;
    out[0x07] = two ? config_.minorVersion : 8;
    PutLe(out, 0x08, largest, 2);
    std::copy_n("_DMI_", 5, out.begin() + 0x10);
    PutLe(out, 0x16, table.size(), 2);
    PutLe(out, 0x18, kDumpTableOffset, 4);
    // The count includes the end-of-table structure TableBytes appends.
    PutLe(out, 0x1C, structures_.size() + 1, 2);
    out[0x1E] = uint8_t(out[0x06] << 4 | (out[0x07] & 0x0F));  // BCD revision
    // The intermediate checksum over the 15 bytes from 0x10 runs first because those bytes, its
    // result at 0x15 included, are part of the whole-entry sum at 0x04. Version 2.8 gives BCD
    // revision 0x28.
    FixChecksum(out, 0x10, 0x0F, 0x15);
    FixChecksum(out, 0, 0x1F, 0x04);
  }
  out.insert(out.end(), table.begin(), table.end());
  return out;
}

// Truncates any existing file; an open or write failure shows in the stream state checked after
// the write and becomes a runtime_error.
void SmbiosTable::WriteDump(const std::string& path, EntryPoint entryPoint) const {
  std::vector<uint8_t> bytes = DumpBytes(entryPoint);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!file) throw std::runtime_error("smbios: cannot write " + path);
}

std::string SmbiosTable::Describe(const Structure& structure) {
  char head[32];
  std::snprintf(head, sizeof head, "0x%04X type %u:", structure.handle, structure.type());
  std::string text = head;
  // The hex dump covers the formatted area, also bounded by the vector size; the strings follow,
  // each quoted.
  for (size_t i = 0; i < structure.bytes[1] && i < structure.bytes.size(); ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, " %02X", structure.bytes[i]);
    text += byte;
  }
  for (const std::string& s : structure.strings()) text += " \"" + s + "\"";
  return text;
}

}  // namespace sim
