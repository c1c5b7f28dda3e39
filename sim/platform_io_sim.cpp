// Simulated backend of the platform access interface: every access goes to the active board's
// bus, which performs it on the device models and records it in the trace, as the firmware's own
// access (the trace may take the calling firmware line).
#include "chipset/io_backend.h"
#include "sim/board.h"

namespace fw {

using sim::Board;
using sim::Space;

namespace {
// The firmware line of an access: the unwound call chain above the backend.
const sim::Trace::SiteCapture kHostSite = &sim::CaptureHostSite;

uint64_t SimRead(Space space, uint64_t address, unsigned width) {
  Board& board = Board::Active();
  sim::Trace::FirmwareAccess firmware(board.bus.trace(), kHostSite);
  return board.bus.Read(space, address, width);
}
void SimWrite(Space space, uint64_t address, unsigned width, uint64_t value) {
  Board& board = Board::Active();
  sim::Trace::FirmwareAccess firmware(board.bus.trace(), kHostSite);
  board.bus.Write(space, address, width, value);
}
}  // namespace

uint8_t PortRead8(uint16_t port) { return uint8_t(SimRead(Space::Io, port, 1)); }
uint16_t PortRead16(uint16_t port) { return uint16_t(SimRead(Space::Io, port, 2)); }
uint32_t PortRead32(uint16_t port) { return uint32_t(SimRead(Space::Io, port, 4)); }
void PortWrite8(uint16_t port, uint8_t value) { SimWrite(Space::Io, port, 1, value); }
void PortWrite16(uint16_t port, uint16_t value) { SimWrite(Space::Io, port, 2, value); }
void PortWrite32(uint16_t port, uint32_t value) { SimWrite(Space::Io, port, 4, value); }

uint8_t MmioRead8(uint32_t address) { return uint8_t(SimRead(Space::Mem, address, 1)); }
uint16_t MmioRead16(uint32_t address) { return uint16_t(SimRead(Space::Mem, address, 2)); }
uint32_t MmioRead32(uint32_t address) { return uint32_t(SimRead(Space::Mem, address, 4)); }
void MmioWrite8(uint32_t address, uint8_t value) { SimWrite(Space::Mem, address, 1, value); }
void MmioWrite16(uint32_t address, uint16_t value) { SimWrite(Space::Mem, address, 2, value); }
void MmioWrite32(uint32_t address, uint32_t value) { SimWrite(Space::Mem, address, 4, value); }

void CpuPause() { ++Board::Active().pauseCount; }

void CpuSpin(uint32_t iterations) { Board::Active().BusyWait(iterations); }

bool InterruptsSaveAndDisable() {
  bool enabled = SimRead(Space::Cpu, 0, 1) != 0;
  SimWrite(Space::Cpu, 0, 1, 0);
  return enabled;
}

void InterruptsRestore(bool enabled) { SimWrite(Space::Cpu, 0, 1, enabled ? 1 : 0); }

uintptr_t IdtBase() { return Board::Active().idtBase; }

}  // namespace fw
