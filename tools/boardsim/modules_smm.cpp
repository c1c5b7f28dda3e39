/*
 * Gives boardsim BoardWakeSmm's entry point and the Setup bytes it reads.
 */
#include "sim/dxe/dxe_core.h"
#include "tools/boardsim/modules.h"
#include "wake_smm/wake_smm.h"

namespace boardsim {

uint64_t LoadBoardWakeSmm(sim::DxeCore& dxe) {
  // The globals are reset before each start, so every load begins from the loader's state and not
  // from a previous run's.
  fw::smm::BoardWakeSmmResetGlobals();
  return fw::smm::BoardWakeSmmEntryPoint(dxe.NewHandle(), dxe.SystemTable());
}

VariableUse WakeSmmSetupUse() {
  // The four wake-option bytes.
  return {"BoardWakeSmm", "Setup", fw::smm::WakeOptionsOffset, fw::smm::WakeOptionsOffset + 3};
}

}  // namespace boardsim
