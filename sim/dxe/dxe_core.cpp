/*
 * Builds the simulated DXE system table, boot services and runtime services inside a core arena
 * and implements the services the model supports, each recording its call on the board. Service
 * functions get no context argument, so they reach the core through a global active pointer. Each
 * DxeCore sets that pointer on construction and restores its predecessor on destruction, so cores
 * nest like a stack. Protocols sit in an ordered list of handle, GUID and interface. Events are
 * owned by the core and found by pointer identity. Variables go to the supplied VariableStore, and
 * Decide feeds the core's state to the dependency-expression evaluator.
 */
#include "sim/dxe/dxe_core.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "uefi/guids.h"

namespace sim {

namespace {
// The innermost live core; constructors save the old value and destructors put it back.
DxeCore* g_active = nullptr;

constexpr uint64_t kSystemTableSignature = 0x5453595320494249ull;      // "IBI SYST"
constexpr uint64_t kBootServicesSignature = 0x56524553544F4F42ull;     // "BOOTSERV"
constexpr uint64_t kRuntimeServicesSignature = 0x56524553544E5552ull;  // "RUNTSERV"
// Major version in the upper 16 bits and minor in the lower: here 2 and 70.
constexpr uint32_t kRevision = 2u << 16 | 70;

template <typename Table>
void FillHeader(Table& table, uint64_t signature) {
  table.Hdr.Signature = signature;
  table.Hdr.Revision = kRevision;
  // HeaderSize holds the whole table's size, not just the header's.
  table.Hdr.HeaderSize = sizeof(Table);
}

// Every member after the header starts out as the unsupported service.
template <typename Table>
void FillUnsupported(Table& table) {
  // Copied as raw bytes so one stub fills members of every function-pointer type; each member
  // after the header is taken to be one pointer wide.
  void* stub = reinterpret_cast<void*>(&UnsupportedService);
  auto* bytes = reinterpret_cast<unsigned char*>(&table);
  // The loop stops before a slot that would run past the end, so leftover bytes smaller than a
  // pointer are untouched.
  for (size_t at = sizeof(uefi::EFI_TABLE_HEADER); at + sizeof stub <= sizeof table;
       at += sizeof stub) {
    std::memcpy(bytes + at, &stub, sizeof stub);
  }
}

uefi::DxeStatus ToStatus(VariableStore::Result result) {
  switch (result) {
    case VariableStore::Result::Success:
      return DxeCodes::Success;
    case VariableStore::Result::NotFound:
      return DxeCodes::NotFound;
    case VariableStore::Result::BufferTooSmall:
      return DxeCodes::BufferTooSmall;
    case VariableStore::Result::DeviceError:
      return DxeCodes::DeviceError;
    case VariableStore::Result::InvalidParameter:
      return DxeCodes::InvalidParameter;
  }
  // Reached only for a value outside the listed enumerators.
  return DxeCodes::DeviceError;
}

// Records the call in the board's record of core calls and hands its status back.
uefi::DxeStatus Record(Board& board, const char* service, std::string details,
                       uefi::DxeStatus status) {
  board.RecordCall("DXE", service, std::move(details), status);
  return status;
}

std::string Variable(const uefi::CHAR16* name) {
  // A null name shows as null, any other as its UTF-8 text in double quotes.
  return name ? "\"" + ToUtf8(reinterpret_cast<const char16_t*>(name)) + "\"" : "null";
}
}  // namespace

// Returns Unsupported whatever slot it was reached through.
uefi::DxeStatus EFIAPI UnsupportedService() { return DxeCodes::Unsupported; }

// The service implementations: plain functions with the firmware calling convention, reaching
// the active core.
struct DxeServices {
  static uefi::DxeStatus EFIAPI LocateProtocol(const uefi::EFI_GUID* protocol, void*,
                                               void** interface) {
    DxeCore& core = DxeCore::Active();
    const std::string name = protocol ? GuidName(*protocol) : "null";
    // The GUID name is built before the checks, so even a rejected call is recorded with it.
    if (protocol == nullptr || interface == nullptr)
      return Record(core.board, "LocateProtocol", name, DxeCodes::InvalidParameter);
    *interface = core.FindProtocol(*protocol);
    // Every valid lookup is logged, found or not.
    core.locateLog.push_back(ProtocolLookup{*protocol, *interface != nullptr});
    const uefi::DxeStatus status = *interface != nullptr ? DxeCodes::Success : DxeCodes::NotFound;
    core.board.RecordCall("DXE", "LocateProtocol", name, status).object = name;
    return status;
  }

  static uefi::DxeStatus EFIAPI InstallProtocolInterface(uefi::EFI_HANDLE* handle,
                                                         const uefi::EFI_GUID* protocol,
                                                         uefi::EFI_INTERFACE_TYPE type,
                                                         void* interface) {
    DxeCore& core = DxeCore::Active();
    const std::string name = protocol ? GuidName(*protocol) : "null";
    if (handle == nullptr || protocol == nullptr || type != uefi::EFI_NATIVE_INTERFACE) {
      return Record(core.board, "InstallProtocolInterface", name, DxeCodes::InvalidParameter);
    }
    // A null *handle gets a fresh handle written back; otherwise the entry joins the given handle.
    // Installing a GUID again adds a second entry instead of failing.
    if (*handle == nullptr) *handle = core.NewHandle();
    core.protocols_.push_back(DxeCore::ProtocolEntry{*handle, *protocol, interface});
    return Record(core.board, "InstallProtocolInterface", name, DxeCodes::Success);
  }

  static uefi::DxeStatus EFIAPI HandleProtocol(uefi::EFI_HANDLE handle,
                                               const uefi::EFI_GUID* protocol, void** interface) {
    DxeCore& core = DxeCore::Active();
    const std::string name = protocol ? GuidName(*protocol) : "null";
    if (protocol == nullptr || interface == nullptr)
      return Record(core.board, "HandleProtocol", name, DxeCodes::InvalidParameter);
    for (const DxeCore::ProtocolEntry& e : core.protocols_) {
      // Both handle and GUID must match, unlike LocateProtocol, which ignores the handle.
      if (e.handle == handle && SameGuid(e.guid, *protocol)) {
        *interface = e.interface;
        return Record(core.board, "HandleProtocol", name, DxeCodes::Success);
      }
    }
    *interface = nullptr;
    // A miss reports Unsupported, not NotFound.
    return Record(core.board, "HandleProtocol", name, DxeCodes::Unsupported);
  }

  static uefi::DxeStatus EFIAPI Stall(uefi::UINTN microseconds) {
    DxeCore& core = DxeCore::Active();
    const std::string amount = std::to_string(microseconds) + " us";
    // Without Stall the clock does not move; the record still carries the requested microseconds.
    if (!core.config.stallPresent) {
      Record(core.board, "Stall", amount, DxeCodes::Unsupported);
      core.board.calls.back().microseconds = microseconds;
      return DxeCodes::Unsupported;
    }
    const uint64_t start = core.board.clock.Picoseconds();
    // The wait record below shows the call in the trace.
    core.board.RecordCallAt(start, "DXE", "Stall", amount, DxeCodes::Success, false).microseconds =
        microseconds;
    // The clock moves by exactly the requested time, and the wait spans from start to the new
    // time.
    core.board.clock.AdvanceUs(microseconds);
    core.board.trace.Wait(Event::Stall, start, core.board.clock.Picoseconds(), microseconds,
                          "Stall " + std::to_string(microseconds) + " us");
    return DxeCodes::Success;
  }

  static uefi::DxeStatus CreateEventCommon(uint32_t type, uefi::EFI_TPL tpl,
                                           uefi::EFI_EVENT_NOTIFY notify, const void* context,
                                           const uefi::EFI_GUID* group, uefi::EFI_EVENT* event) {
    DxeCore& core = DxeCore::Active();
    // Counted before any check, so rejected calls count too.
    ++core.createEventCalls;
    // A non-null group is what marks CreateEventEx; a CreateEventEx call with a null group is
    // recorded as CreateEvent.
    const char* service = group ? "CreateEventEx" : "CreateEvent";
    const std::string details = group ? "in group " + GuidName(*group) : std::string();
    if (event == nullptr) return Record(core.board, service, details, DxeCodes::InvalidParameter);
    if ((type & uefi::EVT_NOTIFY_SIGNAL) != 0 && notify == nullptr) {
      return Record(core.board, service, details, DxeCodes::InvalidParameter);
    }
    // Checked after the argument checks, so bad arguments still report InvalidParameter when
    // failure is configured.
    if (core.config.createEventFails)
      return Record(core.board, service, details, DxeCodes::OutOfResources);
    // The handle handed out is the record's address; the unique_ptr in events keeps it valid for
    // the core's lifetime, even after CloseEvent.
    auto record = std::make_unique<DxeCore::Event>(DxeCore::Event{
        type, tpl, notify, context, group != nullptr, group ? *group : uefi::EFI_GUID{}});
    // The creating module is saved so that notifications later run under its scope.
    record->module = core.board.trace.module();
    *event = record.get();
    core.events.push_back(std::move(record));
    return Record(core.board, service, details, DxeCodes::Success);
  }

  static uefi::DxeStatus EFIAPI CreateEvent(uint32_t type, uefi::EFI_TPL tpl,
                                            uefi::EFI_EVENT_NOTIFY notify, void* context,
                                            uefi::EFI_EVENT* event) {
    return CreateEventCommon(type, tpl, notify, context, nullptr, event);
  }

  static uefi::DxeStatus EFIAPI CreateEventEx(uint32_t type, uefi::EFI_TPL tpl,
                                              uefi::EFI_EVENT_NOTIFY notify, const void* context,
                                              const uefi::EFI_GUID* group, uefi::EFI_EVENT* event) {
    return CreateEventCommon(type, tpl, notify, context, group, event);
  }

  static DxeCore::Event* FindEvent(DxeCore& core, uefi::EFI_EVENT event) {
    for (auto& e : core.events) {
      if (e.get() == event) return e.get();
    }
    return nullptr;
  }

  static uefi::DxeStatus EFIAPI SignalEvent(uefi::EFI_EVENT event) {
    DxeCore& core = DxeCore::Active();
    DxeCore::Event* e = FindEvent(core, event);
    // Unknown and closed events are rejected; closed records stay in events, so their handles are
    // found and refused here.
    if (e == nullptr || e->closed)
      return Record(core.board, "SignalEvent", "", DxeCodes::InvalidParameter);
    Record(core.board, "SignalEvent", e->inGroup ? "in group " + GuidName(e->group) : "",
           DxeCodes::Success);
    // A grouped event signals its whole group, itself included if it has a notify. An ungrouped
    // one calls only its own notify, at once, whatever its type or TPL.
    if (e->inGroup) {
      core.SignalEventGroup(e->group);
    } else if (e->notify != nullptr) {
      ++e->notifications;
      Trace::ModuleScope module(core.board.trace, e->module);
      core.callNotify(e->notify, e, const_cast<void*>(e->context));
    }
    return DxeCodes::Success;
  }

  static uefi::DxeStatus EFIAPI CloseEvent(uefi::EFI_EVENT event) {
    DxeCore& core = DxeCore::Active();
    DxeCore::Event* e = FindEvent(core, event);
    if (e == nullptr || e->closed)
      return Record(core.board, "CloseEvent", "", DxeCodes::InvalidParameter);
    // Closing only marks the record; it stays in events and is skipped by group signalling.
    e->closed = true;
    return Record(core.board, "CloseEvent", "", DxeCodes::Success);
  }

  static uefi::DxeStatus EFIAPI GetVariable(const uefi::CHAR16* name, const uefi::EFI_GUID* guid,
                                            uint32_t* attributes, uefi::UINTN* dataSize,
                                            void* data) {
    DxeCore& core = DxeCore::Active();
    if (dataSize == nullptr)
      return Record(core.board, "GetVariable", Variable(name), DxeCodes::InvalidParameter);
    // The store gets a copy of the size it may change, while asked keeps the caller's value for
    // the record.
    uint64_t size = *dataSize;
    VariableStore::Result result = core.variables.Get(name, guid, attributes, &size, data);
    const uint64_t asked = *dataSize;
    *dataSize = uefi::UINTN(size);
    const uefi::DxeStatus status = ToStatus(result);
    CoreCall& call = core.board.RecordCall(
        "DXE", "GetVariable", Variable(name) + VariableSizes(result, asked, size), status);
    if (name) call.object = ToUtf8(reinterpret_cast<const char16_t*>(name));
    call.sizeAsked = asked;
    // sizeReturned is set only for the two results where the store's size is meaningful.
    if (result == VariableStore::Result::Success || result == VariableStore::Result::BufferTooSmall)
      call.sizeReturned = size;
    return status;
  }

  static uefi::DxeStatus EFIAPI SetVariable(const uefi::CHAR16* name, const uefi::EFI_GUID* guid,
                                            uint32_t attributes, uefi::UINTN dataSize,
                                            const void* data) {
    DxeCore& core = DxeCore::Active();
    const std::string details = Variable(name) + " size " + std::to_string(dataSize);
    // Zero dataSize with null data passes, since that is a delete request.
    if (name == nullptr || guid == nullptr || (dataSize != 0 && data == nullptr)) {
      return Record(core.board, "SetVariable", details, DxeCodes::InvalidParameter);
    }
    VariableStore& store = core.variables;
    // Zero size or zero attributes deletes; deleting a variable that does not exist gives
    // NotFound.
    if (dataSize == 0 || attributes == 0) {
      if (store.Find(name, *guid) == nullptr)
        return Record(core.board, "SetVariable", details, DxeCodes::NotFound);
      store.Remove(name, *guid);
      return Record(core.board, "SetVariable", details, DxeCodes::Success);
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The bytes are copied into the store, so the caller's buffer may change afterwards.
    store.Set(name, *guid, std::vector<uint8_t>(bytes, bytes + dataSize), attributes);
    return Record(core.board, "SetVariable", details, DxeCodes::Success);
  }
};

DxeCore::DxeCore(Board& board, VariableStore& variables, DxeCoreConfig config)
    : board(board), variables(variables), config(config), previous_(g_active) {
  g_active = this;
  // Both signalling paths reach notify functions only through callNotify; by default it calls them
  // directly.
  callNotify = [](uefi::EFI_EVENT_NOTIFY notify, uefi::EFI_EVENT event, void* context) {
    notify(event, context);
  };
  // 32 bytes hold the vendor string's 9 UTF-16 units, 18 bytes with the terminator.
  vendor_ = static_cast<char16_t*>(static_cast<void*>(arena_.HostAt(arena_.Allocate(32), 32)));
  std::memcpy(vendor_, u"boardsim", sizeof u"boardsim");
  systemTable_ = ArenaNew<uefi::EFI_SYSTEM_TABLE>(arena_);
  bootServices_ = ArenaNew<uefi::EFI_BOOT_SERVICES>(arena_);
  runtimeServices_ = ArenaNew<uefi::EFI_RUNTIME_SERVICES>(arena_);
  uefi::EFI_BOOT_SERVICES& bootServices = *bootServices_;
  uefi::EFI_RUNTIME_SERVICES& runtimeServices = *runtimeServices_;
  uefi::EFI_SYSTEM_TABLE& systemTable = *systemTable_;

  // Stubs must be filled before the real services are assigned below, which overwrite them; the
  // header is left to FillHeader.
  FillUnsupported(bootServices);
  FillHeader(bootServices, kBootServicesSignature);
  bootServices.CreateEvent = &DxeServices::CreateEvent;
  bootServices.SignalEvent = &DxeServices::SignalEvent;
  bootServices.CloseEvent = &DxeServices::CloseEvent;
  bootServices.InstallProtocolInterface = &DxeServices::InstallProtocolInterface;
  bootServices.HandleProtocol = &DxeServices::HandleProtocol;
  bootServices.Stall = &DxeServices::Stall;
  bootServices.LocateProtocol = &DxeServices::LocateProtocol;
  bootServices.CreateEventEx = &DxeServices::CreateEventEx;
  // Members of a function type that the model leaves out get a stub of their own type; so does
  // SetTimer, whose callers use its UEFI signature (the delay type is a 32-bit enum).
  SetUnsupported(bootServices.AllocatePool);
  SetUnsupported(bootServices.FreePool);
  SetUnsupported(bootServices.LoadImage);
  SetUnsupported(bootServices.StartImage);
  using SetTimerService = uefi::DxeStatus(EFIAPI*)(uefi::EFI_EVENT, uint32_t, uint64_t);
  SetTimerService setTimer = &UnsupportedStub<SetTimerService>::Call;
  // memcpy stores a pointer of a different function type into the SetTimer member's bytes.
  std::memcpy(&bootServices.SetTimer, &setTimer, sizeof setTimer);

  FillUnsupported(runtimeServices);
  FillHeader(runtimeServices, kRuntimeServicesSignature);
  runtimeServices.GetVariable = &DxeServices::GetVariable;
  runtimeServices.SetVariable = &DxeServices::SetVariable;

  // The system table gets no stubs; only its header, vendor, revision and the two service-table
  // pointers are set.
  FillHeader(systemTable, kSystemTableSignature);
  systemTable.FirmwareVendor = vendor_;
  systemTable.FirmwareRevision = 1;
  systemTable.RuntimeServices = runtimeServices_;
  systemTable.BootServices = bootServices_;
}

void DxeCore::BindServices(const ServiceBinder& bind) {
  const size_t header = sizeof(uefi::EFI_TABLE_HEADER);
  // Binds every pointer-sized slot after the header, real services and stubs alike: a table of
  // header plus 10 pointers binds 10 slots.
  BindSlots(bootServices_, header, (sizeof *bootServices_ - header) / sizeof(void*), "BootServices",
            bind);
  BindSlots(runtimeServices_, header, (sizeof *runtimeServices_ - header) / sizeof(void*),
            "RuntimeServices", bind);
}

DxeCore::~DxeCore() { g_active = previous_; }

DxeCore& DxeCore::Active() {
  // A service call outside every core's lifetime throws instead of dereferencing null.
  if (g_active == nullptr) throw std::logic_error("no simulated DXE core is active");
  return *g_active;
}

uefi::EFI_HANDLE DxeCore::NewHandle() {
  // Handles are synthetic values, each 0x10 above the last, used only for comparison here.
  nextHandle_ += 0x10;
  return reinterpret_cast<uefi::EFI_HANDLE>(nextHandle_);
}

// Always makes a new handle, unlike InstallProtocolInterface, and records no call on the board.
uefi::EFI_HANDLE DxeCore::InstallProtocol(const uefi::EFI_GUID& guid, void* interface) {
  uefi::EFI_HANDLE handle = NewHandle();
  protocols_.push_back(ProtocolEntry{handle, guid, interface});
  return handle;
}

// The thirteen GUIDs that must all be installed before architecturalProtocolsInstalled reports
// true.
const std::vector<uefi::EFI_GUID>& DxeCore::ArchitecturalProtocols() {
  static const std::vector<uefi::EFI_GUID> guids = {
      uefi::kEfiBdsArchProtocolGuid,           uefi::kEfiCpuArchProtocolGuid,
      uefi::kEfiMetronomeArchProtocolGuid,     uefi::kEfiMonotonicCounterArchProtocolGuid,
      uefi::kEfiRealTimeClockArchProtocolGuid, uefi::kEfiResetArchProtocolGuid,
      uefi::kEfiRuntimeArchProtocolGuid,       uefi::kEfiSecurityArchProtocolGuid,
      uefi::kEfiTimerArchProtocolGuid,         uefi::kEfiVariableArchProtocolGuid,
      uefi::kEfiVariableWriteArchProtocolGuid, uefi::kEfiWatchdogTimerArchProtocolGuid,
      uefi::kEfiCapsuleArchProtocolGuid,
  };
  return guids;
}

namespace {
bool Listed(const std::vector<uefi::EFI_GUID>& guids, const uefi::EFI_GUID* guid) {
  for (const uefi::EFI_GUID& g : guids) {
    // A null guid matches nothing.
    if (guid && std::memcmp(&g, guid, sizeof g) == 0) return true;
  }
  return false;
}
}  // namespace

DispatchDecision DxeCore::Decide(const std::vector<uint8_t>* depex,
                                 const uefi::EFI_GUID* file) const {
  DispatchContext context;
  context.phase = DispatchPhase::Dxe;
  // The lambdas capture this, so the evaluator sees the protocol list as it is when it asks.
  context.installed = [this](const uefi::EFI_GUID& guid) { return HasProtocol(guid); };
  // Unlike the other queries, scheduled is worked out once, before evaluation.
  context.scheduled = Listed(scheduled_, file);
  context.fileDispatched = [this](const uefi::EFI_GUID& guid) {
    return Listed(dispatched_, &guid);
  };
  context.architecturalProtocolsInstalled = [this] {
    for (const uefi::EFI_GUID& guid : ArchitecturalProtocols()) {
      if (!HasProtocol(guid)) return false;
    }
    return true;
  };
  return DecideDispatch(depex, context);
}

bool DxeCore::HasProtocol(const uefi::EFI_GUID& guid) const {
  // Matches by GUID alone, on any handle.
  return std::any_of(protocols_.begin(), protocols_.end(),
                     [&](const ProtocolEntry& e) { return SameGuid(e.guid, guid); });
}

void DxeCore::RemoveProtocol(const uefi::EFI_GUID& guid) {
  // Removes every entry with the GUID, on all handles.
  std::erase_if(protocols_, [&](const ProtocolEntry& e) { return SameGuid(e.guid, guid); });
}

void* DxeCore::FindProtocol(const uefi::EFI_GUID& guid) const {
  for (const ProtocolEntry& e : protocols_) {
    // The earliest installation wins when a GUID appears more than once.
    if (SameGuid(e.guid, guid)) return e.interface;
  }
  return nullptr;
}

size_t DxeCore::SignalEventGroup(const uefi::EFI_GUID& group) {
  board.trace.Note(board.clock.Picoseconds(), "signal event group " + GuidName(group));
  size_t called = 0;
  // Index loop: a notify function may create further events.
  for (size_t i = 0; i < events.size(); ++i) {
    Event& e = *events[i];
    // Closed events, other groups and events without notify are skipped; the return value counts
    // only the notify functions called.
    if (e.closed || !e.inGroup || !SameGuid(e.group, group) || e.notify == nullptr) continue;
    ++e.notifications;
    ++called;
    // Each notify runs under the module that created its event.
    Trace::ModuleScope module(board.trace, e.module);
    callNotify(e.notify, &e, const_cast<void*>(e.context));
  }
  return called;
}

}  // namespace sim
