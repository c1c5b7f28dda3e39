// The simulated board: an I/O space and a memory space, device models claiming address ranges,
// simulated time and a trace of every access.
#pragma once
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/trace.h"

namespace sim {

// Simulated time in picoseconds. The PM timer model derives its counter from it; stall
// services and timer reads move it forward.
class Clock {
 public:
  uint64_t Picoseconds() const { return ps_; }
  void AdvancePs(uint64_t ps) { ps_ += ps; }
  void AdvanceUs(uint64_t us) { ps_ += us * 1000000ull; }
  void AdvanceTo(uint64_t ps) {
    if (ps > ps_) ps_ = ps;
  }

 private:
  uint64_t ps_ = 0;
};

// A device model. Offsets are relative to the start of the range the device was mapped at.
class Device {
 public:
  virtual ~Device() = default;
  virtual uint64_t Read(Space space, uint64_t offset, unsigned width) = 0;
  virtual void Write(Space space, uint64_t offset, unsigned width, uint64_t value) = 0;
  // Readable register name for the trace; empty means "show the offset".
  virtual std::string RegisterName(Space space, uint64_t offset, unsigned width) const;
  // The fields of the register an access at offset reaches, for the trace (null: none). The
  // table must outlive the trace: a static one.
  virtual const RegisterFields* Fields(Space space, uint64_t offset, unsigned width) const;
  // What the register at offset holds now, as a read would find it but without a read's side
  // effects; false where the model cannot tell. The trace compares a write with it.
  virtual bool Holds(Space space, uint64_t offset, unsigned width, uint64_t& value) const;
};

class Bus {
 public:
  Bus(Clock& clock, Trace& trace) : clock_(clock), trace_(trace) {}

  // Claims [base, base + size) of a space for a device. Later mappings must not overlap.
  void Map(Space space, uint64_t base, uint64_t size, Device* device, std::string name);
  void Unmap(Space space, uint64_t base);
  // Makes the device mapped at base answer only the accesses decodes accepts (a device behind a
  // bridge that forwards only the cycles it decodes); any other access reaches nothing: a read
  // returns all ones, a write is dropped, and the trace names no device.
  void Gate(Space space, uint64_t base, std::function<bool(uint64_t address)> decodes);

  // Traced accesses, as the firmware makes them. Unclaimed reads return all ones.
  uint64_t Read(Space space, uint64_t address, unsigned width);
  void Write(Space space, uint64_t address, unsigned width, uint64_t value);

  // Untraced accesses for set-up, replay checks and summaries.
  uint64_t Peek(Space space, uint64_t address, unsigned width);
  void Poke(Space space, uint64_t address, unsigned width, uint64_t value);

  Clock& clock() { return clock_; }
  Trace& trace() { return trace_; }
  // Name of whatever claims an address ("" when nothing does) and its register name.
  std::string DeviceNameAt(Space space, uint64_t address) const;
  // What the register at an address holds (Device::Holds; false where nothing claims it or the
  // model cannot tell), its name and its fields, untraced.
  bool Holds(Space space, uint64_t address, unsigned width, uint64_t& value) const;
  std::string RegisterNameAt(Space space, uint64_t address, unsigned width) const;
  const RegisterFields* FieldsAt(Space space, uint64_t address, unsigned width) const;
  // The claimed ranges of a space as (base, size), in address order.
  std::vector<std::pair<uint64_t, uint64_t>> Ranges(Space space) const;

 private:
  struct Range {
    uint64_t base;
    uint64_t size;
    Device* device;
    uint16_t deviceId;
    std::function<bool(uint64_t)> decodes;  // empty: every access reaches the device
  };
  const Range* Find(Space space, uint64_t address) const;
  // The range an access reaches: Find's, unless its gate does not pass the access.
  const Range* Reaches(Space space, uint64_t address) const;

  Clock& clock_;
  Trace& trace_;
  std::map<uint64_t, Range> ranges_[3];
};

inline constexpr uint64_t AllOnes(unsigned width) {
  return width >= 8 ? ~0ull : (1ull << (width * 8)) - 1;
}

}  // namespace sim
