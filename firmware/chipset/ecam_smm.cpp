#include "chipset/platform_io.h"

namespace fw::inline FW_PHASE {

namespace {
// Zero until the library start-up (or the first address request) stores the window base.
uint32_t PciEcamBaseValue;
}  // namespace

void PciEcamInit() { PciEcamBaseValue = PciEcamBase; }

uint32_t PciEcamAddress(uint32_t pciRegAddress) {
  if (PciEcamBaseValue == 0) {
    PciEcamInit();
  }
  return PciEcamBaseValue + pciRegAddress;
}

}  // namespace fw::inline FW_PHASE
