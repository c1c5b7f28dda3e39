// PEI services table, PPI descriptors and the PPIs the PEI modules consume.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "uefi/base.h"

namespace uefi {

using EFI_PEI_FILE_HANDLE = void*;
using EFI_BOOT_MODE = uint32_t;

// Values GetBootMode reports and SetBootMode takes; 0x11 marks a resume from S3, and 0x00 a boot
// with full configuration.
inline constexpr EFI_BOOT_MODE BOOT_WITH_FULL_CONFIGURATION = 0x00;
inline constexpr EFI_BOOT_MODE BOOT_ON_S3_RESUME = 0x11;

// The last entry of a list passed to InstallPpi carries TERMINATE_LIST, so a single-PPI list has
// Flags 0x80000010.
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_PPI = 0x00000010;
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST = 0x80000000;

struct EFI_PEI_PPI_DESCRIPTOR {
  UINTN Flags;
  const EFI_GUID* Guid;
  void* Ppi;
};

// Members the modules do not call are kept as pointer-sized slots so every offset stays exact.
struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // Every service takes the same double pointer a PEIM receives at entry (EFI_PEIM_ENTRY_POINT2),
  // not the table itself.
  PeiStatus(EFIAPI* InstallPpi)(const EFI_PEI_SERVICES** PeiServices,
                                const EFI_PEI_PPI_DESCRIPTOR* PpiList);
  PeiStatus(EFIAPI* ReInstallPpi)(const EFI_PEI_SERVICES** PeiServices,
                                  const EFI_PEI_PPI_DESCRIPTOR* OldPpi,
                                  const EFI_PEI_PPI_DESCRIPTOR* NewPpi);
  // Instance counts matches of the GUID from 0; the descriptor and the interface come back through
  // the two out-pointers.
  PeiStatus(EFIAPI* LocatePpi)(const EFI_PEI_SERVICES** PeiServices, const EFI_GUID* Guid,
                               UINTN Instance, EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor, void** Ppi);
  // NotifyPpi keeps its slot as an untyped pointer; leaving it out would shift GetBootMode and
  // every later member.
  void* NotifyPpi;
  PeiStatus(EFIAPI* GetBootMode)(const EFI_PEI_SERVICES** PeiServices, EFI_BOOT_MODE* BootMode);
  PeiStatus(EFIAPI* SetBootMode)(const EFI_PEI_SERVICES** PeiServices, EFI_BOOT_MODE BootMode);
  PeiStatus(EFIAPI* GetHobList)(const EFI_PEI_SERVICES** PeiServices, void** HobList);
  // Length is the whole record, including the 8-byte generic header, as HobLength in hob.h.
  PeiStatus(EFIAPI* CreateHob)(const EFI_PEI_SERVICES** PeiServices, uint16_t Type, uint16_t Length,
                               void** Hob);
  void* FfsFindNextVolume;
  void* FfsFindNextFile;
  void* FfsFindSectionData;
  void* InstallPeiMemory;
  void* AllocatePages;
  void* AllocatePool;
  void* CopyMem;
  void* SetMem;
  void* ReportStatusCode;
  void* ResetSystem;
  // Unlike their neighbours, these two slots hold pointers to PPIs, not services.
  void* CpuIo;   // EFI_PEI_CPU_IO_PPI*
  void* PciCfg;  // EFI_PEI_PCI_CFG2_PPI*
  void* FfsFindFileByName;
  void* FfsGetFileInfo;
  void* FfsGetVolumeInfo;
  void* RegisterForShadow;
  void* FindSectionData3;
  void* FfsGetFileInfo2;
  void* ResetSystem2;
  void* FreePages;
};

struct EFI_PEI_READ_ONLY_VARIABLE2_PPI {
  PeiStatus(EFIAPI* GetVariable)(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* This,
                                 const CHAR16* VariableName, const EFI_GUID* VariableGuid,
                                 uint32_t* Attributes, UINTN* DataSize, void* Data);
  PeiStatus(EFIAPI* NextVariableName)(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* This,
                                      UINTN* VariableNameSize, CHAR16* VariableName,
                                      EFI_GUID* VariableGuid);
};

struct EFI_PEI_STALL_PPI {
  UINTN Resolution;  // microseconds per tick of the underlying timer
  PeiStatus(EFIAPI* Stall)(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_STALL_PPI* This,
                           UINTN Microseconds);
};

using EFI_PEIM_ENTRY_POINT2 = PeiStatus(EFIAPI*)(EFI_PEI_FILE_HANDLE FileHandle,
                                                 const EFI_PEI_SERVICES** PeiServices);

#if UINTPTR_MAX == 0xFFFFFFFFu
// IA32: the layout a real PEI core hands to the images.
static_assert(offsetof(EFI_PEI_SERVICES, InstallPpi) == 0x18);
// On IA32, a 24-byte header is followed by 4-byte slots, so member k sits at 0x18 + 4k. LocatePpi
// (k = 2) is at 0x20, GetHobList (k = 6) at 0x30 and CreateHob (k = 7) at 0x34, and the 28 slots
// end at 0x88.
static_assert(offsetof(EFI_PEI_SERVICES, LocatePpi) == 0x20);
static_assert(offsetof(EFI_PEI_SERVICES, GetBootMode) == 0x28);
static_assert(offsetof(EFI_PEI_SERVICES, GetHobList) == 0x30);
static_assert(offsetof(EFI_PEI_SERVICES, CreateHob) == 0x34);
static_assert(offsetof(EFI_PEI_SERVICES, FreePages) == 0x18 + 27 * 4);
static_assert(sizeof(EFI_PEI_SERVICES) == 0x18 + 28 * 4);
// Three 4-byte fields give 12, and Stall follows the 4-byte Resolution.
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12);
static_assert(offsetof(EFI_PEI_STALL_PPI, Stall) == 4);
#else
// 64-bit host model of the same table: header, then one 8-byte slot per member.
static_assert(offsetof(EFI_PEI_SERVICES, InstallPpi) == 24 + 8 * 0);
// Member k sits at 24 + 8k: GetHobList (k = 6) is at 72, and FreePages (k = 27) at 240, making the
// table 248 bytes.
static_assert(offsetof(EFI_PEI_SERVICES, LocatePpi) == 24 + 8 * 2);
static_assert(offsetof(EFI_PEI_SERVICES, GetBootMode) == 24 + 8 * 4);
static_assert(offsetof(EFI_PEI_SERVICES, GetHobList) == 24 + 8 * 6);
static_assert(offsetof(EFI_PEI_SERVICES, CreateHob) == 24 + 8 * 7);
static_assert(offsetof(EFI_PEI_SERVICES, FreePages) == 24 + 8 * 27);
static_assert(sizeof(EFI_PEI_SERVICES) == 24 + 8 * 28);
// Flags, Guid and Ppi are 8 bytes each here, and Stall follows an 8-byte Resolution.
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 24);
static_assert(offsetof(EFI_PEI_STALL_PPI, Stall) == 8);
#endif

}  // namespace uefi
