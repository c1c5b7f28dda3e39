#include "chipset/hob.h"

#include "chipset/base_lib.h"
#include "chipset/io_backend.h"

namespace fw::inline FW_PHASE {

const uefi::EFI_PEI_SERVICES** PeiServicesTable() {
  uintptr_t slot = IdtBase() - sizeof(uintptr_t);
  return *reinterpret_cast<const uefi::EFI_PEI_SERVICES***>(slot);
}

uefi::EFI_HOB_GUID_TYPE* HobFindGuidExtension(const uefi::EFI_GUID& guid) {
  const uefi::EFI_PEI_SERVICES** services = PeiServicesTable();
  if (services == nullptr) return nullptr;
  void* list = nullptr;
  if (EfiIsError((*services)->GetHobList(services, &list)) || list == nullptr) return nullptr;
  uint8_t* hob = static_cast<uint8_t*>(list);
  for (;;) {
    const auto* header = reinterpret_cast<const uefi::EFI_HOB_GENERIC_HEADER*>(hob);
    if (header->HobType == uefi::EFI_HOB_TYPE_END_OF_HOB_LIST) return nullptr;
    // A HOB shorter than its own header would hold the walk in place for ever: the list is
    // corrupt, and nothing beyond it can be trusted.
    if (header->HobLength < sizeof(uefi::EFI_HOB_GENERIC_HEADER)) return nullptr;
    if (header->HobType == uefi::EFI_HOB_TYPE_GUID_EXTENSION) {
      // A GUID HOB too short to hold its name is as corrupt: its name would be read beyond its
      // end, past the list when it is the last one.
      if (header->HobLength < sizeof(uefi::EFI_HOB_GUID_TYPE)) return nullptr;
      auto* guidHob = reinterpret_cast<uefi::EFI_HOB_GUID_TYPE*>(hob);
      if (CompareGuid(&guidHob->Name, &guid)) return guidHob;
    }
    hob += header->HobLength;
  }
}

void* HobCreateGuidExtension(const uefi::EFI_GUID& guid, uint32_t dataSize) {
  // HobLength is 16 bits: a larger request would come back as a HOB shorter than its data.
  if (dataSize > 0xFFFFu - sizeof(uefi::EFI_HOB_GUID_TYPE)) return nullptr;
  const uefi::EFI_PEI_SERVICES** services = PeiServicesTable();
  if (services == nullptr) return nullptr;
  void* hob = nullptr;
  uint16_t length = uint16_t(dataSize + sizeof(uefi::EFI_HOB_GUID_TYPE));
  if (EfiIsError(
          (*services)->CreateHob(services, uefi::EFI_HOB_TYPE_GUID_EXTENSION, length, &hob)) ||
      hob == nullptr) {
    return nullptr;
  }
  auto* guidHob = static_cast<uefi::EFI_HOB_GUID_TYPE*>(hob);
  CopyGuid(&guidHob->Name, &guid);
  return guidHob + 1;
}

}  // namespace fw::inline FW_PHASE
