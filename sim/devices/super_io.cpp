/*
 * Models a Super I/O controller behind an index/data port pair. Write on the index port (offset 0)
 * first watches for a doubled entry key. In configuration mode it instead selects a register or
 * takes the exit key. Data-port writes (offset 1) go to the global array or to the map of the
 * device selected by global register 0x07. Read, Holds and Fields resolve the index the same way,
 * and the constructor and ResetToPowerOn build the same starting registers from the saved config.
 */
#include "sim/devices/super_io.h"

#include <algorithm>
#include <iterator>

#include "sim/text.h"

namespace sim {

SuperIo::SuperIo(const SuperIoConfig& config) : config_(config), devices_(config.devices) {
  for (const auto& [reg, value] : config.globals) {
    // Config entries at 0x30 or above are dropped here; per-device registers come only from
    // config.devices.
    if (reg < sizeof global_) global_[reg] = value;
  }
  // Applied after the config globals, so a config entry for 0x23 or 0x24 never survives: with
  // vendorId 0x1934, 0x23 holds 0x19 and 0x24 holds 0x34.
  global_[0x23] = uint8_t(config.vendorId >> 8);
  global_[0x24] = uint8_t(config.vendorId);
}

void SuperIo::ResetToPowerOn() {
  // Clearing first matters: globals the config does not list go back to 0 instead of keeping
  // values written since power-on.
  std::fill(std::begin(global_), std::end(global_), uint8_t(0));
  // Device registers written since power-on are discarded, and devices not in the config drop out
  // of the map.
  devices_ = config_.devices;
  for (const auto& [reg, value] : config_.globals) {
    if (reg < sizeof global_) global_[reg] = value;
  }
  global_[0x23] = uint8_t(config_.vendorId >> 8);
  global_[0x24] = uint8_t(config_.vendorId);
  configMode_ = false;
  havePreviousKey_ = false;
  index_ = 0;
}

uint8_t SuperIo::DeviceRegister(uint8_t device, uint8_t reg) const {
  auto d = devices_.find(device);
  if (d == devices_.end()) return 0;
  auto r = d->second.find(reg);
  return r == d->second.end() ? 0 : r->second;
}

uint64_t SuperIo::Read(Space, uint64_t offset, unsigned width) {
  // Wider accesses, and any access outside configuration mode (index port included), read all
  // ones.
  if (width != 1 || !configMode_) return AllOnes(width);
  if (offset == 0) return index_;
  if (index_ < sizeof global_) return global_[index_];
  // Indexes 0x30 and up reach whichever logical device 0x07 selects now, so changing 0x07
  // redirects the same index; a register never set reads 0.
  return DeviceRegister(global_[0x07], index_);
}

void SuperIo::Write(Space, uint64_t offset, unsigned width, uint64_t value) {
  if (width != 1) return;
  uint8_t byte = uint8_t(value);
  if (!configMode_) {
    if (offset != 0) return;
    const auto& keys = config_.entryKeys;
    bool isKey = std::find(keys.begin(), keys.end(), byte) != keys.end();
    // Entry needs the same listed key twice in a row. For 0x67, 0x12, 0x67 nothing happens,
    // because every byte, listed or not, replaces the remembered one; a fourth write of 0x67 then
    // enters.
    if (isKey && havePreviousKey_ && previousKey_ == byte) {
      configMode_ = true;
      // Cleared so that after an exit, re-entry again takes two key writes.
      havePreviousKey_ = false;
      ++entries;
    } else {
      havePreviousKey_ = true;
      previousKey_ = byte;
    }
    return;
  }
  if (offset == 0) {
    // The exit key is checked before the index is set, so 0xAA can never be selected as an index.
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
    // Only writes that land in a register are logged; vendor-id writes and writes outside
    // configuration mode leave no record.
    writes.push_back(SuperIoWrite{-1, index_, byte});
  } else {
    // operator[] creates the device and register entries, so Devices() gains every device and
    // register written.
    devices_[global_[0x07]][index_] = byte;
    writes.push_back(SuperIoWrite{global_[0x07], index_, byte});
  }
}

namespace {
// The registers the probe and the register script touch: the logical device number, the
// vendor id, the controller's own 0x25, 0x27 and 0x28 (as the script changes them, two bits at
// a time), and each logical device's activate, I/O base and interrupt registers.
const RegisterFields* SioRegisterFields(uint8_t reg) {
  static const std::map<uint8_t, RegisterFields> kTables = {
      {0x07, {"", {{"LogicalDevice", 0, 8}}}},
      {0x23, {"", {{"VendorIdHigh", 0, 8}}}},
      {0x24, {"", {{"VendorIdLow", 0, 8}}}},
      {0x25, {"", {{"Bits0_1", 0, 2}, {"Bits2_7", 2, 6}}}},
      {0x27, {"", {{"Bit0", 0, 1}, {"Bit1", 1, 1}, {"Bits2_7", 2, 6}}}},
      {0x28, {"", {{"Bits0_1", 0, 2}, {"Bits2_3", 2, 2}, {"Bits4_5", 4, 2}, {"Bits6_7", 6, 2}}}},
      {0x30, {"", {{"Activate", 0, 1}}}},
      {0x60, {"", {{"IoBaseHigh", 0, 8}}}},
      {0x61, {"", {{"IoBaseLow", 0, 8}}}},
      {0x70, {"", {{"Irq", 0, 4}}}},
  };
  static const RegisterFields kWhole = {"", {{"Value", 0, 8}}};
  auto it = kTables.find(reg);
  // Registers missing from the table get one 8-bit Value field, so this never returns null.
  return it == kTables.end() ? &kWhole : &it->second;
}
}  // namespace

const RegisterFields* SuperIo::Fields(Space, uint64_t offset, unsigned width) const {
  // Only byte accesses to the data port in configuration mode are described, the same condition
  // Holds uses.
  if (offset != 1 || width != 1 || !configMode_) return nullptr;
  const bool global = index_ < sizeof global_;
  const std::string label =
      global ? Hex(index_, 2) : "device " + std::to_string(global_[0x07]) + " " + Hex(index_, 2);
  std::vector<std::pair<std::string, uint64_t>> target = {{"index", index_}};
  // Device registers also carry the selected device number, matching the label built above.
  if (!global) target.emplace_back("logical_device", global_[0x07]);
  return LabeledFields(label, *SioRegisterFields(index_), target);
}

bool SuperIo::Holds(Space, uint64_t offset, unsigned width, uint64_t& value) const {
  if (offset != 1 || width != 1 || !configMode_) return false;
  // Gives what a data-port read would return now, without changing any state.
  value = index_ < sizeof global_ ? global_[index_] : DeviceRegister(global_[0x07], index_);
  return true;
}

std::string SuperIo::RegisterName(Space, uint64_t offset, unsigned) const {
  return offset == 0 ? "INDEX" : "DATA";
}

SuperIo& AddSuperIo(Board& board, const SuperIoConfig& config) {
  SuperIo& sio = board.Own<SuperIo>(config);
  // The controller is created and owned by the board either way; only the mapping of the two ports
  // depends on present.
  if (config.present) board.bus.Map(Space::Io, SuperIo::kIndexPort, 2, &sio, "super-io");
  return sio;
}

}  // namespace sim
