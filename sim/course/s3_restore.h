// The S3 restore check: what the firmware had programmed when the board went to sleep (the last
// value written to each register, and the bits of it the register still held at the sleep), and
// which of it the resume did not bring back.
#pragma once
#include <stdint.h>

#include <functional>
#include <map>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "sim/bus.h"
#include "sim/devices/sideband_bridge.h"
#include "sim/devices/super_io.h"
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
};

// Follows the writes of a course in program order: bus writes (those through 0xCFC taken to the
// configuration register 0xCF8 selected), completed sideband writes (the GPIO lock registers
// change only that way) and the Super I/O's register writes (reached through its index port).
class ProgrammedState {
 public:
  ProgrammedState(const sim::Bus& bus, const sim::SuperIo& superIo)
      : bus_(bus), superIo_(superIo) {}

  // Takes in what happened since the last call.
  void Follow(std::span<const sim::TraceRecord> records,
              std::span<const sim::SidebandMessage> messages);
  // The registers written so far, as they stand at the sleep.
  std::vector<ProgrammedRegister> AtSleep() const;

 private:
  struct Written {
    uint64_t value;
    uint16_t device;  // trace device id of the bus record (0 for the Super I/O)
  };
  using Key = std::tuple<sim::Space, uint64_t, unsigned>;  // space, address, width
  const sim::Bus& bus_;
  const sim::SuperIo& superIo_;
  std::map<Key, Written> bus_written_;
  std::map<std::pair<int, uint8_t>, uint8_t> sio_written_;  // (logical device or -1, reg)
  size_t recordsSeen_ = 0;
  size_t messagesSeen_ = 0;
  size_t sioWritesSeen_ = 0;
  uint32_t cf8_ = 0;
};

// One text per field (or register without fields) whose meant bits differ now:
// "pad 0x0B050012 DW0 TxState 1 after the resume, 0 before the sleep: nothing restored it".
std::vector<std::string> NotRestored(const std::vector<ProgrammedRegister>& atSleep);

}  // namespace boardsim
