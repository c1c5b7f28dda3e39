// Memory as the firmware served by a core model sees it. A core model lays its tables out in a
// CoreArena of its own and reaches the firmware's memory (strings, GUIDs, output arguments)
// through GuestMemory, both in the firmware's address width. The host build sees host memory
// at host addresses; an image run sees emulated memory of 32 or 64 bits, with the arena's host
// bytes mapped into it, so the same service code serves both.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace sim {

class GuestMemory {
 public:
  explicit GuestMemory(unsigned pointerBytes) : pointerBytes_(pointerBytes) {}
  virtual ~GuestMemory() = default;
  virtual void Read(uint64_t address, void* out, size_t size) = 0;
  virtual void Write(uint64_t address, const void* data, size_t size) = 0;

  unsigned pointerBytes() const { return pointerBytes_; }
  uint64_t ReadUint(uint64_t address, unsigned bytes);
  void WriteUint(uint64_t address, uint64_t value, unsigned bytes);
  uint64_t ReadPointer(uint64_t address) { return ReadUint(address, pointerBytes_); }
  void WritePointer(uint64_t address, uint64_t value) { WriteUint(address, value, pointerBytes_); }
  // A NUL-terminated UCS-2 string of at most maxUnits units (without the NUL).
  std::u16string ReadString16(uint64_t address, size_t maxUnits = 1024);

 private:
  unsigned pointerBytes_;
};

// The host process's own memory: addresses are host pointers.
class HostMemory final : public GuestMemory {
 public:
  HostMemory() : GuestMemory(sizeof(void*)) {}
  void Read(uint64_t address, void* out, size_t size) override;
  void Write(uint64_t address, const void* data, size_t size) override;
  static HostMemory& Instance();
};

// Page-aligned host bytes that the firmware sees at `base`.
class CoreArena {
 public:
  static constexpr size_t kPage = 4096;
  explicit CoreArena(size_t bytes);
  ~CoreArena();
  CoreArena(const CoreArena&) = delete;
  CoreArena& operator=(const CoreArena&) = delete;

  uint8_t* host() const { return host_; }
  size_t size() const { return size_; }
  uint64_t base() const { return base_; }
  void SetBase(uint64_t base) { base_ = base; }

  // Room for `bytes` at the given alignment; returns its firmware-side address.
  uint64_t Allocate(size_t bytes, size_t align = 8);
  bool Contains(uint64_t address, size_t bytes = 1) const;
  bool ContainsHost(const void* p) const;
  uint8_t* HostAt(uint64_t address, size_t bytes = 1) const;  // throws outside the arena
  uint64_t AddressOf(const void* p) const {
    return base_ + uint64_t(static_cast<const uint8_t*>(p) - host_);
  }

 private:
  uint8_t* host_;
  size_t size_;
  uint64_t base_;
  size_t used_ = 0;
};

// Where a core model lays its tables out and what its function pointers lead to. The default
// is the host build: host memory, native pointers, and the model's own host functions.
struct CoreLayout {
  GuestMemory* memory = nullptr;  // null: HostMemory
  // Gives the arena its firmware-side address (and maps it); null: its host address.
  std::function<void(CoreArena&)> place;
  // Address the firmware calls for service `index` of the model (the model's service list);
  // null: the model's host function.
  std::function<uint64_t(unsigned index)> bind;

  GuestMemory& Memory() const { return memory ? *memory : HostMemory::Instance(); }
  unsigned PointerBytes() const { return Memory().pointerBytes(); }
};

// A host object placed in an arena, so that an emulator can map it where the firmware sees it.
template <typename T>
T* ArenaNew(CoreArena& arena) {
  return new (arena.HostAt(arena.Allocate(sizeof(T), alignof(T)), sizeof(T))) T{};
}

// Rewrites function-pointer slots of a table in place: bind gives the address the firmware is to
// call for a host function (an emulator trap that calls it), and a name for reports.
using ServiceBinder = std::function<void*(void* hostFunction, const std::string& name)>;
void BindSlots(void* table, size_t firstOffset, size_t count, const std::string& tableName,
               const ServiceBinder& bind);

}  // namespace sim
