#include "chipset/sideband.h"
#include "chipset/spi_peripheral.h"
#include "gpio_pei/gpio_pei.h"
#include "sim/pei/pei_core.h"
#include "sio_pei/sio_pei.h"
#include "tools/boardsim/modules.h"

namespace boardsim {

uint64_t RunBoardSioPei(sim::PeiCore& pei) {
  return fw::pei::BoardSioPeiEntryPoint(pei.FileHandle(), pei.Services());
}

std::vector<uint32_t> BoardGpioPads() {
  std::vector<uint32_t> pads;
  for (const fw::pei::BoardGpioEntry* row = fw::pei::BoardGpioTable; row->Pad != 0; ++row)
    pads.push_back(row->Pad);
  return pads;
}

VariableUse GpioPeiSetupUse() {
  return {"BoardGpioPei", "Setup", fw::pei::PadPulseEnableOffset, fw::pei::PadPulseEnableOffset};
}

std::vector<VariableUse> VariableUses() {
  return {GpioPeiSetupUse(), WakeSmmSetupUse(), BoardDxePchSetupUse()};
}

uint32_t SpiPollLimit() { return fw::pei::SpiPollLimit; }
uint64_t SbiPollLimit() { return fw::pei::SbiPollLimit; }

uint64_t RunBoardGpioPei(sim::PeiCore& pei) {
  return fw::pei::BoardGpioPeiEntryPoint(pei.FileHandle(), pei.Services());
}

}  // namespace boardsim
