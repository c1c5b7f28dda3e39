// The board's memory map as the firmware, the simulated board and the tools all see it: the PCI
// Express configuration window, the PCH's private configuration window and the chipset's fixed
// MMIO range behind it. Not phase-dependent: firmware of every phase and host code include it.
#pragma once
#include <stdint.h>

namespace fw {

// PCI Express configuration space (ECAM); only bus 0 is used, but the window spans 256 buses.
inline constexpr uint32_t PciEcamBase = 0xC0000000;
inline constexpr uint32_t PciEcamSize = 0x10000000;

// PCH private configuration registers: port id << 16 | offset, 256 ports of 64 KiB.
inline constexpr uint32_t PcrBase = 0xFD000000;
inline constexpr uint32_t PcrSize = 0x01000000;

// The chipset's fixed MMIO right after it (the serial-controller windows of the SPI start-up
// lie at 0xFE030000-0xFE035FFF).
inline constexpr uint32_t FixedMmioBase = 0xFE000000;
inline constexpr uint32_t FixedMmioSize = 0x00800000;
static_assert(PcrBase + PcrSize == FixedMmioBase);

constexpr uint32_t PciRegAddress(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg) {
  return bus << 20 | device << 15 | function << 12 | reg;
}
constexpr uint32_t PcrAddress(uint8_t portId, uint16_t offset) {
  return PcrBase | uint32_t(portId) << 16 | offset;
}

}  // namespace fw
