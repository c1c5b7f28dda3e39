// Boot program of the real-firmware sleep test (x86-64 only). By the time it runs, OVMF has
// signalled the end of DXE and locked SMM. It reports where OVMF loaded the SMM drivers that came
// from flash and what "Setup" holds, then raises the sleep and power-button events through the
// test SMM driver's software SMI (S3 entry twice, S4, S5, power button). Without "Setup" it then
// writes "Setup" and powers off (the test boots again); with it, it points the ACPI FACS waking
// vector at a real-mode routine of its own below 1 MiB and enters S3 through PM1a_CNT. OVMF's
// resume path replays the boot script and jumps to the routine, which prints "realfw-wake" on
// QEMU's debug console and powers the machine off. The test scripts read the "realfw:" lines.
#include <stddef.h>
#include <stdint.h>

#include "board_dxe/format.h"
#include "boot_program.h"
#include "chipset/io_backend.h"
#include "uefi/dxe.h"
#include "uefi/guids.h"
#include "wake_test_smi.h"

namespace {

using uefi::EFI_STATUS;
using uefi::UINTN;

uefi::EFI_SYSTEM_TABLE* gSystemTable;
uefi::EFI_BOOT_SERVICES* gBoot;

constexpr uint32_t kSetupSize = 2703;
constexpr uint32_t kWakeOptionsOffset = 2698;
// Options written on the first boot: bits 11/13 clear, 9, 16 and 15 set (2 and 0xFF count as set).
constexpr uint8_t kWakeOptions[4] = {0, 1, 2, 0xFF};
uint8_t gSetup[kSetupSize];

// The test SMM driver's software SMI: event code on the APM status port, then the command.
using realfw::kApmControlPort;
using realfw::kApmStatusPort;
using realfw::kDebugConsolePort;
using realfw::kWakeTestCommand;
constexpr uint32_t kSmiAcknowledgeReads = 100000;
struct SmiEvent {
  uint8_t Code;
  const char* Name;
};
constexpr SmiEvent kSmiEvents[] = {
    {realfw::kEventS3Entry, "S3 entry"},         {realfw::kEventS3Entry, "S3 entry"},
    {realfw::kEventS4Entry, "S4 entry"},         {realfw::kEventS5Entry, "S5 entry"},
    {realfw::kEventPowerButton, "power button"},
};

constexpr uint16_t kSlpEn = 1 << 13;
constexpr uint16_t kSlpTypMask = 7 << 10;

// File GUIDs of the SMM drivers and BoardDxe in OVMF's flash.
struct FlashImage {
  const char* Name;
  uefi::EFI_GUID Guid;
};
constexpr FlashImage kFlashImages[] = {
    {"BoardWakeSmm",
     {0xCF032319, 0x63E8, 0x4CD7, {0xA9, 0x18, 0xDB, 0xD3, 0xFF, 0xEF, 0xFE, 0xFD}}},
    {"RealFwSxSmm", {0x5B2C6E1A, 0x0D47, 0x4F38, {0x9E, 0x21, 0x7A, 0x6C, 0x3B, 0x9D, 0x84, 0xF0}}},
    {"BoardDxe", {0xFC49CD76, 0xAFD2, 0x4A45, {0xBD, 0x1C, 0xDF, 0x51, 0xD7, 0x74, 0xD4, 0x73}}},
};

constexpr uefi::EFI_GUID kAcpi20TableGuid = {
    0x8868E871, 0xE4F1, 0x11D3, {0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};

// Boot services this program calls that the shared table keeps as plain slots.
using AllocatePagesFn = EFI_STATUS(EFIAPI*)(uint32_t Type, uint32_t MemoryType, UINTN Pages,
                                            uint64_t* Memory);
using LocateHandleBufferFn = EFI_STATUS(EFIAPI*)(uint32_t SearchType,
                                                 const uefi::EFI_GUID* Protocol, void* SearchKey,
                                                 UINTN* NoHandles, uefi::EFI_HANDLE** Buffer);
constexpr uint32_t kAllocateMaxAddress = 1;
constexpr uint32_t kEfiLoaderData = 2;
constexpr uint32_t kByProtocol = 2;
constexpr uint8_t kMediaPiwgFwFile = 6;

constexpr unsigned kStatusTopBit = sizeof(EFI_STATUS) * 8 - 1;
bool IsError(EFI_STATUS status) { return (status >> kStatusTopBit) != 0; }

using realfw::ReadLe;
using realfw::SameBytes;

void Print(const char* format, ...) {
  fw::FormatArgs args;
  __builtin_va_start(args, format);
  realfw::ConOutLine(gSystemTable, format, args);
  __builtin_va_end(args);
}

const uint8_t* Pointer(uint64_t address) {
  return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
}

// The loaded images whose file path names one of our flash files: where their core put them.
void ReportFlashImages() {
  UINTN count = 0;
  uefi::EFI_HANDLE* handles = nullptr;
  auto locate = reinterpret_cast<LocateHandleBufferFn>(gBoot->LocateHandleBuffer);
  if (IsError(locate(kByProtocol, &uefi::kEfiLoadedImageProtocolGuid, nullptr, &count, &handles)))
    return;
  for (UINTN i = 0; i < count; ++i) {
    void* interface = nullptr;
    if (IsError(gBoot->HandleProtocol(handles[i], &uefi::kEfiLoadedImageProtocolGuid, &interface)))
      continue;
    auto* loaded = static_cast<uefi::EFI_LOADED_IMAGE_PROTOCOL*>(interface);
    const uint8_t* node = reinterpret_cast<const uint8_t*>(loaded->FilePath);
    for (unsigned hops = 0; node != nullptr && hops < 8 && node[0] != uefi::END_DEVICE_PATH_TYPE;
         ++hops) {
      size_t length = ReadLe(node + 2, 2);
      if (length < 4) break;
      if (node[0] == uefi::MEDIA_DEVICE_PATH && node[1] == kMediaPiwgFwFile && length == 20) {
        for (const FlashImage& image : kFlashImages)
          if (SameBytes(node + 4, &image.Guid, sizeof image.Guid))
            Print("image %a base %p size 0x%lx", image.Name,
                  reinterpret_cast<uint64_t>(loaded->ImageBase), loaded->ImageSize);
      }
      node += length;
    }
  }
  gBoot->FreePool(handles);
}

// q35's SMRAM control register (host bridge 0:0.0, 0x9D): D_LCK (bit 4) is set once the firmware
// has locked SMRAM, which OVMF does before it starts a boot program.
void ReportSmramLock() {
  fw::PortWrite32(0xCF8, 0x80000000u | 0x9C);
  uint32_t smram = (fw::PortRead32(0xCFC) >> 8) & 0xFF;
  Print("smram control 0x%x %a", smram, (smram & 0x10) != 0 ? "locked" : "open");
}

bool ReadSetup() {
  UINTN size = sizeof gSetup;
  EFI_STATUS status = gSystemTable->RuntimeServices->GetVariable(
      u"Setup", &uefi::kSetupVariableGuid, nullptr, &size, gSetup);
  if (IsError(status) || size < kWakeOptionsOffset + 4) {
    Print("Setup absent %r", status);
    return false;
  }
  Print("Setup present size %ld options %d %d %d %d", size, gSetup[kWakeOptionsOffset],
        gSetup[kWakeOptionsOffset + 1], gSetup[kWakeOptionsOffset + 2],
        gSetup[kWakeOptionsOffset + 3]);
  return true;
}

void WriteSetup() {
  for (uint32_t i = 0; i < 4; ++i) gSetup[kWakeOptionsOffset + i] = kWakeOptions[i];
  EFI_STATUS status = gSystemTable->RuntimeServices->SetVariable(
      u"Setup", &uefi::kSetupVariableGuid,
      uefi::EFI_VARIABLE_NON_VOLATILE | uefi::EFI_VARIABLE_BOOTSERVICE_ACCESS |
          uefi::EFI_VARIABLE_RUNTIME_ACCESS,
      sizeof gSetup, gSetup);
  Print("set Setup %r", status);
}

// The SMI may be taken a few instructions after the write: each event waits until the test
// driver has cleared the status port, so that the next one does not overwrite it.
void RaiseSmis() {
  for (const SmiEvent& event : kSmiEvents) {
    fw::PortWrite8(kApmStatusPort, event.Code);
    fw::PortWrite8(kApmControlPort, kWakeTestCommand);
    uint32_t reads = 1;
    while (fw::PortRead8(kApmStatusPort) != 0 && reads < kSmiAcknowledgeReads) ++reads;
    Print("smi %a raised, %a after %d reads", event.Name,
          reads < kSmiAcknowledgeReads ? "handled" : "not handled", reads);
  }
}

// The ACPI tables S3 needs, from the XSDT.
struct AcpiSleep {
  const uint8_t* Fadt;
  uint8_t* Facs;
  const uint8_t* Dsdt;
  uint16_t Pm1aControl;
};

bool FindAcpi(AcpiSleep& acpi) {
  const uint8_t* rsdp = nullptr;
  for (UINTN i = 0; i < gSystemTable->NumberOfTableEntries; ++i)
    if (SameBytes(&gSystemTable->ConfigurationTable[i].VendorGuid, &kAcpi20TableGuid, 16))
      rsdp = static_cast<const uint8_t*>(gSystemTable->ConfigurationTable[i].VendorTable);
  if (rsdp == nullptr || !SameBytes(rsdp, "RSD PTR ", 8)) return false;
  const uint8_t* xsdt = Pointer(ReadLe(rsdp + 24, 8));
  uint32_t length = static_cast<uint32_t>(ReadLe(xsdt + 4, 4));
  acpi.Fadt = nullptr;
  for (uint32_t at = 36; at + 8 <= length; at += 8) {
    const uint8_t* table = Pointer(ReadLe(xsdt + at, 8));
    if (SameBytes(table, "FACP", 4)) acpi.Fadt = table;
  }
  if (acpi.Fadt == nullptr) return false;
  uint32_t fadtLength = static_cast<uint32_t>(ReadLe(acpi.Fadt + 4, 4));
  uint64_t facs = ReadLe(acpi.Fadt + 36, 4);
  if (fadtLength >= 140 && ReadLe(acpi.Fadt + 132, 8) != 0) facs = ReadLe(acpi.Fadt + 132, 8);
  uint64_t dsdt = ReadLe(acpi.Fadt + 40, 4);
  if (fadtLength >= 148 && ReadLe(acpi.Fadt + 140, 8) != 0) dsdt = ReadLe(acpi.Fadt + 140, 8);
  acpi.Facs = const_cast<uint8_t*>(Pointer(facs));
  acpi.Dsdt = Pointer(dsdt);
  acpi.Pm1aControl = static_cast<uint16_t>(ReadLe(acpi.Fadt + 64, 4));
  return SameBytes(acpi.Facs, "FACS", 4) && SameBytes(acpi.Dsdt, "DSDT", 4) &&
         acpi.Pm1aControl != 0;
}

// SLP_TYPa of a sleep state from the DSDT's Name(\_Sx, Package(){a, b, ...}); -1 when absent.
int32_t SleepType(const uint8_t* dsdt, char state) {
  uint32_t length = static_cast<uint32_t>(ReadLe(dsdt + 4, 4));
  const char name[4] = {'_', 'S', state, '_'};
  for (uint32_t at = 36; at + 9 <= length; ++at) {
    // NameOp, the name, PackageOp, a one-byte PkgLength, NumElements, the first element.
    if (dsdt[at] != 0x08 || !SameBytes(dsdt + at + 1, name, 4) || dsdt[at + 5] != 0x12) continue;
    const uint8_t* element = dsdt + at + 8;
    if (element[0] == 0x0A) return element[1];                        // BytePrefix
    if (element[0] == 0x00 || element[0] == 0x01) return element[0];  // ZeroOp, OneOp
    return -1;
  }
  return -1;
}

// Real-mode code at a page boundary (CS = page >> 4, IP = 0): prints "realfw-wake" on the debug
// console, then writes SLP_TYP(S5) | SLP_EN to PM1a_CNT and halts.
size_t WakeRoutine(uint8_t* code, uint16_t pm1aControl, uint16_t s5Type) {
  size_t n = 0;
  code[n++] = 0xFA;  // cli
  code[n++] = 0xBA;  // mov dx, debug console
  code[n++] = uint8_t(kDebugConsolePort);
  code[n++] = uint8_t(kDebugConsolePort >> 8);
  for (const char* c = "realfw-wake\n"; *c != 0; ++c) {
    code[n++] = 0xB0;  // mov al, c
    code[n++] = uint8_t(*c);
    code[n++] = 0xEE;  // out dx, al
  }
  uint16_t sleep = uint16_t(s5Type << 10) | kSlpEn;
  code[n++] = 0xBA;  // mov dx, PM1a_CNT
  code[n++] = uint8_t(pm1aControl);
  code[n++] = uint8_t(pm1aControl >> 8);
  code[n++] = 0xB8;  // mov ax, SLP_TYP(S5) | SLP_EN
  code[n++] = uint8_t(sleep);
  code[n++] = uint8_t(sleep >> 8);
  code[n++] = 0xEF;  // out dx, ax
  code[n++] = 0xF4;  // hlt
  code[n++] = 0xEB;  // jmp back to the hlt
  code[n++] = 0xFD;
  return n;
}

void EnterS3() {
  AcpiSleep acpi{};
  if (!FindAcpi(acpi)) {
    Print("S3 no ACPI tables");
    return;
  }
  int32_t s3Type = SleepType(acpi.Dsdt, '3');
  int32_t s5Type = SleepType(acpi.Dsdt, '5');
  Print("acpi facs %p pm1a_cnt 0x%x slp_typ s3 %d s5 %d", reinterpret_cast<uint64_t>(acpi.Facs),
        acpi.Pm1aControl, s3Type, s5Type);
  if (s3Type < 0 || s5Type < 0) {
    Print("S3 not offered by the DSDT");
    return;
  }
  uint64_t page = 0x9FFFF;
  auto allocatePages = reinterpret_cast<AllocatePagesFn>(gBoot->AllocatePages);
  EFI_STATUS status = allocatePages(kAllocateMaxAddress, kEfiLoaderData, 1, &page);
  if (IsError(status)) {
    Print("S3 no page below 1 MiB %r", status);
    return;
  }
  uint8_t* code = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(page));
  size_t size = WakeRoutine(code, acpi.Pm1aControl, uint16_t(s5Type));
  // FirmwareWakingVector (real mode); X_FirmwareWakingVector 0 so that the real-mode one counts.
  for (unsigned i = 0; i < 4; ++i) acpi.Facs[12 + i] = uint8_t(page >> (8 * i));
  if (ReadLe(acpi.Facs + 4, 4) >= 32)
    for (unsigned i = 0; i < 8; ++i) acpi.Facs[24 + i] = 0;
  Print("waking vector %p routine %d bytes", page, static_cast<int32_t>(size));
  Print("entering S3");
  uint16_t control = fw::PortRead16(acpi.Pm1aControl);
  fw::PortWrite16(acpi.Pm1aControl,
                  uint16_t((control & ~(kSlpTypMask | kSlpEn)) | (s3Type << 10) | kSlpEn));
  // Only reached when the machine did not sleep.
  Print("S3 not entered");
}

}  // namespace

extern "C" EFI_STATUS EFIAPI EfiMain(uefi::EFI_HANDLE, uefi::EFI_SYSTEM_TABLE* SystemTable) {
  gSystemTable = SystemTable;
  gBoot = SystemTable->BootServices;
  Print("start");
  ReportFlashImages();
  ReportSmramLock();
  bool setup = ReadSetup();
  RaiseSmis();
  if (setup) {
    EnterS3();
  } else {
    WriteSetup();
  }
  Print("done");
  SystemTable->RuntimeServices->ResetSystem(uefi::EfiResetShutdown, 0, 0, nullptr);
  return 0;
}
