// The backend of the platform access interface: free functions with one definition per build.
// The images link the hardware backend (port instructions, volatile accesses of the exact
// width); host builds link the simulated bus. Each call is exactly one access.
#pragma once
#include <stdint.h>

namespace fw {
uint8_t PortRead8(uint16_t port);
uint16_t PortRead16(uint16_t port);
uint32_t PortRead32(uint16_t port);
void PortWrite8(uint16_t port, uint8_t value);
void PortWrite16(uint16_t port, uint16_t value);
void PortWrite32(uint16_t port, uint32_t value);

uint8_t MmioRead8(uint32_t address);
uint16_t MmioRead16(uint32_t address);
uint32_t MmioRead32(uint32_t address);
void MmioWrite8(uint32_t address, uint8_t value);
void MmioWrite16(uint32_t address, uint16_t value);
void MmioWrite32(uint32_t address, uint32_t value);

void CpuPause();
// A busy-wait of the given number of loop iterations (none for 0): the processor's own time
// base, for when no firmware stall service is there.
void CpuSpin(uint32_t iterations);
// Returns whether maskable interrupts were enabled; they are disabled on return.
bool InterruptsSaveAndDisable();
void InterruptsRestore(bool enabled);
// Base of the interrupt descriptor table (sidt). 32-bit PEI keeps the PEI services pointer in
// the pointer-sized slot just below it.
uintptr_t IdtBase();
}  // namespace fw
