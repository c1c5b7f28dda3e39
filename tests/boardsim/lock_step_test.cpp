// The platform's lock step on the GPIO model: every host-owned pad locked but for the bits
// GpioUnlockRecord keeps off; no record, everything; pads of other owners and locks already set
// left as they are.
#include "sim/course/lock_step.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/board.h"
#include "sim/devices/gpio_communities.h"

namespace boardsim {
namespace {

using sim::GpioReg;

// A record with one entry per group, as BoardGpioPei creates it for this board's group table.
std::vector<uint8_t> Record(uint32_t group, uint32_t padConfigUnlock, uint32_t outputUnlock) {
  std::vector<uint8_t> record(sim::kGpioGroupLayout.size() * 8, 0);
  std::memcpy(record.data() + group * 8, &padConfigUnlock, 4);
  std::memcpy(record.data() + group * 8 + 4, &outputUnlock, 4);
  return record;
}

uint32_t AllPads(uint32_t group) {
  const unsigned count = sim::kGpioGroupLayout[group].padCount;
  return count >= 32 ? ~0u : (1u << count) - 1;
}

TEST(LockStep, LocksEveryHostPadButWhatTheRecordKeeps) {
  const struct {
    const char* what;
    bool record;
    uint32_t keepConfig, keepOutput;  // group 5's entry
    uint32_t foreign;                 // group 5's pads another agent owns
    uint32_t preLocked;               // group 5's output lock at power-on
    uint32_t config, output;          // group 5's locks after the step
  } cases[] = {
      {"no record: everything", false, 0, 0, 0, 0, AllPads(5), AllPads(5)},
      {"pad 18's output kept", true, 0, 1u << 18, 0, 0, AllPads(5), AllPads(5) & ~(1u << 18)},
      {"pad 3 kept whole", true, 1u << 3, 1u << 3, 0, 0, AllPads(5) & ~8u, AllPads(5) & ~8u},
      {"pad 0 another agent's", true, 0, 0, 1u, 0, AllPads(5) & ~1u, AllPads(5) & ~1u},
      {"a kept bit locked before stays locked", true, 0, 1u << 18, 0, 1u << 18, AllPads(5),
       AllPads(5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim::Board board;
    sim::GpioModelConfig config;
    config.outputLock[5] = c.preLocked;
    for (unsigned n = 0; n < 32; ++n) {
      if (c.foreign & (1u << n)) config.ownership[0x0B050000u | n] = 1;
    }
    sim::GpioCommunities gpio(board, config);
    const std::vector<uint8_t> record = Record(5, c.keepConfig, c.keepOutput);
    const LockStepOutcome outcome =
        PlatformLockStep(gpio, c.record ? record.data() : nullptr, c.record ? record.size() : 0);
    EXPECT_EQ(gpio.GroupRegister(5, GpioReg::PadConfigLock), c.config);
    EXPECT_EQ(gpio.GroupRegister(5, GpioReg::OutputLock), c.output);
    // Every other group: all its pads, none kept.
    EXPECT_EQ(gpio.GroupRegister(18, GpioReg::OutputLock), AllPads(18));
    EXPECT_EQ(outcome.record, c.record);
    EXPECT_EQ(outcome.kept.size(), size_t(__builtin_popcount(c.keepConfig | c.keepOutput)));
  }
}

TEST(LockStep, TheTextNamesWhatTheRecordKept) {
  sim::Board board;
  sim::GpioCommunities gpio(board);
  std::vector<uint8_t> record = Record(5, 0, 1u << 18);
  MissFromRecord(record, {0x0B050012});
  EXPECT_EQ(Record(5, 0, 0), record);
  record = Record(5, 1u << 3, (1u << 3) | (1u << 18));
  const LockStepOutcome outcome = PlatformLockStep(gpio, record.data(), record.size());
  const std::string text = LockStepText(outcome);
  EXPECT_NE(text.find(" pads locked; kept unlocked by GpioUnlockRecord: 0x0B050003 pad "
                      "configuration and output, 0x0B050012 output"),
            std::string::npos)
      << text;
  EXPECT_NE(LockStepText(PlatformLockStep(gpio, nullptr, 0))
                .find("no GpioUnlockRecord in the HOB list: nothing kept unlocked"),
            std::string::npos);
}

}  // namespace
}  // namespace boardsim
