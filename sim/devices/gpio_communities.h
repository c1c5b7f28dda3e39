// The PCH GPIO communities at private-configuration ports 0x69-0x6E (memory at 0xFD000000 +
// port << 16 + offset), laid out by the hardware's group table: four configuration dwords per
// pad, pad ownership, host ownership, interrupt/GPE/SMI/NMI registers where a group has them,
// and the pad-configuration and output-state lock registers, which ignore memory writes and
// change only through sideband messages. The locks and the pad ownership guard the registers as
// the hardware does, on memory and sideband writes alike: a locked pad's bits, and every bit of
// a pad another agent owns, keep their value, and each write that lost bits is recorded. Each
// pad's output level (dword 0 bit 0) is kept as a signal over simulated time.
#pragma once
#include <stdint.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/devices/sideband_bridge.h"
#include "sim/vcd.h"

namespace sim {

// Pads are named as the firmware names them: 0x0B000000 | group index << 16 | pad number.
struct GpioModelConfig {
  std::map<uint32_t, uint8_t> ownership = {};  // pad -> 0 host (default), 1-3 another owner
  std::map<uint32_t, std::array<uint32_t, 4>> padConfig = {};  // pad -> initial dwords 0-3
  std::map<uint32_t, uint32_t> hostOwnership =
      {};  // group index -> initial host-ownership register
  std::map<uint32_t, uint32_t> padConfigLock = {};  // group index -> initial pad-config lock
  std::map<uint32_t, uint32_t> outputLock = {};     // group index -> initial output-state lock
};

enum class GpioReg : uint8_t {
  PadOwnership,
  HostOwnership,
  InterruptStatus,
  InterruptEnable,
  GpeStatus,
  GpeEnable,
  SmiStatus,
  SmiEnable,
  NmiStatus,
  NmiEnable,
  PadConfigLock,
  OutputLock,
  PadConfig,
};

// One row of the hardware's group table (0xFFFF: the group has no such register).
struct GpioGroupLayout {
  uint8_t port;
  uint16_t ownership, hostOwnership, interruptStatus, interruptEnable, gpeStatus, gpeEnable,
      smiStatus, smiEnable, nmiStatus, nmiEnable, padConfigLock, outputLock, padConfig, padCount;
};
extern const std::array<GpioGroupLayout, 20> kGpioGroupLayout;

// True when the board has the pad, named as above (group index below 20, pad number below the
// group's pad count, no other bits).
bool GpioModelHasPad(uint32_t pad);

struct GpioOutputChange {
  uint64_t ps;
  uint32_t pad;
  uint8_t level;
};

// A write that a lock or another owner kept from changing bits of a register, whole or in part.
struct GpioDroppedWrite {
  uint64_t ps;
  std::string step, module;  // where in the course, and what ran
  uint8_t port;
  uint16_t offset;
  std::string reg;     // "grp5 pad18 DW0", "grp5 GPI_GPE_EN"
  uint32_t pad;        // the pad of a configuration dword; 0 for a per-group register
  uint32_t meant;      // what the register would hold had the write gone through
  uint32_t kept;       // what it holds after the write
  uint32_t dropped;    // the bits that kept their value against the write
  std::string fields;  // "TxState 0 -> 1": the fields the write could not change, kept -> meant
  std::string lock;    // "output-state lock (PADCFGLOCKTX)", ...
  bool sideband;       // a sideband PrivateWrite rather than a memory write
};

class GpioCommunities {
 public:
  static constexpr uint64_t kPcrBase = fw::PcrBase;

  // Maps the six communities onto the board's memory space.
  GpioCommunities(Board& board, GpioModelConfig config = {});
  ~GpioCommunities();
  GpioCommunities(const GpioCommunities&) = delete;
  GpioCommunities& operator=(const GpioCommunities&) = delete;

  // Lets sideband messages to ports 0x69-0x6E reach the communities.
  void AttachTo(SidebandBridge& bridge);

  // Current state, untraced.
  uint32_t PadDword(uint32_t pad, unsigned dword) const;
  uint8_t OutputLevel(uint32_t pad) const { return PadDword(pad, 0) & 1; }
  // A per-group register (dword index 0); PadOwnership gives the register index'th of the group.
  uint32_t GroupRegister(uint32_t groupIndex, GpioReg reg, unsigned index = 0) const;
  // Any register of a community; 0 where the community has none.
  uint32_t Register(uint8_t port, uint16_t offset) const;
  // Sets a register as the hardware would hold it (locks included), untraced and unrecorded.
  void SetRegister(uint8_t port, uint16_t offset, uint32_t value);
  // Every register, community by community in offset order; Restore puts such a list back
  // (untraced), so that a test can keep one model and start each case from the same state.
  struct RegisterValue {
    uint8_t port;
    uint16_t offset;
    uint32_t value;
  };
  // Fills out (cleared first; its room is kept, so a caller taking many lists reuses it).
  void Registers(std::vector<RegisterValue>& out) const;
  void Restore(const std::vector<RegisterValue>& registers);

  // Every write a lock or another owner dropped bits of, in program order.
  const std::vector<GpioDroppedWrite>& droppedWrites() const { return droppedWrites_; }

  // Every change of a pad's output level, in simulated-time order.
  const std::vector<GpioOutputChange>& outputChanges() const { return outputChanges_; }
  std::vector<GpioOutputChange> OutputChangesOf(uint32_t pad) const;
  // The level signals of the chosen pads, ready for WriteVcd.
  std::vector<VcdSignal> OutputSignals(const std::vector<uint32_t>& pads) const;

  static std::string PadName(uint32_t pad);  // "grp5 pad18"

  // Whether a pad keeps its configuration through S3, by the reset its DW0 PadRstCfg field
  // (bits 30-31) names: only the resets of the suspend well (RSMRST#, and in group 8, whose pads
  // live in the deep-sleep well, the deep-sleep power loss) spare it; the host deep reset and
  // the platform reset that S3 asserts take it back to its power-on state.
  static bool PadKeepsStateInS3(uint32_t pad, uint32_t dw0);
  // The S3 sleep: every pad PadKeepsStateInS3 refuses gets back its power-on configuration
  // dwords and its bits in the host-ownership, interrupt, SMI and NMI registers, from powerOn (a
  // list Registers gave before the firmware ran); the two lock registers of every group go back
  // to their power-on values whole, whatever the pads' reset configuration. Pad ownership
  // (strapped) and the GPE status and enables (resume well: they wake the board) stay for every
  // pad. Returns the pads reset, in group order.
  std::vector<uint32_t> EnterS3(const std::vector<RegisterValue>& powerOn);

 private:
  class Community;
  struct Location {
    Community* community;
    uint16_t offset;
  };
  Location Locate(uint32_t pad, unsigned dword) const;
  Community* CommunityOf(uint8_t port) const;

  Board& board_;
  std::vector<std::unique_ptr<Community>> communities_;
  std::map<uint32_t, uint8_t> initialLevels_;
  std::vector<GpioOutputChange> outputChanges_;
  std::vector<GpioDroppedWrite> droppedWrites_;
};

// Creates the communities (owned by the board); with a bridge, sideband messages reach them.
GpioCommunities& AddGpioCommunities(Board& board, const GpioModelConfig& config = {},
                                    SidebandBridge* bridge = nullptr);

}  // namespace sim
