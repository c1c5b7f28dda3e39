// BoardWakeSmm: wake-source policy applied by SMM at every S3, S4 and S5 entry, and the
// once-per-load S3 boot-script record of the on-board PCI function 0:29.6.
#pragma once
#include <stdint.h>

#include "chipset/platform_io.h"
#include "platform/memory_map.h"
#include "platform/setup_variables.h"
#include "uefi/phase.h"
#include "uefi/smm.h"

namespace fw::inline FW_PHASE {

// Bytes WakeOptionsOffset.. of "Setup" (platform/setup_variables.h); nonzero means set.
struct WakeOptions {
  uint8_t WakeOptionBits11And13;
  uint8_t WakeOptionBit9;
  uint8_t WakeOptionBit16;
  uint8_t WakeOptionBit15;
};

static_assert(sizeof(WakeOptions) == WakeOptionsCount);

inline constexpr uint32_t WakeEnableBits11And13 = 0x2800;  // GPE 107 and 109
inline constexpr uint32_t WakeEnableBit9 = 0x200;          // GPE 105
inline constexpr uint32_t WakeEnableBit16 = 0x10000;       // GPE 112
inline constexpr uint32_t WakeEnableBit15 = 0x8000;        // GPE 111

// The driver's lasting state, zero at load.
struct WakeSmmGlobals {
  uefi::EFI_SYSTEM_TABLE* SystemTable;
  uefi::EFI_BOOT_SERVICES* BootServices;
  uefi::EFI_SMM_SYSTEM_TABLE2* Smst;                     // null when it could not be obtained
  uefi::EFI_S3_SMM_SAVE_STATE_PROTOCOL* S3SmmSaveState;  // null when not found
  WakeOptions Options;
  // True once the device state is in the boot script; stays false while it cannot be recorded.
  bool BootScriptSaved;
};
extern WakeSmmGlobals gWakeSmm;

// Boot-script PCI address of a PciRegAddress: bus 24-31, device 16-23, function 8-15,
// register in the low bits.
constexpr uint64_t BootScriptPciAddress(uint32_t pciRegAddress) {
  return uint64_t(((pciRegAddress >> 20) & 0xFF) << 24 | ((pciRegAddress >> 15) & 0x1F) << 16 |
                  ((pciRegAddress >> 12) & 0x7) << 8) +
         (pciRegAddress & 0xFFF);
}

void ApplyWakeEnables(bool handleBits11And13);
void SaveDeviceBootScript(uefi::EFI_S3_SMM_SAVE_STATE_PROTOCOL* saveState);

EfiStatus EFIAPI OnS3Entry(uefi::EFI_HANDLE dispatchHandle, const void* context, void* commBuffer,
                           uefi::UINTN* commBufferSize);
EfiStatus EFIAPI OnS4Entry(uefi::EFI_HANDLE dispatchHandle, const void* context, void* commBuffer,
                           uefi::UINTN* commBufferSize);
EfiStatus EFIAPI OnS5Entry(uefi::EFI_HANDLE dispatchHandle, const void* context, void* commBuffer,
                           uefi::UINTN* commBufferSize);
EfiStatus EFIAPI OnPowerButton(uefi::EFI_HANDLE dispatchHandle, const void* context,
                               void* commBuffer, uefi::UINTN* commBufferSize);

void RegisterWakeHandlers(uefi::EFI_SMM_SYSTEM_TABLE2* smst);

// Library start-up: ECAM base, SMM system table, SPI peripheral start-up, S3 SMM save state.
void BoardWakeSmmLibraryStartup(uefi::EFI_SYSTEM_TABLE* systemTable);
// The driver's own entry code.
EfiStatus BoardWakeSmmDriverEntry(uefi::EFI_HANDLE imageHandle,
                                  uefi::EFI_SYSTEM_TABLE* systemTable);
// What the image entry point runs: start-up, then entry.
EfiStatus BoardWakeSmmEntryPoint(uefi::EFI_HANDLE imageHandle, uefi::EFI_SYSTEM_TABLE* systemTable);

// Puts the driver's state back to its load-time values (the simulator loads it again).
void BoardWakeSmmResetGlobals();

}  // namespace fw::inline FW_PHASE
