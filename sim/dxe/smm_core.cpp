/*
 * Simulates the SMM core SMM drivers see: an SMST in arena memory with SmmLocateProtocol and
 * SmmInstallProtocolInterface live and the other services stubbed to EFI_UNSUPPORTED, plus SMM
 * Base2, Sx dispatch and power button dispatch protocols. Base2 goes into the DXE core's database;
 * the others go into this core's own protocol list, which dispatch decisions combine with the DXE
 * one. Register calls store handler, context and the current trace module, and EnterSx and
 * PressPowerButton later run the matching handlers through callHandler as that module. Each
 * service logs its call on the board, and Active returns the most recently constructed core.
 */
#include "sim/dxe/smm_core.h"

#include <cstring>
#include <stdexcept>

#include "uefi/guids.h"

namespace sim {

namespace {
// Each core saves the one before it and restores it on destruction, so cores must be destroyed in
// reverse order of construction.
SmmCore* g_activeSmm = nullptr;

constexpr uint64_t kSmstSignature = 0x54534D53ull;  // "SMST"

// Names sleep types 0 to 5; anything else prints as S?, so logging never indexes past the table.
const char* SleepName(uint32_t type) {
  static const char* const kNames[] = {"S0", "S1", "S2", "S3", "S4", "S5"};
  return type < 6 ? kNames[type] : "S?";
}

// Logs on the board and passes the status through, so a service can log and return in one
// statement.
uefi::DxeStatus Record(SmmCore& core, const char* service, std::string details,
                       uefi::DxeStatus status) {
  core.board.RecordCall("SMM", service, std::move(details), status);
  return status;
}
}  // namespace

// Protocol services reach their core through the owner pointer stored after the protocol in its
// block, relying on the protocol being the block's first member; SMST services receive no This and
// use the active core.
struct SmmServices {
  static uefi::DxeStatus EFIAPI InSmm(const uefi::EFI_SMM_BASE2_PROTOCOL* self,
                                      uefi::BOOLEAN* inSmram) {
    SmmCore& core = *reinterpret_cast<const SmmCore::Base2Block*>(self)->owner;
    if (inSmram == nullptr)
      return Record(core, "EFI_SMM_BASE2_PROTOCOL.InSmm", "", DxeCodes::InvalidParameter);
    *inSmram = core.config.inSmm ? 1 : 0;
    return Record(core, "EFI_SMM_BASE2_PROTOCOL.InSmm", *inSmram ? "TRUE" : "FALSE",
                  DxeCodes::Success);
  }

  static uefi::DxeStatus EFIAPI GetSmstLocation(const uefi::EFI_SMM_BASE2_PROTOCOL* self,
                                                uefi::EFI_SMM_SYSTEM_TABLE2** smst) {
    SmmCore& core = *reinterpret_cast<const SmmCore::Base2Block*>(self)->owner;
    const char* service = "EFI_SMM_BASE2_PROTOCOL.GetSmstLocation";
    if (smst == nullptr) return Record(core, service, "", DxeCodes::InvalidParameter);
    // Outside SMM, or with getSmstFails set while in SMM, EFI_UNSUPPORTED leaves *smst untouched.
    if (core.config.getSmstFails || !core.config.inSmm)
      return Record(core, service, "", DxeCodes::Unsupported);
    *smst = core.smst_;
    return Record(core, service, "", DxeCodes::Success);
  }

  static uefi::DxeStatus EFIAPI SmmLocateProtocol(const uefi::EFI_GUID* protocol, void*,
                                                  void** interface) {
    SmmCore& core = SmmCore::Active();
    const std::string name = protocol ? GuidName(*protocol) : "null";
    if (protocol == nullptr || interface == nullptr)
      return Record(core, "SmmLocateProtocol", name, DxeCodes::InvalidParameter);
    *interface = core.FindProtocol(*protocol);
    core.locateLog.push_back(ProtocolLookup{*protocol, *interface != nullptr});
    const uefi::DxeStatus status = *interface != nullptr ? DxeCodes::Success : DxeCodes::NotFound;
    core.board.RecordCall("SMM", "SmmLocateProtocol", name, status).object = name;
    return status;
  }

  static uefi::DxeStatus EFIAPI SmmInstallProtocolInterface(uefi::EFI_HANDLE* handle,
                                                            const uefi::EFI_GUID* protocol,
                                                            uefi::EFI_INTERFACE_TYPE type,
                                                            void* interface) {
    SmmCore& core = SmmCore::Active();
    const std::string name = protocol ? GuidName(*protocol) : "null";
    // Only native interfaces are accepted.
    if (handle == nullptr || protocol == nullptr || type != uefi::EFI_NATIVE_INTERFACE) {
      return Record(core, "SmmInstallProtocolInterface", name, DxeCodes::InvalidParameter);
    }
    // A null *handle gets a fresh one by stepping nextHandle_ by 0x10, the same counter dispatch
    // handles use; an existing handle is accepted but not stored, since entries hold only GUID and
    // interface. Installing a GUID twice keeps both entries and lookups return the first.
    if (*handle == nullptr) *handle = reinterpret_cast<uefi::EFI_HANDLE>(core.nextHandle_ += 0x10);
    core.InstallProtocol(*protocol, interface);
    return Record(core, "SmmInstallProtocolInterface", name, DxeCodes::Success);
  }

  static uefi::DxeStatus EFIAPI SxRegister(const uefi::EFI_SMM_SX_DISPATCH2_PROTOCOL* self,
                                           uefi::EFI_SMM_HANDLER_ENTRY_POINT2 handler,
                                           const uefi::EFI_SMM_SX_REGISTER_CONTEXT* context,
                                           uefi::EFI_HANDLE* dispatchHandle) {
    SmmCore& core = *reinterpret_cast<const SmmCore::SxBlock*>(self)->owner;
    // Counted before validation, so refused calls count too.
    ++core.registerCalls;
    const char* service = "EFI_SMM_SX_DISPATCH2_PROTOCOL.Register";
    // Built before the checks so a rejected call still logs its sleep type and phase, e.g. S3
    // entry; any phase other than entry prints as exit.
    const std::string details = context == nullptr
                                    ? std::string("no context")
                                    : std::string(SleepName(context->Type)) +
                                          (context->Phase == uefi::SxEntry ? " entry" : " exit");
    if (handler == nullptr || context == nullptr || dispatchHandle == nullptr ||
        context->Type > uefi::SxS5 || context->Phase > uefi::SxExit) {
      return Record(core, service, details, DxeCodes::InvalidParameter);
    }
    if (core.config.registerFails) return Record(core, service, details, DxeCodes::OutOfResources);
    *dispatchHandle = reinterpret_cast<uefi::EFI_HANDLE>(core.nextHandle_ += 0x10);
    core.sxRegistrations.push_back(
        SmmCore::SxRegistration{handler, *context, *dispatchHandle, core.board.trace.module()});
    core.board.RecordCall("SMM", service, details, DxeCodes::Success).object = details;
    return DxeCodes::Success;
  }

  static uefi::DxeStatus EFIAPI SxUnRegister(const uefi::EFI_SMM_SX_DISPATCH2_PROTOCOL* self,
                                             uefi::EFI_HANDLE handle) {
    SmmCore& core = *reinterpret_cast<const SmmCore::SxBlock*>(self)->owner;
    // Removes every registration with that handle; none found gives EFI_INVALID_PARAMETER.
    size_t removed =
        std::erase_if(core.sxRegistrations, [&](const auto& r) { return r.handle == handle; });
    return Record(core, "EFI_SMM_SX_DISPATCH2_PROTOCOL.UnRegister", "",
                  removed ? DxeCodes::Success : DxeCodes::InvalidParameter);
  }

  static uefi::DxeStatus EFIAPI
  PowerButtonRegister(const uefi::EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL* self,
                      uefi::EFI_SMM_HANDLER_ENTRY_POINT2 handler,
                      const uefi::EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT* context,
                      uefi::EFI_HANDLE* dispatchHandle) {
    SmmCore& core = *reinterpret_cast<const SmmCore::PowerButtonBlock*>(self)->owner;
    // Same rules as SxRegister, with only a phase to check.
    ++core.registerCalls;
    const char* service = "EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL.Register";
    const std::string details =
        context == nullptr ? "no context"
                           : (context->Phase == uefi::EfiPowerButtonEntry ? "entry" : "exit");
    if (handler == nullptr || context == nullptr || dispatchHandle == nullptr ||
        context->Phase > uefi::EfiPowerButtonExit) {
      return Record(core, service, details, DxeCodes::InvalidParameter);
    }
    if (core.config.registerFails) return Record(core, service, details, DxeCodes::OutOfResources);
    *dispatchHandle = reinterpret_cast<uefi::EFI_HANDLE>(core.nextHandle_ += 0x10);
    core.powerButtonRegistrations.push_back(SmmCore::PowerButtonRegistration{
        handler, *context, *dispatchHandle, core.board.trace.module()});
    core.board.RecordCall("SMM", service, details, DxeCodes::Success).object = details;
    return DxeCodes::Success;
  }

  static uefi::DxeStatus EFIAPI PowerButtonUnRegister(
      const uefi::EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL* self, uefi::EFI_HANDLE handle) {
    SmmCore& core = *reinterpret_cast<const SmmCore::PowerButtonBlock*>(self)->owner;
    size_t removed = std::erase_if(core.powerButtonRegistrations,
                                   [&](const auto& r) { return r.handle == handle; });
    return Record(core, "EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL.UnRegister", "",
                  removed ? DxeCodes::Success : DxeCodes::InvalidParameter);
  }
};

// Becomes the active core before building anything. The default callHandler calls the handler
// directly with no communication buffer and size; callers may replace it. Every structure the
// firmware reads, the vendor string included, is placed in the arena.
SmmCore::SmmCore(Board& board, DxeCore& dxe, BootScript& bootScript, SmmCoreConfig config)
    : board(board), dxe(dxe), bootScript(bootScript), config(config), previous_(g_activeSmm) {
  g_activeSmm = this;
  callHandler = [](uefi::EFI_SMM_HANDLER_ENTRY_POINT2 handler, uefi::EFI_HANDLE handle,
                   const void* context) { return handler(handle, context, nullptr, nullptr); };
  // 32 bytes hold the 13 UTF-16 code units of the vendor name, terminator included.
  vendor_ = static_cast<char16_t*>(static_cast<void*>(arena_.HostAt(arena_.Allocate(32), 32)));
  std::memcpy(vendor_, u"boardsim SMM", sizeof u"boardsim SMM");
  smst_ = ArenaNew<uefi::EFI_SMM_SYSTEM_TABLE2>(arena_);
  base2_ = ArenaNew<Base2Block>(arena_);
  sx_ = ArenaNew<SxBlock>(arena_);
  powerButton_ = ArenaNew<PowerButtonBlock>(arena_);
  requiredProtocol_ = ArenaNew<uint64_t>(arena_);
  sxContext_ = ArenaNew<uefi::EFI_SMM_SX_REGISTER_CONTEXT>(arena_);
  powerButtonContext_ = ArenaNew<uefi::EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT>(arena_);
  uefi::EFI_SMM_SYSTEM_TABLE2& smst = *smst_;

  smst.Hdr.Signature = kSmstSignature;
  smst.Hdr.Revision = 1u << 16 | 70;
  smst.Hdr.HeaderSize = sizeof smst;
  smst.SmmFirmwareVendor = vendor_;
  smst.SmmFirmwareRevision = 1;
  // Services no module here needs get stubs of their exact types that return EFI_UNSUPPORTED.
  SetUnsupported(smst.SmmInstallConfigurationTable);
  SetUnsupported(smst.SmmIo.Mem.Read);
  SetUnsupported(smst.SmmIo.Mem.Write);
  SetUnsupported(smst.SmmIo.Io.Read);
  SetUnsupported(smst.SmmIo.Io.Write);
  SetUnsupported(smst.SmmAllocatePool);
  SetUnsupported(smst.SmmFreePool);
  SetUnsupported(smst.SmmAllocatePages);
  SetUnsupported(smst.SmmFreePages);
  SetUnsupported(smst.SmmStartupThisAp);
  // NumberOfCpus is data, not a service.
  smst.NumberOfCpus = 1;
  smst.SmmInstallProtocolInterface = &SmmServices::SmmInstallProtocolInterface;
  SetUnsupported(smst.SmmUninstallProtocolInterface);
  SetUnsupported(smst.SmmHandleProtocol);
  SetUnsupported(smst.SmmRegisterProtocolNotify);
  SetUnsupported(smst.SmmLocateHandle);
  smst.SmmLocateProtocol = &SmmServices::SmmLocateProtocol;
  SetUnsupported(smst.SmiManage);
  SetUnsupported(smst.SmiHandlerRegister);
  SetUnsupported(smst.SmiHandlerUnRegister);

  base2_->protocol.InSmm = &SmmServices::InSmm;
  base2_->protocol.GetSmstLocation = &SmmServices::GetSmstLocation;
  base2_->owner = this;
  sx_->protocol.Register = &SmmServices::SxRegister;
  sx_->protocol.UnRegister = &SmmServices::SxUnRegister;
  sx_->owner = this;
  powerButton_->protocol.Register = &SmmServices::PowerButtonRegister;
  powerButton_->protocol.UnRegister = &SmmServices::PowerButtonUnRegister;
  powerButton_->owner = this;

  // Base2 is installed in the DXE database, so code outside SMM can ask it for the SMST; the rest
  // live in this core and are found through SmmLocateProtocol.
  if (config.base2Present) dxe.InstallProtocol(uefi::kEfiSmmBase2ProtocolGuid, &base2_->protocol);
  if (config.sxDispatchPresent)
    InstallProtocol(uefi::kEfiSmmSxDispatch2ProtocolGuid, &sx_->protocol);
  if (config.powerButtonDispatchPresent) {
    InstallProtocol(uefi::kEfiSmmPowerButtonDispatch2ProtocolGuid, &powerButton_->protocol);
  }
  if (config.s3SmmSaveStatePresent) {
    InstallProtocol(uefi::kEfiS3SmmSaveStateProtocolGuid, bootScript.SmmProtocol());
  }
  // The interface is a non-null arena block, so SmmLocateProtocol, which treats a null interface
  // as absent, finds it.
  if (config.requiredProtocolPresent) {
    InstallProtocol(uefi::kSmmRequiredProtocolGuid, requiredProtocol_);
  }
}

// Two runs cover the SMST service slots, skipping the header and data fields, and each protocol
// block binds its two services.
void SmmCore::BindServices(const ServiceBinder& bind) {
  // Every member of the table that is a service: header and the plain fields left out.
  const size_t kServiceRanges[][2] = {{0x28, 10}, {0xA8, 9}};
  for (const auto& range : kServiceRanges) BindSlots(smst_, range[0], range[1], "SMST", bind);
  BindSlots(&base2_->protocol, 0, 2, "SmmBase2", bind);
  BindSlots(&sx_->protocol, 0, 2, "SxDispatch2", bind);
  BindSlots(&powerButton_->protocol, 0, 2, "PowerButtonDispatch2", bind);
}

// Only Base2 was installed outside this object, so only it needs removing from DXE; restoring
// previous_ reinstates the core active before this one.
SmmCore::~SmmCore() {
  dxe.RemoveProtocol(uefi::kEfiSmmBase2ProtocolGuid);
  g_activeSmm = previous_;
}

SmmCore& SmmCore::Active() {
  // Using SMST services with no core constructed is a logic error, not a firmware status.
  if (g_activeSmm == nullptr) throw std::logic_error("no simulated SMM core is active");
  return *g_activeSmm;
}

// Appends without checking for duplicates; lookups return the first match.
void SmmCore::InstallProtocol(const uefi::EFI_GUID& guid, void* interface) {
  protocols_.push_back(ProtocolEntry{guid, interface});
}

// Removes every entry with that GUID.
void SmmCore::RemoveProtocol(const uefi::EFI_GUID& guid) {
  std::erase_if(protocols_, [&](const ProtocolEntry& e) { return SameGuid(e.guid, guid); });
}

DispatchDecision SmmCore::Decide(const std::vector<uint8_t>* depex,
                                 const uefi::EFI_GUID* file) const {
  // A null guid is never listed, so a driver with no file name is neither scheduled nor matched by
  // BEFORE or AFTER.
  auto listed = [](const std::vector<uefi::EFI_GUID>& guids, const uefi::EFI_GUID* guid) {
    for (const uefi::EFI_GUID& g : guids) {
      if (guid && SameGuid(g, *guid)) return true;
    }
    return false;
  };
  DispatchContext context;
  context.phase = DispatchPhase::Smm;
  // PUSH sees protocols from either database, so an SMM driver can depend on DXE protocols too.
  context.installed = [this](const uefi::EFI_GUID& guid) {
    return HasProtocol(guid) || dxe.HasProtocol(guid);
  };
  context.scheduled = listed(scheduled_, file);
  context.fileDispatched = [this, listed](const uefi::EFI_GUID& guid) {
    return listed(dispatched_, &guid);
  };
  return DecideDispatch(depex, context);
}

bool SmmCore::HasProtocol(const uefi::EFI_GUID& guid) const {
  for (const ProtocolEntry& e : protocols_) {
    if (SameGuid(e.guid, guid)) return true;
  }
  return false;
}

void* SmmCore::FindProtocol(const uefi::EFI_GUID& guid) const {
  for (const ProtocolEntry& e : protocols_) {
    if (SameGuid(e.guid, guid)) return e.interface;
  }
  return nullptr;
}

// Runs each registration for this sleep type in its entry phase, in registration order; exit-phase
// ones are never called here. With two S3 entry handlers and one S5 handler, EnterSx(3) returns 2.
size_t SmmCore::EnterSx(uint32_t type) {
  std::string event = std::string(SleepName(type)) + " entry";
  board.trace.Note(board.clock.Picoseconds(), "SMI: " + event);
  size_t called = 0;
  // Copy: a handler may register or unregister.
  std::vector<SxRegistration> registrations = sxRegistrations;
  for (const SxRegistration& r : registrations) {
    if (r.context.Type != type || r.context.Phase != uefi::SxEntry) continue;
    *sxContext_ = r.context;
    // For the length of the call the trace attributes activity to the registering module.
    Trace::ModuleScope module(board.trace, r.module);
    dispatchLog.push_back(Dispatch{event, callHandler(r.handler, r.handle, sxContext_)});
    board.RecordCall("SMM", event + " handler", "", dispatchLog.back().status);
    ++called;
  }
  return called;
}

// Only entry-phase registrations run, over a copy of the list so handlers may register or
// unregister.
size_t SmmCore::PressPowerButton() {
  board.trace.Note(board.clock.Picoseconds(), "SMI: power button");
  size_t called = 0;
  std::vector<PowerButtonRegistration> registrations = powerButtonRegistrations;
  for (const PowerButtonRegistration& r : registrations) {
    if (r.context.Phase != uefi::EfiPowerButtonEntry) continue;
    *powerButtonContext_ = r.context;
    Trace::ModuleScope module(board.trace, r.module);
    dispatchLog.push_back(
        Dispatch{"power button", callHandler(r.handler, r.handle, powerButtonContext_)});
    board.RecordCall("SMM", "power button handler", "", dispatchLog.back().status);
    ++called;
  }
  return called;
}

}  // namespace sim
