// The S3 restore check: what the firmware had programmed when the board went to sleep (the last
// value written to each register, and the bits of it the register still held at the sleep), and
// which of it the resume did not bring back.
#pragma once
#include <stdint.h>

#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "sim/bus.h"
#include "sim/devices/sideband_bridge.h"
#include "sim/devices/super_io.h"
#include "sim/dxe/boot_script.h"
#include "sim/fields.h"
#include "sim/trace.h"

namespace boardsim {

struct ProgrammedRegister {
  std::string name;  // "pad 0x0B050012 DW0", "pci-0:29.6 PCICMD", "super-io LD 3 0x60"
  unsigned width;    // bytes
  uint64_t written;  // the last value written before the sleep
  uint64_t meant;    // its bits the register still held at the sleep (not a trigger or a
                     // write-one-to-clear bit)
  const sim::RegisterFields* fields;  // null: compared as one value
  std::function<uint64_t()> now;      // what the register holds now, untraced
  std::string module, step;           // what wrote it last, and in which step of the course
  // Where it lies: a bus register (space, address), or a Super I/O register (superIo set).
  sim::Space space = sim::Space::Mem;
  uint64_t address = 0;
  bool superIo = false;
  int sioDevice = -1;  // -1: a global register
  uint8_t sioRegister = 0;
};

// Follows the writes of a course in program order: bus writes (those through 0xCFC taken to the
// configuration register 0xCF8 selected), completed sideband writes (the GPIO lock registers
// change only that way) and the Super I/O's register writes (reached through its index port).
// From the sleep on it also keeps what the resume path writes: the registers it owns.
class ProgrammedState {
 public:
  ProgrammedState(const sim::Bus& bus, const sim::SuperIo& superIo)
      : bus_(bus), superIo_(superIo) {}

  // Takes in what happened since the last call, all of it in the course step given.
  void Follow(const sim::Trace& trace, std::span<const sim::SidebandMessage> messages,
              const std::string& step);
  // The registers written so far, as they stand at the sleep.
  std::vector<ProgrammedRegister> AtSleep() const;
  // The board has gone to sleep: from here the writes followed are the resume path's, and so
  // are the registers the boot script's entries (recorded during the boot) write.
  void ResumePathBegins(const std::vector<sim::BootScriptEntry>& script);
  // Whether the resume path since the last sleep wrote the register, or a boot-script entry does.
  bool ResumeOwns(const ProgrammedRegister& r) const;

 private:
  struct Written {
    uint64_t value;
    uint16_t device;  // trace device id of the bus record (0 for the Super I/O)
    std::string module, step;
  };
  struct Range {
    sim::Space space;
    uint64_t address;
    unsigned width;
  };
  void Wrote(sim::Space space, uint64_t address, unsigned width, Written written);
  using Key = std::tuple<sim::Space, uint64_t, unsigned>;  // space, address, width
  const sim::Bus& bus_;
  const sim::SuperIo& superIo_;
  std::map<Key, Written> bus_written_;
  std::map<std::pair<int, uint8_t>, Written> sio_written_;  // (logical device or -1, reg)
  bool resuming_ = false;
  std::vector<Range> resumeWrites_;                    // since the last sleep, and the script's
  std::set<std::pair<int, uint8_t>> resumeSioWrites_;  // since the last sleep
  size_t recordsSeen_ = 0;
  size_t messagesSeen_ = 0;
  size_t sioWritesSeen_ = 0;
  uint32_t cf8_ = 0;
};

// What the restore check found after a resume. A register the resume path owns that did not
// come back is a failure: "pad 0x0B050012 DW0 TxState 1 after the resume, 0 before the sleep:
// nothing restored it". Any other register the sleep lost is a warning of the module that
// programmed it, since nothing on the resume path is meant to restore it.
struct RestoreCheck {
  size_t compared = 0;  // registers the firmware programmed before the sleep
  size_t owned = 0;     // of them, what the resume path writes
  std::vector<std::string> failures;
  std::vector<std::pair<std::string, std::string>> warnings;  // module, text
};
RestoreCheck CheckRestored(const std::vector<ProgrammedRegister>& atSleep,
                           const ProgrammedState& state);

}  // namespace boardsim
