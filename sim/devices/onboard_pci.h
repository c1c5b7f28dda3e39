// The on-board PCI function at bus 0, device 29, function 6: plain configuration storage whose
// BARs and command register firmware enables at ready to boot and records for S3 resume.
#pragma once
#include <stdint.h>

#include <string>

#include "sim/board.h"

namespace sim {

struct OnboardPciConfig {
  bool present = true;  // absent: the function reads all ones and ignores writes
  uint16_t vendorId = 0x8086;
  uint16_t deviceId = 0x0001;
  uint32_t bar0 = 0xFE010000;
  uint32_t bar1 = 0xFE011000;
  uint16_t command = 0;
};

inline constexpr uint32_t kOnboardPciDevice = 29;
inline constexpr uint32_t kOnboardPciFunction = 6;
// "0:29.6", as the summaries name it.
std::string OnboardPciName();

// Creates the function (owned by the board) and maps it into ECAM.
PciFunction& AddOnboardPciFunction(Board& board, const OnboardPciConfig& config = {});

}  // namespace sim
