/*
 * Gives boardsim the PEI modules' entry points and the chipset and GPIO constants it checks them
 * against. The sideband poll limit is read from the chipset library. The GPIO pad tables are
 * copied out of BoardGpioPei. The SPI wait tables are turned into SpiStartupWaits in the library's
 * own order. VariableUses gathers the three modules' Setup byte ranges, each from its module's own
 * constants.
 */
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
  // The table ends at a row whose Pad is 0; that row is not returned, so a pad numbered 0 would
  // end the list early.
  for (const fw::pei::BoardGpioEntry* row = fw::pei::BoardGpioTable; row->Pad != 0; ++row)
    pads.push_back(row->Pad);
  return pads;
}

std::vector<uint32_t> BoardPulsedPads() {
  return {fw::pei::BoardResetPadA, fw::pei::BoardResetPadB};
}

VariableUse GpioPeiSetupUse() {
  return {"BoardGpioPei", "Setup", fw::PadPulseEnableOffset, fw::PadPulseEnableOffset};
}

std::vector<VariableUse> VariableUses() {
  return {GpioPeiSetupUse(), WakeSmmSetupUse(), BoardDxePchSetupUse()};
}

namespace {
SpiWaitDescription Describe(const fw::pei::SpiWaitStep& w) {
  return {w.Register, w.Label,
          [&w](const std::function<uint32_t()>& read) { return fw::pei::SpiWaitRun(w, read); }};
}
}  // namespace

SpiStartupWaits SpiWaits() {
  SpiStartupWaits waits;
  // Each SpiWaitStep table keeps its own order and goes into the matching list, so the description
  // follows the steps in the order the library runs them.
  for (const fw::pei::SpiWaitStep* w : fw::pei::SpiWaitsBeforeFrames)
    waits.beforeFrames.push_back(Describe(*w));
  waits.afterFrame = Describe(*fw::pei::SpiWaitAfterFrame);
  for (const fw::pei::SpiWaitStep* w : fw::pei::SpiWaitsAfterFrames)
    waits.afterFrames.push_back(Describe(*w));
  return waits;
}

uint64_t SbiPollLimit() { return fw::pei::SbiPollLimit; }

uint64_t RunBoardGpioPei(sim::PeiCore& pei) {
  return fw::pei::BoardGpioPeiEntryPoint(pei.FileHandle(), pei.Services());
}

}  // namespace boardsim
