// HobFindGuidExtension over an arbitrary HOB list: records of any type and any length (lengths
// below the 8-byte header, GUID HOBs below the 24-byte GUID header, end-of-list records in the
// middle), laid out back to back at their lengths and closed by an end-of-list HOB, in a buffer
// of exactly that size. What must hold: the walk returns exactly the first GUID HOB of that name
// that a walk stopping at the end of the list and at any record too short for its header meets,
// and reads nothing beyond the list (ASan). Lengths are multiples of 8, as the list's format
// has them, except the corrupt ones below 8.
#include <fuzzer/FuzzedDataProvider.h>
#include <stddef.h>
#include <stdint.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "chipset/hob.h"
#include "sim/board.h"
#include "uefi/guids.h"

namespace {

constexpr uefi::EFI_GUID kWanted = {
    0x6DB13816, 0x8905, 0x4917, {0xA3, 0xCE, 0xEB, 0xCE, 0x53, 0x5E, 0x99, 0xC2}};

struct Services {
  uefi::EFI_PEI_SERVICES table{};
  const uefi::EFI_PEI_SERVICES* pointer = &table;
  uintptr_t idt[2] = {};  // [0]: the services pointer slot, the IDT base is &idt[1]
};

void* g_list = nullptr;
uefi::PeiStatus g_getHobListStatus = 0;

uefi::PeiStatus EFIAPI GetHobList(const uefi::EFI_PEI_SERVICES**, void** list) {
  *list = g_list;
  return g_getHobListStatus;
}

struct Record {
  size_t offset;
  uint16_t type;
  uint16_t length;
  uint8_t kind;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static sim::Board board;
  static Services services;
  services.table.GetHobList = &GetHobList;
  services.idt[0] = reinterpret_cast<uintptr_t>(&services.pointer);
  board.idtBase = reinterpret_cast<uintptr_t>(&services.idt[1]);

  FuzzedDataProvider in(data, size);
  const uint8_t mode = in.ConsumeIntegral<uint8_t>();
  std::vector<Record> records;
  std::vector<uint8_t> bytes;
  while (in.remaining_bytes() > 0 && records.size() < 64) {
    const uint8_t kind = in.ConsumeIntegral<uint8_t>();
    const uint8_t size8 = in.ConsumeIntegral<uint8_t>();
    const uint16_t type = kind < 0x80   ? uefi::EFI_HOB_TYPE_GUID_EXTENSION
                          : kind < 0x88 ? uefi::EFI_HOB_TYPE_END_OF_HOB_LIST
                                        : uint16_t(kind);
    // 0-7: corrupt; otherwise 8 to 8 * 64 bytes.
    const uint16_t length = size8 < 8 ? size8 : uint16_t(8 * (1 + size8 % 64));
    Record r{bytes.size(), type, length, kind};
    bytes.resize(bytes.size() + (length < 8 ? 8 : length), 0);
    uefi::EFI_HOB_GENERIC_HEADER header{type, length, 0};
    std::memcpy(bytes.data() + r.offset, &header, sizeof header);
    const size_t body = (length < 8 ? 8 : length) - 8;
    if (body >= 16 && (kind & 1)) {
      std::memcpy(bytes.data() + r.offset + 8, &kWanted, 16);
      in.ConsumeData(bytes.data() + r.offset + 24, body - 16);
    } else {
      in.ConsumeData(bytes.data() + r.offset + 8, body);
    }
    records.push_back(r);
  }
  const size_t endOffset = bytes.size();
  bytes.resize(bytes.size() + 8, 0);
  uefi::EFI_HOB_GENERIC_HEADER end{uefi::EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 0};
  std::memcpy(bytes.data() + endOffset, &end, sizeof end);

  // A GUID HOB too short for its name may have the name right behind its end, over whatever
  // follows it (the end-of-list HOB included).
  for (const Record& r : records) {
    if (r.type == uefi::EFI_HOB_TYPE_GUID_EXTENSION && r.length >= 8 && r.length < 24 &&
        (r.kind & 2) && r.offset + 24 <= bytes.size()) {
      std::memcpy(bytes.data() + r.offset + 8, &kWanted, 16);
    }
  }

  // The list in a buffer of exactly its size, 8-byte aligned.
  std::vector<uint64_t> storage(bytes.size() / 8);
  std::memcpy(storage.data(), bytes.data(), bytes.size());
  uint8_t* list = reinterpret_cast<uint8_t*>(storage.data());
  g_list = (mode & 3) == 0 ? nullptr : list;
  g_getHobListStatus = (mode & 0xC) == 0 ? uefi::EfiStatusCodes<uefi::PeiStatus>::NotFound : 0;

  const uint8_t* expected = nullptr;
  if (g_list != nullptr && g_getHobListStatus == 0) {
    for (const Record& r : records) {
      if (r.type == uefi::EFI_HOB_TYPE_END_OF_HOB_LIST || r.length < 8) break;
      if (r.type != uefi::EFI_HOB_TYPE_GUID_EXTENSION) continue;
      if (r.length < 24) break;
      if (std::memcmp(list + r.offset + 8, &kWanted, 16) == 0) {
        expected = list + r.offset;
        break;
      }
    }
  }
  const auto* found = reinterpret_cast<const uint8_t*>(fw::HobFindGuidExtension(kWanted));
  if (found != expected) {
    std::fprintf(stderr, "HobFindGuidExtension gave offset %td, expected %td\n",
                 found ? found - list : -1, expected ? expected - list : -1);
    std::abort();
  }
  return 0;
}
