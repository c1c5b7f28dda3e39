/*
 * Gives boardsim BoardDxe's parked pads as a vector, and runs BoardDxe's entry point with a new
 * handle and the DXE system table.
 */
#include <iterator>

#include "board_dxe/board_dxe.h"
#include "sim/dxe/dxe_core.h"
#include "tools/boardsim/modules.h"

namespace boardsim {

std::vector<uint32_t> BoardParkedPads() {
  return {std::begin(fw::dxe::BoardParkedPads), std::end(fw::dxe::BoardParkedPads)};
}

uint64_t RunBoardDxe(sim::DxeCore& dxe) {
  return fw::dxe::BoardDxeEntryPoint(dxe.NewHandle(), dxe.SystemTable());
}

}  // namespace boardsim
