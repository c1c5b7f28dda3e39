// ACPI power-management timer at I/O port 0x1808: a 24-bit counter at 3,579,545 Hz derived
// from the board clock, so stalls move it as well as its own reads.
#pragma once
#include <stdint.h>

#include "platform/memory_map.h"
#include "sim/board.h"

namespace sim {

struct PmTimerConfig {
  uint32_t startValue = 0;    // counter value when the model is created
  uint32_t ticksPerRead = 1;  // simulated time each read takes, in timer ticks
};

class PmTimer : public Device {
 public:
  static constexpr uint16_t kPort = fw::PmTimerPort;
  static constexpr uint64_t kFrequency = 3579545;

  PmTimer(Board& board, PmTimerConfig config = {});
  uint64_t Read(Space space, uint64_t offset, unsigned width) override;
  void Write(Space space, uint64_t offset, unsigned width, uint64_t value) override;
  std::string RegisterName(Space space, uint64_t offset, unsigned width) const override;

  // Counter value at the board's current time without advancing it (a bus Peek would advance
  // the clock like any read).
  uint32_t Counter() const;
  uint64_t reads = 0;

 private:
  Board& board_;
  PmTimerConfig config_;
  uint64_t originTicks_;
};

}  // namespace sim
