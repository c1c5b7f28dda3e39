// Boot program of the real-firmware test: sets "PchSetup", loads and starts BoardDxe.efi and
// BoardWakeSmm.efi from its own drive, signals ready to boot, reports the type-240 SMBIOS
// structures on the console and powers the machine off. run_qemu.py reads the "realfw:" lines.
#include <stddef.h>
#include <stdint.h>

#include "board_dxe/format.h"
#include "uefi/dxe.h"
#include "uefi/guids.h"

namespace {

using fw::FormatText;
using uefi::DxeStatus;

constexpr uint32_t kPchSetupSize = 2207;
constexpr uint8_t kOemVersionType = 240;
constexpr uint8_t kEndOfTableType = 127;

uefi::EFI_SYSTEM_TABLE* gSystemTable;
uefi::EFI_BOOT_SERVICES* gBoot;
uint32_t gReadyToBootNotifications;
uint8_t gPchSetup[kPchSetupSize];

bool IsError(DxeStatus status) { return (status >> 63) != 0; }

void Print(const char* format, ...) {
  char text[128];
  FormatText(text, "realfw: ");
  fw::FormatArgs args;
  __builtin_va_start(args, format);
  fw::FormatTextV(text + 8, sizeof text - 8, format, args);
  __builtin_va_end(args);
  char16_t wide[sizeof text + 2];
  size_t n = 0;
  for (; text[n] != 0; ++n) wide[n] = static_cast<uint8_t>(text[n]);
  wide[n++] = u'\r';
  wide[n++] = u'\n';
  wide[n] = 0;
  gSystemTable->ConOut->OutputString(gSystemTable->ConOut, wide);
}

bool SameGuid(const uefi::EFI_GUID& a, const uefi::EFI_GUID& b) {
  const uint8_t* x = reinterpret_cast<const uint8_t*>(&a);
  const uint8_t* y = reinterpret_cast<const uint8_t*>(&b);
  for (size_t i = 0; i < sizeof a; ++i)
    if (x[i] != y[i]) return false;
  return true;
}

uint64_t ReadLe(const uint8_t* p, unsigned bytes) {
  uint64_t value = 0;
  for (unsigned i = 0; i < bytes; ++i) value |= uint64_t{p[i]} << (8 * i);
  return value;
}

void SetPchSetup() {
  // Watchdog enabled and halted, timer value 300.
  gPchSetup[17] = 1;
  gPchSetup[18] = 1;
  gPchSetup[19] = 0x2C;
  gPchSetup[20] = 0x01;
  DxeStatus status = gSystemTable->RuntimeServices->SetVariable(
      u"PchSetup", &uefi::kPchSetupVariableGuid,
      uefi::EFI_VARIABLE_NON_VOLATILE | uefi::EFI_VARIABLE_BOOTSERVICE_ACCESS |
          uefi::EFI_VARIABLE_RUNTIME_ACCESS,
      sizeof gPchSetup, gPchSetup);
  Print("set PchSetup %r", status);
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
  DxeStatus status = gBoot->LoadImage(0, self, path, nullptr, 0, &image);
  Print("%a load %r", label, status);
  if (IsError(status)) return;
  status = gBoot->StartImage(image, nullptr, nullptr);
  Print("%a start %r", label, status);
}

void EFIAPI CountReadyToBoot(uefi::EFI_EVENT, void*) { ++gReadyToBootNotifications; }

void SignalReadyToBoot() {
  uefi::EFI_EVENT event = nullptr;
  DxeStatus status =
      gBoot->CreateEventEx(uefi::EVT_NOTIFY_SIGNAL, uefi::TPL_CALLBACK, &CountReadyToBoot, nullptr,
                           &uefi::kEfiEventReadyToBootGuid, &event);
  if (!IsError(status)) status = gBoot->SignalEvent(event);
  Print("ready to boot signalled %r, notified %d", status, gReadyToBootNotifications);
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
      const uint8_t* table = reinterpret_cast<const uint8_t*>(ReadLe(ep + 0x10, 8));
      return {table, table + ReadLe(ep + 0x0C, 4), "3.x"};
    }
    if (SameGuid(entry.VendorGuid, uefi::kEfiSmbiosTableGuid) && ep[0] == '_' && ep[1] == 'S' &&
        ep[2] == 'M' && ep[3] == '_') {
      const uint8_t* table = reinterpret_cast<const uint8_t*>(ReadLe(ep + 0x18, 4));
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

}  // namespace

extern "C" DxeStatus EFIAPI EfiMain(uefi::EFI_HANDLE ImageHandle,
                                    uefi::EFI_SYSTEM_TABLE* SystemTable) {
  gSystemTable = SystemTable;
  gBoot = SystemTable->BootServices;
  Print("start");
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
