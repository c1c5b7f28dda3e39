#include "sim/devices/onboard_pci.h"

namespace sim {

PciFunction& AddOnboardPciFunction(Board& board, const OnboardPciConfig& config) {
  PciFunction& function = board.Own<PciFunction>(config.vendorId, config.deviceId);
  function.Set(0x04, 2, config.command);
  function.Set(0x10, 4, config.bar0);
  function.Set(0x14, 4, config.bar1);
  function.hidden = !config.present;
  board.AddPciFunction(kOnboardPciDevice, kOnboardPciFunction, function, "pci-0:29.6");
  return function;
}

}  // namespace sim
