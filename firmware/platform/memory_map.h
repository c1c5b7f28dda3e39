// The board's memory map as the firmware, the simulated board and the tools all see it: the PCI
// Express configuration window, the PCH's private configuration window and the chipset's fixed
// MMIO range behind it, and the fixed I/O ports the modules use. Every address and port the
// images are built with is set here, once; PlatformAddresses lists them for the documentation.
// Not phase-dependent: firmware of every phase and host code include it.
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

// The six 4 KiB windows of the PCH serial controllers, in the fixed MMIO range; the SPI
// peripheral start-up uses the third (registers) and fourth (configuration space).
inline constexpr uint32_t SerialWindowBase = 0xFE030000;
inline constexpr uint32_t SerialWindowSize = 0x1000;
inline constexpr uint32_t SerialWindowCount = 6;

// ACPI I/O: the PM timer and the GPE0 registers of GPEs 96-127.
inline constexpr uint16_t AcpiIoBase = 0x1800;
inline constexpr uint16_t PmTimerPort = AcpiIoBase + 0x08;
inline constexpr uint16_t Gpe0Status96Port = AcpiIoBase + 0x6C;
inline constexpr uint16_t Gpe0Enable96Port = AcpiIoBase + 0x7C;

// The watchdog timer's 16-bit registers in the TCO I/O block.
inline constexpr uint16_t TcoIoBase = 0x400;
inline constexpr uint16_t WatchdogReloadPort = TcoIoBase + 0x00;
inline constexpr uint16_t WatchdogControlPort = TcoIoBase + 0x08;
inline constexpr uint16_t WatchdogTimerValuePort = TcoIoBase + 0x12;

// PCI configuration mechanism through I/O ports (BoardSioPei reaches the LPC/eSPI bridge so).
inline constexpr uint16_t PciConfigAddressPort = 0xCF8;
inline constexpr uint16_t PciConfigDataPort = 0xCFC;

// The Super I/O controller's configuration ports.
inline constexpr uint16_t SioIndexPort = 0x4E;
inline constexpr uint16_t SioDataPort = 0x4F;

// Each of the above with the modules whose code uses it (host code and the documentation only:
// nothing in the images refers to this list).
struct PlatformAddress {
  const char* name;
  uint32_t value;
  bool io;              // an I/O port; otherwise a memory address
  const char* modules;  // "BoardSioPei, BoardGpioPei"
};
inline constexpr PlatformAddress PlatformAddresses[] = {
    {"PciEcamBase", PciEcamBase, false, "BoardGpioPei, BoardDxe, BoardWakeSmm"},
    {"PcrBase", PcrBase, false, "BoardSioPei, BoardGpioPei, BoardDxe"},
    {"SerialWindowBase", SerialWindowBase, false,
     "BoardSioPei, BoardGpioPei, BoardDxe, BoardWakeSmm"},
    {"PmTimerPort", PmTimerPort, true, "BoardSioPei, BoardGpioPei, BoardDxe, BoardWakeSmm"},
    {"Gpe0Status96Port", Gpe0Status96Port, true, "BoardWakeSmm"},
    {"Gpe0Enable96Port", Gpe0Enable96Port, true, "BoardWakeSmm"},
    {"WatchdogReloadPort", WatchdogReloadPort, true, "BoardDxe"},
    {"WatchdogControlPort", WatchdogControlPort, true, "BoardDxe"},
    {"WatchdogTimerValuePort", WatchdogTimerValuePort, true, "BoardDxe"},
    {"PciConfigAddressPort", PciConfigAddressPort, true, "BoardSioPei"},
    {"PciConfigDataPort", PciConfigDataPort, true, "BoardSioPei"},
    {"SioIndexPort", SioIndexPort, true, "BoardSioPei"},
    {"SioDataPort", SioDataPort, true, "BoardSioPei"},
};

constexpr uint32_t PciRegAddress(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg) {
  return bus << 20 | device << 15 | function << 12 | reg;
}
constexpr uint32_t PcrAddress(uint8_t portId, uint16_t offset) {
  return PcrBase | uint32_t(portId) << 16 | offset;
}

}  // namespace fw
