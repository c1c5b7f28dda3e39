// The port-based PCI configuration mechanism: the index register at 0xCF8 (32-bit, keeps what
// was written) and the data ports 0xCFC-0xCFF, which reach the same configuration space of the
// board's PCI functions as ECAM does. Only register bits 2-7 travel in the index, so the
// mechanism reaches the first 256 bytes of a function.
#pragma once
#include <stdint.h>

#include "sim/board.h"

namespace sim {

struct PciConfigPortsConfig {
  uint32_t initialIndex = 0;  // what 0xCF8 holds before the firmware runs
};

class PciConfigPorts : public Device {
 public:
  static constexpr uint16_t kIndexPort = 0xCF8;
  static constexpr uint16_t kDataPort = 0xCFC;

  // Maps itself at ports 0xCF8-0xCFF of the board.
  PciConfigPorts(Board& board, PciConfigPortsConfig config = {});
  uint64_t Read(Space space, uint64_t offset, unsigned width) override;
  void Write(Space space, uint64_t offset, unsigned width, uint64_t value) override;
  std::string RegisterName(Space space, uint64_t offset, unsigned width) const override;
  // The index register's fields; a data-port access has those of the register it reaches,
  // labelled with the function and register.
  const RegisterFields* Fields(Space space, uint64_t offset, unsigned width) const override;
  bool Holds(Space space, uint64_t offset, unsigned width, uint64_t& value) const override;

  uint32_t index() const { return index_; }
  // Data-port accesses that reached a function, and those that found none.
  // 0xCF8 is a host-bridge register of the core well: S3 puts back its power-on value.
  void ResetToPowerOn() { index_ = powerOnIndex_; }

  uint64_t dataAccesses = 0;
  uint64_t unclaimedDataAccesses = 0;

 private:
  PciFunction* Target(uint64_t offset, uint64_t* reg) const;

  Board& board_;
  uint32_t index_;
  uint32_t powerOnIndex_;
};

}  // namespace sim
