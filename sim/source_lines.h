// Where in the firmware's source an access was made. A call chain of code addresses is taken
// when the access starts a trace record (the host build: the return addresses the unwinder
// finds; the images: the accessing instruction and the return addresses on the emulated stack),
// kept once per distinct chain, and turned into lines only when something asks: llvm-symbolizer
// reads the DWARF of the program (host) or of the images' debug files (PE/COFF), inline frames
// included, and names inlined functions right where binutils' addr2line gives the innermost one
// its caller's name.
// Nothing of this reaches the images: their debug files are separate links of the same objects.
#pragma once
#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace sim {

struct SourceFrame {
  std::string file;  // relative to the source tree: "firmware/gpio_pei/gpio_pei.cpp"
  uint32_t line = 0;
  std::string function;  // the bare name: "PulseBoardPads"
  bool Known() const { return !file.empty(); }
  // "firmware/gpio_pei/gpio_pei.cpp:57 in PulseBoardPads"; "" when not known.
  std::string Text() const;
};

// The two frames a reader wants: the innermost one in a module's own code (outside the chipset
// library and the shared headers of platform/ and uefi/), and the innermost library or shared
// header frame the access went through, when there is one.
struct SourceLocation {
  SourceFrame firmware;
  SourceFrame library;
};

// From a call chain's frames, innermost first: the module frame and the library frame. The
// hardware backend (platform_io_hw.cpp) is the images' own way of making an access, with no
// counterpart in the host build, so it is never the library frame.
SourceLocation PickLocation(const std::vector<SourceFrame>& frames);
// "fw::pei::(anonymous namespace)::SbiWaitIdle(unsigned int, unsigned short&)" -> "SbiWaitIdle";
// "?SbiWaitIdle@?A0x5979AF03@pei@fw@@YA_NIAAG@Z" -> "SbiWaitIdle".
std::string BareFunctionName(const std::string& name);
// "././firmware/x.cpp" or "/abs/tree/firmware/x.cpp" -> "firmware/x.cpp" (from its firmware/).
std::string TreeRelativePath(const std::string& file);

class SourceSites {
 public:
  // An object file with DWARF, and what to add to a run-time address to make it the file's own.
  uint16_t AddObject(const std::string& path, int64_t bias);
  // A call chain, innermost first, of addresses in one object: the first is the instruction
  // that accessed (exact is true) or a return address (exact false: the call is one byte
  // before). Returns the site's id (0 for an empty chain).
  uint32_t Intern(uint16_t object, const std::vector<uint64_t>& chain, bool exact);
  // The location of a site; every site known so far is looked up on the first call after new
  // ones came in (one llvm-symbolizer run per object file, all at once).
  const SourceLocation& Location(uint32_t site);
  size_t size() const { return sites_.size() - 1; }
  // Whether llvm-symbolizer could be run at all (false also before any look-up).
  bool symbolizerRan() const { return symbolizerRan_; }

 private:
  struct Site {
    uint16_t object;
    std::vector<uint64_t> chain;
    bool exact;
    bool resolved = false;
    SourceLocation location;
  };
  struct Object {
    std::string path;
    int64_t bias;
  };
  void Resolve();

  std::vector<Object> objects_;
  std::vector<Site> sites_{Site{0, {}, false, true, {}}};
  std::map<std::pair<uint16_t, std::vector<uint64_t>>, uint32_t> ids_;
  size_t unresolved_ = 0;
  bool symbolizerRan_ = false;
};

// Runs llvm-symbolizer (llvm-symbolizer-14 or llvm-symbolizer on PATH) over addresses of an
// object file: each address's frames, innermost first,
// inline frames included. Addresses it cannot place, and frames of line 0 (an instruction the
// compiler made serve several lines), get no frame. Throws std::runtime_error when the tool
// cannot be run.
std::vector<std::vector<SourceFrame>> Symbolize(const std::string& object,
                                                const std::vector<uint64_t>& addresses);

// The host build's call chain at this point: the return addresses of the frames above the
// caller, in the running program (an object AddObject'ed once per SourceSites). Costs a walk of
// the unwind tables.
uint32_t CaptureHostSite(SourceSites& sites);

}  // namespace sim
