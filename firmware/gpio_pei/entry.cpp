// Image entry point of BoardGpioPei: the PEI core calls it once, running in place from flash.
#include "gpio_pei/gpio_pei.h"

extern "C" fw::EfiStatus EFIAPI ModuleEntryPoint(uefi::EFI_PEI_FILE_HANDLE fileHandle,
                                                 const uefi::EFI_PEI_SERVICES** peiServices) {
  return fw::BoardGpioPeiEntryPoint(fileHandle, peiServices);
}
