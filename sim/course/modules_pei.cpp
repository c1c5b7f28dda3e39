/*
 * Gives the course BoardSioPei's and BoardGpioPei's tables and entries, plus the chipset library's
 * SPI and sideband constants, each read from the firmware's own definitions so the checks follow
 * what the modules carry. Both entries are called with the PEI core's file handle and services.
 * The tables are copied into plain vectors. The SPI waits are wrapped so a caller can replay the
 * library's own wait loop over reads it supplies.
 */
#include <iterator>

#include "chipset/sideband.h"
#include "chipset/spi_peripheral.h"
#include "gpio_pei/gpio_pei.h"
#include "sim/course/modules.h"
#include "sim/pei/pei_core.h"
#include "sio_pei/sio_pei.h"

namespace boardsim {

uint64_t RunBoardSioPei(sim::PeiCore& pei) {
  return fw::pei::BoardSioPeiEntryPoint(pei.FileHandle(), pei.Services());
}

std::vector<uint32_t> BoardGpioPads() {
  std::vector<uint32_t> pads;
  // The table ends at the first row whose pad is 0, so a zero pad is never returned and no row
  // count is needed.
  for (const fw::pei::BoardGpioEntry* row = fw::pei::BoardGpioTable; row->Pad != 0; ++row)
    pads.push_back(row->Pad);
  return pads;
}

std::vector<TrackedDecodeRow> BoardTrackedDecodeRows() {
  std::vector<TrackedDecodeRow> rows;
  // row is the index in the whole decode table, counting rows that need no generic range, so it
  // matches the table's own numbering.
  for (unsigned i = 0; i < std::size(fw::pei::BoardIoDecodeTable); ++i) {
    const fw::pei::IoDecodeEntry& e = fw::pei::BoardIoDecodeTable[i];
    if (!fw::pei::LpcNeedsGenericRange(e.Base, e.Kind)) continue;
    // Example: a row at 0x2E with length 2 is widened to 4 and yields ports 0x2E to 0x31.
    const uint32_t length = e.UnitOrLength < 4 ? 4 : e.UnitOrLength;
    rows.push_back({i, e.Base, e.Base + length - 1});
  }
  return rows;
}

std::vector<uint32_t> BoardPulsedPads() {
  return {fw::pei::BoardResetPadA, fw::pei::BoardResetPadB};
}

VariableUse GpioPeiSetupUse() {
  return {"BoardGpioPei", "Setup", fw::PadPulseEnableOffset, fw::PadPulseEnableOffset,
          "no reset pulses"};
}

std::vector<VariableUse> VariableUses() {
  return {GpioPeiSetupUse(), WakeSmmSetupUse(), BoardDxePchSetupUse()};
}

std::vector<ServiceUse> ServiceUses() {
  return {
      {"BoardGpioPei", "EFI_PEI_READ_ONLY_VARIABLE2_PPI", "\"Setup\" is not read: no reset pulses"},
      {"BoardGpioPei", "EFI_PEI_STALL_PPI", "every wait spins the busy-wait loop instead"},
      {"BoardDxe", "EFI_S3_SAVE_STATE_PROTOCOL",
       "no boot-script entries for the parked pads: a resume from S3 does not park them"},
      {"BoardDxe", "EFI_SMBIOS_PROTOCOL", "no SMBIOS structure added"},
      {"BoardWakeSmm", "EFI_SMM_BASE2_PROTOCOL", "the entry ends there: no handler registered"},
      {"BoardWakeSmm", "SMM protocol 441FFA18-8714-421E-8C95-587080796FEE",
       "the entry ends there: no handler registered"},
      {"BoardWakeSmm", "EFI_SMM_SX_DISPATCH2_PROTOCOL",
       "no sleep-entry handlers: S3, S4 and S5 entries leave the wake enables alone"},
      {"BoardWakeSmm", "EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL", "no power-button handler"},
      {"BoardWakeSmm", "EFI_S3_SMM_SAVE_STATE_PROTOCOL",
       "the first S3 entry records no boot-script entries for PCI 0:29.6"},
  };
}

namespace {
// The lambda keeps a reference to the library's step, not a copy, so follow runs SpiWaitRun on
// that very table entry.
SpiWaitDescription Describe(const fw::pei::SpiWaitStep& w) {
  return {w.Register, w.Label,
          [&w](const std::function<uint32_t()>& read) { return fw::pei::SpiWaitRun(w, read); }};
}
}  // namespace

SpiStartupWaits SpiWaits() {
  SpiStartupWaits waits;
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
