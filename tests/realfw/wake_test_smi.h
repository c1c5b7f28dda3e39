// What the sleep test's programs share: the software SMI through which the boot program and the
// publishing driver reach the test SMM driver (event code on the APM status port, then the
// command on the APM control port), and reporting a line on QEMU's debug console.
#pragma once
#include <stdint.h>

#include "board_dxe/format.h"
#include "chipset/io_backend.h"

namespace realfw {

constexpr uint16_t kDebugConsolePort = 0x402;
constexpr uint16_t kApmControlPort = 0xB2;
constexpr uint16_t kApmStatusPort = 0xB3;
constexpr uint8_t kWakeTestCommand = 0xD7;

enum WakeTestEvent : uint8_t {
  kEventNone = 0,
  kEventS3Entry = 1,
  kEventS4Entry = 2,
  kEventS5Entry = 3,
  kEventPowerButton = 4,
  kEventPublish = 5,
};

// One line "<prefix><formatted text>" on the debug console.
inline void DebugConsoleLine(const char* prefix, const char* format, fw::FormatArgs args) {
  char text[160];
  uint64_t used = fw::FormatText(text, "%a", prefix);
  fw::FormatTextV(text + used, sizeof text - used - 1, format, args);
  for (const char* c = text; *c != 0; ++c) fw::PortWrite8(kDebugConsolePort, uint8_t(*c));
  fw::PortWrite8(kDebugConsolePort, '\n');
}

}  // namespace realfw
