#include "sim/devices/super_io.h"

#include <algorithm>

namespace sim {

SuperIo::SuperIo(const SuperIoConfig& config) : config_(config), devices_(config.devices) {
  for (const auto& [reg, value] : config.globals) {
    if (reg < sizeof global_) global_[reg] = value;
  }
  global_[0x23] = uint8_t(config.vendorId >> 8);
  global_[0x24] = uint8_t(config.vendorId);
}

uint8_t SuperIo::DeviceRegister(uint8_t device, uint8_t reg) const {
  auto d = devices_.find(device);
  if (d == devices_.end()) return 0;
  auto r = d->second.find(reg);
  return r == d->second.end() ? 0 : r->second;
}

uint64_t SuperIo::Read(Space, uint64_t offset, unsigned width) {
  if (width != 1 || !configMode_) return AllOnes(width);
  if (offset == 0) return index_;
  if (index_ < sizeof global_) return global_[index_];
  return DeviceRegister(global_[0x07], index_);
}

void SuperIo::Write(Space, uint64_t offset, unsigned width, uint64_t value) {
  if (width != 1) return;
  uint8_t byte = uint8_t(value);
  if (!configMode_) {
    if (offset != 0) return;
    const auto& keys = config_.entryKeys;
    bool isKey = std::find(keys.begin(), keys.end(), byte) != keys.end();
    if (isKey && havePreviousKey_ && previousKey_ == byte) {
      configMode_ = true;
      havePreviousKey_ = false;
      ++entries;
    } else {
      havePreviousKey_ = true;
      previousKey_ = byte;
    }
    return;
  }
  if (offset == 0) {
    if (byte == kExitKey) {
      configMode_ = false;
      havePreviousKey_ = false;
      ++exits;
    } else {
      index_ = byte;
    }
    return;
  }
  if (index_ == 0x23 || index_ == 0x24) return;  // vendor id is read-only
  if (index_ < sizeof global_) {
    global_[index_] = byte;
    writes.push_back(SuperIoWrite{-1, index_, byte});
  } else {
    devices_[global_[0x07]][index_] = byte;
    writes.push_back(SuperIoWrite{global_[0x07], index_, byte});
  }
}

std::string SuperIo::RegisterName(Space, uint64_t offset, unsigned) const {
  return offset == 0 ? "INDEX" : "DATA";
}

SuperIo& AddSuperIo(Board& board, const SuperIoConfig& config) {
  SuperIo& sio = board.Own<SuperIo>(config);
  if (config.present) board.bus.Map(Space::Io, SuperIo::kIndexPort, 2, &sio, "super-io");
  return sio;
}

}  // namespace sim
