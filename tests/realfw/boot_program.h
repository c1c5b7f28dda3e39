// What both boot programs use: their one way of reporting (a line "realfw: <formatted text>" on
// the console, which QEMU's serial port carries to the test) and reading the firmware's tables
// byte by byte.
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

inline bool SameBytes(const void* a, const void* b, size_t size) {
  const uint8_t* x = static_cast<const uint8_t*>(a);
  const uint8_t* y = static_cast<const uint8_t*>(b);
  for (size_t i = 0; i < size; ++i)
    if (x[i] != y[i]) return false;
  return true;
}

inline uint64_t ReadLe(const uint8_t* p, unsigned bytes) {
  uint64_t value = 0;
  for (unsigned i = 0; i < bytes; ++i) value |= uint64_t{p[i]} << (8 * i);
  return value;
}

}  // namespace realfw
