// The PEI modules as shipped, run in place from a read-only mapping of Board.fv at its flash
// base in an IA32 emulator, served by the simulated PEI core laid out in emulated temporary RAM.
#pragma once
#include <stdint.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/images/emulator.h"
#include "sim/pei/pei_core.h"

namespace sim {

struct ImageFiles {
  std::string imageDir;  // BoardGpioPei.efi and the others
  std::string buildDir;  // for the linker maps (symbol names in reports); may be empty
  std::string volume;    // Board.fv
  std::string layout;    // Board.fv.json: where each module lies in it
  std::string MapOf(const std::string& module) const;
  static ImageFiles Default();  // the images of this build, or those UseInstead chose
  // Makes Default() return files, to run another build's images (boardsim compare); nullopt
  // returns to this build's.
  static void UseInstead(std::optional<ImageFiles> files);
};

// The code of each module's dependency section in the volume, by module name: read from the FFS
// files of Board.fv where Board.fv.json places them.
std::map<std::string, std::vector<uint8_t>> VolumeDepex(const ImageFiles& files);

struct PeiImageConfig {
  uint64_t stackBytes = 0x10000;  // the PEI stack in temporary RAM
  uint64_t instructionBudget = 20'000'000'000ull;
};

class PeiImages {
 public:
  static constexpr uint64_t kTemporaryRamTop = 0xFEF80000;  // stack below, core memory above

  PeiImages(Board& board, const ImageFiles& files, PeiImageConfig config = {});

  // The layout a PeiCore takes to serve these images; Attach once it is built.
  CoreLayout Layout();
  void Attach(PeiCore& core) { core_ = &core; }

  // Runs a module's entry point: (FileHandle, PeiServices).
  uint64_t Run(const std::string& module, RunStats* stats = nullptr);

  Emulator& emulator() { return emulator_; }

 private:
  Board& board_;
  Emulator emulator_;
  PeiCore* core_ = nullptr;
  std::map<std::string, const Emulator::Module*> modules_;
};

}  // namespace sim
