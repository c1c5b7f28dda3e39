// Presence test and start-up of the board's SPI-attached peripheral: the controller is
// programmed and the peripheral receives five fixed 16-bit frames.
#pragma once
#include <stdint.h>

#include "uefi/phase.h"

namespace fw::inline FW_PHASE {

// Fixed 4 KiB windows of the PCH serial controllers; index 2 holds the SPI controller's
// registers, index 3 its configuration space.
inline constexpr uint32_t FixedWindowTable[6] = {0xFE030000, 0xFE031000, 0xFE032000,
                                                 0xFE033000, 0xFE034000, 0xFE035000};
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
