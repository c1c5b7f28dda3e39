/*
 * Starts BoardWakeSmm as a fresh load each time: its globals are reset before the entry runs, so a
 * second call does not see state a first one left.
 */
#include "sim/course/modules.h"
#include "sim/dxe/dxe_core.h"
#include "wake_smm/wake_smm.h"

namespace boardsim {

uint64_t LoadBoardWakeSmm(sim::DxeCore& dxe) {
  fw::smm::BoardWakeSmmResetGlobals();
  return fw::smm::BoardWakeSmmEntryPoint(dxe.NewHandle(), dxe.SystemTable());
}

VariableUse WakeSmmSetupUse() {
  // The four wake-option bytes.
  return {"BoardWakeSmm", "Setup", fw::WakeOptionsOffset, fw::WakeOptionsOffset + 3,
          "the wake options it lacks count as not set, so sleep entries clear their wake "
          "enables"};
}

}  // namespace boardsim
