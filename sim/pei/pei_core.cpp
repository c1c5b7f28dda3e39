#include "sim/pei/pei_core.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "sim/text.h"
#include "uefi/guids.h"

namespace sim {

namespace {

using uefi::EFI_GUID;
using uefi::EFI_PEI_SERVICES;
using uefi::PeiStatus;
using Codes = uefi::EfiStatusCodes<PeiStatus>;

constexpr uint16_t kHobHeaderBytes = sizeof(uefi::EFI_HOB_GENERIC_HEADER);

std::string StatusName(PeiStatus status) {
  switch (status) {
    case Codes::Success:
      return "EFI_SUCCESS";
    case Codes::InvalidParameter:
      return "EFI_INVALID_PARAMETER";
    case Codes::Unsupported:
      return "EFI_UNSUPPORTED";
    case Codes::BufferTooSmall:
      return "EFI_BUFFER_TOO_SMALL";
    case Codes::DeviceError:
      return "EFI_DEVICE_ERROR";
    case Codes::OutOfResources:
      return "EFI_OUT_OF_RESOURCES";
    case Codes::NotFound:
      return "EFI_NOT_FOUND";
  }
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", status);
  return text;
}

PeiStatus ToStatus(VariableStore::Result result) {
  switch (result) {
    case VariableStore::Result::Success:
      return Codes::Success;
    case VariableStore::Result::NotFound:
      return Codes::NotFound;
    case VariableStore::Result::BufferTooSmall:
      return Codes::BufferTooSmall;
    case VariableStore::Result::DeviceError:
      return Codes::DeviceError;
    case VariableStore::Result::InvalidParameter:
      return Codes::InvalidParameter;
  }
  return Codes::DeviceError;
}

// Names of the table members after the header, in table order.
constexpr const char* kServiceNames[] = {"InstallPpi",
                                         "ReInstallPpi",
                                         "LocatePpi",
                                         "NotifyPpi",
                                         "GetBootMode",
                                         "SetBootMode",
                                         "GetHobList",
                                         "CreateHob",
                                         "FfsFindNextVolume",
                                         "FfsFindNextFile",
                                         "FfsFindSectionData",
                                         "InstallPeiMemory",
                                         "AllocatePages",
                                         "AllocatePool",
                                         "CopyMem",
                                         "SetMem",
                                         "ReportStatusCode",
                                         "ResetSystem",
                                         "CpuIo",
                                         "PciCfg",
                                         "FfsFindFileByName",
                                         "FfsGetFileInfo",
                                         "FfsGetVolumeInfo",
                                         "RegisterForShadow",
                                         "FindSectionData3",
                                         "FfsGetFileInfo2",
                                         "ResetSystem2",
                                         "FreePages"};
static_assert(sizeof kServiceNames / sizeof kServiceNames[0] ==
              (sizeof(EFI_PEI_SERVICES) - sizeof(uefi::EFI_TABLE_HEADER)) / sizeof(void*));

PeiCore* g_lastCore = nullptr;  // for the few services that receive no services pointer

}  // namespace

// The services and PPI functions as the firmware calls them; each finds its core from the
// pointer it receives.
struct PeiThunks {
  static PeiCore& Core(const EFI_PEI_SERVICES** services) {
    return *reinterpret_cast<const PeiCore::Shared*>(services)->core;
  }

  static PeiStatus EFIAPI InstallPpi(const EFI_PEI_SERVICES** services,
                                     const uefi::EFI_PEI_PPI_DESCRIPTOR* list) {
    PeiCore& core = Core(services);
    if (list == nullptr) {
      core.Log("InstallPpi", "no list", Codes::InvalidParameter);
      return Codes::InvalidParameter;
    }
    std::string names;
    for (;; ++list) {
      core.ppis_.push_back(*list);
      names += (names.empty() ? "" : ", ") + GuidName(*list->Guid);
      if (list->Flags & uefi::EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
    }
    core.Log("InstallPpi", names, Codes::Success);
    return Codes::Success;
  }

  static PeiStatus EFIAPI ReInstallPpi(const EFI_PEI_SERVICES** services,
                                       const uefi::EFI_PEI_PPI_DESCRIPTOR*,
                                       const uefi::EFI_PEI_PPI_DESCRIPTOR*) {
    Core(services).Log("ReInstallPpi", "not implemented", Codes::Unsupported);
    return Codes::Unsupported;
  }

  static PeiStatus EFIAPI LocatePpi(const EFI_PEI_SERVICES** services, const EFI_GUID* guid,
                                    uefi::UINTN instance, uefi::EFI_PEI_PPI_DESCRIPTOR** descriptor,
                                    void** ppi) {
    PeiCore& core = Core(services);
    std::string detail = (guid ? GuidName(*guid) : "null") + " #" + std::to_string(instance);
    if (guid == nullptr || ppi == nullptr) {
      core.Log("LocatePpi", detail, Codes::InvalidParameter);
      return Codes::InvalidParameter;
    }
    uefi::UINTN seen = 0;
    for (uefi::EFI_PEI_PPI_DESCRIPTOR& d : core.ppis_) {
      if (!SameGuid(*d.Guid, *guid) || seen++ != instance) continue;
      if (descriptor != nullptr) *descriptor = &d;
      *ppi = d.Ppi;
      core.Log("LocatePpi", detail, Codes::Success);
      return Codes::Success;
    }
    core.Log("LocatePpi", detail, Codes::NotFound);
    return Codes::NotFound;
  }

  static PeiStatus EFIAPI GetBootMode(const EFI_PEI_SERVICES** services,
                                      uefi::EFI_BOOT_MODE* mode) {
    PeiCore& core = Core(services);
    if (mode == nullptr) return Codes::InvalidParameter;
    *mode = core.config.bootMode;
    core.Log("GetBootMode", std::to_string(*mode), Codes::Success);
    return Codes::Success;
  }

  static PeiStatus EFIAPI SetBootMode(const EFI_PEI_SERVICES** services, uefi::EFI_BOOT_MODE mode) {
    PeiCore& core = Core(services);
    core.config.bootMode = mode;
    core.Handoff()->BootMode = mode;
    core.Log("SetBootMode", std::to_string(mode), Codes::Success);
    return Codes::Success;
  }

  static PeiStatus EFIAPI GetHobList(const EFI_PEI_SERVICES** services, void** hobList) {
    PeiCore& core = Core(services);
    if (hobList == nullptr) {
      core.Log("GetHobList", "", Codes::InvalidParameter);
      return Codes::InvalidParameter;
    }
    *hobList = core.HobListStart();
    core.Log("GetHobList", "", Codes::Success);
    return Codes::Success;
  }

  static PeiStatus EFIAPI CreateHob(const EFI_PEI_SERVICES** services, uint16_t type,
                                    uint16_t length, void** hob) {
    PeiCore& core = Core(services);
    char detail[40];
    std::snprintf(detail, sizeof detail, "type 0x%04X length %u", type, length);
    PeiStatus status = core.config.failCreateHob ? Codes::OutOfResources
                       : hob == nullptr          ? Codes::InvalidParameter
                                                 : core.CreateHobRaw(type, length, hob);
    core.Log("CreateHob", detail, status);
    return status;
  }

  static void EFIAPI CopyMem(void* destination, void* source, uefi::UINTN length) {
    std::memmove(destination, source, length);
  }

  static void EFIAPI SetMem(void* buffer, uefi::UINTN size, uint8_t value) {
    std::memset(buffer, value, size);
  }

  static void EFIAPI ResetSystem2(uint32_t type, uint32_t, uefi::UINTN, void*) {
    if (g_lastCore != nullptr) {
      g_lastCore->Log("ResetSystem2", "type " + std::to_string(type), Codes::Unsupported);
    }
  }

  // Any other member: every PEI service that takes the services pointer first.
  template <size_t N>
  static PeiStatus EFIAPI Unsupported(const EFI_PEI_SERVICES** services) {
    Core(services).Log(kServiceNames[N], "not implemented", Codes::Unsupported);
    return Codes::Unsupported;
  }

  static PeiStatus EFIAPI GetVariable(const uefi::EFI_PEI_READ_ONLY_VARIABLE2_PPI* self,
                                      const uefi::CHAR16* name, const EFI_GUID* guid,
                                      uint32_t* attributes, uefi::UINTN* dataSize, void* data) {
    PeiCore& core = *reinterpret_cast<const PeiCore::VariablePpi*>(self)->core;
    uint64_t size = dataSize ? *dataSize : 0;
    VariableStore::Result result =
        core.variables_.Get(name, guid, attributes, dataSize ? &size : nullptr, data);
    if (dataSize != nullptr) *dataSize = uefi::UINTN(size);
    PeiStatus status = ToStatus(result);
    std::string detail = name ? ToUtf8(name) : "null";
    if (dataSize != nullptr) detail += " size " + std::to_string(size);
    core.Log("GetVariable", detail, status);
    return status;
  }

  static PeiStatus EFIAPI NextVariableName(const uefi::EFI_PEI_READ_ONLY_VARIABLE2_PPI* self,
                                           uefi::UINTN*, uefi::CHAR16*, EFI_GUID*) {
    PeiCore& core = *reinterpret_cast<const PeiCore::VariablePpi*>(self)->core;
    core.Log("NextVariableName", "not implemented", Codes::Unsupported);
    return Codes::Unsupported;
  }

  static PeiStatus EFIAPI Stall(const EFI_PEI_SERVICES**, const uefi::EFI_PEI_STALL_PPI* self,
                                uefi::UINTN microseconds) {
    PeiCore& core = *reinterpret_cast<const PeiCore::StallPpi*>(self)->core;
    core.stalls.push_back(PeiStallRecord{core.board_.clock.Picoseconds(), microseconds});
    core.Log("Stall", std::to_string(microseconds) + " us", Codes::Success);
    core.board_.clock.AdvanceUs(microseconds);
    return Codes::Success;
  }
};

namespace {
template <size_t... N>
void FillUnsupported(void** slots, std::index_sequence<N...>) {
  ((slots[N] = slots[N] ? slots[N] : reinterpret_cast<void*>(&PeiThunks::Unsupported<N>)), ...);
}
}  // namespace

PeiCore::PeiCore(Board& board, VariableStore& variables, PeiCoreConfig cfg)
    : config(cfg), board_(board), variables_(variables), previousIdtBase_(board.idtBase) {
  services_.Hdr.Signature = 0x5652455320494550ull;  // "PEI SERV"
  services_.Hdr.Revision = (1u << 16) | 70u;
  services_.Hdr.HeaderSize = sizeof services_;
  services_.InstallPpi = &PeiThunks::InstallPpi;
  services_.ReInstallPpi = &PeiThunks::ReInstallPpi;
  services_.LocatePpi = &PeiThunks::LocatePpi;
  services_.GetBootMode = &PeiThunks::GetBootMode;
  services_.SetBootMode = &PeiThunks::SetBootMode;
  services_.GetHobList = &PeiThunks::GetHobList;
  services_.CreateHob = &PeiThunks::CreateHob;
  services_.CopyMem = reinterpret_cast<void*>(&PeiThunks::CopyMem);
  services_.SetMem = reinterpret_cast<void*>(&PeiThunks::SetMem);
  services_.ResetSystem2 = reinterpret_cast<void*>(&PeiThunks::ResetSystem2);
  void** slots = reinterpret_cast<void**>(&services_.InstallPpi);
  constexpr size_t kSlots = sizeof kServiceNames / sizeof kServiceNames[0];
  FillUnsupported(slots, std::make_index_sequence<kSlots>{});
  services_.CpuIo = nullptr;  // PPI pointers, not services
  services_.PciCfg = nullptr;
  shared_ = Shared{&services_, this};

  // The HOB list: handoff HOB, then the end-of-list HOB, in a buffer of the configured size.
  size_t bytes = (std::max<size_t>(config.hobMemoryBytes,
                                   sizeof(uefi::EFI_HOB_HANDOFF_INFO_TABLE) + kHobHeaderBytes) +
                  7) &
                 ~size_t(7);
  hobStorage_.assign(bytes / 8, 0);
  uint8_t* start = HobListStart();
  auto* handoff = Handoff();
  handoff->Header = {uefi::EFI_HOB_TYPE_HANDOFF, sizeof *handoff, 0};
  handoff->Version = uefi::EFI_HOB_HANDOFF_TABLE_VERSION;
  handoff->BootMode = config.bootMode;
  handoff->EfiMemoryBottom = reinterpret_cast<uintptr_t>(start);
  handoff->EfiMemoryTop = reinterpret_cast<uintptr_t>(start + bytes);
  handoff->EfiFreeMemoryTop = handoff->EfiMemoryTop;
  auto* end = reinterpret_cast<uefi::EFI_HOB_GENERIC_HEADER*>(start + sizeof *handoff);
  *end = {uefi::EFI_HOB_TYPE_END_OF_HOB_LIST, kHobHeaderBytes, 0};
  handoff->EfiEndOfHobList = reinterpret_cast<uintptr_t>(end);
  handoff->EfiFreeMemoryBottom = handoff->EfiEndOfHobList + kHobHeaderBytes;

  variablePpi_ = VariablePpi{{&PeiThunks::GetVariable, &PeiThunks::NextVariableName}, this};
  stallPpi_ = StallPpi{{1, &PeiThunks::Stall}, this};
  if (config.variablePpi) AddPpi(uefi::kEfiPeiReadOnlyVariable2PpiGuid, &variablePpi_.ppi);
  if (config.stallPpi) AddPpi(uefi::kEfiPeiStallPpiGuid, &stallPpi_.ppi);

  idt_[0] = reinterpret_cast<uintptr_t>(Services());
  board_.idtBase = reinterpret_cast<uintptr_t>(&idt_[1]);
  previousCore_ = g_lastCore;
  g_lastCore = this;
}

PeiCore::~PeiCore() {
  board_.idtBase = previousIdtBase_;
  g_lastCore = previousCore_;
}

void PeiCore::AddPpi(const uefi::EFI_GUID& guid, void* ppi) {
  ppiGuids_.push_back(std::make_unique<EFI_GUID>(guid));
  ppis_.push_back(uefi::EFI_PEI_PPI_DESCRIPTOR{
      uefi::EFI_PEI_PPI_DESCRIPTOR_PPI | uefi::EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
      ppiGuids_.back().get(), ppi});
}

void PeiCore::Log(std::string service, std::string detail, uefi::PeiStatus status) {
  uint64_t ps = board_.clock.Picoseconds();
  board_.trace.Note(
      ps, "PEI " + service + (detail.empty() ? "" : " " + detail) + " -> " + StatusName(status));
  calls.push_back(PeiServiceCall{ps, std::move(service), std::move(detail), status});
}

uefi::EFI_HOB_HANDOFF_INFO_TABLE* PeiCore::Handoff() {
  return reinterpret_cast<uefi::EFI_HOB_HANDOFF_INFO_TABLE*>(HobListStart());
}

uefi::EFI_HOB_GENERIC_HEADER* PeiCore::EndOfHobList() {
  return reinterpret_cast<uefi::EFI_HOB_GENERIC_HEADER*>(uintptr_t(Handoff()->EfiEndOfHobList));
}

uefi::PeiStatus PeiCore::CreateHobRaw(uint16_t type, uint16_t length, void** hob) {
  // HOB lengths are multiples of 8 so that the next HOB stays aligned.
  uint32_t rounded = (uint32_t(length) + 7) & ~7u;
  if (length < kHobHeaderBytes || rounded > 0xFFF8) return Codes::InvalidParameter;
  auto* handoff = Handoff();
  uint64_t at = handoff->EfiEndOfHobList;
  if (at + rounded + kHobHeaderBytes > handoff->EfiFreeMemoryTop) return Codes::OutOfResources;
  uint8_t* p = reinterpret_cast<uint8_t*>(uintptr_t(at));
  std::memset(p + kHobHeaderBytes, config.newHobFill, rounded - kHobHeaderBytes);
  *reinterpret_cast<uefi::EFI_HOB_GENERIC_HEADER*>(p) = {type, uint16_t(rounded), 0};
  auto* end = reinterpret_cast<uefi::EFI_HOB_GENERIC_HEADER*>(p + rounded);
  *end = {uefi::EFI_HOB_TYPE_END_OF_HOB_LIST, kHobHeaderBytes, 0};
  handoff->EfiEndOfHobList = reinterpret_cast<uintptr_t>(end);
  handoff->EfiFreeMemoryBottom = handoff->EfiEndOfHobList + kHobHeaderBytes;
  *hob = p;
  return Codes::Success;
}

uefi::EFI_HOB_GENERIC_HEADER* PeiCore::AddHob(uint16_t type, std::span<const uint8_t> data) {
  void* hob = nullptr;
  if (data.size() > 0xFFF0 ||
      CreateHobRaw(type, uint16_t(kHobHeaderBytes + data.size()), &hob) != Codes::Success) {
    throw std::length_error("the simulated HOB list has no room for the HOB");
  }
  uint8_t* p = static_cast<uint8_t*>(hob);
  if (!data.empty()) std::memcpy(p + kHobHeaderBytes, data.data(), data.size());
  return static_cast<uefi::EFI_HOB_GENERIC_HEADER*>(hob);
}

uint8_t* PeiCore::AddGuidHob(const uefi::EFI_GUID& name, std::span<const uint8_t> data) {
  std::vector<uint8_t> body(sizeof name + data.size());
  std::memcpy(body.data(), &name, sizeof name);
  if (!data.empty()) std::memcpy(body.data() + sizeof name, data.data(), data.size());
  auto* hob = AddHob(uefi::EFI_HOB_TYPE_GUID_EXTENSION, body);
  return reinterpret_cast<uint8_t*>(hob) + sizeof(uefi::EFI_HOB_GUID_TYPE);
}

std::vector<PeiGuidHob> PeiCore::GuidHobs() {
  std::vector<PeiGuidHob> out;
  uint8_t* p = HobListStart();
  for (;;) {
    auto* header = reinterpret_cast<uefi::EFI_HOB_GENERIC_HEADER*>(p);
    if (header->HobType == uefi::EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    if (header->HobLength < kHobHeaderBytes) throw std::runtime_error("HOB list is corrupt");
    if (header->HobType == uefi::EFI_HOB_TYPE_GUID_EXTENSION &&
        header->HobLength >= sizeof(uefi::EFI_HOB_GUID_TYPE)) {
      auto* hob = reinterpret_cast<uefi::EFI_HOB_GUID_TYPE*>(p);
      out.push_back(PeiGuidHob{hob, p + sizeof *hob, header->HobLength - sizeof *hob});
    }
    p += header->HobLength;
  }
  return out;
}

std::optional<PeiGuidHob> PeiCore::FindGuidHob(const uefi::EFI_GUID& name) {
  for (const PeiGuidHob& h : GuidHobs()) {
    if (SameGuid(h.hob->Name, name)) return h;
  }
  return std::nullopt;
}

std::string GuidName(const uefi::EFI_GUID& guid) {
  struct Known {
    const EFI_GUID* guid;
    const char* name;
  };
  static const Known kKnown[] = {
      {&uefi::kEfiPeiReadOnlyVariable2PpiGuid, "EFI_PEI_READ_ONLY_VARIABLE2_PPI"},
      {&uefi::kEfiPeiStallPpiGuid, "EFI_PEI_STALL_PPI"},
      {&uefi::kSetupVariableGuid, "SetupVariableGuid"},
      {&uefi::kPchSetupVariableGuid, "PchSetupVariableGuid"},
      {&uefi::kGpioUnlockRecordGuid, "GpioUnlockRecord"},
      {&uefi::kLpcRangeHobGuid, "LpcRangeHob"},
  };
  for (const Known& k : kKnown) {
    if (SameGuid(*k.guid, guid)) return k.name;
  }
  return GuidText(guid);
}

}  // namespace sim
