// DXE-phase tables and the protocols the DXE driver and the test application use.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "uefi/base.h"

namespace uefi {

// What the boot and runtime services return: UINTN wide, so 64 bits on x86-64 (DxeStatus) and
// 32 bits under an IA32 DXE core. The tables below are declared in the native width.
using EFI_STATUS = UINTN;
using EFI_TPL = UINTN;
using EFI_MEMORY_TYPE = uint32_t;     // enum
using EFI_INTERFACE_TYPE = uint32_t;  // enum
using EFI_RESET_TYPE = uint32_t;      // enum

// Event type for CreateEvent and CreateEventEx whose NotifyFunction is queued to run at NotifyTpl
// when the event is signaled.
inline constexpr uint32_t EVT_NOTIFY_SIGNAL = 0x00000200;
// Task priority levels in rising order; a notification function runs at its NotifyTpl, and code
// running at TPL_NOTIFY is not interrupted by notifications registered at TPL_CALLBACK.
inline constexpr EFI_TPL TPL_APPLICATION = 4;
inline constexpr EFI_TPL TPL_CALLBACK = 8;
inline constexpr EFI_TPL TPL_NOTIFY = 16;

// The only interface type InstallProtocolInterface takes.
inline constexpr EFI_INTERFACE_TYPE EFI_NATIVE_INTERFACE = 0;

// Attribute bits for GetVariable and SetVariable, combined with OR: all three give 0x00000007, a
// non-volatile variable readable both before and after ExitBootServices.
inline constexpr uint32_t EFI_VARIABLE_NON_VOLATILE = 0x00000001;
inline constexpr uint32_t EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x00000002;
inline constexpr uint32_t EFI_VARIABLE_RUNTIME_ACCESS = 0x00000004;

// ResetType values for ResetSystem; EfiResetPlatformSpecific takes its detail from ResetData.
inline constexpr EFI_RESET_TYPE EfiResetCold = 0;
inline constexpr EFI_RESET_TYPE EfiResetWarm = 1;
inline constexpr EFI_RESET_TYPE EfiResetShutdown = 2;
inline constexpr EFI_RESET_TYPE EfiResetPlatformSpecific = 3;

using EFI_EVENT_NOTIFY = void(EFIAPI*)(EFI_EVENT Event, void* Context);

// Generic node header of a device path. Length is a little-endian byte count of the whole node,
// these 4 bytes included, and is held as two bytes so the header has byte alignment and no
// padding; a path is a chain of such nodes stepped through by Length.
struct EFI_DEVICE_PATH_PROTOCOL {
  uint8_t Type;
  uint8_t SubType;
  uint8_t Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);

// Device path node types used to name a file on the boot device.
inline constexpr uint8_t MEDIA_DEVICE_PATH = 0x04;
// A file path node (type 0x04, subtype 0x04) carries a null-terminated CHAR16 path after its
// header; a node of type 0x7F, subtype 0xFF and Length 4 ends the whole path.
inline constexpr uint8_t MEDIA_FILEPATH_DP = 0x04;
inline constexpr uint8_t END_DEVICE_PATH_TYPE = 0x7F;
inline constexpr uint8_t END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;

struct EFI_SYSTEM_TABLE;

// On x86-64, four bytes of padding follow Revision, so SystemTable lands at 4 + 4 + 8 = 0x10, as
// checked below.
struct EFI_LOADED_IMAGE_PROTOCOL {
  uint32_t Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL* FilePath;
  void* Reserved;
  // Another 4-byte field before a pointer: on x86-64 LoadOptionsSize sits at 0x30, LoadOptions at
  // 0x38 and ImageBase at 0x40.
  uint32_t LoadOptionsSize;
  void* LoadOptions;
  void* ImageBase;
  uint64_t ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  void* Unload;
};

// Only Reset and OutputString are callable; the other members are pointer-sized slots, and Reset
// alone puts OutputString one slot in.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_STATUS(EFIAPI* Reset)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN ExtendedVerification);
  // String is a null-terminated UCS-2 string.
  EFI_STATUS(EFIAPI* OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String);
  void* TestString;
  void* QueryMode;
  void* SetMode;
  void* SetAttribute;
  void* ClearScreen;
  void* SetCursorPosition;
  void* EnableCursor;
  void* Mode;
};

// A GUID-tagged pointer from the system table's ConfigurationTable array: 16 + 8 = 24 bytes on
// x86-64, 16 + 4 = 20 on IA32.
struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  void* VendorTable;
};

// Members the modules do not call are kept as pointer-sized slots so every offset stays exact.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  void* RaiseTPL;
  void* RestoreTPL;
  void* AllocatePages;
  void* FreePages;
  void* GetMemoryMap;
  // Slots follow the 24-byte header, one per member: AllocatePool is the sixth, at 0x18 + 5 × 8 =
  // 0x40 on x86-64, which puts CreateEvent at 0x50.
  EFI_STATUS(EFIAPI* AllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, void** Buffer);
  EFI_STATUS(EFIAPI* FreePool)(void* Buffer);
  EFI_STATUS(EFIAPI* CreateEvent)
  (uint32_t Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, void* NotifyContext,
   EFI_EVENT* Event);
  void* SetTimer;
  void* WaitForEvent;
  EFI_STATUS(EFIAPI* SignalEvent)(EFI_EVENT Event);
  EFI_STATUS(EFIAPI* CloseEvent)(EFI_EVENT Event);
  void* CheckEvent;
  EFI_STATUS(EFIAPI* InstallProtocolInterface)
  (EFI_HANDLE* Handle, const EFI_GUID* Protocol, EFI_INTERFACE_TYPE InterfaceType, void* Interface);
  void* ReinstallProtocolInterface;
  void* UninstallProtocolInterface;
  EFI_STATUS(EFIAPI* HandleProtocol)(EFI_HANDLE Handle, const EFI_GUID* Protocol, void** Interface);
  // Unnamed slot between HandleProtocol and RegisterProtocolNotify; removing it would shift every
  // later offset by one slot.
  void* Reserved;
  void* RegisterProtocolNotify;
  void* LocateHandle;
  void* LocateDevicePath;
  void* InstallConfigurationTable;
  EFI_STATUS(EFIAPI* LoadImage)
  (BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH_PROTOCOL* DevicePath,
   const void* SourceBuffer, UINTN SourceSize, EFI_HANDLE* ImageHandle);
  EFI_STATUS(EFIAPI* StartImage)(EFI_HANDLE ImageHandle, UINTN* ExitDataSize, CHAR16** ExitData);
  void* Exit;
  void* UnloadImage;
  void* ExitBootServices;
  void* GetNextMonotonicCount;
  EFI_STATUS(EFIAPI* Stall)(UINTN Microseconds);
  void* SetWatchdogTimer;
  void* ConnectController;
  void* DisconnectController;
  void* OpenProtocol;
  void* CloseProtocol;
  void* OpenProtocolInformation;
  void* ProtocolsPerHandle;
  void* LocateHandleBuffer;
  // Registration is optional and may be null; the first instance of the protocol found is returned
  // in Interface.
  EFI_STATUS(EFIAPI* LocateProtocol)
  (const EFI_GUID* Protocol, void* Registration, void** Interface);
  void* InstallMultipleProtocolInterfaces;
  void* UninstallMultipleProtocolInterfaces;
  void* CalculateCrc32;
  void* CopyMem;
  void* SetMem;
  // Like CreateEvent, but the event joins EventGroup, so signaling any member of the group signals
  // them all.
  EFI_STATUS(EFIAPI* CreateEventEx)
  (uint32_t Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, const void* NotifyContext,
   const EFI_GUID* EventGroup, EFI_EVENT* Event);
};

// Only GetVariable, SetVariable and ResetSystem are callable; the other members keep their slots
// so those three stay at their offsets.
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  void* GetTime;
  void* SetTime;
  void* GetWakeupTime;
  void* SetWakeupTime;
  void* SetVirtualAddressMap;
  void* ConvertPointer;
  EFI_STATUS(EFIAPI* GetVariable)
  (const CHAR16* VariableName, const EFI_GUID* VendorGuid, uint32_t* Attributes, UINTN* DataSize,
   void* Data);
  void* GetNextVariableName;
  EFI_STATUS(EFIAPI* SetVariable)
  (const CHAR16* VariableName, const EFI_GUID* VendorGuid, uint32_t Attributes, UINTN DataSize,
   const void* Data);
  void* GetNextHighMonotonicCount;
  // Declared void: a reset does not hand control back to the caller.
  void(EFIAPI* ResetSystem)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                            const void* ResetData);
  void* UpdateCapsule;
  void* QueryCapsuleCapabilities;
  void* QueryVariableInfo;
};

// Root table handed to a DXE image's entry point; the boot services, runtime services and console
// pointers are read from it.
struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16* FirmwareVendor;
  uint32_t FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  void* ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  EFI_BOOT_SERVICES* BootServices;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* ConfigurationTable;
};

using EFI_IMAGE_ENTRY_POINT = EFI_STATUS(EFIAPI*)(EFI_HANDLE ImageHandle,
                                                  EFI_SYSTEM_TABLE* SystemTable);

// Boot script (S3 resume) recording.
inline constexpr UINTN EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE = 0x03;
// OpCode values passed to EFI_S3_SAVE_STATE_PROTOCOL.Write to record a masked memory write or a
// PCI configuration write for replay on S3 resume.
inline constexpr UINTN EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE = 0x04;

// A 32-bit enum. Cast to UINTN when passing it to Write: a variadic x64 call does not define the
// upper half of a slot that carries a 32-bit value.
enum EFI_BOOT_SCRIPT_WIDTH : uint32_t {
  EfiBootScriptWidthUint8 = 0,
  EfiBootScriptWidthUint16 = 1,
  EfiBootScriptWidthUint32 = 2,
  EfiBootScriptWidthUint64 = 3,
};

// Write arguments after OpCode:
//   MEM_READ_WRITE:   (UINTN Width, uint64_t Address, void* Data, void* DataMask)
//   PCI_CONFIG_WRITE: (UINTN Width, uint64_t Address, UINTN Count, void* Buffer)
struct EFI_S3_SAVE_STATE_PROTOCOL {
  // Variadic, so the argument list after OpCode depends on the opcode as listed above; with four
  // pointer slots the protocol is 32 bytes on x86-64.
  EFI_STATUS(EFIAPI* Write)(const EFI_S3_SAVE_STATE_PROTOCOL* This, UINTN OpCode, ...);
  void* Insert;
  void* Label;
  void* Compare;
};

// SMBIOS records.
using EFI_SMBIOS_HANDLE = uint16_t;
using EFI_SMBIOS_TYPE = uint8_t;

// Passed in *SmbiosHandle to Add, it asks the protocol to assign a unique handle, which Add writes
// back.
inline constexpr EFI_SMBIOS_HANDLE SMBIOS_HANDLE_PI_RESERVED = 0xFFFE;

// Packed so the header has byte alignment and can be laid over any offset of a record buffer; the
// fields already total 4 bytes.
struct __attribute__((packed)) EFI_SMBIOS_TABLE_HEADER {
  EFI_SMBIOS_TYPE Type;
  uint8_t Length;  // formatted area only; the string set follows
  EFI_SMBIOS_HANDLE Handle;
};
static_assert(sizeof(EFI_SMBIOS_TABLE_HEADER) == 4);

struct EFI_SMBIOS_PROTOCOL {
  // Record points at the header of a formatted area followed by its string set, which ends in a
  // double null.
  EFI_STATUS(EFIAPI* Add)
  (const EFI_SMBIOS_PROTOCOL* This, EFI_HANDLE ProducerHandle, EFI_SMBIOS_HANDLE* SmbiosHandle,
   const EFI_SMBIOS_TABLE_HEADER* Record);
  EFI_STATUS(EFIAPI* UpdateString)
  (const EFI_SMBIOS_PROTOCOL* This, EFI_SMBIOS_HANDLE* SmbiosHandle, UINTN* StringNumber,
   const CHAR8* String);
  EFI_STATUS(EFIAPI* Remove)(const EFI_SMBIOS_PROTOCOL* This, EFI_SMBIOS_HANDLE SmbiosHandle);
  EFI_STATUS(EFIAPI* GetNext)
  (const EFI_SMBIOS_PROTOCOL* This, EFI_SMBIOS_HANDLE* SmbiosHandle, EFI_SMBIOS_TYPE* Type,
   EFI_SMBIOS_TABLE_HEADER** Record, EFI_HANDLE* ProducerHandle);
  // The version fields follow the four function pointers, at 0x20 and 0x21 on x86-64.
  uint8_t MajorVersion;
  uint8_t MinorVersion;
};

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
// x86-64 offsets: FirmwareVendor follows the 24-byte header at 0x18, and FirmwareRevision at 0x20
// is padded to 8 bytes. The handle and pointer pairs after it then bring ConOut to 0x40.
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 0x18);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 0x40);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 0x58);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 0x60);
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 0x68);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 0x70);

// These pin each callable slot to its expected offset, so a slot dropped or added above fails the
// build.
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 0x50);
static_assert(offsetof(EFI_BOOT_SERVICES, SignalEvent) == 0x68);
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 0x70);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 0x98);
static_assert(offsetof(EFI_BOOT_SERVICES, LoadImage) == 0xC8);
static_assert(offsetof(EFI_BOOT_SERVICES, StartImage) == 0xD0);
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 0xF8);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 0x140);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 0x170);
// A 0x18-byte header plus 44 eight-byte slots: 24 + 352 = 376 = 0x178.
static_assert(sizeof(EFI_BOOT_SERVICES) == 0x178);

static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 0x48);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 0x58);
static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 0x68);
// A 0x18-byte header plus 14 eight-byte slots: 24 + 112 = 136 = 0x88.
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 0x88);

static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, SystemTable) == 0x10);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 0x18);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, FilePath) == 0x20);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 0x40);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 0x58);
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 0x08);
static_assert(sizeof(EFI_S3_SAVE_STATE_PROTOCOL) == 32);
// GetNext is the fourth pointer, at 3 × 8 = 0x18.
static_assert(offsetof(EFI_SMBIOS_PROTOCOL, GetNext) == 0x18);
static_assert(offsetof(EFI_SMBIOS_PROTOCOL, MajorVersion) == 0x20);
static_assert(offsetof(EFI_SMBIOS_PROTOCOL, MinorVersion) == 0x21);
#else
// An IA32 DXE core (the test application also runs under one): 4-byte slots.
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 0x2C);
// With 4-byte slots, FirmwareVendor is at 0x18 and FirmwareRevision at 0x1C. The two handle and
// pointer pairs after it put ConOut at 0x2C, and StandardErrorHandle and StdErr bring
// RuntimeServices to 0x38.
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 0x38);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 0x3C);
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 0x40);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 0x44);

// CreateEvent is the eighth slot, at 0x18 + 7 × 4 = 0x34, and the 44 four-byte slots end at 24 +
// 176 = 200 = 0xC8.
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 0x34);
static_assert(offsetof(EFI_BOOT_SERVICES, SignalEvent) == 0x40);
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 0x44);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 0x58);
static_assert(offsetof(EFI_BOOT_SERVICES, LoadImage) == 0x70);
static_assert(offsetof(EFI_BOOT_SERVICES, StartImage) == 0x74);
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 0x88);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 0xAC);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 0xC4);
static_assert(sizeof(EFI_BOOT_SERVICES) == 0xC8);

// GetVariable is the seventh slot, at 0x18 + 6 × 4 = 0x30; the 14 slots end at 0x50.
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 0x30);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 0x38);
static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 0x40);
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 0x50);

// There is no padding between 4-byte fields: Revision, ParentHandle and SystemTable take 0x00 to
// 0x0B, so DeviceHandle is at 0x0C.
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 0x0C);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 0x28);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 0x38);
// A 16-byte GUID plus a 4-byte pointer.
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20);
// Reset is one 4-byte slot, so OutputString is at 0x04.
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 0x04);
#endif

}  // namespace uefi
