// Selects the firmware phase this translation unit is built for. The build defines exactly one
// of FW_PHASE_PEI, FW_PHASE_DXE or FW_PHASE_SMM; every phase-dependent name lives in an inline
// namespace of that phase so that one host process can link several flavours side by side.
#pragma once
#include <stdint.h>

#if defined(FW_PHASE_PEI)
#define FW_PHASE pei
#elif defined(FW_PHASE_DXE)
#define FW_PHASE dxe
#elif defined(FW_PHASE_SMM)
#define FW_PHASE smm
#else
#error "build with one of FW_PHASE_PEI, FW_PHASE_DXE, FW_PHASE_SMM"
#endif

namespace fw::inline FW_PHASE {
#if defined(FW_PHASE_PEI)
using EfiStatus = uint32_t;  // UINTN of 32-bit PEI
#else
using EfiStatus = uint64_t;  // UINTN of the 64-bit DXE and SMM phases
#endif

constexpr EfiStatus EfiErrorBit = EfiStatus(1) << (sizeof(EfiStatus) * 8 - 1);
constexpr EfiStatus EFI_SUCCESS = 0;
constexpr EfiStatus EFI_INVALID_PARAMETER = EfiErrorBit | 2;
constexpr EfiStatus EFI_UNSUPPORTED = EfiErrorBit | 3;
constexpr EfiStatus EFI_BUFFER_TOO_SMALL = EfiErrorBit | 5;
constexpr EfiStatus EFI_DEVICE_ERROR = EfiErrorBit | 7;
constexpr EfiStatus EFI_OUT_OF_RESOURCES = EfiErrorBit | 9;
constexpr EfiStatus EFI_NOT_FOUND = EfiErrorBit | 14;
constexpr EfiStatus EFI_NO_RESPONSE = EfiErrorBit | 16;
constexpr EfiStatus EFI_TIMEOUT = EfiErrorBit | 18;

constexpr bool EfiIsError(EfiStatus status) { return (status & EfiErrorBit) != 0; }
}  // namespace fw::inline FW_PHASE
