// A simulated PEI core on the real table layouts: the EFI_PEI_SERVICES table with LocatePpi over
// a PPI list, a HOB list in a buffer (handoff HOB first, end-of-list HOB last), the read-only
// variable PPI over a VariableStore and the stall PPI on the board clock. The services pointer is
// stored in the pointer-sized slot just below a simulated IDT, whose base goes to board.idtBase.
// Everything the firmware sees lives in the core's arena, laid out in the width of the layout it
// is given: host memory for the host build, emulated 32-bit memory for the IA32 images.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/core_memory.h"
#include "sim/depex.h"
#include "sim/text.h"
#include "sim/variables.h"
#include "uefi/hob.h"
#include "uefi/pei.h"

namespace sim {

struct PeiCoreConfig {
  bool variablePpi = true;            // EFI_PEI_READ_ONLY_VARIABLE2_PPI installed
  bool stallPpi = true;               // EFI_PEI_STALL_PPI installed
  bool failCreateHob = false;         // every CreateHob returns EFI_OUT_OF_RESOURCES
  uint32_t hobMemoryBytes = 0x10000;  // room of the HOB list, handoff and end HOBs included
  uint8_t newHobFill = 0xA5;          // content of a created HOB after its header
  uefi::EFI_BOOT_MODE bootMode = uefi::BOOT_WITH_FULL_CONFIGURATION;
};

// A GUID-extension HOB of the list, pointing into the live list.
struct PeiGuidHob {
  uefi::EFI_HOB_GUID_TYPE* hob;
  uint8_t* data;
  size_t dataSize;  // HobLength - 24
};

class PeiCore {
 public:
  // The services in the order CoreLayout::bind numbers them: the table members after the header,
  // then the variable PPI's two functions and the stall PPI's.
  static constexpr unsigned kTableServices = 28;
  static constexpr unsigned kGetVariable = kTableServices, kNextVariableName = kTableServices + 1,
                            kStall = kTableServices + 2, kServiceCount = kTableServices + 3;
  static const char* ServiceName(unsigned service);
  // Arguments the service takes (each one stack slot of the caller's width).
  static unsigned ArgumentCount(unsigned service);

  PeiCore(Board& board, VariableStore& variables, PeiCoreConfig config = {},
          CoreLayout layout = {});
  ~PeiCore();
  PeiCore(const PeiCore&) = delete;
  PeiCore& operator=(const PeiCore&) = delete;

  // What a module entry point receives, as host pointers (host build) and as the addresses the
  // firmware sees.
  const uefi::EFI_PEI_SERVICES** Services() {
    return reinterpret_cast<const uefi::EFI_PEI_SERVICES**>(arena_.HostAt(servicesPointer_));
  }
  uefi::EFI_PEI_FILE_HANDLE FileHandle() { return arena_.HostAt(fileHandle_); }
  uint64_t ServicesAddress() const { return servicesPointer_; }
  uint64_t FileHandleAddress() const { return fileHandle_; }
  const CoreArena& arena() const { return arena_; }

  // Runs service `service` on raw argument values, as the firmware called it.
  uint64_t Call(unsigned service, const uint64_t* args);

  // HOB list helpers for tests and summaries (untraced, not logged as service calls).
  uint8_t* HobListStart() { return arena_.HostAt(hobList_); }
  std::vector<PeiGuidHob> GuidHobs();
  // First GUID HOB of that name.
  std::optional<PeiGuidHob> FindGuidHob(const uefi::EFI_GUID& name);
  // Appends a GUID HOB holding data, as if an earlier module had created it; returns its data.
  uint8_t* AddGuidHob(const uefi::EFI_GUID& name, std::span<const uint8_t> data);
  // Appends any HOB (type, data after the 8-byte header); returns the HOB.
  uefi::EFI_HOB_GENERIC_HEADER* AddHob(uint16_t type, std::span<const uint8_t> data);
  // The end-of-list HOB.
  uefi::EFI_HOB_GENERIC_HEADER* EndOfHobList();

  // PEI once more, as on the S3 resume path: a fresh HOB list (handoff HOB in the given boot
  // mode, end-of-list HOB) in the same memory; services table, PPIs and call logs stay.
  void StartAgain(uefi::EFI_BOOT_MODE bootMode);

  // Adds a PPI to the list LocatePpi searches (a host object, or an address the firmware sees).
  void AddPpi(const uefi::EFI_GUID& guid, void* ppi) {
    AddPpiAt(guid, reinterpret_cast<uintptr_t>(ppi));
  }
  void AddPpiAt(const uefi::EFI_GUID& guid, uint64_t ppi);
  // Whether a PPI of that GUID is installed (what a dependency expression's PUSH asks).
  bool HasPpi(const uefi::EFI_GUID& guid) const;
  // Whether the core dispatches a PEIM whose dependency section is depex (null: none) now.
  DispatchDecision Decide(const std::vector<uint8_t>* depex) const;

  PeiCoreConfig config;  // failCreateHob and bootMode may be changed at any time

 private:
  friend struct PeiThunks;

  CoreCall& Log(std::string service, std::string detail, uefi::PeiStatus status);
  void StartHobList();
  uefi::PeiStatus CreateHobRaw(uint16_t type, uint16_t length, uint64_t* hob);
  uefi::EFI_HOB_HANDOFF_INFO_TABLE* Handoff();
  uint64_t Slot(unsigned service);
  std::string GuidNameAt(uint64_t address);
  uefi::PeiStatus InstallPpi(uint64_t list);
  uefi::PeiStatus LocatePpi(uint64_t guid, uint64_t instance, uint64_t descriptor, uint64_t ppi);
  uefi::PeiStatus GetVariable(uint64_t name, uint64_t guid, uint64_t attributes, uint64_t dataSize,
                              uint64_t data);

  Board& board_;
  VariableStore& variables_;
  CoreLayout layout_;
  GuestMemory& mem_;
  unsigned w_;  // pointer bytes of the firmware served
  uintptr_t previousIdtBase_;
  CoreArena arena_;
  uint64_t services_ = 0;         // EFI_PEI_SERVICES
  uint64_t servicesPointer_ = 0;  // a cell holding &services_; the slot below the IDT holds this
  uint64_t fileHandle_ = 0;
  uint64_t variablePpi_ = 0;
  uint64_t stallPpi_ = 0;
  uint64_t descriptors_ = 0;  // PPI descriptors LocatePpi hands out
  size_t descriptorCount_ = 0;
  uint64_t hobList_ = 0;
  size_t hobBytes_ = 0;
  PeiCore* previousCore_ = nullptr;
};

}  // namespace sim
