// Selects the firmware phase this translation unit is built for. The build defines exactly one
// of FW_PHASE_PEI, FW_PHASE_DXE or FW_PHASE_SMM; every phase-dependent name lives in an inline
// namespace of that phase so that one host process can link several flavours side by side.
#pragma once
#include <stdint.h>

#include "uefi/base.h"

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
using EfiStatus = uefi::PeiStatus;  // UINTN of 32-bit PEI
#else
using EfiStatus = uefi::DxeStatus;  // UINTN of the 64-bit DXE and SMM phases
#endif

using EfiCodes = uefi::EfiStatusCodes<EfiStatus>;
constexpr EfiStatus EfiErrorBit = uefi::EfiError<EfiStatus>(0);
constexpr EfiStatus EFI_SUCCESS = EfiCodes::Success;
constexpr EfiStatus EFI_INVALID_PARAMETER = EfiCodes::InvalidParameter;
constexpr EfiStatus EFI_UNSUPPORTED = EfiCodes::Unsupported;
constexpr EfiStatus EFI_BUFFER_TOO_SMALL = EfiCodes::BufferTooSmall;
constexpr EfiStatus EFI_NOT_READY = EfiCodes::NotReady;
constexpr EfiStatus EFI_DEVICE_ERROR = EfiCodes::DeviceError;
constexpr EfiStatus EFI_OUT_OF_RESOURCES = EfiCodes::OutOfResources;
constexpr EfiStatus EFI_NOT_FOUND = EfiCodes::NotFound;
constexpr EfiStatus EFI_NO_RESPONSE = EfiCodes::NoResponse;
constexpr EfiStatus EFI_TIMEOUT = EfiCodes::Timeout;

constexpr bool EfiIsError(EfiStatus status) { return (status & EfiErrorBit) != 0; }
}  // namespace fw::inline FW_PHASE
