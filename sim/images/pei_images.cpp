#include "sim/images/pei_images.h"

#include <cstring>
#include <vector>

namespace sim {

namespace {
constexpr const char* kPeiModules[] = {"BoardSioPei", "BoardGpioPei"};
constexpr uint64_t kModuleSlot = 0x10000;  // each module's place in flash
}  // namespace

std::string ImageFiles::MapOf(const std::string& module) const {
  static const std::map<std::string, std::string> kFolders = {{"BoardGpioPei", "gpio_pei"},
                                                              {"BoardSioPei", "sio_pei"},
                                                              {"BoardDxe", "board_dxe"},
                                                              {"BoardWakeSmm", "wake_smm"}};
  auto it = kFolders.find(module);
  if (buildDir.empty() || it == kFolders.end()) return "";
  return buildDir + "/" + it->second + "/" + module + ".objs/" + module + ".map";
}

ImageFiles ImageFiles::Default() { return ImageFiles{BOARD_IMAGE_DIR, BOARD_BUILD_DIR}; }

PeiImages::PeiImages(Board& board, const ImageFiles& files, PeiImageConfig config)
    : board_(board), emulator_(board, Emulator::Mode::Ia32) {
  emulator_.instructionBudget = config.instructionBudget;
  // Flash: erased bytes with each module placed in its slot, relocated to run there.
  std::vector<uint8_t> flash(kFlashSize, 0xFF);
  std::vector<std::pair<PeImage, uint64_t>> placed;
  uint64_t at = kFlashBase;
  for (const char* name : kPeiModules) {
    PeImage image = PeImage::Read(files.imageDir + "/" + name + ".efi");
    if (image.machine != 0x014C) throw std::runtime_error(image.name + " is not an IA32 image");
    // Run in place: the file's bytes are the image as it runs (sections at their file offsets).
    std::vector<uint8_t> bytes = image.file;
    bytes.resize(std::max<size_t>(bytes.size(), image.sizeOfImage), 0);
    image.Relocate(bytes, at);
    std::memcpy(flash.data() + (at - kFlashBase), bytes.data(), bytes.size());
    placed.emplace_back(std::move(image), at);
    at += kModuleSlot;
  }
  emulator_.MapReadOnly(kFlashBase, flash, "flash");
  for (auto& [image, base] : placed)
    modules_[image.name] = &emulator_.AddModule(image, base, files.MapOf(image.name));

  uint64_t bottom = kTemporaryRamTop - config.stackBytes;
  emulator_.MapRam(bottom, config.stackBytes, "the PEI stack in temporary RAM");
  emulator_.SetStack(bottom, kTemporaryRamTop, "its temporary RAM");
}

CoreLayout PeiImages::Layout() {
  CoreLayout layout;
  layout.memory = &emulator_.memory();
  layout.place = [this](CoreArena& arena) {
    arena.SetBase(kTemporaryRamTop);
    emulator_.MapHost(kTemporaryRamTop, arena.host(), arena.size(), true,
                      "the PEI core (tables, PPIs, HOB list)");
  };
  layout.bind = [this](unsigned service) {
    return emulator_.Trap(std::string("PEI ") + PeiCore::ServiceName(service),
                          [this, service](Emulator& e) {
                            uint64_t args[8] = {};
                            for (unsigned i = 0; i < PeiCore::ArgumentCount(service); ++i)
                              args[i] = e.Argument(i);
                            if (core_ == nullptr) throw std::logic_error("no PEI core attached");
                            return core_->Call(service, args);
                          });
  };
  return layout;
}

uint64_t PeiImages::Run(const std::string& module, RunStats* stats) {
  auto it = modules_.find(module);
  if (it == modules_.end()) throw std::runtime_error("no PEI image " + module);
  if (core_ == nullptr) throw std::logic_error("no PEI core attached");
  const uint64_t args[] = {core_->FileHandleAddress(), core_->ServicesAddress()};
  return emulator_.Call(it->second->entry, args, stats);
}

}  // namespace sim
