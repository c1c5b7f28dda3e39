// SMM system table and the SMM protocols the wake handler uses.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "uefi/base.h"
#include "uefi/dxe.h"

namespace uefi {

using EFI_SMM_HANDLER_ENTRY_POINT2 = DxeStatus(EFIAPI*)(EFI_HANDLE DispatchHandle,
                                                        const void* Context, void* CommBuffer,
                                                        UINTN* CommBufferSize);

using EFI_SMM_NOTIFY_FN = DxeStatus(EFIAPI*)(const EFI_GUID* Protocol, void* Interface,
                                             EFI_HANDLE Handle);

// Declared ahead because GetSmstLocation hands back a pointer to this table before its definition.
struct EFI_SMM_SYSTEM_TABLE2;

struct EFI_SMM_BASE2_PROTOCOL {
  // InSmm tells whether the caller runs inside SMRAM; the wake driver's entry registers nothing
  // when it reports false.
  DxeStatus(EFIAPI* InSmm)(const EFI_SMM_BASE2_PROTOCOL* This, BOOLEAN* InSmram);
  // GetSmstLocation yields the SMM system table; the wake driver's start-up treats an error result
  // as no table, even if the out-pointer was written.
  DxeStatus(EFIAPI* GetSmstLocation)(const EFI_SMM_BASE2_PROTOCOL* This,
                                     EFI_SMM_SYSTEM_TABLE2** Smst);
};

// CPU I/O as embedded in the SMST: a memory access pair, then a port access pair.
enum EFI_SMM_IO_WIDTH : uint32_t {
  // Width n moves 2^n bytes per element: SMM_IO_UINT32 = 2 means 4-byte accesses.
  SMM_IO_UINT8 = 0,
  SMM_IO_UINT16 = 1,
  SMM_IO_UINT32 = 2,
  SMM_IO_UINT64 = 3,
};

// Declared ahead so that EFI_SMM_CPU_IO2 can take its This pointer.
struct EFI_SMM_CPU_IO2_PROTOCOL;

using EFI_SMM_CPU_IO2 = DxeStatus(EFIAPI*)(const EFI_SMM_CPU_IO2_PROTOCOL* This,
                                           EFI_SMM_IO_WIDTH Width, uint64_t Address, UINTN Count,
                                           void* Buffer);

struct EFI_SMM_IO_ACCESS2 {
  EFI_SMM_CPU_IO2 Read;
  EFI_SMM_CPU_IO2 Write;
};

struct EFI_SMM_CPU_IO2_PROTOCOL {
  // Mem must precede Io. The two pairs are four pointers, 32 bytes on 64-bit, and fill SMST
  // offsets 0x30 to 0x4F.
  EFI_SMM_IO_ACCESS2 Mem;
  EFI_SMM_IO_ACCESS2 Io;
};

// Members the modules do not call are kept as pointer-sized slots so every offset stays exact.
struct EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER Hdr;
  CHAR16* SmmFirmwareVendor;
  // On 64-bit, this 4-byte revision is followed by 4 bytes of padding, which puts
  // SmmInstallConfigurationTable at 0x28 rather than 0x24.
  uint32_t SmmFirmwareRevision;
  void* SmmInstallConfigurationTable;
  // Embedded by value, not by pointer, so SmmAllocatePool lands at 0x30 + 32 = 0x50.
  EFI_SMM_CPU_IO2_PROTOCOL SmmIo;
  DxeStatus(EFIAPI* SmmAllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, void** Buffer);
  DxeStatus(EFIAPI* SmmFreePool)(void* Buffer);
  void* SmmAllocatePages;
  void* SmmFreePages;
  void* SmmStartupThisAp;
  // CurrentlyExecutingCpu is an index below NumberOfCpus; CpuSaveStateSize and CpuSaveState are
  // per-CPU arrays indexed the same way.
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  UINTN* CpuSaveStateSize;
  void** CpuSaveState;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* SmmConfigurationTable;
  DxeStatus(EFIAPI* SmmInstallProtocolInterface)(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                                 EFI_INTERFACE_TYPE InterfaceType, void* Interface);
  void* SmmUninstallProtocolInterface;
  DxeStatus(EFIAPI* SmmHandleProtocol)(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                       void** Interface);
  DxeStatus(EFIAPI* SmmRegisterProtocolNotify)(const EFI_GUID* Protocol, EFI_SMM_NOTIFY_FN Function,
                                               void** Registration);
  void* SmmLocateHandle;
  // With Registration null, as SmmLocateOrNull passes it, the first installed instance of the
  // protocol is returned.
  DxeStatus(EFIAPI* SmmLocateProtocol)(const EFI_GUID* Protocol, void* Registration,
                                       void** Interface);
  // SmiManage runs the handlers registered for HandlerType; SmiHandlerRegister adds one and
  // returns the DispatchHandle that SmiHandlerUnRegister takes.
  DxeStatus(EFIAPI* SmiManage)(const EFI_GUID* HandlerType, const void* Context, void* CommBuffer,
                               UINTN* CommBufferSize);
  DxeStatus(EFIAPI* SmiHandlerRegister)(EFI_SMM_HANDLER_ENTRY_POINT2 Handler,
                                        const EFI_GUID* HandlerType, EFI_HANDLE* DispatchHandle);
  DxeStatus(EFIAPI* SmiHandlerUnRegister)(EFI_HANDLE DispatchHandle);
};

// Sleep-state (Sx) dispatch.
enum EFI_SLEEP_TYPE : uint32_t {
  // Of these sleep types, the wake handler registers for S3, S4 and S5, each at the SxEntry phase.
  SxS0 = 0,
  SxS1 = 1,
  SxS2 = 2,
  SxS3 = 3,
  SxS4 = 4,
  SxS5 = 5,
};

enum EFI_SLEEP_PHASE : uint32_t {
  SxEntry = 0,
  SxExit = 1,
};

// Both fields are plain 32-bit integers, so the context is 8 bytes, as checked below, whatever the
// enums' declared types.
struct EFI_SMM_SX_REGISTER_CONTEXT {
  uint32_t Type;   // EFI_SLEEP_TYPE
  uint32_t Phase;  // EFI_SLEEP_PHASE
};

struct EFI_SMM_SX_DISPATCH2_PROTOCOL {
  // RegisterContext selects the sleep type and phase that trigger DispatchFunction; DispatchHandle
  // receives the handle that UnRegister needs.
  DxeStatus(EFIAPI* Register)(const EFI_SMM_SX_DISPATCH2_PROTOCOL* This,
                              EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                              const EFI_SMM_SX_REGISTER_CONTEXT* RegisterContext,
                              EFI_HANDLE* DispatchHandle);
  DxeStatus(EFIAPI* UnRegister)(const EFI_SMM_SX_DISPATCH2_PROTOCOL* This,
                                EFI_HANDLE DispatchHandle);
};

// Power-button dispatch.
enum EFI_POWER_BUTTON_PHASE : uint32_t {
  EfiPowerButtonEntry = 0,
  EfiPowerButtonExit = 1,
};

struct EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT {
  uint32_t Phase;  // EFI_POWER_BUTTON_PHASE
};

struct EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL {
  // Same shape as the Sx dispatch, with a context that names only the phase.
  DxeStatus(EFIAPI* Register)(const EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL* This,
                              EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                              const EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT* RegisterContext,
                              EFI_HANDLE* DispatchHandle);
  DxeStatus(EFIAPI* UnRegister)(const EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL* This,
                                EFI_HANDLE DispatchHandle);
};

// The SMM flavour of the boot-script protocol has the same layout and Write call.
using EFI_S3_SMM_SAVE_STATE_PROTOCOL = EFI_S3_SAVE_STATE_PROTOCOL;

// Context sizes are checked on every build; the table offsets are checked only on 64-bit builds.
static_assert(sizeof(EFI_SMM_SX_REGISTER_CONTEXT) == 8);
static_assert(sizeof(EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT) == 4);

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
static_assert(sizeof(EFI_SMM_CPU_IO2_PROTOCOL) == 32);
// The 24-byte header ends at 0x18, the vendor pointer fills 0x18 to 0x1F, the revision fills 0x20
// to 0x23, and padding carries the next pointer to 0x28.
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFirmwareVendor) == 0x18);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFirmwareRevision) == 0x20);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallConfigurationTable) == 0x28);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo) == 0x30);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) == 0x50);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFreePool) == 0x58);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePages) == 0x60);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFreePages) == 0x68);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmStartupThisAp) == 0x70);
// From SmmAllocatePool at 0x50 on, every member is 8 bytes, so each offset is the previous one
// plus 8: SmmStartupThisAp at 0x70 gives CurrentlyExecutingCpu at 0x78.
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, CurrentlyExecutingCpu) == 0x78);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, NumberOfCpus) == 0x80);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, CpuSaveStateSize) == 0x88);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, CpuSaveState) == 0x90);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, NumberOfTableEntries) == 0x98);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmConfigurationTable) == 0xA0);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface) == 0xA8);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmUninstallProtocolInterface) == 0xB0);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmHandleProtocol) == 0xB8);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify) == 0xC0);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateHandle) == 0xC8);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol) == 0xD0);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmiManage) == 0xD8);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmiHandlerRegister) == 0xE0);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmiHandlerUnRegister) == 0xE8);
// SmiHandlerUnRegister at 0xE8 plus its 8 bytes gives the size 0xF0.
static_assert(sizeof(EFI_SMM_SYSTEM_TABLE2) == 0xF0);
#endif

}  // namespace uefi
