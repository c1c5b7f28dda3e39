// Test-only SMM driver for the real-firmware sleep test (never part of Board.fv). Debian's OVMF
// has no sleep-state or power-button dispatcher and no SMM boot-script protocol; this driver
// stands in for what the board's firmware has there, so that OVMF's SMM core dispatches
// BoardWakeSmm and its handlers can be run in real SMM:
// - EFI_SMM_SX_DISPATCH2_PROTOCOL and EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL keep the handlers
//   registered with them;
// - EFI_S3_SMM_SAVE_STATE_PROTOCOL records each Write;
// - protocol 441FFA18-8714-421E-8C95-587080796FEE, which BoardWakeSmm only looks for;
// - a root SMI handler: a software SMI with command kWakeTestCommand on the APM control port
//   (0xB2) and an event code on the APM status port (0xB3) runs the handlers registered for that
//   event, as a PI dispatcher calls them.
// The four protocols are installed only when the companion DXE driver (sx_publish_dxe.cpp) raises
// the publish event, which its dependency expression holds back until OVMF's variable services
// are in: BoardWakeSmm reads "Setup" through the runtime services of the system table, and OVMF
// dispatches SMM drivers with nothing to wait for before those services exist.
// Everything it does is reported as "sxsmm:" lines on QEMU's debug console (port 0x402).
#include <stddef.h>
#include <stdint.h>

#include "board_dxe/format.h"
#include "chipset/io_backend.h"
#include "uefi/guids.h"
#include "uefi/smm.h"
#include "wake_test_smi.h"

namespace {

using fw::EfiStatus;
using uefi::UINTN;

using namespace realfw;

constexpr EfiStatus kWarnSourceQuiesced = 0x2000000000000001ull;
constexpr EfiStatus kWarnSourcePending = 0x2000000000000000ull;

// EFI_SMM_ACCESS2_PROTOCOL, used only to report where SMRAM lies.
constexpr uefi::EFI_GUID kEfiSmmAccess2ProtocolGuid = {
    0xC2702B74, 0x800C, 0x4131, {0x87, 0x46, 0x8F, 0xB5, 0xB8, 0x9C, 0xE4, 0xAC}};

struct EFI_SMRAM_DESCRIPTOR {
  uint64_t PhysicalStart;
  uint64_t CpuStart;
  uint64_t PhysicalSize;
  uint64_t RegionState;
};
static_assert(sizeof(EFI_SMRAM_DESCRIPTOR) == 32);

struct EFI_SMM_ACCESS2_PROTOCOL {
  void* Open;
  void* Close;
  void* Lock;
  EfiStatus(EFIAPI* GetCapabilities)(const EFI_SMM_ACCESS2_PROTOCOL* This, UINTN* SmramMapSize,
                                     EFI_SMRAM_DESCRIPTOR* SmramMap);
  uefi::BOOLEAN LockState;
  uefi::BOOLEAN OpenState;
};
static_assert(offsetof(EFI_SMM_ACCESS2_PROTOCOL, GetCapabilities) == 0x18);

void Report(const char* format, ...) {
  fw::FormatArgs args;
  __builtin_va_start(args, format);
  realfw::DebugConsoleLine("sxsmm: ", format, args);
  __builtin_va_end(args);
}

bool IsError(EfiStatus status) { return (status >> 63) != 0; }

// --- Handler records: one table for both dispatchers -------------------------------------------

enum class Source : uint8_t { kFree, kSx, kPowerButton };

// What the dispatcher passes as the context: a copy of the context given at registration.
union RegisteredContext {
  uefi::EFI_SMM_SX_REGISTER_CONTEXT Sx;
  uefi::EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT PowerButton;
};

struct HandlerRecord {
  Source Kind;
  uefi::EFI_SMM_HANDLER_ENTRY_POINT2 Handler;
  RegisteredContext Context;
};

constexpr size_t kMaxHandlers = 16;
HandlerRecord gHandlers[kMaxHandlers];

// The dispatch handle given back by Register is the record's address.
uefi::EFI_HANDLE HandleOf(HandlerRecord& record) { return &record; }

HandlerRecord* RecordOf(uefi::EFI_HANDLE handle, Source kind) {
  for (HandlerRecord& record : gHandlers)
    if (HandleOf(record) == handle && record.Kind == kind) return &record;
  return nullptr;
}

EfiStatus AddRecord(Source kind, uefi::EFI_SMM_HANDLER_ENTRY_POINT2 handler,
                    const RegisteredContext& context, uefi::EFI_HANDLE* dispatchHandle) {
  for (HandlerRecord& record : gHandlers) {
    if (record.Kind != Source::kFree) continue;
    record = {kind, handler, context};
    *dispatchHandle = HandleOf(record);
    return fw::EFI_SUCCESS;
  }
  return fw::EFI_OUT_OF_RESOURCES;
}

EfiStatus RemoveRecord(uefi::EFI_HANDLE handle, Source kind) {
  HandlerRecord* record = RecordOf(handle, kind);
  if (record == nullptr) return fw::EFI_INVALID_PARAMETER;
  *record = {};
  return fw::EFI_SUCCESS;
}

EfiStatus EFIAPI SxRegister(const uefi::EFI_SMM_SX_DISPATCH2_PROTOCOL*,
                            uefi::EFI_SMM_HANDLER_ENTRY_POINT2 handler,
                            const uefi::EFI_SMM_SX_REGISTER_CONTEXT* context,
                            uefi::EFI_HANDLE* dispatchHandle) {
  EfiStatus status = fw::EFI_INVALID_PARAMETER;
  if (handler != nullptr && context != nullptr && dispatchHandle != nullptr &&
      context->Type <= uefi::SxS5 && context->Phase <= uefi::SxExit) {
    RegisteredContext copy{};
    copy.Sx = *context;
    status = AddRecord(Source::kSx, handler, copy, dispatchHandle);
  }
  Report("sx register type %d phase %d handler %p status %r handle %p",
         context ? context->Type : 0xFF, context ? context->Phase : 0xFF,
         reinterpret_cast<uint64_t>(handler), status,
         IsError(status) || dispatchHandle == nullptr ? 0 : uint64_t(*dispatchHandle));
  return status;
}

EfiStatus EFIAPI SxUnRegister(const uefi::EFI_SMM_SX_DISPATCH2_PROTOCOL*, uefi::EFI_HANDLE handle) {
  EfiStatus status = RemoveRecord(handle, Source::kSx);
  Report("sx unregister handle %p status %r", uint64_t(handle), status);
  return status;
}

EfiStatus EFIAPI PowerButtonRegister(const uefi::EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL*,
                                     uefi::EFI_SMM_HANDLER_ENTRY_POINT2 handler,
                                     const uefi::EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT* context,
                                     uefi::EFI_HANDLE* dispatchHandle) {
  EfiStatus status = fw::EFI_INVALID_PARAMETER;
  if (handler != nullptr && context != nullptr && dispatchHandle != nullptr &&
      context->Phase <= uefi::EfiPowerButtonExit) {
    RegisteredContext copy{};
    copy.PowerButton = *context;
    status = AddRecord(Source::kPowerButton, handler, copy, dispatchHandle);
  }
  Report("power button register phase %d handler %p status %r handle %p",
         context ? context->Phase : 0xFF, reinterpret_cast<uint64_t>(handler), status,
         IsError(status) || dispatchHandle == nullptr ? 0 : uint64_t(*dispatchHandle));
  return status;
}

EfiStatus EFIAPI PowerButtonUnRegister(const uefi::EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL*,
                                       uefi::EFI_HANDLE handle) {
  EfiStatus status = RemoveRecord(handle, Source::kPowerButton);
  Report("power button unregister handle %p status %r", uint64_t(handle), status);
  return status;
}

uefi::EFI_SMM_SX_DISPATCH2_PROTOCOL gSxDispatch = {SxRegister, SxUnRegister};
uefi::EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL gPowerButtonDispatch = {PowerButtonRegister,
                                                                      PowerButtonUnRegister};

// --- EFI_S3_SMM_SAVE_STATE_PROTOCOL: each Write recorded and reported ---------------------------

uint64_t ReadWidth(const void* data, UINTN width) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  uint64_t value = 0;
  for (UINTN i = 0; i < (UINTN(1) << width); ++i) value |= uint64_t(bytes[i]) << (8 * i);
  return value;
}

uint32_t gBootScriptWrites;

// Variadic as the PI caller passes it: on x86-64 the Microsoft convention (this image's own).
EfiStatus EFIAPI BootScriptWrite(const uefi::EFI_S3_SAVE_STATE_PROTOCOL*, UINTN opCode, ...) {
  __builtin_va_list args;
  __builtin_va_start(args, opCode);
  EfiStatus status = fw::EFI_SUCCESS;
  uint32_t entry = gBootScriptWrites++;
  // The opcode is a 16-bit value in a full argument slot: only its low 16 bits count.
  switch (opCode & 0xFFFF) {
    case uefi::EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE: {
      UINTN width = __builtin_va_arg(args, UINTN);
      uint64_t address = __builtin_va_arg(args, uint64_t);
      const void* data = __builtin_va_arg(args, const void*);
      const void* mask = __builtin_va_arg(args, const void*);
      if (width > uefi::EfiBootScriptWidthUint64 || data == nullptr || mask == nullptr) {
        status = fw::EFI_INVALID_PARAMETER;
        Report("bootscript %d mem_read_write width %ld status %r", entry, width, status);
        break;
      }
      Report("bootscript %d mem_read_write width %ld address 0x%lx data 0x%lx mask 0x%lx", entry,
             width, address, ReadWidth(data, width), ReadWidth(mask, width));
      break;
    }
    case uefi::EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE: {
      UINTN width = __builtin_va_arg(args, UINTN);
      uint64_t address = __builtin_va_arg(args, uint64_t);
      UINTN count = __builtin_va_arg(args, UINTN);
      const void* buffer = __builtin_va_arg(args, const void*);
      if (width > uefi::EfiBootScriptWidthUint64 || buffer == nullptr || count == 0) {
        status = fw::EFI_INVALID_PARAMETER;
        Report("bootscript %d pci_config_write width %ld count %ld status %r", entry, width, count,
               status);
        break;
      }
      const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
      for (UINTN i = 0; i < count; ++i)
        Report("bootscript %d pci_config_write width %ld address 0x%lx count %ld value 0x%lx",
               entry, width, address, count, ReadWidth(bytes + (i << width), width));
      break;
    }
    default:
      status = fw::EFI_UNSUPPORTED;
      Report("bootscript %d opcode 0x%lx status %r", entry, opCode, status);
      break;
  }
  __builtin_va_end(args);
  return status;
}

EfiStatus EFIAPI BootScriptUnsupported() { return fw::EFI_UNSUPPORTED; }

struct S3SaveStateInterface {
  decltype(&BootScriptWrite) Write;
  decltype(&BootScriptUnsupported) Insert;
  decltype(&BootScriptUnsupported) Label;
  decltype(&BootScriptUnsupported) Compare;
};
static_assert(sizeof(S3SaveStateInterface) == sizeof(uefi::EFI_S3_SAVE_STATE_PROTOCOL));
S3SaveStateInterface gS3SmmSaveState = {BootScriptWrite, BootScriptUnsupported,
                                        BootScriptUnsupported, BootScriptUnsupported};

// Nobody calls through it; its presence is all that counts.
uint64_t gRequiredProtocol;

// --- The software SMI --------------------------------------------------------------------------

const char* EventName(uint8_t event) {
  switch (event) {
    case kEventS3Entry:
      return "S3 entry";
    case kEventS4Entry:
      return "S4 entry";
    case kEventS5Entry:
      return "S5 entry";
    case kEventPowerButton:
      return "power button";
    default:
      return nullptr;
  }
}

bool Matches(const HandlerRecord& record, uint8_t event) {
  if (event == kEventPowerButton)
    return record.Kind == Source::kPowerButton &&
           record.Context.PowerButton.Phase == uefi::EfiPowerButtonEntry;
  return record.Kind == Source::kSx && record.Context.Sx.Phase == uefi::SxEntry &&
         record.Context.Sx.Type == uint32_t(uefi::SxS3 + (event - kEventS3Entry));
}

uint32_t gSoftwareSmis;

uefi::EFI_SMM_SYSTEM_TABLE2* gSmst;
bool gPublished;

// Installs the protocols that BoardWakeSmm's dependency expression names.
void PublishProtocols() {
  struct Install {
    const uefi::EFI_GUID* Guid;
    void* Interface;
    const char* Name;
  };
  const Install installs[] = {
      {&uefi::kEfiSmmSxDispatch2ProtocolGuid, &gSxDispatch, "sx dispatch"},
      {&uefi::kEfiSmmPowerButtonDispatch2ProtocolGuid, &gPowerButtonDispatch,
       "power button dispatch"},
      {&uefi::kEfiS3SmmSaveStateProtocolGuid, &gS3SmmSaveState, "s3 smm save state"},
      {&uefi::kSmmRequiredProtocolGuid, &gRequiredProtocol, "441FFA18"},
  };
  uefi::EFI_HANDLE handle = nullptr;
  for (const Install& install : installs) {
    EfiStatus status = gSmst->SmmInstallProtocolInterface(
        &handle, install.Guid, uefi::EFI_NATIVE_INTERFACE, install.Interface);
    Report("installed %a %r", install.Name, status);
  }
  gPublished = true;
}

// Called by the SMM core on every SMI; acts only on ours.
EfiStatus EFIAPI RootSmiHandler(uefi::EFI_HANDLE, const void*, void*, UINTN*) {
  if (fw::PortRead8(kApmControlPort) != kWakeTestCommand) return kWarnSourcePending;
  uint8_t event = fw::PortRead8(kApmStatusPort);
  if (event == kEventNone) return kWarnSourcePending;
  fw::PortWrite8(kApmStatusPort, kEventNone);
  uint32_t smi = ++gSoftwareSmis;
  if (event == kEventPublish) {
    Report("smi %d publish", smi);
    if (!gPublished) PublishProtocols();
    return kWarnSourceQuiesced;
  }
  const char* name = EventName(event);
  if (name == nullptr) {
    Report("smi %d event %d unknown", smi, event);
    return kWarnSourceQuiesced;
  }
  Report("smi %d %a", smi, name);
  uint32_t run = 0;
  for (HandlerRecord& record : gHandlers) {
    if (!Matches(record, event)) continue;
    // As a PI dispatcher calls a child: its dispatch handle, a copy of the context it was
    // registered with, and no communication buffer.
    RegisteredContext context = record.Context;
    UINTN commBufferSize = 0;
    EfiStatus status = record.Handler(HandleOf(record), &context, nullptr, &commBufferSize);
    Report("smi %d %a handler %p status %r", smi, name, reinterpret_cast<uint64_t>(record.Handler),
           status);
    ++run;
  }
  Report("smi %d %a handlers run %d", smi, name, run);
  return kWarnSourceQuiesced;
}

void ReportSmram(uefi::EFI_BOOT_SERVICES* bootServices) {
  void* interface = nullptr;
  if (IsError(bootServices->LocateProtocol(&kEfiSmmAccess2ProtocolGuid, nullptr, &interface)) ||
      interface == nullptr) {
    Report("smram unknown");
    return;
  }
  auto* access = static_cast<EFI_SMM_ACCESS2_PROTOCOL*>(interface);
  EFI_SMRAM_DESCRIPTOR map[8];
  UINTN size = sizeof map;
  EfiStatus status = access->GetCapabilities(access, &size, map);
  if (IsError(status)) {
    Report("smram unknown %r", status);
    return;
  }
  for (UINTN i = 0; i < size / sizeof map[0]; ++i)
    Report("smram 0x%lx 0x%lx state 0x%lx", map[i].PhysicalStart, map[i].PhysicalSize,
           map[i].RegionState);
}

}  // namespace

extern "C" EfiStatus EFIAPI SxSmmEntry(uefi::EFI_HANDLE, uefi::EFI_SYSTEM_TABLE* systemTable) {
  Report("entry at %p", reinterpret_cast<uint64_t>(&SxSmmEntry));
  void* interface = nullptr;
  EfiStatus status = systemTable->BootServices->LocateProtocol(&uefi::kEfiSmmBase2ProtocolGuid,
                                                               nullptr, &interface);
  auto* base2 = static_cast<uefi::EFI_SMM_BASE2_PROTOCOL*>(interface);
  uefi::EFI_SMM_SYSTEM_TABLE2* smst = nullptr;
  if (!IsError(status) && base2 != nullptr) status = base2->GetSmstLocation(base2, &smst);
  if (IsError(status) || smst == nullptr) {
    Report("no SMM system table %r", status);
    return IsError(status) ? status : fw::EFI_NOT_FOUND;
  }
  ReportSmram(systemTable->BootServices);
  gSmst = smst;

  uefi::EFI_HANDLE root = nullptr;
  status = smst->SmiHandlerRegister(RootSmiHandler, nullptr, &root);
  Report("root handler %r command 0x%x", status, kWakeTestCommand);
  return status;
}
