// Built once per firmware flavour: the PEI copy also runs in the 32-bit tree. Both flavours
// wait 35 PM-timer ticks after each frame (PEI through the microsecond conversion).
#include "chipset/spi_peripheral.h"

#include <gtest/gtest.h>

#include <functional>

#include "sim/devices/pm_timer.h"
#include "sim/devices/spi_controller.h"
#include "tests/support/access_list.h"

namespace {

using sim::Dir;
using testing_support::AccessList;
using testing_support::CountAccesses;

// Start-up as every module runs it.
void RunStartup() {
  if (fw::SpiPeripheralPresent()) fw::SpiPeripheralStartup();
}

TEST(SpiPeripheral, HealthyStartupAccessSequence) {
  sim::Board board;
  sim::PmTimer timer(board);
  sim::SpiController spi(board, {.receive = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5}});
  RunStartup();
  const std::vector<std::string> expected = {
      "R16 DEVID -> 0x4B2B",
      "R32 CTRL0 -> 0x00000000",
      "W32 CTRL0 <- 0x00C0008F",
      "W32 CTRL1 <- 0x00000000",
      "R32 CLOCK -> 0x00640003",
      "R32 BUSY -> 0x00000000 x3",    // the discarded read and W1's two
      "R32 STATUS -> 0x00000004 x2",  // W2, W3
      "R32 IDLE -> 0x00000000",       // W4
      "R32 STATUS -> 0x00000004",     // W2
      "W32 DATA <- 0x00000700",
      "R32 STATUS -> 0x00000004",
      "PM1_TMR x37",
      "R32 DATA -> 0x000000A1",
      "W32 DATA <- 0x00000401",
      "R32 STATUS -> 0x00000004",
      "PM1_TMR x37",
      "R32 DATA -> 0x000000A2",
      "W32 DATA <- 0x00000307",
      "R32 STATUS -> 0x00000004",
      "PM1_TMR x37",
      "R32 DATA -> 0x000000A3",
      "W32 DATA <- 0x0000020E",
      "R32 STATUS -> 0x00000004",
      "PM1_TMR x37",
      "R32 DATA -> 0x000000A4",
      "W32 DATA <- 0x000001FF",
      "R32 STATUS -> 0x00000004",
      "PM1_TMR x37",
      "R32 DATA -> 0x000000A5",
      "R32 STATUS -> 0x00000004 x2",  // W5, W2
  };
  EXPECT_EQ(AccessList(board.trace), expected);
  EXPECT_EQ(spi.frames, (std::vector<uint16_t>{0x0700, 0x0401, 0x0307, 0x020E, 0x01FF}));
  EXPECT_TRUE(spi.receiveQueue.empty());
}

TEST(SpiPeripheral, ClockRegisterIsReprogrammedUnlessExactlyRight) {
  struct Case {
    uint32_t initial;
    std::vector<std::string> clockAccesses;
    uint32_t final;
  };
  const Case cases[] = {
      {0x00640003, {"R32 CLOCK -> 0x00640003"}, 0x00640003},
      // What the four writes leave behind on hardware that keeps bit 31 set.
      {0x80640003,
       {"R32 CLOCK -> 0x80640003", "W32 CLOCK <- 0x00000001", "R32 CLOCK -> 0x00000001",
        "W32 CLOCK <- 0x00640003", "R32 CLOCK -> 0x00640003", "W32 CLOCK <- 0x00640003",
        "R32 CLOCK -> 0x00640003", "W32 CLOCK <- 0x80640003"},
       0x80640003},
      {0x00000000,
       {"R32 CLOCK -> 0x00000000", "W32 CLOCK <- 0x00000001", "R32 CLOCK -> 0x00000001",
        "W32 CLOCK <- 0x00640003", "R32 CLOCK -> 0x00640003", "W32 CLOCK <- 0x00640003",
        "R32 CLOCK -> 0x00640003", "W32 CLOCK <- 0x80640003"},
       0x80640003},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.initial);
    sim::Board board;
    sim::PmTimer timer(board);
    sim::SpiController spi(board, {.clockInitial = c.initial});
    RunStartup();
    std::vector<std::string> clock;
    for (const std::string& line : AccessList(board.trace)) {
      if (line.find("CLOCK") != std::string::npos) clock.push_back(line);
    }
    EXPECT_EQ(clock, c.clockAccesses);
    EXPECT_EQ(spi.registers[0x200], c.final);
    EXPECT_EQ(spi.frames.size(), 5u);
  }
}

TEST(SpiPeripheral, MisbehavingControllerBoundsEveryWaitAndStillSendsTheFrames) {
  struct Case {
    const char* name;
    std::function<void(sim::SpiControllerConfig&)> setup;
    uint64_t statusReads, idleReads, busyReads, frames;
  };
  const Case cases[] = {
      {"healthy", [](auto&) {}, 10, 1, 3, 5},
      // W2 three times and W3 six times run out (17 reads each); W5 passes at once.
      {"status stuck at 0x10", [](auto& c) { c.status = sim::SpiStatusBehaviour::Stuck0x10; },
       3 * 17 + 6 * 17 + 1, 1, 3, 5},
      {"status stuck at 0x18", [](auto& c) { c.status = sim::SpiStatusBehaviour::Stuck0x18; },
       3 * 17 + 6 * 17 + 17, 1, 3, 5},
      // Bit 2 never set: only the six bit-2 waits run out.
      {"status stuck at 0", [](auto& c) { c.status = sim::SpiStatusBehaviour::Stuck0x00; },
       3 + 6 * 17 + 1, 1, 3, 5},
      // Bit 2 is not enough while bit 4 is still set.
      {"status stuck at 0x14", [](auto& c) { c.status = sim::SpiStatusBehaviour::Stuck0x14; },
       3 * 17 + 6 * 17 + 1, 1, 3, 5},
      // Bit 3 without bit 4 holds no wait.
      {"status stuck at 0x0C", [](auto& c) { c.status = sim::SpiStatusBehaviour::Stuck0x0C; }, 10,
       1, 3, 5},
      // A controller still at work after each write: STATUS reads 0x10, 0x00, 0x00, then 0x04.
      // The bit-4 wait takes the first two reads and the bit-2 wait the next two; in the other
      // order the bit-2 wait would take all four and the bit-4 wait one more. After each frame
      // the bit-2 wait takes four reads; W5 and W2 one each.
      {"status busy for 1 read and the FIFO full for 3 after each write",
       [](auto& c) {
         c.statusBusyReads = 1;
         c.statusFifoFullReads = 3;
       },
       2 + 2 + 1 + 5 * 4 + 1 + 1, 1, 3, 5},
      // 17 evaluating reads and 16 discarded ones.
      {"0x48 never zero", [](auto& c) { c.idleNeverZero = true; }, 10, 33, 3, 5},
      // Busy for two reads after the write: the first evaluation and the dropped read.
      {"0x48 busy for two reads", [](auto& c) { c.idleBusyReads = 2; }, 10, 3, 3, 5},
      // A 0 on a dropped read does not end W4: the third evaluation, the fifth read, does.
      {"0x48 zero when dropped",
       [](auto& c) {
         c.idleValues = {1, 0, 1, 0};
       },
       10, 5, 3, 5},
      // The discarded read takes the busy value; W1 then passes with two reads.
      {"busy for one read", [](auto& c) { c.busyReads = 1; }, 10, 1, 3, 5},
      // W1's first evaluation fails after one read, its second passes with two.
      {"busy for two reads", [](auto& c) { c.busyReads = 2; }, 10, 1, 4, 5},
      // W1 fails on bit 7 at its first read, then on bit 5 at its second read; bits 0-4 do not
      // count as busy.
      {"busy bits at either read", [](auto& c) { c.busyValues = {0, 0x80, 0, 0x20, 0x1F, 0x10}; },
       10, 1, 6, 5},
      // Every evaluation fails at its first read: 1 + 17.
      {"busy throughout", [](auto& c) { c.busyReads = 1000; }, 10, 1, 18, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Board board;
    sim::PmTimer timer(board);
    sim::SpiControllerConfig config;
    c.setup(config);
    sim::SpiController spi(board, config);
    RunStartup();
    EXPECT_EQ(CountAccesses(board.trace, "STATUS", Dir::Read), c.statusReads);
    EXPECT_EQ(CountAccesses(board.trace, "IDLE", Dir::Read), c.idleReads);
    EXPECT_EQ(CountAccesses(board.trace, "BUSY", Dir::Read), c.busyReads);
    EXPECT_EQ(spi.frames.size(), c.frames);
    EXPECT_EQ(CountAccesses(board.trace, "DATA", Dir::Read), c.frames);
  }
}

TEST(SpiPeripheral, NothingIsWrittenWithoutAWorkingController) {
  struct Case {
    const char* name;
    sim::SpiControllerConfig config;
    std::vector<std::string> accesses;
  };
  const Case cases[] = {
      // Nothing decodes the configuration window.
      {"absent", {.present = false}, {"R16 0xFE033002 -> 0xFFFF"}},
      {"other identifier", {.identifier = 0x4B2C}, {"R16 DEVID -> 0x4B2C"}},
      {"control register 0 reads all ones",
       {.control0Initial = 0xFFFFFFFF},
       {"R16 DEVID -> 0x4B2B", "R32 CTRL0 -> 0xFFFFFFFF"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Board board;
    sim::PmTimer timer(board);
    sim::SpiController spi(board, c.config);
    RunStartup();
    EXPECT_EQ(AccessList(board.trace), c.accesses);
    EXPECT_TRUE(spi.frames.empty());
  }
}

TEST(SpiPeripheral, SendFrameReturnsTheReceivedWord) {
  sim::Board board;
  sim::PmTimer timer(board);
  sim::SpiController spi(board, {.receive = {0x12345678}});
  EXPECT_EQ(fw::SpiSendFrame(sim::SpiController::kRegisterWindow, 0xBEEF), 0x12345678u);
  EXPECT_EQ(spi.frames, std::vector<uint16_t>{0xBEEF});
}

}  // namespace
