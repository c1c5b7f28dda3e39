// Boot program of the real-firmware tests: reports what the PEI modules left (their HOBs in the
// HOB list, the LPC bridge's decode registers), sets "PchSetup", loads and starts BoardDxe.efi
// and BoardWakeSmm.efi from its own drive, signals ready to boot, reports the type-240 SMBIOS
// structures on the console and powers the machine off. The test scripts read the "realfw:"
// lines. Built for x86-64 (RealFwBoot) and IA32 (RealFwBoot32) from this one source: every
// service is called in the native width.
#include <stddef.h>
#include <stdint.h>

#include "board_dxe/format.h"
#include "boot_program.h"
#include "chipset/io_backend.h"
#include "platform/handoff.h"
#include "platform/setup_variables.h"
#include "uefi/dxe.h"
#include "uefi/guids.h"
#include "uefi/hob.h"

namespace {

using fw::FormatText;
using uefi::EFI_STATUS;

constexpr uint8_t kOemVersionType = 240;
constexpr uint8_t kEndOfTableType = 127;

uefi::EFI_SYSTEM_TABLE* gSystemTable;
uefi::EFI_BOOT_SERVICES* gBoot;
uint32_t gReadyToBootNotifications;
uint8_t gPchSetup[fw::PchSetupSize];

constexpr unsigned kStatusTopBit = sizeof(EFI_STATUS) * 8 - 1;

bool IsError(EFI_STATUS status) { return (status >> kStatusTopBit) != 0; }

// The formatter names 64-bit status values: an IA32 status has its error bit at bit 31.
uint64_t Wide(EFI_STATUS status) {
  uint64_t low = status & ~(EFI_STATUS{1} << kStatusTopBit);
  return IsError(status) ? (low | 1ull << 63) : low;
}

using realfw::ReadLe;

void Print(const char* format, ...) {
  fw::FormatArgs args;
  __builtin_va_start(args, format);
  realfw::ConOutLine(gSystemTable, format, args);
  __builtin_va_end(args);
}

bool SameGuid(const uefi::EFI_GUID& a, const uefi::EFI_GUID& b) {
  return realfw::SameBytes(&a, &b, sizeof a);
}

void SetPchSetup() {
  // Watchdog enabled and halted, timer value 300.
  gPchSetup[fw::PchSetupWatchdogEnable] = 1;
  gPchSetup[fw::PchSetupWatchdogHalt] = 1;
  gPchSetup[fw::PchSetupWatchdogTimeout] = 0x2C;
  gPchSetup[fw::PchSetupWatchdogTimeout + 1] = 0x01;
  EFI_STATUS status = gSystemTable->RuntimeServices->SetVariable(
      fw::PchSetupVariableName, &uefi::kPchSetupVariableGuid,
      uefi::EFI_VARIABLE_NON_VOLATILE | uefi::EFI_VARIABLE_BOOTSERVICE_ACCESS |
          uefi::EFI_VARIABLE_RUNTIME_ACCESS,
      sizeof gPchSetup, gPchSetup);
  Print("set PchSetup %r", Wide(status));
}

// The device path of a file in the root of the drive this program was loaded from.
uefi::EFI_DEVICE_PATH_PROTOCOL* FilePathOnBootDrive(uefi::EFI_HANDLE image, const char16_t* name,
                                                    uint8_t* buffer, size_t capacity) {
  void* interface = nullptr;
  if (IsError(gBoot->HandleProtocol(image, &uefi::kEfiLoadedImageProtocolGuid, &interface)))
    return nullptr;
  auto* loaded = static_cast<uefi::EFI_LOADED_IMAGE_PROTOCOL*>(interface);
  if (IsError(gBoot->HandleProtocol(loaded->DeviceHandle, &uefi::kEfiDevicePathProtocolGuid,
                                    &interface)))
    return nullptr;
  const uint8_t* node = static_cast<const uint8_t*>(interface);
  size_t used = 0;
  while (
      !(node[0] == uefi::END_DEVICE_PATH_TYPE && node[1] == uefi::END_ENTIRE_DEVICE_PATH_SUBTYPE)) {
    size_t length = ReadLe(node + 2, 2);
    if (length < 4 || used + length > capacity) return nullptr;
    for (size_t i = 0; i < length; ++i) buffer[used + i] = node[i];
    used += length;
    node += length;
  }
  size_t units = 0;
  while (name[units] != 0) ++units;
  size_t fileNode = 4 + 2 * (units + 1);
  if (used + fileNode + 4 > capacity) return nullptr;
  uint8_t* out = buffer + used;
  out[0] = uefi::MEDIA_DEVICE_PATH;
  out[1] = uefi::MEDIA_FILEPATH_DP;
  out[2] = static_cast<uint8_t>(fileNode);
  out[3] = static_cast<uint8_t>(fileNode >> 8);
  for (size_t i = 0; i <= units; ++i) {
    out[4 + 2 * i] = static_cast<uint8_t>(name[i]);
    out[5 + 2 * i] = static_cast<uint8_t>(name[i] >> 8);
  }
  out += fileNode;
  out[0] = uefi::END_DEVICE_PATH_TYPE;
  out[1] = uefi::END_ENTIRE_DEVICE_PATH_SUBTYPE;
  out[2] = 4;
  out[3] = 0;
  return reinterpret_cast<uefi::EFI_DEVICE_PATH_PROTOCOL*>(buffer);
}

void LoadAndStart(uefi::EFI_HANDLE self, const char* label, const char16_t* file) {
  uint8_t pathBuffer[512];
  uefi::EFI_DEVICE_PATH_PROTOCOL* path =
      FilePathOnBootDrive(self, file, pathBuffer, sizeof pathBuffer);
  if (path == nullptr) {
    Print("%a no device path", label);
    return;
  }
  uefi::EFI_HANDLE image = nullptr;
  EFI_STATUS status = gBoot->LoadImage(0, self, path, nullptr, 0, &image);
  Print("%a load %r", label, Wide(status));
  if (IsError(status)) return;
  status = gBoot->StartImage(image, nullptr, nullptr);
  Print("%a start %r", label, Wide(status));
}

void EFIAPI CountReadyToBoot(uefi::EFI_EVENT, void*) { ++gReadyToBootNotifications; }

void SignalReadyToBoot() {
  uefi::EFI_EVENT event = nullptr;
  EFI_STATUS status =
      gBoot->CreateEventEx(uefi::EVT_NOTIFY_SIGNAL, uefi::TPL_CALLBACK, &CountReadyToBoot, nullptr,
                           &uefi::kEfiEventReadyToBootGuid, &event);
  if (!IsError(status)) status = gBoot->SignalEvent(event);
  Print("ready to boot signalled %r, notified %d", Wide(status), gReadyToBootNotifications);
  if (event != nullptr) gBoot->CloseEvent(event);
}

struct SmbiosTable {
  const uint8_t* start;
  const uint8_t* end;
  const char* entry;
};

SmbiosTable FindSmbiosTable() {
  SmbiosTable found = {nullptr, nullptr, "none"};
  for (uefi::UINTN i = 0; i < gSystemTable->NumberOfTableEntries; ++i) {
    const uefi::EFI_CONFIGURATION_TABLE& entry = gSystemTable->ConfigurationTable[i];
    const uint8_t* ep = static_cast<const uint8_t*>(entry.VendorTable);
    if (SameGuid(entry.VendorGuid, uefi::kEfiSmbios3TableGuid) && ep[0] == '_' && ep[1] == 'S' &&
        ep[2] == 'M' && ep[3] == '3' && ep[4] == '_') {
      const uint8_t* table =
          reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(ReadLe(ep + 0x10, 8)));
      return {table, table + ReadLe(ep + 0x0C, 4), "3.x"};
    }
    if (SameGuid(entry.VendorGuid, uefi::kEfiSmbiosTableGuid) && ep[0] == '_' && ep[1] == 'S' &&
        ep[2] == 'M' && ep[3] == '_') {
      const uint8_t* table =
          reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(ReadLe(ep + 0x18, 4)));
      found = {table, table + ReadLe(ep + 0x16, 2), "2.x"};
    }
  }
  return found;
}

// Walks the table; reports (when asked) and counts the type-240 structures.
uint32_t OemVersionStructures(bool report) {
  SmbiosTable table = FindSmbiosTable();
  uint32_t structures = 0;
  uint32_t count = 0;
  const uint8_t* p = table.start;
  while (p != nullptr && p + 4 <= table.end && p[1] >= 4) {
    const uint8_t* q = p + p[1];
    while (q + 1 < table.end && !(q[0] == 0 && q[1] == 0)) ++q;
    const uint8_t* next = q + 2;
    if (p[0] == kOemVersionType) {
      ++count;
      if (report) {
        Print("t240 handle 0x%04x size %d", static_cast<uint32_t>(ReadLe(p + 2, 2)),
              static_cast<int32_t>(next - p));
        char hex[100];
        size_t used = 0;
        for (const uint8_t* b = p; b < next && used + 4 < sizeof hex; ++b)
          used += FormatText(hex + used, used ? " %02X" : "%02X", *b);
        Print("t240 bytes %a", hex);
      }
    }
    ++structures;
    if (p[0] == kEndOfTableType) break;
    p = next;
  }
  Print("smbios %a entry point, %d structures", table.entry, structures);
  return count;
}

const void* ConfigurationTable(const uefi::EFI_GUID& guid) {
  for (uefi::UINTN i = 0; i < gSystemTable->NumberOfTableEntries; ++i)
    if (SameGuid(gSystemTable->ConfigurationTable[i].VendorGuid, guid))
      return gSystemTable->ConfigurationTable[i].VendorTable;
  return nullptr;
}

// The GUID-extension HOBs of the board's PEI modules, as the DXE phase receives them: how many
// there are, and the data of the first (platform/handoff.h: LpcRangeHob's records,
// GpioUnlockRecord's entries, one per group dword), as far as the HOB's length reaches.
void ReportPeiHandOffs() {
  const uint8_t* hob = static_cast<const uint8_t*>(ConfigurationTable(uefi::kEfiHobListGuid));
  if (hob == nullptr) {
    Print("hob list none");
    return;
  }
  uint32_t hobs = 0;
  uint32_t lpcRanges = 0;
  uint32_t unlockRecords = 0;
  const uint8_t* lpcRange = nullptr;
  const uint8_t* unlockRecord = nullptr;
  for (;;) {
    const auto* header = reinterpret_cast<const uefi::EFI_HOB_GENERIC_HEADER*>(hob);
    ++hobs;
    if (header->HobType == uefi::EFI_HOB_TYPE_END_OF_HOB_LIST || header->HobLength < 8) break;
    if (header->HobType == uefi::EFI_HOB_TYPE_GUID_EXTENSION) {
      const auto* named = reinterpret_cast<const uefi::EFI_HOB_GUID_TYPE*>(hob);
      if (SameGuid(named->Name, uefi::kLpcRangeHobGuid) && lpcRanges++ == 0) lpcRange = hob;
      if (SameGuid(named->Name, uefi::kGpioUnlockRecordGuid) && unlockRecords++ == 0)
        unlockRecord = hob;
    }
    hob += header->HobLength;
  }
  Print("hob list %d hobs", hobs);
  Print("LpcRangeHob count %d", lpcRanges);
  if (lpcRange != nullptr) {
    const auto* lpc = reinterpret_cast<const fw::LpcRangeHob*>(lpcRange);
    const uint32_t length = lpc->Header.Header.HobLength;
    Print("LpcRangeHob length %d", length);
    for (uint32_t i = 0;
         i < fw::LpcRangeRecordCount &&
         offsetof(fw::LpcRangeHob, Records) + sizeof(fw::LpcRangeRecord) * (i + 1) <= length;
         ++i) {
      const fw::LpcRangeRecord& r = lpc->Records[i];
      Print("LpcRangeHob record %d %04x %04x %04x %04x %04x %04x %d %d", i, uint32_t{r.PrevStart},
            uint32_t{r.Start}, uint32_t{r.End}, uint32_t{r.BlockStart}, uint32_t{r.BlockEnd},
            uint32_t{r.Length}, uint32_t{r.InUse}, uint32_t{r.Changed});
    }
  }
  Print("GpioUnlockRecord count %d", unlockRecords);
  if (unlockRecord != nullptr) {
    const uint32_t length =
        reinterpret_cast<const uefi::EFI_HOB_GENERIC_HEADER*>(unlockRecord)->HobLength;
    Print("GpioUnlockRecord length %d", length);
    // A record from elsewhere may hold more or fewer entries than ours: its length says.
    const auto* entries = reinterpret_cast<const fw::GpioUnlockEntry*>(
        unlockRecord + offsetof(fw::GpioUnlockRecord, Entries));
    for (uint32_t entry = 0;
         offsetof(fw::GpioUnlockRecord, Entries) + sizeof(fw::GpioUnlockEntry) * (entry + 1) <=
         length;
         ++entry) {
      Print("GpioUnlockRecord entry %d %08x %08x", entry, entries[entry].PadConfigUnlock,
            entries[entry].OutputUnlock);
    }
  }
}

// Configuration mechanism #1 (ports 0xCF8/0xCFC), the way BoardSioPei itself reaches the bridge.
uint32_t PciConfigRead32(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg) {
  fw::PortWrite32(0xCF8, 0x80000000u | bus << 16 | device << 11 | function << 8 | (reg & 0xFC));
  return fw::PortRead32(0xCFC);
}

// The LPC/eSPI bridge (bus 0, device 31, function 0): I/O decode ranges and enables, and the
// four generic range slots of target 0.
void ReportLpcDecode() {
  uint32_t ranges = PciConfigRead32(0, 31, 0, 0x80);
  Print("lpc 80 %04x", ranges & 0xFFFF);
  Print("lpc 82 %04x", ranges >> 16);
  for (uint32_t reg = 0x84; reg <= 0x90; reg += 4)
    Print("lpc %02x %08x", reg, PciConfigRead32(0, 31, 0, reg));
}

}  // namespace

extern "C" EFI_STATUS EFIAPI EfiMain(uefi::EFI_HANDLE ImageHandle,
                                     uefi::EFI_SYSTEM_TABLE* SystemTable) {
  gSystemTable = SystemTable;
  gBoot = SystemTable->BootServices;
  Print("start");
  ReportPeiHandOffs();
  ReportLpcDecode();
  SetPchSetup();
  Print("t240 before %d", OemVersionStructures(false));
  LoadAndStart(ImageHandle, "BoardDxe", u"\\BoardDxe.efi");
  LoadAndStart(ImageHandle, "BoardWakeSmm", u"\\BoardWakeSmm.efi");
  SignalReadyToBoot();
  uint32_t after = OemVersionStructures(true);
  Print("t240 after %d", after);
  Print("done");
  SystemTable->RuntimeServices->ResetSystem(uefi::EfiResetShutdown, 0, 0, nullptr);
  return 0;
}
