/*
 * Routes accesses to device models by address and records the traced ones. Each space keeps its
 * ranges in a map keyed by base; Map refuses any overlap with the neighbouring ranges and
 * registers the device with the trace to get its id. Find takes the range with the greatest base
 * not above the address and checks the address falls inside it, and Reaches also applies the
 * range's gate. Read and Write mask values to the access width and attach register fields only
 * when the trace starts a new record; Peek and Poke run untraced, and the register queries use
 * Find, so they ignore gates.
 */
#include "sim/bus.h"

#include <stdexcept>

namespace sim {

// Defaults for a device that names, describes and reports nothing.
std::string Device::RegisterName(Space, uint64_t, unsigned) const { return ""; }
const RegisterFields* Device::Fields(Space, uint64_t, unsigned) const { return nullptr; }
bool Device::Holds(Space, uint64_t, unsigned, uint64_t&) const { return false; }

void Bus::Map(Space space, uint64_t base, uint64_t size, Device* device, std::string name) {
  auto& ranges = ranges_[int(space)];
  // The first range at or after base must start at or past base + size, and the one before must
  // end at or before base: with [0x1000, 0x2000) mapped, base 0x1800 is refused.
  auto next = ranges.lower_bound(base);
  if (next != ranges.end() && next->first < base + size)
    throw std::logic_error("overlapping device mapping: " + name);
  if (next != ranges.begin()) {
    auto prev = std::prev(next);
    if (prev->second.base + prev->second.size > base)
      throw std::logic_error("overlapping device mapping: " + name);
  }
  // The trace gets a callback holding the device pointer, through which it asks register names.
  uint16_t id = trace_.RegisterDevice(std::move(name), base,
                                      [device](Space s, uint64_t offset, unsigned width) {
                                        return device->RegisterName(s, offset, width);
                                      });
  ranges.emplace(base, Range{base, size, device, id, {}});
}

void Bus::Gate(Space space, uint64_t base, std::function<bool(uint64_t address)> decodes) {
  // A gate attaches only to a range mapped at exactly this base.
  auto it = ranges_[int(space)].find(base);
  if (it == ranges_[int(space)].end()) throw std::logic_error("no device mapped to gate");
  it->second.decodes = std::move(decodes);
}

std::vector<std::pair<uint64_t, uint64_t>> Bus::Ranges(Space space) const {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& [base, range] : ranges_[int(space)]) out.emplace_back(base, range.size);
  return out;
}

// Erasing by key: a base with no range is ignored.
void Bus::Unmap(Space space, uint64_t base) { ranges_[int(space)].erase(base); }

const Bus::Range* Bus::Find(Space space, uint64_t address) const {
  const auto& ranges = ranges_[int(space)];
  // The range before the first one past the address is the only candidate; the unsigned difference
  // rejects addresses at or past its end, so base 0x1000, size 0x10 and address 0x1010 give null.
  auto it = ranges.upper_bound(address);
  if (it == ranges.begin()) return nullptr;
  --it;
  const Range& r = it->second;
  return address - r.base < r.size ? &r : nullptr;
}

const Bus::Range* Bus::Reaches(Space space, uint64_t address) const {
  const Range* r = Find(space, address);
  return r && r->decodes && !r->decodes(address) ? nullptr : r;
}

uint64_t Bus::Read(Space space, uint64_t address, unsigned width) {
  const Range* r = Reaches(space, address);
  uint64_t ps = clock_.Picoseconds();
  // Unclaimed or gated reads give all ones of the width, 0xFFFF for width 2.
  uint64_t value =
      r ? r->device->Read(space, address - r->base, width) & AllOnes(width) : AllOnes(width);
  // A folded read keeps the fields of the first: only a new record asks for them.
  if (trace_.Access(ps, space, Dir::Read, width, address, value, r ? r->deviceId : 0) && r)
    trace_.SetFields(r->device->Fields(space, address - r->base, width));
  return value;
}

void Bus::Write(Space space, uint64_t address, unsigned width, uint64_t value) {
  value &= AllOnes(width);
  const Range* r = Reaches(space, address);
  // The value before a write is asked only where tracing is on and a device is reached; other
  // writes are traced with device id 0.
  if (trace_.enabled() && r) {
    uint64_t before = 0;
    const bool known = r->device->Holds(space, address - r->base, width, before);
    if (trace_.Access(clock_.Picoseconds(), space, Dir::Write, width, address, value,
                      r->deviceId)) {
      trace_.SetFields(r->device->Fields(space, address - r->base, width), known, before);
    }
  } else {
    trace_.Access(clock_.Picoseconds(), space, Dir::Write, width, address, value, 0);
  }
  // The device is written after the trace record, so Holds saw the value before this write.
  if (r) r->device->Write(space, address - r->base, width, value);
}

uint64_t Bus::Peek(Space space, uint64_t address, unsigned width) {
  bool was = trace_.enabled();
  // Tracing is off while the device read runs and then set back to its earlier state.
  trace_.SetEnabled(false);
  const Range* r = Reaches(space, address);
  uint64_t value =
      r ? r->device->Read(space, address - r->base, width) & AllOnes(width) : AllOnes(width);
  trace_.SetEnabled(was);
  return value;
}

void Bus::Poke(Space space, uint64_t address, unsigned width, uint64_t value) {
  // Leaves the trace alone; the gate still applies.
  const Range* r = Reaches(space, address);
  if (r) r->device->Write(space, address - r->base, width, value & AllOnes(width));
}

std::string Bus::DeviceNameAt(Space space, uint64_t address) const {
  // These queries use Find, not Reaches, so a gated device is still named and asked.
  const Range* r = Find(space, address);
  return r ? trace_.DeviceName(r->deviceId) : "";
}

bool Bus::Holds(Space space, uint64_t address, unsigned width, uint64_t& value) const {
  const Range* r = Find(space, address);
  return r != nullptr && r->device->Holds(space, address - r->base, width, value);
}

std::string Bus::RegisterNameAt(Space space, uint64_t address, unsigned width) const {
  const Range* r = Find(space, address);
  return r ? r->device->RegisterName(space, address - r->base, width) : "";
}

const RegisterFields* Bus::FieldsAt(Space space, uint64_t address, unsigned width) const {
  const Range* r = Find(space, address);
  return r ? r->device->Fields(space, address - r->base, width) : nullptr;
}

}  // namespace sim
