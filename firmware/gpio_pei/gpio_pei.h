// BoardGpioPei: programs the board's GPIO pads from a constant table and, when the "Setup"
// option asks for it, pulses two pads low to reset two on-board peripherals.
#pragma once
#include <stdint.h>

#include "chipset/gpio.h"
#include "platform/board_pads.h"
#include "platform/setup_variables.h"
#include "uefi/pei.h"
#include "uefi/phase.h"

namespace fw::inline FW_PHASE {

struct BoardGpioEntry {
  GpioPad Pad;
  GpioPadConfig Config;
};
static_assert(sizeof(BoardGpioEntry) == 12);

// The board's pad table (platform/board_pads.h) as the module walks it: ends at the first row
// whose Pad is 0.
extern const BoardGpioEntry BoardGpioTable[10];

// "Setup" (SetupVariableSize, PadPulseEnableOffset) is laid out in platform/setup_variables.h.
constexpr GpioPad BoardResetPadA = 0x0B0E0015;
constexpr GpioPad BoardResetPadB = 0x0B08000B;

// Waits with the Stall PPI, or without one by spinning 1800 iterations per microsecond.
void BoardStall(const uefi::EFI_PEI_SERVICES** peiServices, const uefi::EFI_PEI_STALL_PPI* stall,
                uint32_t microseconds);
// Configures the pads of a table ending at a row whose Pad is 0; failing rows are skipped.
void BoardConfigurePads(const BoardGpioEntry* table);
void PulseBoardPads(const uefi::EFI_PEI_SERVICES** peiServices,
                    const uefi::EFI_PEI_READ_ONLY_VARIABLE2_PPI* variables,
                    const uefi::EFI_PEI_STALL_PPI* stall);

EfiStatus BoardGpioPeiEntryPoint(uefi::EFI_PEI_FILE_HANDLE fileHandle,
                                 const uefi::EFI_PEI_SERVICES** peiServices);

}  // namespace fw::inline FW_PHASE
