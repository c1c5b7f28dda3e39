// A simulated PEI core on the real table layouts: the EFI_PEI_SERVICES table with LocatePpi over
// a PPI list, a HOB list in a buffer (handoff HOB first, end-of-list HOB last), the read-only
// variable PPI over a VariableStore and the stall PPI on the board clock. The services pointer is
// stored in the pointer-sized slot just below a simulated IDT, whose base goes to board.idtBase.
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

// One service call as the summary shows it.
struct PeiServiceCall {
  uint64_t ps;
  std::string service;  // "LocatePpi", "CreateHob", "GetVariable", "Stall", ...
  std::string detail;
  uefi::PeiStatus status;
};

struct PeiStallRecord {
  uint64_t ps;  // simulated time when the stall started
  uint64_t microseconds;
};

// A GUID-extension HOB of the list, pointing into the live list.
struct PeiGuidHob {
  uefi::EFI_HOB_GUID_TYPE* hob;
  uint8_t* data;
  size_t dataSize;  // HobLength - 24
};

class PeiCore {
 public:
  PeiCore(Board& board, VariableStore& variables, PeiCoreConfig config = {});
  ~PeiCore();
  PeiCore(const PeiCore&) = delete;
  PeiCore& operator=(const PeiCore&) = delete;

  // What a module entry point receives.
  const uefi::EFI_PEI_SERVICES** Services() { return &shared_.table; }
  uefi::EFI_PEI_FILE_HANDLE FileHandle() { return &fileHandle_; }

  // HOB list helpers for tests and summaries (untraced, not logged as service calls).
  uint8_t* HobListStart() { return reinterpret_cast<uint8_t*>(hobStorage_.data()); }
  std::vector<PeiGuidHob> GuidHobs();
  // First GUID HOB of that name.
  std::optional<PeiGuidHob> FindGuidHob(const uefi::EFI_GUID& name);
  // Appends a GUID HOB holding data, as if an earlier module had created it; returns its data.
  uint8_t* AddGuidHob(const uefi::EFI_GUID& name, std::span<const uint8_t> data);
  // Appends any HOB (type, data after the 8-byte header); returns the HOB.
  uefi::EFI_HOB_GENERIC_HEADER* AddHob(uint16_t type, std::span<const uint8_t> data);
  // The end-of-list HOB.
  uefi::EFI_HOB_GENERIC_HEADER* EndOfHobList();

  // Adds a PPI to the list LocatePpi searches.
  void AddPpi(const uefi::EFI_GUID& guid, void* ppi);

  PeiCoreConfig config;  // failCreateHob and bootMode may be changed at any time
  std::vector<PeiServiceCall> calls;
  std::vector<PeiStallRecord> stalls;

 private:
  // The services pointer handed to modules points at `table`; the core is found next to it.
  struct Shared {
    const uefi::EFI_PEI_SERVICES* table;
    PeiCore* core;
  };
  struct VariablePpi {
    uefi::EFI_PEI_READ_ONLY_VARIABLE2_PPI ppi;
    PeiCore* core;
  };
  struct StallPpi {
    uefi::EFI_PEI_STALL_PPI ppi;
    PeiCore* core;
  };

  friend struct PeiThunks;

  void Log(std::string service, std::string detail, uefi::PeiStatus status);
  uefi::PeiStatus CreateHobRaw(uint16_t type, uint16_t length, void** hob);
  uefi::EFI_HOB_HANDOFF_INFO_TABLE* Handoff();

  Board& board_;
  VariableStore& variables_;
  uintptr_t previousIdtBase_;
  uefi::EFI_PEI_SERVICES services_{};
  Shared shared_{};
  VariablePpi variablePpi_{};
  StallPpi stallPpi_{};
  std::deque<uefi::EFI_PEI_PPI_DESCRIPTOR> ppis_;  // stable addresses for LocatePpi
  std::vector<std::unique_ptr<uefi::EFI_GUID>> ppiGuids_;
  std::vector<uint64_t> hobStorage_;
  uintptr_t idt_[4] = {};  // [0] is the services pointer slot, the IDT itself starts at [1]
  uint8_t fileHandle_ = 0;
  PeiCore* previousCore_ = nullptr;
};

// Readable name of the GUIDs the board firmware uses ("EFI_PEI_STALL_PPI", "LpcRangeHob", ...),
// or the registry form of any other.
std::string GuidName(const uefi::EFI_GUID& guid);

}  // namespace sim
