// Test-only DXE driver of the real-firmware sleep test, the companion of sx_dispatch_smm.cpp:
// dispatched once OVMF's variable architectural protocol is in (its dependency expression), it
// raises the software SMI that makes the test SMM driver install the protocols BoardWakeSmm
// waits for. OVMF's SMM dispatcher then starts BoardWakeSmm at its next pass, when
// GetVariable through the runtime services works.
#include <stdint.h>

#include "chipset/io_backend.h"
#include "uefi/dxe.h"
#include "uefi/phase.h"

// Kept as a pointer in data, so the image carries the relocation every image must have.
const char* volatile gPublishMessage = "sxdxe: publish\n";

extern "C" fw::EfiStatus EFIAPI SxPublishEntry(uefi::EFI_HANDLE, uefi::EFI_SYSTEM_TABLE*) {
  for (const char* c = gPublishMessage; *c != 0; ++c) fw::PortWrite8(0x402, uint8_t(*c));
  fw::PortWrite8(0xB3, 5);     // the publish event, on the APM status port
  fw::PortWrite8(0xB2, 0xD7);  // the test SMM driver's command: the software SMI
  return fw::EFI_SUCCESS;
}
