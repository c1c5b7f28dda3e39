/*
 * Decodes three 16-bit watchdog registers at fixed offsets from kBase. Writes update the public
 * control and timerValue fields. A reload write with bit 0 set counts the reload and copies
 * timerValue into countingFrom. Read, Holds, Fields and RegisterName decode the offsets the same
 * way, and accesses of any other width are not decoded.
 */
#include "sim/devices/watchdog.h"

namespace sim {

namespace {
// Offsets within the block, because the bus maps the device at kBase and switches below work on
// offsets from there.
constexpr uint64_t kReload = Watchdog::kReloadPort - Watchdog::kBase;
constexpr uint64_t kControl = Watchdog::kControlPort - Watchdog::kBase;
constexpr uint64_t kTimerValue = Watchdog::kTimerValuePort - Watchdog::kBase;
}  // namespace

// The power-on copies are what ResetToPowerOn restores; reloads is not among them.
Watchdog::Watchdog(Board& board, WatchdogConfig config)
    : timerValue(config.timerValue),
      control(config.control),
      powerOnTimerValue_(config.timerValue),
      powerOnControl_(config.control) {
  if (config.present) board.bus.Map(Space::Io, kBase, kBlockBytes, this, "watchdog");
}

// Only whole 16-bit registers are decoded; any other access reads all ones and is dropped.
uint64_t Watchdog::Read(Space, uint64_t offset, unsigned width) {
  if (width != 2) return AllOnes(width);
  switch (offset) {
    case kReload:
      // The reload register reads as 0; only its writes have an effect.
      return 0;
    case kControl:
      return control;
    case kTimerValue:
      return timerValue;
    default:
      return AllOnes(width);
  }
}

void Watchdog::Write(Space, uint64_t offset, unsigned width, uint64_t value) {
  if (width != 2) return;
  switch (offset) {
    case kReload:
      // A write with bit 0 clear changes nothing, and a reload is counted whether or not the halt
      // bit is set.
      if ((value & 1) != 0) {
        ++reloads;
        // The timer value is copied at this moment, so a later timer-value write only matters at
        // the next reload.
        countingFrom = timerValue;
      }
      break;
    case kControl:
      control = uint16_t(value);
      break;
    case kTimerValue:
      timerValue = uint16_t(value);
      break;
    default:
      break;
  }
}

namespace {
const RegisterFields kWdtReloadFields = {"", {{"Reload", 0, 1}}};
const RegisterFields kWdtControlFields = {"", {{"Halt", 11, 1}}};
const RegisterFields kWdtTimerValueFields = {"", {{"Timeout", 0, 16}}};
}  // namespace

const RegisterFields* Watchdog::Fields(Space, uint64_t offset, unsigned width) const {
  if (width != 2) return nullptr;
  switch (offset) {
    case kReload:
      return &kWdtReloadFields;
    case kControl:
      return &kWdtControlFields;
    case kTimerValue:
      return &kWdtTimerValueFields;
    default:
      return nullptr;
  }
}

bool Watchdog::Holds(Space, uint64_t offset, unsigned width, uint64_t& value) const {
  if (width != 2 || (offset != kReload && offset != kControl && offset != kTimerValue))
    return false;
  // Mirrors Read for the three registers, the reload register holding 0.
  value = offset == kControl ? control : offset == kTimerValue ? timerValue : 0;
  return true;
}

std::string Watchdog::RegisterName(Space, uint64_t offset, unsigned) const {
  switch (offset) {
    case kReload:
      return "WDT_RELOAD";
    case kControl:
      return "WDT_CONTROL";
    case kTimerValue:
      return "WDT_TIMER_VALUE";
    default:
      return "";
  }
}

}  // namespace sim
