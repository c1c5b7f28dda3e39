#include "chipset/spi_peripheral.h"

#include "chipset/platform_io.h"

namespace fw::inline FW_PHASE {

namespace {
constexpr uint32_t SpiControl0Value = 0x00C0008F;
constexpr uint32_t SpiClockValue = 0x00640003;
constexpr uint32_t SpiClockDivider = 0x00640002;
constexpr uint32_t SpiClockUpdate = 0x80000000;
constexpr uint32_t SpiBusyMask = 0xE0;
constexpr uint32_t SpiStatusBit2 = 0x04;
constexpr uint32_t SpiStatusBit3 = 0x08;
constexpr uint32_t SpiStatusBit4 = 0x10;

// W1: bits 5-7 of the busy register must read clear twice in a row.
void SpiWaitNotBusy(uint32_t base) {
  for (uint8_t count = 0; count < SpiPollLimit; ++count) {
    if ((MmioRead32(base + SpiBusy) & SpiBusyMask) == 0 &&
        (MmioRead32(base + SpiBusy) & SpiBusyMask) == 0) {
      return;
    }
  }
}

// W2
void SpiWaitBit4Clear(uint32_t base) {
  for (uint8_t count = 0; count < SpiPollLimit; ++count) {
    if ((MmioRead32(base + SpiStatus) & SpiStatusBit4) == 0) return;
  }
}

// W3
void SpiWaitBit2SetBit4Clear(uint32_t base) {
  for (uint8_t count = 0; count < SpiPollLimit; ++count) {
    if ((MmioRead32(base + SpiStatus) & (SpiStatusBit2 | SpiStatusBit4)) == SpiStatusBit2) return;
  }
}

// W4: the idle register is read once more between evaluations and that value is dropped.
void SpiWaitIdle(uint32_t base) {
  for (uint8_t count = 0; count < SpiPollLimit; ++count) {
    if (MmioRead32(base + SpiIdle) == 0) return;
    if (count + 1 < SpiPollLimit) MmioRead32(base + SpiIdle);
  }
}

// W5
void SpiWaitNotBits3And4(uint32_t base) {
  constexpr uint32_t both = SpiStatusBit3 | SpiStatusBit4;
  for (uint8_t count = 0; count < SpiPollLimit; ++count) {
    if ((MmioRead32(base + SpiStatus) & both) != both) return;
  }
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
  SpiWaitBit2SetBit4Clear(registerWindow);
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
  SpiWaitNotBusy(base);
  SpiWaitBit4Clear(base);
  SpiWaitBit2SetBit4Clear(base);
  SpiWaitIdle(base);
  SpiWaitBit4Clear(base);

  for (uint16_t frame : SpiStartupFrames) {
    SpiSendFrame(base, frame);
  }

  SpiWaitNotBits3And4(base);
  SpiWaitBit4Clear(base);
}

}  // namespace fw::inline FW_PHASE
