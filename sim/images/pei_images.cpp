/*
 * Loads the board's firmware volume and its JSON layout, maps the volume read-only at its flash
 * base in an IA32 emulator, and registers each PEIM there so its entry point runs in place.
 * Layout() gives a PeiCore two hooks: place maps the core's arena into emulated memory at
 * kTemporaryRamTop, and bind turns each service into an emulator trap that forwards to the
 * attached core. Calls must go in this order: construct, take Layout(), build the PeiCore with it,
 * Attach, then Run. Run and every trap throw while no core is attached. VolumeDepex reads the same
 * two files on its own, and ImageFiles::Default can be redirected through UseInstead.
 */
#include "sim/images/pei_images.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "sim/depex.h"

namespace sim {

namespace {
// The constructor throws unless the volume holds a PEIM for each of these names.
constexpr const char* kPeiModules[] = {"BoardSioPei", "BoardGpioPei"};

// An address or offset of Board.fv.json: a hex string such as "0xFFF00000".
uint64_t Address(const nlohmann::json& value, const char* what) {
  // A value that is not a string becomes "", which fails the hex test and is reported through its
  // JSON dump.
  std::string text = value.is_string() ? value.get<std::string>() : "";
  size_t end = 0;
  uint64_t address = 0;
  // Needs a lowercase "0x" prefix and at least one hex digit after it; "0X10" and "0x" are both
  // rejected.
  bool hex = text.size() > 2 && text.compare(0, 2, "0x") == 0 &&
             text.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos;
  // 18 characters is "0x" plus 16 digits, so stoull cannot overflow 64 bits; "0xFFF00000" gives
  // 0xFFF00000. A longer string is not parsed, so end stays 0 and the check below throws.
  if (hex && text.size() <= 18) address = std::stoull(text, &end, 16);
  if (!hex || end != text.size())
    throw std::runtime_error(std::string("Board.fv.json: ") + what +
                             " is not a hex address: " + value.dump());
  return address;
}
}  // namespace

// With buildDir "/b", "BoardSioPei" gives "/b/firmware/sio_pei/BoardSioPei.objs/BoardSioPei.map".
// An empty build directory or a module missing from the table gives "".
std::string ImageFiles::MapOf(const std::string& module) const {
  static const std::map<std::string, std::string> kFolders = {{"BoardGpioPei", "gpio_pei"},
                                                              {"BoardSioPei", "sio_pei"},
                                                              {"BoardDxe", "board_dxe"},
                                                              {"BoardWakeSmm", "wake_smm"}};
  auto it = kFolders.find(module);
  if (buildDir.empty() || it == kFolders.end()) return "";
  return buildDir + "/firmware/" + it->second + "/" + module + ".objs/" + module + ".map";
}

std::map<std::string, std::vector<uint8_t>> VolumeDepex(const ImageFiles& files) {
  std::ifstream volumeFile(files.volume, std::ios::binary);
  if (!volumeFile) throw std::runtime_error("cannot read " + files.volume);
  const std::vector<uint8_t> volume((std::istreambuf_iterator<char>(volumeFile)),
                                    std::istreambuf_iterator<char>());
  std::ifstream layoutFile(files.layout);
  if (!layoutFile) throw std::runtime_error("cannot read " + files.layout);
  const nlohmann::json layout = nlohmann::json::parse(layoutFile);
  std::map<std::string, std::vector<uint8_t>> depex;
  for (const nlohmann::json& file : layout.at("files")) {
    // Entries without an "image" member are skipped before their offset is read.
    if (!file.contains("image")) continue;  // pad files
    const uint64_t offset = Address(file.at("offset"), "offset");
    const uint64_t size = file.at("size").get<uint64_t>();
    // Compares size with the bytes left after offset, so offset + size is never computed and
    // cannot wrap.
    if (offset > volume.size() || size > volume.size() - offset)
      throw std::runtime_error(files.layout + ": a file lies outside " + files.volume);
    // Keyed by the layout's "file" name, so a later entry with the same name replaces an earlier
    // one.
    depex[file.at("file").get<std::string>()] =
        FfsDepexSection(std::span(volume).subspan(offset, size));
  }
  return depex;
}

namespace {
// A function-local static, so Default and UseInstead share one value without depending on static
// initialization order.
std::optional<ImageFiles>& ImagesInstead() {
  static std::optional<ImageFiles> files;
  return files;
}
}  // namespace

ImageFiles ImageFiles::Default() {
  if (ImagesInstead()) return *ImagesInstead();
  // The build's compile-time paths, in field order: imageDir, buildDir, volume, layout.
  return ImageFiles{BOARD_IMAGE_DIR, BOARD_BUILD_DIR, BOARD_FV_PATH, BOARD_FV_LAYOUT_PATH};
}

void ImageFiles::UseInstead(std::optional<ImageFiles> files) { ImagesInstead() = std::move(files); }

PeiImages::PeiImages(Board& board, const ImageFiles& files, PeiImageConfig config)
    : board_(board), emulator_(board, Emulator::Mode::Ia32) {
  emulator_.instructionBudget = config.instructionBudget;
  // The volume as the flash holds it, read-only at its base; the PEI modules run in place from
  // the TE images it carries, rebased for that place when the volume was built.
  std::ifstream volumeFile(files.volume, std::ios::binary);
  if (!volumeFile) throw std::runtime_error("cannot read " + files.volume);
  std::vector<uint8_t> volume((std::istreambuf_iterator<char>(volumeFile)),
                              std::istreambuf_iterator<char>());
  std::ifstream layoutFile(files.layout);
  if (!layoutFile) throw std::runtime_error("cannot read " + files.layout);
  nlohmann::json layout = nlohmann::json::parse(layoutFile);
  uint64_t base = Address(layout.at("base"), "base");
  // A volume whose length differs from the layout's "size" would put offsets in the wrong places,
  // so this is rejected before anything is mapped.
  if (layout.at("size").get<uint64_t>() != volume.size())
    throw std::runtime_error(files.volume + " and its layout disagree on its size");
  emulator_.MapReadOnly(base, volume, "flash (Board.fv)");
  for (const nlohmann::json& file : layout.at("files")) {
    // value() returns "" for a file with no "type", so such files are skipped as well.
    if (file.value("type", "") != "PEIM") continue;
    const nlohmann::json& image = file.at("image");
    if (image.at("format") != "TE") throw std::runtime_error("PEIM without a TE image");
    std::string name = file.at("file");
    // The PE file the TE image was made from names the sections and symbols (same RVAs).
    PeImage pe = PeImage::Read(files.imageDir + "/" + name + ".efi");
    if (pe.machine != 0x014C) throw std::runtime_error(name + " is not an IA32 image");
    uint64_t imageBase = Address(image.at("image_base"), "image_base");
    // Checks that the .efi matches the TE image the volume carries: its entry RVA added to the
    // volume's image base must equal the volume's entry address.
    if (imageBase + pe.entryRva != Address(image.at("entry"), "entry"))
      throw std::runtime_error(name + ": the volume's entry point is not the image's");
    modules_[name] = &emulator_.AddModule(pe, imageBase, files.MapOf(name));
  }
  for (const char* name : kPeiModules) {
    if (!modules_.count(name)) throw std::runtime_error(files.volume + " holds no " + name);
  }

  // With the default 0x10000 bytes the stack spans 0xFEF70000 up to 0xFEF80000, just below where
  // place puts the core arena.
  uint64_t bottom = kTemporaryRamTop - config.stackBytes;
  emulator_.MapRam(bottom, config.stackBytes, "the PEI stack in temporary RAM");
  emulator_.SetStack(bottom, kTemporaryRamTop, "its temporary RAM");
}

CoreLayout PeiImages::Layout() {
  CoreLayout layout;
  layout.memory = &emulator_.memory();
  // PeiCore's constructor calls this before it allocates anything, so every address the core hands
  // out lies in this mapping.
  layout.place = [this](CoreArena& arena) {
    arena.SetBase(kTemporaryRamTop);
    emulator_.MapHost(kTemporaryRamTop, arena.host(), arena.size(), true,
                      "the PEI core (tables, PPIs, HOB list)");
  };
  // PeiCore::Slot calls this for each service; the trap address it returns is what the core writes
  // into its table or PPI.
  layout.bind = [this](unsigned service) {
    return emulator_.Trap(std::string("PEI ") + PeiCore::ServiceName(service),
                          [this, service](Emulator& e) {
                            // Eight slots cover the largest ArgumentCount, which is 6 for
                            // GetVariable.
                            uint64_t args[8] = {};
                            for (unsigned i = 0; i < PeiCore::ArgumentCount(service); ++i)
                              args[i] = e.Argument(i);
                            // core_ is checked when a trap fires, not when it is bound, because
                            // binding happens inside the PeiCore constructor, before Attach.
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
  // Entry arguments in PEIM order: the core's file handle, then its EFI_PEI_SERVICES** cell.
  const uint64_t args[] = {core_->FileHandleAddress(), core_->ServicesAddress()};
  return emulator_.Call(it->second->entry, args, stats);
}

}  // namespace sim
