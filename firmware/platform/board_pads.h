// The board's pad table: the pads BoardGpioPei configures and how, in order. Its first rows are
// also the outputs BoardDxe parks low and records for the S3 resume. Both images build their
// own constants from it at compile time; neither links the other.
#pragma once
#include <stdint.h>

namespace fw {

// A pad and its two configuration words (GpioPadConfig's Word0 and Word1).
struct BoardPadSetting {
  uint32_t Pad;
  uint32_t ConfigWord0;
  uint32_t ConfigWord1;
};

// clang-format off
inline constexpr BoardPadSetting BoardPadTable[9] = {
  {0x0B050012, 0x0150E2A1, 0x00001819},
  {0x0B120006, 0x0150E2A1, 0x00001819},
  {0x0B120007, 0x0150E2A1, 0x00001819},
  {0x0B100009, 0x01000023, 0x00001801},
  {0x0B010006, 0x01000025, 0x00001801},
  {0x0B010008, 0x01000023, 0x00001801},
  {0x0B01000B, 0x01000023, 0x00001801},
  {0x0B100000, 0x01508023, 0x00001801},
  {0x0B08000B, 0x0150E2A1, 0x00001819},
};
// clang-format on
inline constexpr uint32_t BoardPadCount = sizeof BoardPadTable / sizeof BoardPadTable[0];

// The outputs BoardDxe parks: the first rows of the table.
inline constexpr uint32_t BoardParkedPadCount = 3;
static_assert(BoardParkedPadCount <= BoardPadCount);

}  // namespace fw
