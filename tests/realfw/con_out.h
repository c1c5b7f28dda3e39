// The boot programs' one way of reporting: a line "realfw: <formatted text>" on the console,
// which QEMU's serial port carries to the test.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "board_dxe/format.h"
#include "uefi/dxe.h"

namespace realfw {

inline void ConOutLine(uefi::EFI_SYSTEM_TABLE* systemTable, const char* format,
                       fw::FormatArgs args) {
  char text[160];
  const uint64_t used = fw::FormatText(text, "realfw: ");
  fw::FormatTextV(text + used, sizeof text - used, format, args);
  char16_t wide[sizeof text + 2];
  size_t n = 0;
  for (; text[n] != 0; ++n) wide[n] = static_cast<uint8_t>(text[n]);
  wide[n++] = u'\r';
  wide[n++] = u'\n';
  wide[n] = 0;
  systemTable->ConOut->OutputString(systemTable->ConOut, wide);
}

}  // namespace realfw
