#include "chipset/spi_peripheral.h"

#include "chipset/platform_io.h"

namespace fw::inline FW_PHASE {

namespace {
constexpr uint32_t SpiControl0Value = 0x00C0008F;
constexpr uint32_t SpiClockValue = 0x00640003;
constexpr uint32_t SpiClockDivider = 0x00640002;
constexpr uint32_t SpiClockUpdate = 0x80000000;

// One wait of the start-up on the hardware; resolved at compile time, so the image carries no
// table.
template <const SpiWaitStep& Wait>
void SpiPoll(uint32_t base) {
  const uint32_t address = base + Wait.Register;
  SpiWaitRun(Wait, [address] { return MmioRead32(address); });
}

void SpiFrameDelay() {
  if constexpr (SpiFrameDelayInMicroseconds) {
    MicroSecondDelay(10);
  } else {
    PmTimerDelay(35);
  }
}
}  // namespace

bool SpiPeripheralPresent() {
  return MmioRead16(FixedWindowTable[SpiConfigWindowIndex] + 2) == SpiControllerId;
}

uint32_t SpiSendFrame(uint32_t registerWindow, uint16_t frame) {
  MmioWrite32(registerWindow + SpiData, frame);
  SpiPoll<*SpiWaitAfterFrame>(registerWindow);
  SpiFrameDelay();
  // The read pops the word received during the frame off the receive queue.
  return MmioRead32(registerWindow + SpiData);
}

void SpiPeripheralStartup() {
  const uint32_t base = FixedWindowTable[SpiRegisterWindowIndex];
  if (base == 0 || base == 0xFFFFFFFF) return;
  if (MmioRead32(base + SpiControl0) == 0xFFFFFFFF) return;

  MmioWrite32(base + SpiControl0, SpiControl0Value);
  MmioWrite32(base + SpiControl1, 0);

  // Bit 31 is dropped and raised again only once the other clock bits hold their new value.
  if (MmioRead32(base + SpiClock) != SpiClockValue) {
    MmioWrite32(base + SpiClock, 1);
    MmioWrite32(base + SpiClock, MmioRead32(base + SpiClock) | SpiClockDivider);
    MmioWrite32(base + SpiClock, MmioRead32(base + SpiClock) & ~SpiClockUpdate);
    MmioWrite32(base + SpiClock, MmioRead32(base + SpiClock) | SpiClockUpdate);
  }

  MmioRead32(base + SpiBusy);
  SpiPoll<*SpiWaitsBeforeFrames[0]>(base);
  SpiPoll<*SpiWaitsBeforeFrames[1]>(base);
  SpiPoll<*SpiWaitsBeforeFrames[2]>(base);
  SpiPoll<*SpiWaitsBeforeFrames[3]>(base);
  SpiPoll<*SpiWaitsBeforeFrames[4]>(base);

  for (uint16_t frame : SpiStartupFrames) {
    SpiSendFrame(base, frame);
  }

  SpiPoll<*SpiWaitsAfterFrames[0]>(base);
  SpiPoll<*SpiWaitsAfterFrames[1]>(base);
}

}  // namespace fw::inline FW_PHASE
