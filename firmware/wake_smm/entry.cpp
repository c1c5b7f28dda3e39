// Image entry point of BoardWakeSmm: the SMM core calls it once after loading the driver.
#include "wake_smm/wake_smm.h"

extern "C" fw::EfiStatus EFIAPI ModuleEntryPoint(uefi::EFI_HANDLE imageHandle,
                                                 uefi::EFI_SYSTEM_TABLE* systemTable) {
  return fw::BoardWakeSmmEntryPoint(imageHandle, systemTable);
}
