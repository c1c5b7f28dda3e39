#include "chipset/base_lib.h"
#include "chipset/platform_io.h"

namespace fw::inline FW_PHASE {

namespace {
// A chunk of at most 2^22 ticks keeps target - reading within +-2^23, so bit 23 of the
// difference tells "passed" from "not yet" across a 24-bit counter wrap.
constexpr uint32_t PmTimerChunk = 0x400000;
constexpr uint32_t PmTimerCounterMask = 0xFFFFFF;
constexpr uint32_t PmTimerPassedBit = 0x800000;

void PmTimerWaitChunk(uint32_t ticks) {
  uint32_t target = (PmTimerRead() & PmTimerCounterMask) + ticks;
  while (((target - PmTimerRead()) & PmTimerPassedBit) == 0) {
    CpuPause();
  }
}
}  // namespace

uint32_t PmTimerRead() { return PortRead32(PmTimerPort); }

void PmTimerDelay(uint32_t ticks) {
  PmTimerWaitChunk(ticks & (PmTimerChunk - 1));
  for (uint32_t chunk = ticks >> 22; chunk > 0; --chunk) {
    PmTimerWaitChunk(PmTimerChunk);
  }
}

uint32_t MicroSecondDelay(uint32_t microseconds) {
  uint64_t ticks = DivU64x32Remainder(MultU64x32(microseconds, PmTimerFrequency), 1000000, nullptr);
  PmTimerDelay(uint32_t(ticks));
  return microseconds;
}

}  // namespace fw::inline FW_PHASE
