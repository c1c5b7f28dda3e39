/*
 * Decodes configuration mechanism #1 at I/O ports 0xCF8-0xCFF. A 32-bit write to offset 0 latches
 * the index. Accesses at offsets 4-7 go through Target to the board's PCI function that the index
 * selects. Target turns the index into a function key in PciRegAddress form plus a byte register,
 * so Read, Write, Fields and Holds each depend on the index latched at the time of the call. Data
 * accesses are counted by whether a function answered.
 */
#include "sim/devices/pci_config_ports.h"

#include <cstdio>

#include "sim/text.h"

namespace sim {

PciConfigPorts::PciConfigPorts(Board& board, PciConfigPortsConfig config)
    : board_(board), index_(config.initialIndex), powerOnIndex_(config.initialIndex) {
  board.bus.Map(Space::Io, kIndexPort, 8, this, "pci-cfg-ports");
}

PciFunction* PciConfigPorts::Target(uint64_t offset, uint64_t* reg) const {
  // With the enable bit (31) clear, no function is reached: data reads return all ones and data
  // writes are dropped.
  if ((index_ & 0x80000000u) == 0) return nullptr;
  // Index bits 16-23 bus, 11-15 device, 8-10 function, 2-7 dword: the PciRegAddress form
  // is the same bits shifted left by 4.
  uint32_t function = (index_ & 0x00FFFF00u) << 4;
  *reg = (index_ & 0xFC) + (offset - 4);
  return board_.PciFunctionAt(function);
}

uint64_t PciConfigPorts::Read(Space space, uint64_t offset, unsigned width) {
  // Only a full 32-bit read at offset 0 returns the index. Narrower reads, and reads at offsets
  // 1-3, return all ones.
  if (offset < 4) return offset == 0 && width == 4 ? index_ : AllOnes(width);
  uint64_t reg = 0;
  PciFunction* function = Target(offset, &reg);
  if (function == nullptr) {
    ++unclaimedDataAccesses;
    return AllOnes(width);
  }
  ++dataAccesses;
  return function->Read(space, reg, width);
}

void PciConfigPorts::Write(Space space, uint64_t offset, unsigned width, uint64_t value) {
  if (offset < 4) {
    // Narrower accesses to 0xCF8-0xCFB belong to other legacy registers.
    if (offset == 0 && width == 4) index_ = uint32_t(value);
    return;
  }
  uint64_t reg = 0;
  PciFunction* function = Target(offset, &reg);
  if (function == nullptr) {
    ++unclaimedDataAccesses;
    return;
  }
  ++dataAccesses;
  function->Write(space, reg, width, value);
}

namespace {
// Configuration mechanism #1's address: enable, bus, device, function and register dword.
const RegisterFields kConfigAddressFields = {"",
                                             {{"Enable", 31, 1},
                                              {"Bus", 16, 8},
                                              {"Device", 11, 5},
                                              {"Function", 8, 3},
                                              {"Register", 2, 6, 2}}};
}  // namespace

const RegisterFields* PciConfigPorts::Fields(Space space, uint64_t offset, unsigned width) const {
  if (offset == 0) return width == 4 ? &kConfigAddressFields : nullptr;
  if (offset < 4) return nullptr;
  // A data access is labelled with the register it reached, fields or not, so every record of
  // one names its target.
  static const RegisterFields kNoFields = {};
  // With a disabled index the access is still labelled, but there is no target to name.
  if ((index_ & 0x80000000u) == 0) return LabeledFields("configuration access disabled", kNoFields);
  uint64_t reg = 0;
  const PciFunction* function = Target(offset, &reg);
  const uint32_t bus = (index_ >> 16) & 0xFF, device = (index_ >> 11) & 0x1F,
                 functionNumber = (index_ >> 8) & 7;
  const std::vector<std::pair<std::string, uint64_t>> target = {
      {"bus", bus}, {"device", device}, {"function", functionNumber}, {"register", reg}};
  char label[48];
  // The label holds bus:device.function and a trailing space. 48 bytes is ample for the largest
  // values these masks allow.
  std::snprintf(label, sizeof label, "%u:%u.%u ", bus, device, functionNumber);
  if (function == nullptr)
    return LabeledFields(label + Hex(reg, 2) + " (no function)", kNoFields, target);
  const RegisterFields* fields = function->Fields(space, reg, width);
  return LabeledFields(label + function->RegisterName(space, reg, width),
                       fields ? *fields : kNoFields, target);
}

bool PciConfigPorts::Holds(Space space, uint64_t offset, unsigned width, uint64_t& value) const {
  if (offset == 0 && width == 4) {
    value = index_;
    return true;
  }
  uint64_t reg = 0;
  // Offsets 1-3 and narrow index reads hold nothing. A data port holds only what its function
  // holds.
  const PciFunction* function = offset >= 4 ? Target(offset, &reg) : nullptr;
  return function != nullptr && function->Holds(space, reg, width, value);
}

std::string PciConfigPorts::RegisterName(Space, uint64_t offset, unsigned) const {
  if (offset == 0) return "CONFIG_ADDRESS";
  if (offset >= 4) return offset == 4 ? "CONFIG_DATA" : "CONFIG_DATA+" + std::to_string(offset - 4);
  return "";
}

}  // namespace sim
