// Presence test and start-up of the board's SPI-attached peripheral: the controller is
// programmed and the peripheral receives five fixed 16-bit frames.
#pragma once
#include <stdint.h>

#include "platform/memory_map.h"
#include "uefi/phase.h"

namespace fw::inline FW_PHASE {

// Fixed 4 KiB windows of the PCH serial controllers; index 2 holds the SPI controller's
// registers, index 3 its configuration space.
inline constexpr uint32_t FixedWindowTable[SerialWindowCount] = {
    SerialWindowBase + 0 * SerialWindowSize, SerialWindowBase + 1 * SerialWindowSize,
    SerialWindowBase + 2 * SerialWindowSize, SerialWindowBase + 3 * SerialWindowSize,
    SerialWindowBase + 4 * SerialWindowSize, SerialWindowBase + 5 * SerialWindowSize};
inline constexpr uint32_t SpiRegisterWindowIndex = 2;
inline constexpr uint32_t SpiConfigWindowIndex = 3;
inline constexpr uint16_t SpiControllerId = 0x4B2B;

inline constexpr uint16_t SpiStartupFrames[5] = {0x0700, 0x0401, 0x0307, 0x020E, 0x01FF};

// Evaluations of each status wait: a first one and up to 16 retries.
inline constexpr uint8_t SpiPollLimit = 17;

// Register window offsets.
inline constexpr uint32_t SpiControl0 = 0x00;
inline constexpr uint32_t SpiControl1 = 0x04;
inline constexpr uint32_t SpiStatus = 0x08;
inline constexpr uint32_t SpiBusy = 0x0C;
inline constexpr uint32_t SpiData = 0x10;
inline constexpr uint32_t SpiIdle = 0x48;
inline constexpr uint32_t SpiClock = 0x200;

// The waits of the start-up, each described once: the register polled, what ends the wait, the
// evaluations allowed and a label. SpiPeripheralStartup polls by these, in the order of the
// tables below; the simulator's summary follows a start-up in the trace by the same tables
// and the same loop (SpiWaitRun).
enum SpiWaitKind : uint8_t {
  SpiWaitBusyClearTwice,    // bits 5-7 read clear twice in a row
  SpiWaitBit4Clear,         // bit 4 clear
  SpiWaitBit2SetBit4Clear,  // bit 2 set and bit 4 clear
  SpiWaitIdleZero,          // reads 0; read once more and dropped between evaluations
  SpiWaitNotBits3And4,      // bits 3 and 4 not both set
};
struct SpiWaitStep {
  uint32_t Register;  // offset in the register window
  SpiWaitKind Kind;
  uint8_t Evaluations;
  const char* Label;
};
inline constexpr SpiWaitStep SpiWaitNotBusy = {SpiBusy, SpiWaitBusyClearTwice, SpiPollLimit,
                                               "BUSY bits 5-7 clear twice in a row"};
inline constexpr SpiWaitStep SpiWaitStatusReady = {SpiStatus, SpiWaitBit4Clear, SpiPollLimit,
                                                   "STATUS bit 4 clear"};
inline constexpr SpiWaitStep SpiWaitStatusDone = {SpiStatus, SpiWaitBit2SetBit4Clear, SpiPollLimit,
                                                  "STATUS bit 2 set and bit 4 clear"};
inline constexpr SpiWaitStep SpiWaitIdle = {SpiIdle, SpiWaitIdleZero, SpiPollLimit,
                                            "IDLE reading 0"};
inline constexpr SpiWaitStep SpiWaitNotStalled = {SpiStatus, SpiWaitNotBits3And4, SpiPollLimit,
                                                  "STATUS bits 3 and 4 not both set"};
// Whether one value read ends a wait of that kind (SpiWaitBusyClearTwice: one of the two reads).
constexpr bool SpiWaitEnds(SpiWaitKind kind, uint32_t value) {
  switch (kind) {
    case SpiWaitBusyClearTwice:
      return (value & 0xE0) == 0;
    case SpiWaitBit4Clear:
      return (value & 0x10) == 0;
    case SpiWaitBit2SetBit4Clear:
      return (value & 0x14) == 0x04;
    case SpiWaitIdleZero:
      return value == 0;
    case SpiWaitNotBits3And4:
      return (value & 0x18) != 0x18;
  }
  return true;
}

// Before the frames, after each frame, after the frames.
inline constexpr const SpiWaitStep* SpiWaitsBeforeFrames[5] = {
    &SpiWaitNotBusy, &SpiWaitStatusReady, &SpiWaitStatusDone, &SpiWaitIdle, &SpiWaitStatusReady};
inline constexpr const SpiWaitStep* SpiWaitAfterFrame = &SpiWaitStatusDone;
inline constexpr const SpiWaitStep* SpiWaitsAfterFrames[2] = {&SpiWaitNotStalled,
                                                              &SpiWaitStatusReady};

// One wait as the start-up runs it, over a read of its register (Read: a callable returning the
// next 32-bit value of Wait.Register): the firmware reads the hardware, the simulator's summary
// reads the trace, so both follow the very same loop. True when the wait ended, false when its
// evaluations ran out.
template <typename Read>
constexpr bool SpiWaitRun(const SpiWaitStep& Wait, Read read) {
  for (uint8_t count = 0; count < Wait.Evaluations; ++count) {
    const bool ends = SpiWaitEnds(Wait.Kind, read());
    if (Wait.Kind == SpiWaitBusyClearTwice) {
      if (ends && SpiWaitEnds(Wait.Kind, read())) return true;
    } else if (Wait.Kind == SpiWaitIdleZero) {
      if (ends) return true;
      if (count + 1 < Wait.Evaluations) read();
    } else if (ends) {
      return true;
    }
  }
  return false;
}

// The PEI modules ask for 10 us through the microsecond conversion; the 64-bit drivers pass
// the 35 PM-timer ticks it amounts to.
#if defined(FW_PHASE_PEI)
inline constexpr bool SpiFrameDelayInMicroseconds = true;
#else
inline constexpr bool SpiFrameDelayInMicroseconds = false;
#endif

bool SpiPeripheralPresent();
void SpiPeripheralStartup();
// Sends one frame and returns the word the controller received while sending it.
uint32_t SpiSendFrame(uint32_t registerWindow, uint16_t frame);

}  // namespace fw::inline FW_PHASE
