// Basic UEFI/PI types, status codes and the calling-convention macro shared by every phase.
#pragma once

#include <stddef.h>
#include <stdint.h>

// x86-64 firmware services use the Microsoft x64 convention; IA32 services are plain cdecl.
#if defined(__x86_64__)
#define EFIAPI __attribute__((ms_abi))
#else
#define EFIAPI
#endif

namespace uefi {

using UINTN = uintptr_t;
using INTN = intptr_t;
using CHAR16 = char16_t;
using CHAR8 = char;
using BOOLEAN = uint8_t;
using EFI_HANDLE = void*;
using EFI_EVENT = void*;
using EFI_PHYSICAL_ADDRESS = uint64_t;

struct EFI_GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

struct EFI_TABLE_HEADER {
  uint64_t Signature;
  uint32_t Revision;
  uint32_t HeaderSize;
  uint32_t CRC32;
  uint32_t Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

// EFI_STATUS is UINTN wide: 32 bits in IA32 PEI, 64 bits in x86-64 DXE and SMM. The PEI tables
// keep the 32-bit width even when a host build models them in a 64-bit process.
using PeiStatus = uint32_t;
using DxeStatus = uint64_t;

template <typename S>
constexpr S EfiError(S code) {
  return static_cast<S>(static_cast<S>(S{1} << (sizeof(S) * 8 - 1)) | code);
}

template <typename S>
constexpr bool EfiIsError(S status) {
  return (status >> (sizeof(S) * 8 - 1)) != 0;
}

template <typename S>
struct EfiStatusCodes {
  static constexpr S Success = 0;
  static constexpr S LoadError = EfiError<S>(1);
  static constexpr S InvalidParameter = EfiError<S>(2);
  static constexpr S Unsupported = EfiError<S>(3);
  static constexpr S BadBufferSize = EfiError<S>(4);
  static constexpr S BufferTooSmall = EfiError<S>(5);
  static constexpr S NotReady = EfiError<S>(6);
  static constexpr S DeviceError = EfiError<S>(7);
  static constexpr S WriteProtected = EfiError<S>(8);
  static constexpr S OutOfResources = EfiError<S>(9);
  static constexpr S NotFound = EfiError<S>(14);
  static constexpr S AccessDenied = EfiError<S>(15);
  static constexpr S NoResponse = EfiError<S>(16);
  static constexpr S Timeout = EfiError<S>(18);
  static constexpr S NotStarted = EfiError<S>(19);
  static constexpr S AlreadyStarted = EfiError<S>(20);
  static constexpr S Aborted = EfiError<S>(21);
  static constexpr S SecurityViolation = EfiError<S>(26);
};

static_assert(EfiStatusCodes<PeiStatus>::Unsupported == 0x80000003u);
static_assert(EfiStatusCodes<DxeStatus>::Unsupported == 0x8000000000000003ull);
static_assert(EfiIsError(EfiStatusCodes<PeiStatus>::NotFound));
static_assert(!EfiIsError(EfiStatusCodes<DxeStatus>::Success));

}  // namespace uefi
