// BoardDxe: watchdog from "PchSetup", parked GPIO outputs with their S3 boot-script entries,
// the ready-to-boot enable of PCI 0:29.6 and the OEM SMBIOS version structure.
#pragma once
#include <stdint.h>

#include "platform/board_pads.h"
#include "platform/memory_map.h"
#include "platform/setup_variables.h"
#include "uefi/dxe.h"
#include "uefi/phase.h"

namespace fw::inline FW_PHASE {

// Firmware-core references the driver keeps while its entry point runs.
struct BoardDxeServices {
  uefi::EFI_SYSTEM_TABLE* SystemTable;
  uefi::EFI_BOOT_SERVICES* BootServices;
  uefi::EFI_RUNTIME_SERVICES* RuntimeServices;
  uefi::EFI_S3_SAVE_STATE_PROTOCOL* S3SaveState;  // null when the core has none
  uefi::EFI_SMBIOS_PROTOCOL* Smbios;              // null when the core has none
};
extern BoardDxeServices gBoardDxe;

// "PchSetup" (its read size and the watchdog fields) is laid out in platform/setup_variables.h.

// Watchdog timer registers: the ports are in platform/memory_map.h.
inline constexpr uint16_t WatchdogControlHalt = 0x0800;

// Outputs parked low at boot and again on every S3 resume: the first rows of the board's pad
// table.
static_assert(BoardParkedPadCount == 3);
inline constexpr uint32_t BoardParkedPads[BoardParkedPadCount] = {
    BoardPadTable[0].Pad, BoardPadTable[1].Pad, BoardPadTable[2].Pad};

// Command byte of PCI 0:29.6: memory-space and bus-master enable.
inline constexpr uint32_t OnboardDeviceCommandRegister = PciRegAddress(0, 29, 6, 0x04);
inline constexpr uint8_t OnboardDeviceCommandEnable = 0x06;

inline constexpr uint64_t BoardDxeStallMicroseconds = 10000;

// SMBIOS OEM structure with the board firmware's version text.
inline constexpr uint8_t SmbiosOemVersionType = 0xF0;
inline constexpr uint8_t SmbiosOemVersionLength = 6;
inline constexpr uint32_t SmbiosOemVersionRecordSize = 20;

EfiStatus BoardDxeEntryPoint(uefi::EFI_HANDLE ImageHandle, uefi::EFI_SYSTEM_TABLE* SystemTable);
EfiStatus BoardDxeInit();
void EFIAPI OnReadyToBoot(uefi::EFI_EVENT Event, void* Context);
void AddSmbiosOemVersionRecord();

}  // namespace fw::inline FW_PHASE
