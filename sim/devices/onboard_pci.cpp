/*
 * Builds the on-board PCI function: the board creates and owns it, its command register and both
 * BARs are seeded from the config, and it is placed at 0:29.6 under the name pci-0:29.6.
 */
#include "sim/devices/onboard_pci.h"

namespace sim {

std::string OnboardPciName() {
  return "0:" + std::to_string(kOnboardPciDevice) + "." + std::to_string(kOnboardPciFunction);
}

PciFunction& AddOnboardPciFunction(Board& board, const OnboardPciConfig& config) {
  PciFunction& function = board.Own<PciFunction>(config.vendorId, config.deviceId);
  function.Set(kPciCommandRegister, 2, config.command);
  function.Set(kPciBar0Register, 4, config.bar0);
  function.Set(kPciBar1Register, 4, config.bar1);
  // An absent function is still registered, but it is marked hidden rather than left out.
  function.hidden = !config.present;
  board.AddPciFunction(kOnboardPciDevice, kOnboardPciFunction, function, "pci-" + OnboardPciName());
  return function;
}

}  // namespace sim
