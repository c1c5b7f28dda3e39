// BoardDxe and BoardWakeSmm as shipped, loaded and relocated into emulated memory as a core's
// loader does, run in an x86-64 emulator and served by the host's DXE, SMM, boot-script and
// SMBIOS models. Both widths agree, so the models' memory is shown to the images at its host
// address, and their service pointers become traps that call the very same host services.
#pragma once
#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/dxe/boot_script.h"
#include "sim/dxe/dxe_core.h"
#include "sim/dxe/smbios_table.h"
#include "sim/dxe/smm_core.h"
#include "sim/images/emulator.h"
#include "sim/images/pei_images.h"

namespace sim {

struct ImageRun {
  std::string what;  // "BoardDxe entry", "BoardWakeSmm S3 entry handler", ...
  RunStats stats;
  // SMM code: what it reached outside SMRAM (only its entry may, through the system table).
  std::vector<std::string> outsideSmram;
};

// BoardWakeSmm's image, its stack and the SMM core's tables form SMRAM: while the module runs
// (library start-up and entry, each handler) the emulator stops any instruction fetched and any
// data reached outside it, but for the device windows and, at the entry alone, the system table
// it is handed, the boot and runtime services tables and their services.
class DxeImages {
 public:
  static constexpr uint64_t kStackBytes = 0x20000;
  static constexpr uint64_t kSmmStackBytes = 0x10000;
  static constexpr const char* kSmmModule = "BoardWakeSmm";

  DxeImages(Board& board, const ImageFiles& files, uint64_t instructionBudget);

  // Serves the images with these models: their memory mapped, their services bound to traps,
  // notify functions and SMM handlers called in the emulator.
  void Serve(DxeCore& dxe, SmmCore& smm, BootScript& bootScript, SmbiosTable& smbios);

  // Loads the module afresh (its data as the loader leaves it) and runs its entry point.
  uint64_t Run(const std::string& module, uefi::EFI_HANDLE imageHandle,
               uefi::EFI_SYSTEM_TABLE* systemTable);

  Emulator& emulator() { return emulator_; }
  // Each image and whether it runs under write-xor-execute (its sections page-aligned, none
  // writable and executable), as a protecting core would map it; in the order of kModules.
  std::vector<std::pair<std::string, bool>> WriteXorExecute() const;
  std::vector<ImageRun> runs;  // every entry and handler run, in order

 private:
  struct Image {
    PeImage pe;
    std::unique_ptr<CoreArena> memory;
    std::string map;
  };
  // smm: the code runs in SMM, on the SMM stack; entry: as the module's entry point.
  uint64_t Measure(const std::string& what, uint64_t address, std::vector<uint64_t> args,
                   bool smm = false, bool entry = false);
  std::string HandlerName(uint64_t address) const;

  Emulator emulator_;
  CoreArena stack_;
  CoreArena smmStack_;
  std::map<std::string, Image> images_;
  ServiceBinder bind_;
};

}  // namespace sim
