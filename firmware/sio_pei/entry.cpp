// Image entry of BoardSioPei.
#include "sio_pei/sio_pei.h"

// Passes the PEI core's arguments through unchanged and returns BoardSioPeiEntryPoint's status.
extern "C" uefi::PeiStatus EFIAPI ModuleEntryPoint(uefi::EFI_PEI_FILE_HANDLE fileHandle,
                                                   const uefi::EFI_PEI_SERVICES** peiServices) {
  return fw::BoardSioPeiEntryPoint(fileHandle, peiServices);
}
