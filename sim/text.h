// Small text helpers shared by the simulator, boardsim and the tests.
#pragma once
#include <stdint.h>

#include <string>

#include "uefi/base.h"

namespace sim {

// "0x" and the value in upper-case hexadecimal, at least `digits` digits.
std::string Hex(uint64_t value, unsigned digits);
// Registry form, "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9".
std::string GuidText(const uefi::EFI_GUID& guid);
bool SameGuid(const uefi::EFI_GUID& a, const uefi::EFI_GUID& b);
// The PI name of a GUID the board firmware uses ("EFI_SMM_BASE2_PROTOCOL", "EFI_PEI_STALL_PPI",
// "LpcRangeHob"), or the registry form of any other.
std::string GuidName(const uefi::EFI_GUID& guid);

// The one readable form of an EFI_STATUS ("EFI_NOT_FOUND", "EFI_SUCCESS", or hexadecimal), in
// its 64-bit form: a PEI status widens with WidenPeiStatus first.
std::string StatusText(uint64_t status);
// A 32-bit PEI status in the 64-bit form: its error bit moves from bit 31 to bit 63.
constexpr uint64_t WidenPeiStatus(uint32_t status) {
  return (status & 0x80000000u) ? (uint64_t(status & 0x7FFFFFFFu) | (1ull << 63)) : status;
}
constexpr bool IsErrorStatus(uint64_t status) { return (status >> 63) != 0; }

// Text made safe inside XML or HTML markup and its attribute values (& < > ").
std::string MarkupEscape(const std::string& text);

}  // namespace sim
