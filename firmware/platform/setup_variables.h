// The two setup variables the modules read, "Setup" and "PchSetup": the sizes they are read with
// and the bytes each module takes from them. The platform's setup writes them; the firmware only
// reads. Host code (the simulated board, boardsim's scenarios, the real-firmware test) fills
// them by the same layout.
#pragma once
#include <stdint.h>

namespace fw {

// "Setup", vendor GUID uefi::kSetupVariableGuid.
inline constexpr char16_t SetupVariableName[] = u"Setup";
inline constexpr uint32_t SetupVariableSize = 2703;
// BoardGpioPei: nonzero pulses the two reset pads.
inline constexpr uint32_t PadPulseEnableOffset = 1801;
// BoardWakeSmm: four option bytes (bits 11 and 13, bit 9, bit 16, bit 15), nonzero means set.
inline constexpr uint32_t WakeOptionsOffset = 2698;
inline constexpr uint32_t WakeOptionsCount = 4;
static_assert(PadPulseEnableOffset < SetupVariableSize);
static_assert(WakeOptionsOffset + WakeOptionsCount <= SetupVariableSize);

// "PchSetup", vendor GUID uefi::kPchSetupVariableGuid. BoardDxe's watchdog fields.
inline constexpr char16_t PchSetupVariableName[] = u"PchSetup";
inline constexpr uint32_t PchSetupSize = 2207;
inline constexpr uint32_t PchSetupWatchdogEnable = 17;  // exactly 1 enables
// 1 sets the timer-halt bit, 0 clears it; any other value leaves the bit as it is.
inline constexpr uint32_t PchSetupWatchdogHalt = 18;
inline constexpr uint32_t PchSetupWatchdogTimeout = 19;  // u16, little-endian, unaligned
static_assert(PchSetupWatchdogTimeout + 2 <= PchSetupSize);

}  // namespace fw
