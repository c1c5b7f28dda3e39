/*
 * Loads the two PE modules into host memory and runs them in an x64 emulator, turning every host
 * service the cores bind into an emulator trap. The constructor maps the stacks and images and
 * marks the SMM module's memory and the SMM stack as SMRAM. Serve must come before any Run: it
 * maps the cores' arenas, binds their services through bind_, and installs the callbacks through
 * which DXE notifies and SMM handlers run in the emulator. Measure runs each call, entering SMM
 * when asked, and appends its statistics to runs.
 */
#include "sim/images/dxe_images.h"

#include <stddef.h>

#include "sim/text.h"

namespace sim {

namespace {
// Sets the order in which images load and in which WriteXorExecute reports them.
constexpr const char* kModules[] = {"BoardDxe", "BoardWakeSmm"};
// Any host service the tables hold, called with the Microsoft x64 convention; services take
// at most ten arguments, and ones they do not take are ignored (the caller cleans up).
using HostService = uint64_t(EFIAPI*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t, uint64_t, uint64_t, uint64_t);

// Who may call a service, by the table it was bound in: the SMM core's tables and the SMM
// save-state protocol from SMM; boot and runtime services from an SMM driver's entry (the
// system table it is handed); the rest from outside SMM only.
Emulator::Reach ReachOf(const std::string& service) {
  // rfind(prefix, 0) == 0 matches only at position 0, so this is a prefix test on the bound name.
  for (const char* smm :
       {"SMST+", "SmmBase2+", "SxDispatch2+", "PowerButtonDispatch2+", "S3SmmSaveState+"}) {
    if (service.rfind(smm, 0) == 0) return Emulator::Reach::Smm;
  }
  if (service.rfind("BootServices+", 0) == 0 || service.rfind("RuntimeServices+", 0) == 0)
    return Emulator::Reach::SmmEntry;
  return Emulator::Reach::OutsideSmm;
}

// "EFI_SYSTEM_TABLE.BootServices" for the fields an SMM driver's entry reads, the table and an
// offset for others.
struct Field {
  size_t offset;
  const char* name;
};
// Only these fields get names in the trace; any other address in the table shows as the table name
// plus a hex offset.
constexpr Field kSystemTableFields[] = {
    {offsetof(uefi::EFI_SYSTEM_TABLE, RuntimeServices), "RuntimeServices"},
    {offsetof(uefi::EFI_SYSTEM_TABLE, BootServices), "BootServices"},
};
constexpr Field kBootServicesFields[] = {
    {offsetof(uefi::EFI_BOOT_SERVICES, LocateProtocol), "LocateProtocol"}};
constexpr Field kRuntimeServicesFields[] = {
    {offsetof(uefi::EFI_RUNTIME_SERVICES, GetVariable), "GetVariable"}};

template <size_t N>
std::function<std::string(uint64_t)> FieldNames(std::string table, uint64_t base,
                                                const Field (&fields)[N]) {
  // The array is captured by reference; every caller passes one of the namespace-scope arrays
  // above, which live as long as the program.
  return [table, base, &fields](uint64_t address) {
    for (const Field& f : fields) {
      // Each field covers the 8 bytes of its pointer slot, so an address 5 bytes past the field's
      // offset still gets the field's name.
      if (address >= base + f.offset && address < base + f.offset + 8) return table + "." + f.name;
    }
    return table + "+" + Hex(address - base, 1);
  };
}

// Service names as the tables were bound ("BootServices+0x140") with the fields' names where the
// summary shows them.
std::string ServiceName(const std::string& bound) {
  // The expected name is built with the same Hex call used at binding, so only these two services
  // are renamed; every other name passes through unchanged.
  if (bound == "BootServices+" + Hex(offsetof(uefi::EFI_BOOT_SERVICES, LocateProtocol), 1))
    return "BootServices.LocateProtocol";
  if (bound == "RuntimeServices+" + Hex(offsetof(uefi::EFI_RUNTIME_SERVICES, GetVariable), 1))
    return "RuntimeServices.GetVariable";
  return bound;
}
}  // namespace

DxeImages::DxeImages(Board& board, const ImageFiles& files, uint64_t instructionBudget)
    : emulator_(board, Emulator::Mode::X64), stack_(kStackBytes), smmStack_(kSmmStackBytes) {
  emulator_.instructionBudget = instructionBudget;
  emulator_.MapIdentity(stack_, "the DXE stack");
  emulator_.MapIdentity(smmStack_, "the SMM stack");
  // Marks the SMM stack as SMRAM as well as mapping it; the DXE stack is only mapped.
  emulator_.AddSmram(smmStack_.base(), smmStack_.size(), "the SMM stack");
  // The DXE stack is the default; Measure switches to the SMM stack only around SMM calls and
  // switches back afterwards.
  emulator_.SetStack(stack_.base(), stack_.base() + stack_.size(), "its stack");
  for (const char* name : kModules) {
    PeImage pe = PeImage::Read(files.imageDir + "/" + name + ".efi");
    if (pe.machine != 0x8664) throw std::runtime_error(pe.name + " is not an x86-64 image");
    auto memory = std::make_unique<CoreArena>(pe.sizeOfImage);
    // Only the SMM module's image memory is registered as SMRAM.
    if (std::string(name) == kSmmModule)
      emulator_.AddSmram(memory->base(), memory->size(), std::string(name));
    images_[name] = Image{std::move(pe), std::move(memory), files.MapOf(name)};
  }
  // Gives each host service a trap and returns the trap's address as the pointer the tables hold,
  // so firmware that calls through a table lands in the emulator. ReachOf sets where the call is
  // allowed from.
  bind_ = [this](void* host, const std::string& name) -> void* {
    uint64_t trap = emulator_.Trap(
        ServiceName(name),
        [host](Emulator& e) {
          // Always reads ten arguments, whatever the service's arity; under the x64 convention the
          // host function ignores the ones it does not take.
          uint64_t a[10];
          for (unsigned i = 0; i < 10; ++i) a[i] = e.Argument(i);
          return reinterpret_cast<HostService>(host)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7],
                                                     a[8], a[9]);
        },
        ReachOf(name));
    return reinterpret_cast<void*>(uintptr_t(trap));
  };
}

void DxeImages::Serve(DxeCore& dxe, SmmCore& smm, BootScript& bootScript, SmbiosTable& smbios) {
  emulator_.MapIdentity(dxe.arena(), "the DXE core (system table, services)");
  emulator_.MapIdentity(smm.arena(), "the SMM core (SMST, protocols)");
  emulator_.MapIdentity(bootScript.arena(), "the S3 save-state protocols");
  emulator_.MapIdentity(smbios.arena(), "the SMBIOS protocol and table");
  // The SMM core's arena and the S3 SMM save-state protocol structure become SMRAM; the other
  // arenas stay ordinary mapped memory.
  emulator_.AddSmram(smm.arena().base(), smm.arena().size(), "the SMM core's tables");
  emulator_.AddSmram(reinterpret_cast<uintptr_t>(bootScript.SmmProtocol()),
                     sizeof(uefi::EFI_S3_SMM_SAVE_STATE_PROTOCOL),
                     "the S3 SMM save-state protocol");
  uefi::EFI_SYSTEM_TABLE* st = dxe.SystemTable();
  const auto at = [](const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); };
  // Makes the system table and the two service tables it points to readable at SMM entry, with
  // FieldNames labeling the accesses in the trace.
  emulator_.AllowAtSmmEntry(at(st), sizeof *st,
                            FieldNames("EFI_SYSTEM_TABLE", at(st), kSystemTableFields));
  emulator_.AllowAtSmmEntry(
      at(st->BootServices), sizeof *st->BootServices,
      FieldNames("EFI_BOOT_SERVICES", at(st->BootServices), kBootServicesFields));
  emulator_.AllowAtSmmEntry(
      at(st->RuntimeServices), sizeof *st->RuntimeServices,
      FieldNames("EFI_RUNTIME_SERVICES", at(st->RuntimeServices), kRuntimeServicesFields));
  // Binding comes after the mappings, so every table a trap pointer is written into is already
  // mapped.
  dxe.BindServices(bind_);
  smm.BindServices(bind_);
  bootScript.BindServices(bind_);
  smbios.BindServices(bind_);
  // Notify functions run outside SMM, and their return value is discarded.
  dxe.callNotify = [this](uefi::EFI_EVENT_NOTIFY notify, uefi::EFI_EVENT event, void* context) {
    uint64_t at = reinterpret_cast<uintptr_t>(notify);
    Measure(HandlerName(at), at,
            {reinterpret_cast<uintptr_t>(event), reinterpret_cast<uintptr_t>(context)});
  };
  // An SMM handler is called with its handle, its context and two zero arguments, and the
  // emulator's return value is passed back as the handler's status.
  smm.callHandler = [this](uefi::EFI_SMM_HANDLER_ENTRY_POINT2 handler, uefi::EFI_HANDLE handle,
                           const void* context) {
    uint64_t at = reinterpret_cast<uintptr_t>(handler);
    return Measure(
        HandlerName(at), at,
        {reinterpret_cast<uintptr_t>(handle), reinterpret_cast<uintptr_t>(context), 0, 0}, true);
  };
}

std::vector<std::pair<std::string, bool>> DxeImages::WriteXorExecute() const {
  std::vector<std::pair<std::string, bool>> out;
  for (const char* name : kModules) out.emplace_back(name, images_.at(name).pe.PageProtectable());
  return out;
}

std::string DxeImages::HandlerName(uint64_t address) const {
  std::string where = emulator_.Where(address);
  // Drops the trailing " (...)" part; if the text has no " (", rfind gives npos and the whole
  // string is kept.
  return where.substr(0, where.rfind(" ("));  // the module and symbol; the address varies
}

uint64_t DxeImages::Measure(const std::string& what, uint64_t address, std::vector<uint64_t> args,
                            bool smm, bool entry) {
  RunStats stats;
  if (!smm) {
    uint64_t result = emulator_.Call(address, args, &stats);
    runs.push_back(ImageRun{what, stats, {}});
    return result;
  }
  // A guard that leaves SMM and restores the DXE stack when Measure returns, including when Call
  // throws.
  struct InSmm {
    DxeImages& d;
    ~InSmm() {
      d.emulator_.LeaveSmm();
      d.emulator_.SetStack(d.stack_.base(), d.stack_.base() + d.stack_.size(), "its stack");
    }
  };
  emulator_.SetStack(smmStack_.base(), smmStack_.base() + smmStack_.size(), "the SMM stack");
  emulator_.EnterSmm(kSmmModule, entry);
  InSmm leave{*this};
  uint64_t result = emulator_.Call(address, args, &stats);
  // An SMM run also records the emulator's smmOutside report alongside its statistics.
  runs.push_back(ImageRun{what, stats, emulator_.smmOutside()});
  return result;
}

uint64_t DxeImages::Run(const std::string& module, uefi::EFI_HANDLE imageHandle,
                        uefi::EFI_SYSTEM_TABLE* systemTable) {
  auto it = images_.find(module);
  if (it == images_.end()) throw std::runtime_error("no image " + module);
  Image& image = it->second;
  const Emulator::Module& loaded = emulator_.LoadImageInto(image.pe, *image.memory, image.map);
  // Only the SMM module runs in SMM, and its entry point passes entry as true; the other module
  // runs outside SMM.
  const bool smm = module == kSmmModule;
  return Measure(
      module + " entry", loaded.entry,
      {reinterpret_cast<uintptr_t>(imageHandle), reinterpret_cast<uintptr_t>(systemTable)}, smm,
      smm);
}

}  // namespace sim
