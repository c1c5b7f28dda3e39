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

}  // namespace sim
