// Built once per firmware flavour: the PEI copy also runs in the 32-bit tree.
#include <gtest/gtest.h>

#include "chipset/platform_io.h"
#include "sim/devices/pm_timer.h"
#include "tests/support/access_list.h"

namespace {

using testing_support::TimerReadings;

struct DelayCase {
  const char* name;
  uint32_t start;
  uint32_t ticksPerRead;
  uint32_t ticks;
  std::vector<uint32_t> readings;
};

TEST(PmTimerDelay, WaitsPastTheTargetInChunksAcrossCounterWraps) {
  const DelayCase cases[] = {
      // The first reading fixes the target; any later reading passes a 0-tick target.
      {"zero ticks", 0x000100, 1, 0, {0x000100, 0x000101}},
      // Target 0x1000013 is passed by the first reading of 0x14 or later after the wrap.
      {"wrap",
       0xFFFFF0,
       7,
       35,
       {0xFFFFF0, 0xFFFFF7, 0xFFFFFE, 0x000005, 0x00000C, 0x000013, 0x00001A}},
      // A 0-tick first chunk, then one chunk of 0x400000.
      {"one full chunk",
       0,
       0x80000,
       0x400000,
       {0x000000, 0x080000, 0x100000, 0x180000, 0x200000, 0x280000, 0x300000, 0x380000, 0x400000,
        0x480000, 0x500000, 0x580000}},
      // A 1-tick first chunk, then one chunk of 0x400000.
      {"one tick and a full chunk",
       0,
       0x80000,
       0x400001,
       {0x000000, 0x080000,  // 1 tick
        0x100000, 0x180000, 0x200000, 0x280000, 0x300000, 0x380000, 0x400000, 0x480000, 0x500000,
        0x580000}},
      // Three full chunks: waiting for 0xC00000 at once would end at the second reading.
      {"three chunks across a wrap",
       0xF00000,
       0x80000,
       0xC00000,
       {0xF00000, 0xF80000,  // 0 ticks
        0x000000, 0x080000, 0x100000, 0x180000, 0x200000,
        0x280000, 0x300000, 0x380000, 0x400000, 0x480000,  // chunk 1
        0x500000, 0x580000, 0x600000, 0x680000, 0x700000,
        0x780000, 0x800000, 0x880000, 0x900000, 0x980000,  // chunk 2
        0xA00000, 0xA80000, 0xB00000, 0xB80000, 0xC00000,
        0xC80000, 0xD00000, 0xD80000, 0xE00000, 0xE80000}},  // chunk 3
  };
  for (const DelayCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Board board;
    sim::PmTimer timer(board, {c.start, c.ticksPerRead});
    fw::PmTimerDelay(c.ticks);
    EXPECT_EQ(TimerReadings(board.trace), c.readings);
  }
}

TEST(PmTimerDelay, PausesBetweenReadingsOnly) {
  sim::Board board;
  sim::PmTimer timer(board, {0x000100, 1});
  fw::PmTimerDelay(35);
  EXPECT_EQ(timer.reads, 37u);
  EXPECT_EQ(board.pauseCount, 35u);  // none after the first reading or the final one
}

TEST(MicroSecondDelay, ConvertsWithA64BitProductAndTruncates) {
  struct Case {
    uint32_t microseconds;
    uint32_t ticks;
  };
  // 2000 us overflows a 32-bit product (7,159,090,000).
  const Case cases[] = {{0, 0}, {1, 3}, {10, 35}, {2000, 7159}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.microseconds);
    sim::Board board;
    sim::PmTimer timer(board, {0x000100, 1});
    EXPECT_EQ(fw::MicroSecondDelay(c.microseconds), c.microseconds);
    // One reading fixes the target and the wait ends one tick past it.
    EXPECT_EQ(timer.reads, c.ticks + 2u);
  }
}

TEST(PlatformAddresses, EcamAndPcrForms) {
  EXPECT_EQ(fw::PciEcamAddress(0xEE004), 0xC00EE004u);
  EXPECT_EQ(fw::PciEcamAddress(0xF90D4), 0xC00F90D4u);
  fw::PciEcamInit();
  EXPECT_EQ(fw::PciEcamAddress(0xF90D8), 0xC00F90D8u);
  EXPECT_EQ(fw::PcrAddress(0x88, 0x2774), 0xFD882774u);
}

}  // namespace
