// The module entry points as boardsim calls them, each through the very entry the image's
// entry point calls. Each is built in its module's phase; statuses are widened to 64 bits.
#pragma once
#include <stdint.h>

#include <functional>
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

// The rows of BoardSioPei's decode table that go to the tracked generic ranges, with the ports
// each asks for (lengths below 4 widened to 4, as the tracked ranges take them).
struct TrackedDecodeRow {
  unsigned row;
  uint32_t first, last;
};
std::vector<TrackedDecodeRow> BoardTrackedDecodeRows();

// How many times the chipset library polls the sideband mailbox's busy bit before it gives up.
uint64_t SbiPollLimit();
// The SPI start-up's waits as the chipset library describes them (its SpiWaitStep tables): in
// order before the frames, the one after each frame, in order after the frames. follow runs the
// library's own loop of that wait (SpiWaitRun) over the reads given: true when the wait ended,
// false when it ran out.
struct SpiWaitDescription {
  uint64_t reg;  // offset in the register window
  std::string label;
  std::function<bool(const std::function<uint32_t()>& read)> follow;
};
struct SpiStartupWaits {
  std::vector<SpiWaitDescription> beforeFrames;
  SpiWaitDescription afterFrame;
  std::vector<SpiWaitDescription> afterFrames;
};
SpiStartupWaits SpiWaits();

// The status the chipset library returns for a completed sideband message's response (0-3), in
// the 64-bit form: its own table.
uint64_t SbiResponseStatus(unsigned response);
// What it returns when the sideband bridge is absent, in the 64-bit form.
uint64_t SbiBridgeAbsentStatus();

// The bytes of a variable a module acts on, from the module's own constants, and what the
// module does without them (variable absent, too large, unreadable, or too short to hold them):
// the warnings name it.
struct VariableUse {
  std::string module;
  std::string variable;
  uint32_t first, last;     // byte offsets, inclusive
  std::string consequence;  // "no reset pulses"
};
// What a module does without a PPI or protocol it locates (LocatePpi, LocateProtocol,
// SmmLocateProtocol finding nothing), in the module's own terms.
struct ServiceUse {
  std::string module;
  std::string service;  // the name the core models give it ("EFI_PEI_STALL_PPI")
  std::string consequence;
};
std::vector<ServiceUse> ServiceUses();
std::vector<VariableUse> VariableUses();
VariableUse GpioPeiSetupUse();
VariableUse WakeSmmSetupUse();
VariableUse BoardDxePchSetupUse();

}  // namespace boardsim
