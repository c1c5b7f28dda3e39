// The chipset watchdog timer: three 16-bit I/O registers in the block at 0x400. Writing 1 to
// the reload register restarts the count from the timer value; control bit 11 halts it.
#pragma once
#include <stdint.h>

#include "platform/memory_map.h"
#include "sim/board.h"

namespace sim {

struct WatchdogConfig {
  bool present = true;      // absent: nothing decodes the block (reads all ones)
  uint16_t timerValue = 0;  // power-on contents of the timer-value register
  uint16_t control = 0;     // power-on contents of the control register
};

class Watchdog : public Device {
 public:
  static constexpr uint16_t kBase = fw::TcoIoBase;
  static constexpr uint16_t kReloadPort = fw::WatchdogReloadPort;
  static constexpr uint16_t kControlPort = fw::WatchdogControlPort;
  static constexpr uint16_t kTimerValuePort = fw::WatchdogTimerValuePort;
  static constexpr uint16_t kControlHalt = 0x0800;
  // The ports the block decodes, from kBase: up to the 16-bit timer-value register.
  static constexpr uint16_t kBlockBytes = kTimerValuePort + 2 - kBase;

  Watchdog(Board& board, WatchdogConfig config = {});
  uint64_t Read(Space space, uint64_t offset, unsigned width) override;
  void Write(Space space, uint64_t offset, unsigned width, uint64_t value) override;
  std::string RegisterName(Space space, uint64_t offset, unsigned width) const override;
  const RegisterFields* Fields(Space space, uint64_t offset, unsigned width) const override;
  bool Holds(Space space, uint64_t offset, unsigned width, uint64_t& value) const override;

  uint16_t timerValue = 0;
  uint16_t control = 0;
  uint32_t reloads = 0;       // reload-register writes with bit 0 set
  uint16_t countingFrom = 0;  // the timer value at the last reload
  bool halted() const { return (control & kControlHalt) != 0; }
  // The timer lives in the core well: S3 resets its registers to their power-on values.
  void ResetToPowerOn() {
    timerValue = powerOnTimerValue_;
    control = powerOnControl_;
    countingFrom = 0;
  }

 private:
  uint16_t powerOnTimerValue_ = 0;
  uint16_t powerOnControl_ = 0;
};

}  // namespace sim
