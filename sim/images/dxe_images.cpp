#include "sim/images/dxe_images.h"

namespace sim {

namespace {
constexpr const char* kModules[] = {"BoardDxe", "BoardWakeSmm"};
// Any host service the tables hold, called with the Microsoft x64 convention; services take
// at most ten arguments, and ones they do not take are ignored (the caller cleans up).
using HostService = uint64_t(EFIAPI*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t, uint64_t, uint64_t, uint64_t);
}  // namespace

DxeImages::DxeImages(Board& board, const ImageFiles& files, uint64_t instructionBudget)
    : emulator_(board, Emulator::Mode::X64), stack_(kStackBytes) {
  emulator_.instructionBudget = instructionBudget;
  emulator_.MapIdentity(stack_, "the DXE/SMM stack");
  emulator_.SetStack(stack_.base(), stack_.base() + stack_.size(), "its stack");
  for (const char* name : kModules) {
    PeImage pe = PeImage::Read(files.imageDir + "/" + name + ".efi");
    if (pe.machine != 0x8664) throw std::runtime_error(pe.name + " is not an x86-64 image");
    auto memory = std::make_unique<CoreArena>(pe.sizeOfImage);
    images_[name] = Image{std::move(pe), std::move(memory), files.MapOf(name)};
  }
  bind_ = [this](void* host, const std::string& name) -> void* {
    uint64_t trap = emulator_.Trap(name, [host](Emulator& e) {
      uint64_t a[10];
      for (unsigned i = 0; i < 10; ++i) a[i] = e.Argument(i);
      return reinterpret_cast<HostService>(host)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7],
                                                 a[8], a[9]);
    });
    return reinterpret_cast<void*>(uintptr_t(trap));
  };
}

void DxeImages::Serve(DxeCore& dxe, SmmCore& smm, BootScript& bootScript, SmbiosTable& smbios) {
  emulator_.MapIdentity(dxe.arena(), "the DXE core (system table, services)");
  emulator_.MapIdentity(smm.arena(), "the SMM core (SMST, protocols)");
  emulator_.MapIdentity(bootScript.arena(), "the S3 save-state protocols");
  emulator_.MapIdentity(smbios.arena(), "the SMBIOS protocol and table");
  dxe.BindServices(bind_);
  smm.BindServices(bind_);
  bootScript.BindServices(bind_);
  smbios.BindServices(bind_);
  dxe.callNotify = [this](uefi::EFI_EVENT_NOTIFY notify, uefi::EFI_EVENT event, void* context) {
    uint64_t at = reinterpret_cast<uintptr_t>(notify);
    Measure(HandlerName(at), at,
            {reinterpret_cast<uintptr_t>(event), reinterpret_cast<uintptr_t>(context)});
  };
  smm.callHandler = [this](uefi::EFI_SMM_HANDLER_ENTRY_POINT2 handler, uefi::EFI_HANDLE handle,
                           const void* context) {
    uint64_t at = reinterpret_cast<uintptr_t>(handler);
    return Measure(
        HandlerName(at), at,
        {reinterpret_cast<uintptr_t>(handle), reinterpret_cast<uintptr_t>(context), 0, 0});
  };
}

std::string DxeImages::HandlerName(uint64_t address) const {
  std::string where = emulator_.Where(address);
  return where.substr(0, where.rfind(" ("));  // the module and symbol; the address varies
}

uint64_t DxeImages::Measure(const std::string& what, uint64_t address, std::vector<uint64_t> args) {
  RunStats stats;
  uint64_t result = emulator_.Call(address, args, &stats);
  runs.push_back(ImageRun{what, stats});
  return result;
}

uint64_t DxeImages::Run(const std::string& module, uefi::EFI_HANDLE imageHandle,
                        uefi::EFI_SYSTEM_TABLE* systemTable) {
  auto it = images_.find(module);
  if (it == images_.end()) throw std::runtime_error("no image " + module);
  Image& image = it->second;
  const Emulator::Module& loaded = emulator_.LoadImageInto(image.pe, *image.memory, image.map);
  return Measure(
      module + " entry", loaded.entry,
      {reinterpret_cast<uintptr_t>(imageHandle), reinterpret_cast<uintptr_t>(systemTable)});
}

}  // namespace sim
