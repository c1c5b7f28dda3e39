// GUID-extension hand-off blocks in the PEI phase, reached through the PEI services table that
// the PEI core publishes just below the interrupt descriptor table.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "uefi/hob.h"
#include "uefi/pei.h"
#include "uefi/phase.h"

namespace fw::inline FW_PHASE {
// The PEI services table pointer from the pointer-sized slot just below the IDT base (the
// 4 bytes at IDTR.Base - 4 on IA32); null when the slot is empty.
const uefi::EFI_PEI_SERVICES** PeiServicesTable();

// The first GUID-extension HOB named guid (its header), or null when the list has none.
uefi::EFI_HOB_GUID_TYPE* HobFindGuidExtension(const uefi::EFI_GUID& guid);

// Creates a GUID-extension HOB for dataSize bytes and returns its data (HOB start + 24), or null
// when the PEI core refuses the HOB or the size does not fit a HOB length. The data is left as
// the PEI core hands it out.
void* HobCreateGuidExtension(const uefi::EFI_GUID& guid, uint32_t dataSize);
}  // namespace fw::inline FW_PHASE
