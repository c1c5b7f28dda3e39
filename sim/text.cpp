#include "sim/text.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace sim {

std::string Hex(uint64_t value, unsigned digits) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*" PRIX64, int(digits), value);
  return text;
}

std::string GuidText(const uefi::EFI_GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

bool SameGuid(const uefi::EFI_GUID& a, const uefi::EFI_GUID& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace sim
