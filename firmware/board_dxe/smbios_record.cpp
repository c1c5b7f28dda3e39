/*
 * Adds an OEM SMBIOS structure that carries the firmware version text. It locates the SMBIOS
 * protocol and keeps it in gBoardDxe, counts the records already present, and builds a six-byte
 * formatted area followed by two strings in a stack buffer before adding it.
 */
#include "board_dxe/board_dxe.h"
#include "board_dxe/format.h"
#include "uefi/guids.h"

namespace fw::inline FW_PHASE {

namespace {
constexpr char kVersionFormat[] = "%s%d%02d";
constexpr char kVersionPrefix[] = "T4W18";
constexpr int32_t kVersionMajor = 2;
constexpr int32_t kVersionMinor = 2;
constexpr char kSecondText[] = "N/A";
constexpr char kStringFormat[] = "%s";
}  // namespace

void AddSmbiosOemVersionRecord() {
  uefi::EFI_SMBIOS_HANDLE handle = uefi::SMBIOS_HANDLE_PI_RESERVED;
  void* interface = nullptr;
  if (EfiIsError(gBoardDxe.BootServices->LocateProtocol(&uefi::kEfiSmbiosProtocolGuid, nullptr,
                                                        &interface))) {
    return;
  }
  uefi::EFI_SMBIOS_PROTOCOL* smbios = static_cast<uefi::EFI_SMBIOS_PROTOCOL*>(interface);
  gBoardDxe.Smbios = smbios;

  // GetNext from the reserved handle visits each record; the count goes into bytes 2-3, low byte
  // first.
  uint32_t present = 0;
  uefi::EFI_SMBIOS_TABLE_HEADER* found = nullptr;
  while (!EfiIsError(smbios->GetNext(smbios, &handle, nullptr, &found, nullptr))) ++present;

  char version[16];
  // With these constants the text is T4W18202: the prefix, then 2, then 2 padded to two digits.
  FormatText(version, kVersionFormat, kVersionPrefix, kVersionMajor, kVersionMinor);

  // Formatted area, two strings, and the extra 0 that ends the string set.
  uint8_t record[SmbiosOemVersionRecordSize + 16];
  record[0] = SmbiosOemVersionType;
  record[1] = SmbiosOemVersionLength;
  record[2] = static_cast<uint8_t>(present);
  record[3] = static_cast<uint8_t>(present >> 8);
  record[4] = 1;
  record[5] = 2;
  char* text = reinterpret_cast<char*>(record + SmbiosOemVersionLength);
  // FormatText's count leaves out its terminator, so +1 steps past it. The strings take 9 and 4
  // bytes, and with the final 0 the record is 6 + 9 + 4 + 1 = 20 bytes.
  text += FormatText(text, kStringFormat, version) + 1;
  text += FormatText(text, kStringFormat, kSecondText) + 1;
  *text = 0;

  handle = uefi::SMBIOS_HANDLE_PI_RESERVED;
  smbios->Add(smbios, nullptr, &handle, reinterpret_cast<uefi::EFI_SMBIOS_TABLE_HEADER*>(record));
}

}  // namespace fw::inline FW_PHASE
