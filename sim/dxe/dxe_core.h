// The DXE firmware core as the modules see it: EFI_SYSTEM_TABLE with real boot and runtime
// service tables (x86-64 layout, Microsoft calling convention), a protocol database, events
// with event groups, Stall on the board clock and GetVariable/SetVariable over a VariableStore.
//
//   sim::Board board;
//   sim::VariableStore variables;
//   sim::DxeCore dxe(board, variables);            // becomes the active DXE core
//   dxe.InstallProtocol(guid, &interface);
//   Entry(dxe.NewHandle(), dxe.SystemTable());
//   dxe.SignalEventGroup(uefi::kEfiEventReadyToBootGuid);
//
// Members no module calls point to a service that returns EFI_UNSUPPORTED.
#pragma once
#include <stdint.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "sim/board.h"
#include "sim/core_memory.h"
#include "sim/depex.h"
#include "sim/text.h"
#include "sim/variables.h"
#include "uefi/dxe.h"

namespace sim {

using DxeCodes = uefi::EfiStatusCodes<uefi::DxeStatus>;

// Service that takes anything and returns EFI_UNSUPPORTED, for table members left out that are
// plain pointer slots.
uefi::DxeStatus EFIAPI UnsupportedService();
// The same for a member of a function type: a stub of exactly that type, since calling a
// function through a pointer of another type is undefined.
template <typename Fn>
struct UnsupportedStub;
template <typename... Args>
struct UnsupportedStub<uefi::DxeStatus(EFIAPI*)(Args...)> {
  static uefi::DxeStatus EFIAPI Call(Args...) { return DxeCodes::Unsupported; }
};
template <typename Slot>
void SetUnsupported(Slot& slot) {
  static_assert(sizeof(Slot) == sizeof(void*));
  if constexpr (std::is_pointer_v<Slot> && std::is_function_v<std::remove_pointer_t<Slot>>) {
    slot = &UnsupportedStub<Slot>::Call;
  } else {
    void* service = reinterpret_cast<void*>(&UnsupportedService);
    std::memcpy(&slot, &service, sizeof service);
  }
}

struct DxeCoreConfig {
  bool stallPresent = true;          // false: Stall returns EFI_UNSUPPORTED and does not wait
  bool createEventFails = false;     // CreateEvent/CreateEventEx return EFI_OUT_OF_RESOURCES
  bool variableArchPresent = true;   // EFI_VARIABLE_ARCH_PROTOCOL installed
  bool metronomeArchPresent = true;  // EFI_METRONOME_ARCH_PROTOCOL installed
};

struct ProtocolLookup {
  uefi::EFI_GUID guid;
  bool found;
};

class DxeCore {
 public:
  DxeCore(Board& board, VariableStore& variables, DxeCoreConfig config = {});
  ~DxeCore();
  DxeCore(const DxeCore&) = delete;
  DxeCore& operator=(const DxeCore&) = delete;

  static DxeCore& Active();

  uefi::EFI_SYSTEM_TABLE* SystemTable() { return systemTable_; }
  uefi::EFI_BOOT_SERVICES* BootServices() { return bootServices_; }
  uefi::EFI_RUNTIME_SERVICES* RuntimeServices() { return runtimeServices_; }

  // The memory the tables live in, and their service pointers turned into what the firmware
  // served is to call (the image runner's traps to these very services).
  const CoreArena& arena() const { return arena_; }
  void BindServices(const ServiceBinder& bind);
  // How a notify function is called: directly, or (image runs) in the emulator.
  std::function<void(uefi::EFI_EVENT_NOTIFY, uefi::EFI_EVENT, void*)> callNotify;
  // A fresh handle (image handles, protocol handles).
  uefi::EFI_HANDLE NewHandle();

  // Protocol database. InstallProtocol puts the interface on a new handle.
  uefi::EFI_HANDLE InstallProtocol(const uefi::EFI_GUID& guid, void* interface);
  void RemoveProtocol(const uefi::EFI_GUID& guid);
  void* FindProtocol(const uefi::EFI_GUID& guid) const;
  // Whether the protocol is installed, whatever its interface (architectural protocols may have
  // none): what a dependency expression's PUSH asks.
  bool HasProtocol(const uefi::EFI_GUID& guid) const;

  // Dispatch by the PI rules: whether the core starts a driver whose dependency section is
  // depex (null: none) now; file is the driver's file name, for SOR and BEFORE/AFTER.
  DispatchDecision Decide(const std::vector<uint8_t>* depex, const uefi::EFI_GUID* file) const;
  // The core's Schedule(): a driver of that file whose depex starts with SOR may now run.
  void Schedule(const uefi::EFI_GUID& file) { scheduled_.push_back(file); }
  // A file the core has dispatched (what a BEFORE or AFTER of another driver names).
  void Dispatched(const uefi::EFI_GUID& file) { dispatched_.push_back(file); }
  // The architectural protocols of the PI specification.
  static const std::vector<uefi::EFI_GUID>& ArchitecturalProtocols();

  struct Event {
    uint32_t type;
    uefi::EFI_TPL tpl;
    uefi::EFI_EVENT_NOTIFY notify;
    const void* context;
    bool inGroup;
    uefi::EFI_GUID group;
    bool closed = false;
    uint32_t notifications = 0;
    std::string module = {};  // the module that created it, which its notify function runs as
  };
  // Calls the notify function of every open event of the group; returns how many ran.
  size_t SignalEventGroup(const uefi::EFI_GUID& group);

  Board& board;
  VariableStore& variables;
  DxeCoreConfig config;

  // Logs.
  std::vector<ProtocolLookup> locateLog;       // every LocateProtocol
  std::vector<std::unique_ptr<Event>> events;  // created events; EFI_EVENT points to one
  uint32_t createEventCalls = 0;               // failed ones included

 private:
  std::vector<uefi::EFI_GUID> scheduled_, dispatched_;
  struct ProtocolEntry {
    uefi::EFI_HANDLE handle;
    uefi::EFI_GUID guid;
    void* interface;
  };
  friend struct DxeServices;

  std::vector<ProtocolEntry> protocols_;
  uintptr_t nextHandle_ = 0x10000;
  CoreArena arena_{0x2000};
  char16_t* vendor_;
  uefi::EFI_SYSTEM_TABLE* systemTable_;
  uefi::EFI_BOOT_SERVICES* bootServices_;
  uefi::EFI_RUNTIME_SERVICES* runtimeServices_;
  DxeCore* previous_;
};

}  // namespace sim
