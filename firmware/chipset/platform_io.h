// Hardware access and the ACPI-timer time base. Every register access of the firmware goes
// through the backend functions below: the images link the hardware backend, host builds link
// the simulated bus. Each call is exactly one access of the stated width.
#pragma once
#include <stdint.h>

#include "chipset/io_backend.h"
#include "platform/memory_map.h"
#include "uefi/phase.h"

namespace fw::inline FW_PHASE {
constexpr uint32_t PmTimerFrequency = 3579545;

// ECAM address of a PciRegAddress. The SMM flavour keeps the base in a variable set by the
// library start-up (PciEcamInit); the other flavours use the constant.
uint32_t PciEcamAddress(uint32_t pciRegAddress);
void PciEcamInit();

uint32_t PmTimerRead();
void PmTimerDelay(uint32_t ticks);
uint32_t MicroSecondDelay(uint32_t microseconds);
}  // namespace fw::inline FW_PHASE
