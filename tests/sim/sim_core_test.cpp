/*
 * These tests drive the simulated bus through the fw port, MMIO and interrupt helpers, which are
 * called without naming the board, yet the board's bus, trace and interrupt flag see every call. A
 * mapped device answers its range, while an unclaimed port or address reads all ones and is still
 * traced. Identical consecutive accesses fold into one record with a count, and AccessCount still
 * counts each of them.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "chipset/platform_io.h"
#include "sim/board.h"

namespace {

// Holds one value for every address and width, and a write replaces all of it.
class Register : public sim::Device {
 public:
  uint64_t Read(sim::Space, uint64_t, unsigned) override { return value; }
  void Write(sim::Space, uint64_t, unsigned, uint64_t v) override { value = v; }
  std::string RegisterName(sim::Space, uint64_t, unsigned) const override { return "REG"; }
  uint64_t value = 0x1234;
};

TEST(SimBus, UnclaimedReadsAllOnesAndAccessesAreTraced) {
  sim::Board board;
  Register reg;
  board.bus.Map(sim::Space::Io, 0x80, 4, &reg, "probe");
  // The device ignores width, so a 16-bit read returns the whole 0x1234.
  EXPECT_EQ(fw::PortRead16(0x80), 0x1234);
  fw::PortWrite32(0x80, 0xCAFEF00D);
  EXPECT_EQ(reg.value, 0xCAFEF00Du);
  EXPECT_EQ(fw::PortRead8(0x90), 0xFF);
  EXPECT_EQ(fw::MmioRead32(0xFED00000), 0xFFFFFFFFu);
  const auto& records = board.trace.records();
  // The four records are the read, the write and the two unclaimed reads.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(board.trace.Format(records[1]).find("io  W32 0x0080 <- 0xCAFEF00D  probe REG") !=
                std::string::npos,
            true)
      << board.trace.Format(records[1]);
}

TEST(SimBus, IdenticalAccessesFoldIntoOneRecord) {
  sim::Board board;
  Register reg;
  board.bus.Map(sim::Space::Mem, 0x1000, 4, &reg, "status");
  for (int i = 0; i < 100000; ++i) fw::MmioRead32(0x1000);
  // A different value makes the next read unlike the folded ones, so it opens a second record.
  // That gives 100000 + 1 accesses.
  reg.value = 0;
  fw::MmioRead32(0x1000);
  ASSERT_EQ(board.trace.records().size(), 2u);
  EXPECT_EQ(board.trace.records()[0].count, 100000u);
  EXPECT_EQ(board.trace.AccessCount(), 100001u);
  std::ostringstream json;
  board.trace.WriteJsonLines(json);
  EXPECT_NE(json.str().find("\"count\":100000"), std::string::npos);
}

TEST(SimBus, InterruptFlagIsSavedAndRestored) {
  sim::Board board;
  board.interruptsEnabled = true;
  bool saved = fw::InterruptsSaveAndDisable();
  EXPECT_TRUE(saved);
  EXPECT_FALSE(board.interruptsEnabled);
  fw::InterruptsRestore(saved);
  EXPECT_TRUE(board.interruptsEnabled);
}

}  // namespace
