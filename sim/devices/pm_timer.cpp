#include "sim/devices/pm_timer.h"

namespace sim {

namespace {
// 3,579,545 ticks per 10^12 ps reduces to 715,909 per 2 * 10^11; splitting off whole periods
// keeps every product within 64 bits (the 32-bit host tree has no 128-bit type).
constexpr uint64_t kTicksPerPeriod = 715909;
constexpr uint64_t kPsPerPeriod = 200000000000ull;

uint64_t TicksAt(uint64_t ps) {
  return ps / kPsPerPeriod * kTicksPerPeriod + ps % kPsPerPeriod * kTicksPerPeriod / kPsPerPeriod;
}

// First picosecond at which the tick count reaches ticks.
uint64_t PsOfTick(uint64_t ticks) {
  uint64_t rest = ticks % kTicksPerPeriod * kPsPerPeriod;
  return ticks / kTicksPerPeriod * kPsPerPeriod + (rest + kTicksPerPeriod - 1) / kTicksPerPeriod;
}
}  // namespace

PmTimer::PmTimer(Board& board, PmTimerConfig config)
    : board_(board), config_(config), originTicks_(TicksAt(board.clock.Picoseconds())) {
  board.bus.Map(Space::Io, kPort, 4, this, "pm-timer");
}

uint32_t PmTimer::Counter() const {
  uint64_t elapsed = TicksAt(board_.clock.Picoseconds()) - originTicks_;
  return uint32_t((config_.startValue + elapsed) & 0xFFFFFF);
}

uint64_t PmTimer::Read(Space, uint64_t offset, unsigned) {
  ++reads;
  uint64_t value = uint64_t(Counter()) >> (8 * offset);
  uint64_t now = TicksAt(board_.clock.Picoseconds());
  board_.clock.AdvanceTo(PsOfTick(now + config_.ticksPerRead));
  return value;
}

void PmTimer::Write(Space, uint64_t, unsigned, uint64_t) {}

std::string PmTimer::RegisterName(Space, uint64_t, unsigned) const { return "PM1_TMR"; }

}  // namespace sim
