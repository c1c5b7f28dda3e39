/*
 * PciEcamAddress adds the constant PciEcamBase to the packed offset; PciEcamInit has nothing to
 * set up.
 */
#include "chipset/platform_io.h"

namespace fw::inline FW_PHASE {

uint32_t PciEcamAddress(uint32_t pciRegAddress) { return PciEcamBase + pciRegAddress; }

void PciEcamInit() {}

}  // namespace fw::inline FW_PHASE
