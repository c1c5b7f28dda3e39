/*
 * Ties the course to BoardDxe's own constants and entry: the parked pads, the sideband status
 * table and the PchSetup byte range all come from the module, and RunBoardDxe calls the entry with
 * a new handle.
 */
#include <iterator>

#include "board_dxe/board_dxe.h"
#include "chipset/sideband.h"
#include "sim/course/modules.h"
#include "sim/dxe/dxe_core.h"

namespace boardsim {

std::vector<uint32_t> BoardParkedPads() {
  return {std::begin(fw::dxe::BoardParkedPads), std::end(fw::dxe::BoardParkedPads)};
}

uint64_t RunBoardDxe(sim::DxeCore& dxe) {
  return fw::dxe::BoardDxeEntryPoint(dxe.NewHandle(), dxe.SystemTable());
}

// Only the low two bits pick an entry, so a response of 5 reads entry 1.
uint64_t SbiResponseStatus(unsigned response) { return fw::dxe::SbiResponseStatus[response & 3]; }
uint64_t SbiBridgeAbsentStatus() { return fw::dxe::SbiBridgeAbsentStatus; }

VariableUse BoardDxePchSetupUse() {
  // Enable, halt and the 16-bit time-out.
  return {"BoardDxe", "PchSetup", fw::PchSetupWatchdogEnable, fw::PchSetupWatchdogTimeout + 1,
          "the watchdog timer is left alone"};
}

}  // namespace boardsim
