// Hardware access and the ACPI-timer time base. Every register access of the firmware goes
// through the backend functions below: the images link the hardware backend, host builds link
// the simulated bus. Each call is exactly one access of the stated width.
#pragma once
#include <stdint.h>

#include "chipset/io_backend.h"
#include "uefi/phase.h"

namespace fw::inline FW_PHASE {
constexpr uint32_t PciEcamBase = 0xC0000000;
constexpr uint32_t PcrBase = 0xFD000000;
constexpr uint16_t PmTimerPort = 0x1808;
constexpr uint32_t PmTimerFrequency = 3579545;

constexpr uint32_t PciRegAddress(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg) {
  return bus << 20 | device << 15 | function << 12 | reg;
}
constexpr uint32_t PcrAddress(uint8_t portId, uint16_t offset) {
  return PcrBase | uint32_t(portId) << 16 | offset;
}

// ECAM address of a PciRegAddress. The SMM flavour keeps the base in a variable set by the
// library start-up (PciEcamInit); the other flavours use the constant.
uint32_t PciEcamAddress(uint32_t pciRegAddress);
void PciEcamInit();

uint32_t PmTimerRead();
void PmTimerDelay(uint32_t ticks);
uint32_t MicroSecondDelay(uint32_t microseconds);
}  // namespace fw::inline FW_PHASE
