// The module entry points as boardsim calls them, each through the very entry the image's
// entry point calls. Each is built in its module's phase; statuses are widened to 64 bits.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

namespace sim {
class PeiCore;
class DxeCore;
}  // namespace sim

namespace boardsim {

uint64_t RunBoardSioPei(sim::PeiCore& pei);
uint64_t RunBoardGpioPei(sim::PeiCore& pei);
// Loads BoardWakeSmm afresh (its globals as the loader leaves them), then starts it.
uint64_t LoadBoardWakeSmm(sim::DxeCore& dxe);
uint64_t RunBoardDxe(sim::DxeCore& dxe);

// Each module's dependency expression as its FFS file carries it (fwpack encodes the modules'
// DEPEX once, for the volume and for this table), with its FFS file type (PEIM, DRIVER, SMM).
struct ModuleDepex {
  std::string module;
  std::string type;
  std::vector<uint8_t> code;
};
const std::vector<ModuleDepex>& BoardDepex();
const ModuleDepex& DepexOf(const std::string& module);

// The pads of BoardGpioPei's pad table, in table order.
std::vector<uint32_t> BoardGpioPads();
// The two reset pads BoardGpioPei pulses, and the outputs BoardDxe parks.
std::vector<uint32_t> BoardPulsedPads();
std::vector<uint32_t> BoardParkedPads();

// How many times the chipset library polls before a wait runs out: each SPI start-up wait, and
// each wait for the sideband mailbox's busy bit.
uint32_t SpiPollLimit();
uint64_t SbiPollLimit();
// The SPI start-up's waits as the chipset library describes them (its SpiWaitStep tables): in
// order before the frames, the one after each frame, in order after the frames.
struct SpiWaitDescription {
  uint64_t reg;          // offset in the register window
  unsigned kind;         // SpiWaitKind
  uint32_t evaluations;  // reads allowed (pairs for the busy wait)
  std::string label;
};
struct SpiStartupWaits {
  std::vector<SpiWaitDescription> beforeFrames;
  SpiWaitDescription afterFrame;
  std::vector<SpiWaitDescription> afterFrames;
};
SpiStartupWaits SpiWaits();
// The library's own test of a value read against a wait of that kind.
bool SpiWaitEnds(unsigned kind, uint32_t value);
constexpr unsigned kSpiWaitBusyClearTwice = 0, kSpiWaitIdleZero = 3;

// The status the chipset library returns for a completed sideband message's response (0-3), in
// the 64-bit form: its own table.
uint64_t SbiResponseStatus(unsigned response);

// The bytes of a variable a module acts on, from the module's own constants: the summary says
// when a read returned fewer bytes than that.
struct VariableUse {
  std::string module;
  std::string variable;
  uint32_t first, last;  // byte offsets, inclusive
};
std::vector<VariableUse> VariableUses();
VariableUse GpioPeiSetupUse();
VariableUse WakeSmmSetupUse();
VariableUse BoardDxePchSetupUse();

}  // namespace boardsim
