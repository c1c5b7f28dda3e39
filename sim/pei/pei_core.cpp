/*
 * Simulates the PEI core a PEIM calls. In its arena it builds a services table, the
 * EFI_PEI_SERVICES** cell, variable and stall PPIs, a PPI descriptor array and a HOB list, and it
 * answers every service in Call. Each table slot holds either an emulator trap from the layout's
 * bind or, in the host build, a PeiThunks function that finds its owning core from the address it
 * received and forwards raw argument values to Call. Construction registers the core in g_cores,
 * makes it g_lastCore and moves the board's IDT base; the destructor restores what it saw, which
 * matches only when cores end in reverse order of creation.
 */
#include "sim/pei/pei_core.h"

#include <algorithm>
#include <array>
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

// The standard generic HOB header is 8 bytes (type, length, reserved), which is also the size of
// the end-of-list HOB.
constexpr uint16_t kHobHeaderBytes = sizeof(uefi::EFI_HOB_GENERIC_HEADER);

// The return after the switch covers values outside the listed enumerators.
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
// Keeps the name list the same length as the table's pointer members, so names indexed by service
// number stay aligned with the slots.
static_assert(sizeof kServiceNames / sizeof kServiceNames[0] ==
              (sizeof(EFI_PEI_SERVICES) - sizeof(uefi::EFI_TABLE_HEADER)) / sizeof(void*));

PeiCore* g_lastCore = nullptr;  // for the few services that receive no services pointer
std::vector<PeiCore*> g_cores;  // live cores, found by the table or PPI the firmware passes

// Bounds both the descriptor array and the arena room ArenaBytes reserves for it (64 descriptors
// of three 8-byte pointers).
constexpr size_t kMaxDescriptors = 64;
// Written into the CpuIo and PciCfg slots.
constexpr uint64_t kNoServiceAddress = 0;

}  // namespace

const char* PeiCore::ServiceName(unsigned service) {
  if (service < kTableServices) return kServiceNames[service];
  static const char* const kPpiServices[] = {"GetVariable", "NextVariableName", "Stall"};
  // Indexed by service minus kTableServices, so PPI services are numbered straight after the
  // table's members; any higher number gives "?".
  return service < kServiceCount ? kPpiServices[service - kTableServices] : "?";
}

// Tells a trap how many emulated arguments to read. The counts include the leading services
// pointer or PPI self pointer: LocatePpi's 5 are services, GUID, instance, descriptor and PPI.
// CopyMem, SetMem and ResetSystem2 take no services pointer.
unsigned PeiCore::ArgumentCount(unsigned service) {
  switch (service) {
    case 0:  // InstallPpi
    case 4:  // GetBootMode
    case 5:  // SetBootMode
    case 6:  // GetHobList
      return 2;
    case 1:   // ReInstallPpi
    case 14:  // CopyMem
    case 15:  // SetMem
    case kStall:
      return 3;
    case 2:  // LocatePpi
      return 5;
    case 7:   // CreateHob
    case 26:  // ResetSystem2
    case kNextVariableName:
      return 4;
    case kGetVariable:
      return 6;
    default:
      return 1;  // the services pointer
  }
}

// The host build's entries: the firmware calls these through the tables; each finds its core
// from the table or PPI it receives and runs the one service code with raw argument values.
struct PeiThunks {
  // Searches linearly for the live core whose arena holds the pointer; the table, the services
  // cell and the PPIs are all allocated in the arena.
  static PeiCore& Owner(const void* p) {
    for (PeiCore* core : g_cores) {
      if (core->arena_.ContainsHost(p)) return *core;
    }
    throw std::logic_error("PEI service called with a table of no live core");
  }
  static uint64_t A(const void* p) { return reinterpret_cast<uintptr_t>(p); }

  static PeiStatus EFIAPI InstallPpi(const EFI_PEI_SERVICES** s,
                                     const uefi::EFI_PEI_PPI_DESCRIPTOR* list) {
    const uint64_t args[] = {A(s), A(list)};
    return PeiStatus(Owner(s).Call(0, args));
  }
  static PeiStatus EFIAPI ReInstallPpi(const EFI_PEI_SERVICES** s,
                                       const uefi::EFI_PEI_PPI_DESCRIPTOR* o,
                                       const uefi::EFI_PEI_PPI_DESCRIPTOR* n) {
    const uint64_t args[] = {A(s), A(o), A(n)};
    return PeiStatus(Owner(s).Call(1, args));
  }
  static PeiStatus EFIAPI LocatePpi(const EFI_PEI_SERVICES** s, const EFI_GUID* guid,
                                    uefi::UINTN instance, uefi::EFI_PEI_PPI_DESCRIPTOR** descriptor,
                                    void** ppi) {
    const uint64_t args[] = {A(s), A(guid), instance, A(descriptor), A(ppi)};
    return PeiStatus(Owner(s).Call(2, args));
  }
  static PeiStatus EFIAPI GetBootMode(const EFI_PEI_SERVICES** s, uefi::EFI_BOOT_MODE* mode) {
    const uint64_t args[] = {A(s), A(mode)};
    return PeiStatus(Owner(s).Call(4, args));
  }
  static PeiStatus EFIAPI SetBootMode(const EFI_PEI_SERVICES** s, uefi::EFI_BOOT_MODE mode) {
    const uint64_t args[] = {A(s), mode};
    return PeiStatus(Owner(s).Call(5, args));
  }
  static PeiStatus EFIAPI GetHobList(const EFI_PEI_SERVICES** s, void** hobList) {
    const uint64_t args[] = {A(s), A(hobList)};
    return PeiStatus(Owner(s).Call(6, args));
  }
  static PeiStatus EFIAPI CreateHob(const EFI_PEI_SERVICES** s, uint16_t type, uint16_t length,
                                    void** hob) {
    const uint64_t args[] = {A(s), type, length, A(hob)};
    return PeiStatus(Owner(s).Call(7, args));
  }
  // Runs on host memory directly and never reaches Call, so host-build copies are not logged.
  // memmove also handles overlapping ranges.
  static void EFIAPI CopyMem(void* destination, void* source, uefi::UINTN length) {
    std::memmove(destination, source, length);
  }
  static void EFIAPI SetMem(void* buffer, uefi::UINTN size, uint8_t value) {
    std::memset(buffer, value, size);
  }
  // ResetSystem2 gets no services pointer, so it goes to the most recently built core and does
  // nothing if none is live.
  static void EFIAPI ResetSystem2(uint32_t type, uint32_t status, uefi::UINTN size, void* data) {
    if (g_lastCore == nullptr) return;
    const uint64_t args[] = {type, status, size, A(data)};
    g_lastCore->Call(26, args);
  }
  // Any other member: every PEI service that takes the services pointer first.
  template <size_t N>
  static PeiStatus EFIAPI Unsupported(const EFI_PEI_SERVICES** s) {
    // Sends only the services pointer; Call treats service N as unsupported unless it has a case
    // for it.
    const uint64_t args[] = {A(s)};
    return PeiStatus(Owner(s).Call(N, args));
  }
  static PeiStatus EFIAPI GetVariable(const uefi::EFI_PEI_READ_ONLY_VARIABLE2_PPI* self,
                                      const uefi::CHAR16* name, const EFI_GUID* guid,
                                      uint32_t* attributes, uefi::UINTN* dataSize, void* data) {
    const uint64_t args[] = {A(self), A(name), A(guid), A(attributes), A(dataSize), A(data)};
    return PeiStatus(Owner(self).Call(PeiCore::kGetVariable, args));
  }
  static PeiStatus EFIAPI NextVariableName(const uefi::EFI_PEI_READ_ONLY_VARIABLE2_PPI* self,
                                           uefi::UINTN* size, uefi::CHAR16* name, EFI_GUID* guid) {
    const uint64_t args[] = {A(self), A(size), A(name), A(guid)};
    return PeiStatus(Owner(self).Call(PeiCore::kNextVariableName, args));
  }
  static PeiStatus EFIAPI Stall(const EFI_PEI_SERVICES** s, const uefi::EFI_PEI_STALL_PPI* self,
                                uefi::UINTN microseconds) {
    const uint64_t args[] = {A(s), A(self), microseconds};
    // The owner is found from the PPI itself, which lives in the arena, not from s.
    return PeiStatus(Owner(self).Call(PeiCore::kStall, args));
  }

  // The fold fills slot N with Unsupported<N> for each table index; Functions then overwrites the
  // services that have real thunks.
  template <size_t... N>
  static void FillUnsupported(void** slots, std::index_sequence<N...>) {
    ((slots[N] = reinterpret_cast<void*>(&Unsupported<N>)), ...);
  }
  // Host function of each service, in service order.
  static std::vector<void*> Functions() {
    // Slots from kTableServices upward start null until the PPI thunks are stored below.
    std::vector<void*> f(PeiCore::kServiceCount);
    FillUnsupported(f.data(), std::make_index_sequence<PeiCore::kTableServices>{});
    f[0] = reinterpret_cast<void*>(&InstallPpi);
    f[1] = reinterpret_cast<void*>(&ReInstallPpi);
    f[2] = reinterpret_cast<void*>(&LocatePpi);
    f[4] = reinterpret_cast<void*>(&GetBootMode);
    f[5] = reinterpret_cast<void*>(&SetBootMode);
    f[6] = reinterpret_cast<void*>(&GetHobList);
    f[7] = reinterpret_cast<void*>(&CreateHob);
    f[14] = reinterpret_cast<void*>(&CopyMem);
    f[15] = reinterpret_cast<void*>(&SetMem);
    f[18] = nullptr;  // CpuIo and PciCfg are PPI pointers, not services
    f[19] = nullptr;
    f[26] = reinterpret_cast<void*>(&ResetSystem2);
    f[PeiCore::kGetVariable] = reinterpret_cast<void*>(&GetVariable);
    f[PeiCore::kNextVariableName] = reinterpret_cast<void*>(&NextVariableName);
    f[PeiCore::kStall] = reinterpret_cast<void*>(&Stall);
    return f;
  }
};

// When bind is present, the layout's trap address is used. Otherwise the host thunk table is built
// once, on the first host-build call, and shared by all cores.
uint64_t PeiCore::Slot(unsigned service) {
  if (service == 18 || service == 19) return kNoServiceAddress;
  if (layout_.bind) return layout_.bind(service);
  static const std::vector<void*> functions = PeiThunks::Functions();
  return reinterpret_cast<uintptr_t>(functions[service]);
}

namespace {
// The HOB area, at least a handoff HOB plus an end HOB, rounded up to 8, then 0x1000 bytes and the
// descriptor array. For hobMemoryBytes 0x1000 this gives 0x1000 + 0x1000 + 1536 = 0x2600 bytes.
size_t ArenaBytes(const PeiCoreConfig& config) {
  size_t hob = std::max<size_t>(config.hobMemoryBytes,
                                sizeof(uefi::EFI_HOB_HANDOFF_INFO_TABLE) + kHobHeaderBytes);
  return ((hob + 7) & ~size_t(7)) + 0x1000 + kMaxDescriptors * 24;
}
}  // namespace

PeiCore::PeiCore(Board& board, VariableStore& variables, PeiCoreConfig cfg, CoreLayout layout)
    : config(cfg),
      board_(board),
      variables_(variables),
      layout_(std::move(layout)),
      mem_(layout_.Memory()),
      w_(layout_.PointerBytes()),
      previousIdtBase_(board.idtBase),
      arena_(ArenaBytes(cfg)) {
  // Runs before any Allocate or Write, so the arena sits at the layout's base before any of its
  // addresses are handed out.
  if (layout_.place) layout_.place(arena_);

  // The services table: header, then one pointer slot per member.
  const size_t tableBytes = sizeof(uefi::EFI_TABLE_HEADER) + kTableServices * w_;
  // The table holds a header and then kTableServices slots, each w_ bytes wide, so it has the
  // layout's pointer width rather than the host's.
  services_ = arena_.Allocate(tableBytes);
  uefi::EFI_TABLE_HEADER header{0x5652455320494550ull,  // "PEI SERV"
                                (1u << 16) | 70u, uint32_t(tableBytes), 0, 0};
  mem_.Write(services_, &header, sizeof header);
  for (unsigned i = 0; i < kTableServices; ++i)
    mem_.WritePointer(services_ + sizeof header + i * w_, Slot(i));

  // EFI_PEI_SERVICES** as modules receive it: a cell holding the table's address. The
  // pointer-sized slot below the IDT holds that, then the IDT itself (room for a few gates).
  servicesPointer_ = arena_.Allocate(w_);
  mem_.WritePointer(servicesPointer_, services_);
  uint64_t idtSlot = arena_.Allocate(w_ + 64, 8);
  mem_.WritePointer(idtSlot, servicesPointer_);
  // Passed to each PEIM as its FileHandle by PeiImages::Run.
  fileHandle_ = arena_.Allocate(8);

  variablePpi_ = arena_.Allocate(2 * w_);
  mem_.WritePointer(variablePpi_, Slot(kGetVariable));
  mem_.WritePointer(variablePpi_ + w_, Slot(kNextVariableName));
  stallPpi_ = arena_.Allocate(2 * w_);
  mem_.WritePointer(stallPpi_, 1);  // resolution: 1 us
  mem_.WritePointer(stallPpi_ + w_, Slot(kStall));
  descriptors_ = arena_.Allocate(kMaxDescriptors * 3 * w_);

  // The HOB list: handoff HOB, then the end-of-list HOB, in a buffer of the configured size.
  hobBytes_ = (std::max<size_t>(config.hobMemoryBytes,
                                sizeof(uefi::EFI_HOB_HANDOFF_INFO_TABLE) + kHobHeaderBytes) +
               7) &
              ~size_t(7);
  hobList_ = arena_.Allocate(hobBytes_, 8);
  // The HOB list is built before the PPIs are installed; AddPpiAt allocates only GUID copies, not
  // HOB space.
  StartHobList();

  // Each PPI is installed only when the config asks for it; otherwise its memory is allocated but
  // never listed in the descriptors.
  if (config.variablePpi) AddPpiAt(uefi::kEfiPeiReadOnlyVariable2PpiGuid, variablePpi_);
  if (config.stallPpi) AddPpiAt(uefi::kEfiPeiStallPpiGuid, stallPpi_);

  // The IDT base is set just past the slot, so the address one pointer below it holds the services
  // cell, as PEIMs expect on IA32.
  board_.idtBase = uintptr_t(idtSlot + w_);
  previousCore_ = g_lastCore;
  g_lastCore = this;
  g_cores.push_back(this);
}

// Rebuilds the HOB list with the new boot mode; installed PPIs and descriptorCount_ are kept.
void PeiCore::StartAgain(uefi::EFI_BOOT_MODE bootMode) {
  config.bootMode = bootMode;
  StartHobList();
}

void PeiCore::StartHobList() {
  // Zeroes the buffer, then lays out the handoff HOB at hobList_ and the end HOB right after it.
  // Free memory starts after the end HOB and runs to hobList_ + hobBytes_.
  std::memset(arena_.HostAt(hobList_, hobBytes_), 0, hobBytes_);
  auto* handoff = Handoff();
  handoff->Header = {uefi::EFI_HOB_TYPE_HANDOFF, sizeof *handoff, 0};
  handoff->Version = uefi::EFI_HOB_HANDOFF_TABLE_VERSION;
  handoff->BootMode = config.bootMode;
  handoff->EfiMemoryBottom = hobList_;
  handoff->EfiMemoryTop = hobList_ + hobBytes_;
  handoff->EfiFreeMemoryTop = handoff->EfiMemoryTop;
  uint64_t end = hobList_ + sizeof *handoff;
  *reinterpret_cast<uefi::EFI_HOB_GENERIC_HEADER*>(arena_.HostAt(end, kHobHeaderBytes)) = {
      uefi::EFI_HOB_TYPE_END_OF_HOB_LIST, kHobHeaderBytes, 0};
  handoff->EfiEndOfHobList = end;
  handoff->EfiFreeMemoryBottom = end + kHobHeaderBytes;
}

// Undoes the constructor's three global effects so no thunk or PEIM can reach this core after it
// is gone.
PeiCore::~PeiCore() {
  board_.idtBase = previousIdtBase_;
  g_lastCore = previousCore_;
  std::erase(g_cores, this);
}

// Copies the GUID into the arena so the descriptor points into emulated memory. Each added
// descriptor carries TERMINATE_LIST; entries are kept as a flat array counted by descriptorCount_,
// not walked as a list.
void PeiCore::AddPpiAt(const uefi::EFI_GUID& guid, uint64_t ppi) {
  uint64_t guidCopy = arena_.Allocate(sizeof guid);
  mem_.Write(guidCopy, &guid, sizeof guid);
  if (descriptorCount_ == kMaxDescriptors) throw std::length_error("PPI list full");
  uint64_t d = descriptors_ + descriptorCount_++ * 3 * w_;
  mem_.WritePointer(d,
                    uefi::EFI_PEI_PPI_DESCRIPTOR_PPI | uefi::EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST);
  mem_.WritePointer(d + w_, guidCopy);
  mem_.WritePointer(d + 2 * w_, ppi);
}

DispatchDecision PeiCore::Decide(const std::vector<uint8_t>* depex) const {
  DispatchContext context;
  context.phase = DispatchPhase::Pei;
  context.installed = [this](const uefi::EFI_GUID& guid) { return HasPpi(guid); };
  return DecideDispatch(depex, context);
}

// Scans the descriptors in install order and reads each GUID through its stored pointer.
bool PeiCore::HasPpi(const uefi::EFI_GUID& guid) const {
  for (size_t i = 0; i < descriptorCount_; ++i) {
    const uint64_t d = descriptors_ + i * 3 * w_;
    EFI_GUID installed;
    mem_.Read(mem_.ReadPointer(d + w_), &installed, sizeof installed);
    if (SameGuid(installed, guid)) return true;
  }
  return false;
}

std::string PeiCore::GuidNameAt(uint64_t address) {
  EFI_GUID guid;
  mem_.Read(address, &guid, sizeof guid);
  return GuidName(guid);
}

// a holds raw argument values in the service's own order. a[0] is usually the services pointer and
// is ignored, except for CopyMem, SetMem and ResetSystem2, whose arguments start at a[0].
uint64_t PeiCore::Call(unsigned service, const uint64_t* a) {
  const std::string name = ServiceName(service);
  switch (service) {
    case 0:
      return InstallPpi(a[1]);
    case 2:
      return LocatePpi(a[1], a[2], a[3], a[4]);
    case 4: {
      if (a[1] == 0) return Codes::InvalidParameter;
      // EFI_BOOT_MODE is written as 4 bytes whatever the pointer width is.
      mem_.WriteUint(a[1], config.bootMode, 4);
      Log(name, std::to_string(config.bootMode), Codes::Success);
      return Codes::Success;
    }
    case 5: {
      config.bootMode = uefi::EFI_BOOT_MODE(a[1]);
      // The handoff HOB is updated too, so GetBootMode and anything that reads the HOB list see
      // the same mode.
      Handoff()->BootMode = config.bootMode;
      Log(name, std::to_string(config.bootMode), Codes::Success);
      return Codes::Success;
    }
    case 6: {
      if (a[1] == 0) {
        Log(name, "", Codes::InvalidParameter);
        return Codes::InvalidParameter;
      }
      mem_.WritePointer(a[1], hobList_);
      Log(name, "", Codes::Success);
      return Codes::Success;
    }
    case 7: {
      uint16_t type = uint16_t(a[1]), length = uint16_t(a[2]);
      char detail[40];
      std::snprintf(detail, sizeof detail, "type 0x%04X length %u", type, length);
      uint64_t hob = 0;
      // failCreateHob forces OutOfResources even before the null output pointer is checked.
      PeiStatus status = config.failCreateHob ? Codes::OutOfResources
                         : a[3] == 0          ? Codes::InvalidParameter
                                              : CreateHobRaw(type, length, &hob);
      // The HOB address is written back only on success; on failure the caller's cell is left
      // untouched.
      if (status == Codes::Success) mem_.WritePointer(a[3], hob);
      Log(name, detail, status);
      return status;
    }
    case 14: {  // CopyMem(Destination, Source, Length)
      // The whole source is read before anything is written, so overlapping ranges behave as with
      // memmove; a length of 0 does nothing.
      std::vector<uint8_t> bytes(static_cast<size_t>(a[2]));
      mem_.Read(a[1], bytes.data(), bytes.size());
      mem_.Write(a[0], bytes.data(), bytes.size());
      return 0;
    }
    case 15: {  // SetMem(Buffer, Size, Value)
      std::vector<uint8_t> bytes(static_cast<size_t>(a[1]), static_cast<uint8_t>(a[2]));
      mem_.Write(a[0], bytes.data(), bytes.size());
      return 0;
    }
    case 26:
      // The request is logged as Unsupported and the run continues; the C function returns void,
      // so the 0 is never seen.
      Log(name, "type " + std::to_string(uint32_t(a[0])), Codes::Unsupported);
      return 0;
    case kGetVariable:
      return GetVariable(a[1], a[2], a[3], a[4], a[5]);
    // Nothing actually waits: the board clock jumps ahead by the microseconds asked for, and the
    // call and a Stall wait over that span are recorded.
    case kStall: {
      uint64_t us = a[2];
      const uint64_t start = board_.clock.Picoseconds();
      board_.RecordCallAt(start, "PEI", name, std::to_string(us) + " us", Codes::Success, false)
          .microseconds = us;
      board_.clock.AdvanceUs(us);
      board_.trace.Wait(Event::Stall, start, board_.clock.Picoseconds(), us,
                        board_.calls.back().Text());
      return Codes::Success;
    }
    case 1:
    case kNextVariableName:
    default:
      Log(name, "not implemented", Codes::Unsupported);
      return Codes::Unsupported;
  }
}

// Copies the caller's descriptors, three pointers each, until one carries TERMINATE_LIST; the GUID
// and PPI pointers still point into the caller's memory. A list with two entries, the second
// flagged, adds two descriptors. If the array fills partway, the earlier entries stay installed
// and OutOfResources is returned.
uefi::PeiStatus PeiCore::InstallPpi(uint64_t list) {
  if (list == 0) {
    Log("InstallPpi", "no list", Codes::InvalidParameter);
    return Codes::InvalidParameter;
  }
  std::string names;
  for (;; list += 3 * w_) {
    if (descriptorCount_ == kMaxDescriptors) {
      Log("InstallPpi", names, Codes::OutOfResources);
      return Codes::OutOfResources;
    }
    uint64_t flags = mem_.ReadPointer(list);
    uint64_t d = descriptors_ + descriptorCount_++ * 3 * w_;
    for (unsigned i = 0; i < 3; ++i) mem_.WritePointer(d + i * w_, mem_.ReadPointer(list + i * w_));
    names += (names.empty() ? "" : ", ") + GuidNameAt(mem_.ReadPointer(list + w_));
    if (flags & uefi::EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
  }
  Log("InstallPpi", names, Codes::Success);
  return Codes::Success;
}

// instance counts only matching descriptors, in install order: instance 1 is the second PPI with
// that GUID. descriptor may be null; ppi may not.
uefi::PeiStatus PeiCore::LocatePpi(uint64_t guidAddress, uint64_t instance, uint64_t descriptor,
                                   uint64_t ppi) {
  std::string detail =
      (guidAddress ? GuidNameAt(guidAddress) : "null") + " #" + std::to_string(instance);
  if (guidAddress == 0 || ppi == 0) {
    Log("LocatePpi", detail, Codes::InvalidParameter);
    return Codes::InvalidParameter;
  }
  EFI_GUID guid;
  mem_.Read(guidAddress, &guid, sizeof guid);
  uint64_t seen = 0;
  for (size_t i = 0; i < descriptorCount_; ++i) {
    uint64_t d = descriptors_ + i * 3 * w_;
    EFI_GUID installed;
    mem_.Read(mem_.ReadPointer(d + w_), &installed, sizeof installed);
    // Because of the short-circuit, seen is incremented only for descriptors whose GUID matches.
    if (!SameGuid(installed, guid) || seen++ != instance) continue;
    if (descriptor != 0) mem_.WritePointer(descriptor, d);
    mem_.WritePointer(ppi, mem_.ReadPointer(d + 2 * w_));
    Log("LocatePpi", detail, Codes::Success).object = GuidNameAt(guidAddress);
    return Codes::Success;
  }
  Log("LocatePpi", detail, Codes::NotFound).object = GuidNameAt(guidAddress);
  return Codes::NotFound;
}

// Turns emulated addresses into store arguments, passing null wherever the caller passed 0, so the
// store sees exactly which arguments were left out.
uefi::PeiStatus PeiCore::GetVariable(uint64_t nameAddress, uint64_t guidAddress,
                                     uint64_t attributesAddress, uint64_t sizeAddress,
                                     uint64_t dataAddress) {
  std::u16string name;
  if (nameAddress != 0) name = mem_.ReadString16(nameAddress);
  EFI_GUID guid{};
  if (guidAddress != 0) mem_.Read(guidAddress, &guid, sizeof guid);
  // The size cell is read at pointer width, as UINTN.
  uint64_t size = sizeAddress ? mem_.ReadPointer(sizeAddress) : 0;
  const uint64_t sizeAsked = size;
  uint32_t attributes = 0;
  // The store copies at most the size the caller offered, and only on success.
  std::vector<uint8_t> data(dataAddress ? size_t(size) : 0);
  VariableStore::Result result =
      variables_.Get(nameAddress ? name.c_str() : nullptr, guidAddress ? &guid : nullptr,
                     attributesAddress ? &attributes : nullptr, sizeAddress ? &size : nullptr,
                     dataAddress ? data.data() : nullptr);
  // The size is written back whatever the result, so a BufferTooSmall caller learns the size it
  // needs.
  if (sizeAddress != 0) mem_.WritePointer(sizeAddress, size);
  if (result == VariableStore::Result::Success) {
    // Copies the size the store returned, which is at most the buffer it was given.
    if (dataAddress != 0 && size != 0) mem_.Write(dataAddress, data.data(), size_t(size));
    if (attributesAddress != 0) mem_.WriteUint(attributesAddress, attributes, 4);
  }
  PeiStatus status = ToStatus(result);
  std::string detail = nameAddress ? "\"" + ToUtf8(name) + "\"" : "null";
  if (sizeAddress != 0) detail += VariableSizes(result, sizeAsked, size);
  CoreCall& call = Log("GetVariable", detail, status);
  if (nameAddress) call.object = ToUtf8(name);
  if (sizeAddress != 0) {
    call.sizeAsked = sizeAsked;
    // A returned size is recorded only when the store sets a meaningful one: on success or
    // BufferTooSmall.
    if (result == VariableStore::Result::Success || result == VariableStore::Result::BufferTooSmall)
      call.sizeReturned = size;
  }
  return status;
}

// Each call is stamped with the board clock at the moment it is logged.
CoreCall& PeiCore::Log(std::string service, std::string detail, uefi::PeiStatus status) {
  uint64_t ps = board_.clock.Picoseconds();
  return board_.RecordCallAt(ps, "PEI", std::move(service), std::move(detail),
                             WidenPeiStatus(status));
}

// The handoff HOB is always first in the list, at hobList_.
uefi::EFI_HOB_HANDOFF_INFO_TABLE* PeiCore::Handoff() {
  return reinterpret_cast<uefi::EFI_HOB_HANDOFF_INFO_TABLE*>(
      arena_.HostAt(hobList_, sizeof(uefi::EFI_HOB_HANDOFF_INFO_TABLE)));
}

uefi::EFI_HOB_GENERIC_HEADER* PeiCore::EndOfHobList() {
  return reinterpret_cast<uefi::EFI_HOB_GENERIC_HEADER*>(
      arena_.HostAt(Handoff()->EfiEndOfHobList, kHobHeaderBytes));
}

// A length of 20 rounds to 24. The HOB needs room for itself plus a new end HOB below
// EfiFreeMemoryTop. It is written over the old end HOB, and a fresh end HOB follows it. 0xFFF8 is
// the largest multiple of 8 that fits in 16 bits.
uefi::PeiStatus PeiCore::CreateHobRaw(uint16_t type, uint16_t length, uint64_t* hob) {
  // HOB lengths are multiples of 8 so that the next HOB stays aligned.
  uint32_t rounded = (uint32_t(length) + 7) & ~7u;
  if (length < kHobHeaderBytes || rounded > 0xFFF8) return Codes::InvalidParameter;
  auto* handoff = Handoff();
  uint64_t at = handoff->EfiEndOfHobList;
  if (at + rounded + kHobHeaderBytes > handoff->EfiFreeMemoryTop) return Codes::OutOfResources;
  uint8_t* p = arena_.HostAt(at, rounded + kHobHeaderBytes);
  // The body is filled with newHobFill, not zero, so what a PEIM leaves unwritten shows that
  // value.
  std::memset(p + kHobHeaderBytes, config.newHobFill, rounded - kHobHeaderBytes);
  *reinterpret_cast<uefi::EFI_HOB_GENERIC_HEADER*>(p) = {type, uint16_t(rounded), 0};
  *reinterpret_cast<uefi::EFI_HOB_GENERIC_HEADER*>(p + rounded) = {
      uefi::EFI_HOB_TYPE_END_OF_HOB_LIST, kHobHeaderBytes, 0};
  handoff->EfiEndOfHobList = at + rounded;
  handoff->EfiFreeMemoryBottom = handoff->EfiEndOfHobList + kHobHeaderBytes;
  *hob = at;
  return Codes::Success;
}

// The host-side form: it throws instead of returning a status. 0xFFF0 bytes plus the 8-byte header
// reaches exactly the 0xFFF8 limit.
uefi::EFI_HOB_GENERIC_HEADER* PeiCore::AddHob(uint16_t type, std::span<const uint8_t> data) {
  uint64_t hob = 0;
  if (data.size() > 0xFFF0 ||
      CreateHobRaw(type, uint16_t(kHobHeaderBytes + data.size()), &hob) != Codes::Success) {
    throw std::length_error("the simulated HOB list has no room for the HOB");
  }
  uint8_t* p = arena_.HostAt(hob, kHobHeaderBytes + data.size());
  if (!data.empty()) std::memcpy(p + kHobHeaderBytes, data.data(), data.size());
  return reinterpret_cast<uefi::EFI_HOB_GENERIC_HEADER*>(p);
}

// Returns the address just past the GUID HOB header and name, where the copied data begins.
uint8_t* PeiCore::AddGuidHob(const uefi::EFI_GUID& name, std::span<const uint8_t> data) {
  std::vector<uint8_t> body(sizeof name + data.size());
  std::memcpy(body.data(), &name, sizeof name);
  if (!data.empty()) std::memcpy(body.data() + sizeof name, data.data(), data.size());
  auto* hob = AddHob(uefi::EFI_HOB_TYPE_GUID_EXTENSION, body);
  return reinterpret_cast<uint8_t*>(hob) + sizeof(uefi::EFI_HOB_GUID_TYPE);
}

// A length below 8 would never advance p, so it throws instead of looping forever. Each data size
// is HobLength minus the GUID HOB header, so it includes the padding added by rounding.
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

// When several HOBs share a GUID, the first in list order is returned.
std::optional<PeiGuidHob> PeiCore::FindGuidHob(const uefi::EFI_GUID& name) {
  for (const PeiGuidHob& h : GuidHobs()) {
    if (SameGuid(h.hob->Name, name)) return h;
  }
  return std::nullopt;
}

}  // namespace sim
