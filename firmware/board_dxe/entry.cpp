// Image entry point of BoardDxe: the DXE core calls it once.
#include "board_dxe/board_dxe.h"

extern "C" uefi::DxeStatus EFIAPI ModuleEntryPoint(uefi::EFI_HANDLE ImageHandle,
                                                   uefi::EFI_SYSTEM_TABLE* SystemTable) {
  return fw::BoardDxeEntryPoint(ImageHandle, SystemTable);
}
