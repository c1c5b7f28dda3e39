/*
 * Text forms of values used in output: hexadecimal numbers, GUIDs in registry form or by their
 * name in uefi::kGuidNames, EFI status codes by name, and escaping for markup.
 */
#include "sim/text.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "uefi/guid_names.h"

namespace sim {

std::string Hex(uint64_t value, unsigned digits) {
  char text[24];
  // digits is a minimum width, never a cut: Hex(0x1F, 4) is "0x001F" and Hex(0x12345, 1) is
  // "0x12345".
  std::snprintf(text, sizeof text, "0x%0*" PRIX64, int(digits), value);
  return text;
}

std::string GuidText(const uefi::EFI_GUID& g) {
  char text[40];
  // Data1 to Data3 print as numbers and Data4 as bytes in array order, which gives the registry
  // form on any host byte order.
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

bool SameGuid(const uefi::EFI_GUID& a, const uefi::EFI_GUID& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

std::string GuidName(const uefi::EFI_GUID& guid) {
  // The first table match wins; a GUID not in the table falls back to GuidText.
  for (const uefi::GuidName& k : uefi::kGuidNames) {
    if (SameGuid(*k.Guid, guid)) return k.Name;
  }
  return GuidText(guid);
}

std::string StatusText(uint64_t status) {
  struct Name {
    uint64_t code;  // without the error bit
    const char* text;
  };
  static const Name kErrors[] = {
      {1, "EFI_LOAD_ERROR"},      {2, "EFI_INVALID_PARAMETER"},   {3, "EFI_UNSUPPORTED"},
      {4, "EFI_BAD_BUFFER_SIZE"}, {5, "EFI_BUFFER_TOO_SMALL"},    {6, "EFI_NOT_READY"},
      {7, "EFI_DEVICE_ERROR"},    {8, "EFI_WRITE_PROTECTED"},     {9, "EFI_OUT_OF_RESOURCES"},
      {14, "EFI_NOT_FOUND"},      {15, "EFI_ACCESS_DENIED"},      {16, "EFI_NO_RESPONSE"},
      {18, "EFI_TIMEOUT"},        {19, "EFI_NOT_STARTED"},        {20, "EFI_ALREADY_STARTED"},
      {21, "EFI_ABORTED"},        {26, "EFI_SECURITY_VIOLATION"},
  };
  if (status == 0) return "EFI_SUCCESS";
  // Only bit 63 counts as the error bit. A 32-bit PEI error such as 0x8000000E must go through
  // WidenPeiStatus first (giving bit 63 plus 14, EFI_NOT_FOUND); otherwise it prints as hex.
  if (IsErrorStatus(status)) {
    for (const Name& n : kErrors) {
      if (n.code == (status & ~(1ull << 63))) return n.text;
    }
  }
  char text[24];
  // Warnings, which have no error bit, and unlisted errors fall through to 16-digit hex.
  std::snprintf(text, sizeof text, "0x%016" PRIX64, status);
  return text;
}

std::string MarkupEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace sim
