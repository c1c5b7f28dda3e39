// The image runner's processor: Unicorn executing an image's own IA32 or x86-64 code against a
// simulated board. Port instructions go to the bus's I/O space, the chipset's memory windows to
// its memory space, cli/sti/pushf/popf to the board's interrupt flag, sidt to the board's IDT
// base. Firmware-core services are trap addresses whose host handlers run the core models.
// Guards stop a run with a report naming the module, the instruction and the access.
#pragma once
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/board.h"
#include "sim/core_memory.h"
#include "sim/images/pe_image.h"

struct uc_struct;

namespace sim {

// A run stopped by a guard (or by a fault of the emulated code).
class GuardStop : public std::runtime_error {
 public:
  GuardStop(std::string kind, const std::string& report)
      : std::runtime_error(report), kind(std::move(kind)) {}
  std::string kind;  // "write-protected", "unowned-memory", "bad-instruction",
                     // "forbidden-instruction", "stack-overflow", "instruction-budget", "service",
                     // "smm-call-out", "smm-outside-access", "write-xor-execute", "page-zero"
};

// What one call into emulated code cost.
struct RunStats {
  uint64_t instructions = 0;
  uint64_t peakStackBytes = 0;
};

class Emulator {
 public:
  enum class Mode { Ia32, X64 };
  Emulator(Board& board, Mode mode);
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  Mode mode() const { return mode_; }
  unsigned PointerBytes() const { return mode_ == Mode::Ia32 ? 4 : 8; }
  GuestMemory& memory() { return *memory_; }
  Board& board() { return board_; }

  // Memory. Every range has an owner, named in reports; anything else belongs to nobody.
  void MapRam(uint64_t base, uint64_t size, std::string owner);
  void MapHost(uint64_t base, uint8_t* host, uint64_t size, bool writable, std::string owner);
  // Read-only, executable bytes (flash, an image's code); writes trip a guard.
  void MapReadOnly(uint64_t base, const std::vector<uint8_t>& bytes, std::string owner);
  // Bytes of the firmware's own memory (untraced, for loaders and core models).
  void Write(uint64_t address, const void* data, size_t size);
  void Read(uint64_t address, void* out, size_t size);

  // A loaded image: where its code lies and what names its instructions.
  struct Module {
    std::string name;
    uint64_t base;
    uint64_t size;
    uint64_t entry;
    ImageSymbols symbols;
    std::vector<PeSection> sections;
    bool writeXorExecute = false;  // mapped page by page: headers and code read-only, data not
                                   // executable
    std::string debugFile;         // <image>.debug beside it, when the trace takes source lines
    int64_t debugBias = 0;         // added to an RVA: the address of that instruction in debugFile
  };
  // Loads an image at `base` as a core's loader does (relocated, sections laid out, read-only
  // sections write-protected) into fresh RAM.
  const Module& LoadImage(const PeImage& image, uint64_t base, const std::string& mapPath);
  // Loads an image into host memory the emulator sees at the same address (x86-64 images
  // served by the host's 64-bit core models): memory.base() must be its host address. An image
  // whose sections each start on a page (PeImage::PageProtectable) is mapped as a protecting
  // core maps it, write-xor-execute: headers and read-only data read-only, code read-only and
  // executable, writable data not executable; a write into its code or headers and a fetch
  // from anything not executable stop the run (guard "write-xor-execute").
  const Module& LoadImageInto(const PeImage& image, CoreArena& memory, const std::string& mapPath);
  // Maps host memory at its own address (the 64-bit core models' arenas, an x86-64 stack),
  // readable and writable, not executable. Page 0 is never mapped: a touch of it is a null
  // pointer (guard "page-zero").
  void MapIdentity(const CoreArena& memory, std::string owner);
  // Registers an image that already lies in mapped memory (in place from flash).
  const Module& AddModule(const PeImage& image, uint64_t base, const std::string& mapPath);

  // The stack calls run on: [bottom, top). Below it lies unmapped space: running into it is a
  // stack overflow.
  void SetStack(uint64_t bottom, uint64_t top, std::string what);

  // A host handler reached by calling the returned address. Handlers read their arguments
  // with Argument() and give the return value by returning it. `reach` says whether SMM code
  // may call it.
  enum class Reach { OutsideSmm, SmmEntry, Smm };
  uint64_t Trap(std::string name, std::function<uint64_t(Emulator&)> handler,
                Reach reach = Reach::OutsideSmm);

  // SMRAM: the ranges it is made of. While SMM code runs (between EnterSmm and LeaveSmm) an
  // instruction fetched outside SMRAM (a call-out) and a data access outside SMRAM and the
  // device windows stop the run, except services of Reach::Smm, and at the module's entry the
  // ranges and services allowed there, each noted in smmOutside() as it is first reached.
  void AddSmram(uint64_t base, uint64_t size, std::string what);
  void AllowAtSmmEntry(uint64_t base, uint64_t size, std::function<std::string(uint64_t)> name);
  bool InSmram(uint64_t address, uint64_t size = 1) const;
  void EnterSmm(std::string module, bool entry);
  void LeaveSmm();
  const std::vector<std::string>& smmOutside() const { return smmOutside_; }
  uint64_t Argument(unsigned index);

  // Calls emulated code at `address` with the given arguments (stack slots of the mode's width,
  // or the Microsoft x64 registers), until it returns. Throws GuardStop on a guard.
  uint64_t Call(uint64_t address, std::span<const uint64_t> args, RunStats* stats = nullptr);

  uint64_t instructionBudget = 20'000'000'000ull;
  uint64_t totalInstructions() const { return totalInstructions_; }

  // The code each module ran, as translated blocks (start RVA -> bytes), while recordExecuted
  // is set (before the modules run): what the images' coverage is made of.
  bool recordExecuted = false;
  struct Executed {
    std::string module;
    std::map<uint32_t, uint32_t> blocks;
  };
  std::vector<Executed> ExecutedCode() const;

  // "BoardGpioPei!Symbol+0x12 (0x...)" for an address.
  std::string Where(uint64_t address) const;
  const std::vector<std::unique_ptr<Module>>& modules() const { return modules_; }

 private:
  class EmulatedMemory;
  struct TrapEntry {
    std::string name;
    std::function<uint64_t(Emulator&)> handler;
    Reach reach;
  };
  struct EntryRange {
    uint64_t base;
    uint64_t size;
    std::function<std::string(uint64_t)> name;  // of an address in it
  };
  struct Window {
    Emulator* emulator;
    uint64_t base;
  };
  struct Owned {
    uint64_t base;
    uint64_t size;
    std::string owner;
  };

  // The call chain of the instruction making a bus access: its address, then the return
  // addresses of direct calls found on the stack above it (tracked for the trace's source lines).
  uint32_t CaptureSite(SourceSites& sites);

  static void OnBlock(uc_struct* uc, uint64_t address, uint32_t size, void* self);
  static void OnFlagInstruction(uc_struct* uc, uint64_t address, uint32_t size, void* self);
  static void OnSpin(uc_struct* uc, uint64_t address, uint32_t size, void* self);
  static void OnTrap(uc_struct* uc, uint64_t address, uint32_t size, void* self);
  static uint32_t OnIn(uc_struct* uc, uint32_t port, int size, void* self);
  static void OnOut(uc_struct* uc, uint32_t port, int size, uint32_t value, void* self);
  static uint64_t OnMmioRead(uc_struct* uc, uint64_t offset, unsigned size, void* window);
  static void OnMmioWrite(uc_struct* uc, uint64_t offset, unsigned size, uint64_t value,
                          void* window);
  static bool OnInvalidMemory(uc_struct* uc, int type, uint64_t address, int size, int64_t value,
                              void* self);
  static void OnImageWrite(uc_struct* uc, int type, uint64_t address, int size, int64_t value,
                           void* self);
  static void OnInterrupt(uc_struct* uc, uint32_t number, void* self);
  static bool OnInvalidInstruction(uc_struct* uc, void* self);
  static void OnForbidden(uc_struct* uc, uint64_t address, uint32_t size, void* self);
  static void OnSmmBlock(uc_struct* uc, uint64_t address, uint32_t size, void* self);
  static void OnSmmAccess(uc_struct* uc, int type, uint64_t address, int size, int64_t value,
                          void* self);

  void Stop(std::string kind, std::string report);
  void ProtectReadOnly(const PeImage& image, uint64_t base, uint64_t size);
  void ProtectPages(const PeImage& image, uint64_t base, uint64_t size);
  const Module* ModuleAt(uint64_t address) const;
  std::string PartOf(const Module& m, uint64_t address) const;
  void Check(int err, const char* what);
  uint64_t Pc();
  uint64_t Sp();
  uint8_t CodeByte(uint64_t address) const;
  void MapDeviceWindows();
  void HookForbidden(const std::vector<uint8_t>& code, uint64_t base, uint32_t begin, uint32_t end);
  std::string ForbiddenName(uint64_t address) const;
  bool InWindow(uint64_t address) const;
  void NoteOutside(std::string what);
  void DropTranslations();
  const Owned* OwnerOf(uint64_t address) const;
  std::string Access(int type, uint64_t address, int size, int64_t value) const;

  Board& board_;
  Mode mode_;
  uc_struct* uc_ = nullptr;
  std::unique_ptr<GuestMemory> memory_;
  std::vector<Owned> owned_;
  std::vector<Owned> readOnly_;  // read-only bytes of loaded images on writable pages
  std::vector<std::unique_ptr<Module>> modules_;
  std::vector<std::pair<uint64_t, uint64_t>> windows_;  // bus windows: base, size
  std::vector<std::unique_ptr<Window>> windowHooks_;
  std::map<uint64_t, TrapEntry> traps_;
  uint64_t trapPage_;
  uint64_t nextTrap_;
  uint64_t exitTrap_ = 0;
  uint64_t stackBottom_ = 0, stackTop_ = 0;
  std::string stackWhat_;
  // Code bytes of the modules, for the per-instruction checks (interrupt flag, pause).
  std::map<uint64_t, std::vector<uint8_t>> code_;
  std::unordered_map<uint64_t, uint64_t> blockInstructions_;
  uint64_t instructions_ = 0;
  uint64_t lastBlock_ = 0;                 // start of the last block run in a module
  std::map<uint64_t, uint32_t> executed_;  // block start -> size, while recordExecuted
  uint64_t totalInstructions_ = 0;
  int depth_ = 0;
  bool stopped_ = false;
  bool returned_ = false;
  std::string stopKind_, stopReport_;
  // SMM.
  std::vector<Owned> smram_;
  std::vector<EntryRange> entryRanges_;
  bool inSmm_ = false, smmEntry_ = false;
  std::string smmModule_;
  uint64_t lastSmmBlock_ = 0;
  std::vector<size_t> smmHooks_;  // uc_hook handles, while in SMM
  std::vector<std::string> smmOutside_;
  const Trace::SiteCapture siteCapture_ = [this](SourceSites& s) { return CaptureSite(s); };
};

}  // namespace sim
