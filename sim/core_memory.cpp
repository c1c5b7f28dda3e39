/*
 * Implements guest-memory helpers on top of each subclass's byte Read and Write, host memory
 * through raw pointers, the core arena and slot binding. ReadUint zero-fills a 64-bit value and
 * copies the bytes into its low end, relying on a little-endian host and guest. CoreArena takes
 * page-rounded, zeroed host bytes whose firmware-side base starts as their host address until
 * SetBase moves it; Allocate only moves a mark forward and never frees.
 */
#include "sim/core_memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace sim {

uint64_t GuestMemory::ReadUint(uint64_t address, unsigned bytes) {
  uint64_t value = 0;
  Read(address, &value, bytes);  // little-endian host and guest
  return value;
}

void GuestMemory::WriteUint(uint64_t address, uint64_t value, unsigned bytes) {
  Write(address, &value, bytes);
}

std::u16string GuestMemory::ReadString16(uint64_t address, size_t maxUnits) {
  std::u16string text;
  for (size_t i = 0; i < maxUnits; ++i) {
    char16_t unit = char16_t(ReadUint(address + 2 * i, 2));
    // Stops at a NUL or after maxUnits units, whichever comes first.
    if (unit == 0) break;
    text += unit;
  }
  return text;
}

void HostMemory::Read(uint64_t address, void* out, size_t size) {
  std::memcpy(out, reinterpret_cast<const void*>(uintptr_t(address)), size);
}

void HostMemory::Write(uint64_t address, const void* data, size_t size) {
  std::memcpy(reinterpret_cast<void*>(uintptr_t(address)), data, size);
}

HostMemory& HostMemory::Instance() {
  static HostMemory memory;
  return memory;
}

// Rounded up to whole pages: 5000 bytes become 8192.
CoreArena::CoreArena(size_t bytes) : size_((bytes + kPage - 1) & ~(kPage - 1)) {
  host_ = static_cast<uint8_t*>(std::aligned_alloc(kPage, size_));
  if (host_ == nullptr) throw std::bad_alloc();
  std::memset(host_, 0, size_);
  base_ = reinterpret_cast<uintptr_t>(host_);
}

CoreArena::~CoreArena() { std::free(host_); }

uint64_t CoreArena::Allocate(size_t bytes, size_t align) {
  // The mask needs a power-of-two align: used 13 and align 8 give 16.
  size_t at = (used_ + align - 1) & ~(align - 1);
  if (at + bytes > size_) throw std::length_error("core model arena full");
  used_ = at + bytes;
  return base_ + at;
}

bool CoreArena::Contains(uint64_t address, size_t bytes) const {
  // Compares offsets rather than address + bytes, so a large size cannot wrap past the check.
  return address >= base_ && address - base_ <= size_ && bytes <= size_ - (address - base_);
}

bool CoreArena::ContainsHost(const void* p) const {
  auto* b = static_cast<const uint8_t*>(p);
  return b >= host_ && b < host_ + size_;
}

uint8_t* CoreArena::HostAt(uint64_t address, size_t bytes) const {
  if (!Contains(address, bytes)) throw std::out_of_range("address outside the core model arena");
  return host_ + (address - base_);
}

void BindSlots(void* table, size_t firstOffset, size_t count, const std::string& tableName,
               const ServiceBinder& bind) {
  auto* bytes = static_cast<uint8_t*>(table);
  for (size_t i = 0; i < count; ++i) {
    void* slot = nullptr;
    size_t at = firstOffset + i * sizeof(void*);
    std::memcpy(&slot, bytes + at, sizeof slot);
    // Empty slots stay null and are not bound.
    if (slot == nullptr) continue;
    char name[64];
    // The name is the table name and the slot's byte offset, as "Table+0x18".
    std::snprintf(name, sizeof name, "%s+0x%zX", tableName.c_str(), at);
    slot = bind(slot, name);
    std::memcpy(bytes + at, &slot, sizeof slot);
  }
}

}  // namespace sim
