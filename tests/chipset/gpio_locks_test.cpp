// Lock control and the lock-aware writes: which lock registers are consulted, which sideband
// messages are sent and when none may be, and that the locks end as they began.
#include <gtest/gtest.h>

#include "chipset/gpio.h"
#include "tests/support/gpio_test_support.h"

namespace {

using gpio_test::GpioAccessList;
using gpio_test::GpioBoard;
using Accesses = std::vector<std::string>;

constexpr fw::GpioPad kPad = 0x0B050012;  // group 5 (port 0x6D), bit 18
// Pad 18's bit in each group-5 lock and per-pad register; group 5 has 21 pads, so every such
// register has a single dword (dword 0).
constexpr uint32_t kPadBit = 1u << 18;

// Starting contents of group 5's pad-config lock and output lock. ExpectLocksUnchanged checks
// against the same pair, so every temporary unlock must be undone.
struct Locks {
  uint32_t padConfig;
  uint32_t output;
};

// Seeds only group 5's two lock registers and returns a board the caller owns; each caller wraps
// it in a unique_ptr. The default sideband config is used unless a test passes responses or
// presence.
GpioBoard* MakeBoard(Locks locks, const sim::SidebandConfig& sideband = {}) {
  return new GpioBoard(
      sideband, {.padConfigLock = {{5, locks.padConfig}}, .outputLock = {{5, locks.output}}});
}

// Compares the simulator's lock registers with the values they started with. A write that unlocked
// without relocking, or relocked to a different value, fails here and is labelled with the case
// name.
void ExpectLocksUnchanged(const GpioBoard& hw, Locks locks, const std::string& name) {
  EXPECT_EQ(hw.gpio.GroupRegister(5, sim::GpioReg::PadConfigLock), locks.padConfig) << name;
  EXPECT_EQ(hw.gpio.GroupRegister(5, sim::GpioReg::OutputLock), locks.output) << name;
}

// GpioWriteRegister reads the pad-config lock only when a changed bit belongs to a locked pad.
// Pad-config and output locks take no part in host ownership or in the SMI and interrupt status
// writes.
TEST(GpioLocks, WriteRegister) {
  struct Case {
    const char* name;
    uint32_t padConfigLock;
    fw::GpioRegisterKind kind;
    fw::GpioGroup group;
    uint32_t dword, andMask, orMask;
    fw::EfiStatus status;
    Accesses accesses;
  };
  // In these traces, an entry ending in x2 means the same read happened twice in a row. In the
  // second case the lock 0x108 (pads 3 and 8) is cleared to 0 for the write, freeing pad 8 as well
  // as pad 3. It is then restored to 0x108 by another sideband message. Group 1 has no SMI
  // registers. The lock kinds and kind 9 are refused with no access. Group index 20 lies beyond
  // the table.
  const Case cases[] = {
      {"GPE enable, nothing locked",
       0,
       fw::GpioRegGpeEnable,
       0x0B05,
       0,
       ~kPadBit,
       kPadBit,
       fw::EFI_SUCCESS,
       {"R32 grp5 PADCFGLOCK -> 0x00000000", "R32 grp5 GPI_GPE_EN -> 0x000000FF",
        "W32 grp5 GPI_GPE_EN <- 0x000400FF"}},
      {"SMI enable of a locked pad: every locked pad of the dword is unlocked",
       0x108,
       fw::GpioRegSmiEnable,
       0x0B05,
       0,
       ~(1u << 3),
       0,
       fw::EFI_SUCCESS,
       {"R32 grp5 PADCFGLOCK -> 0x00000108 x2", "SBI GpioLockUnlock 0x6D:0x90 <- 0x00000000 -> 0",
        "R32 grp5 GPI_SMI_EN -> 0x000000FF", "W32 grp5 GPI_SMI_EN <- 0x000000F7",
        "R32 grp5 PADCFGLOCK -> 0x00000000", "SBI GpioLockUnlock 0x6D:0x90 <- 0x00000108 -> 0"}},
      {"SMI enable of an unlocked pad beside locked ones",
       0x108,
       fw::GpioRegSmiEnable,
       0x0B05,
       0,
       ~(1u << 4),
       0,
       fw::EFI_SUCCESS,
       {"R32 grp5 PADCFGLOCK -> 0x00000108", "R32 grp5 GPI_SMI_EN -> 0x000000FF",
        "W32 grp5 GPI_SMI_EN <- 0x000000EF"}},
      {"NMI enable set on a locked pad",
       0x108,
       fw::GpioRegNmiEnable,
       0x0B05,
       0,
       0xFFFFFFFF,
       1u << 8,
       fw::EFI_SUCCESS,
       {"R32 grp5 PADCFGLOCK -> 0x00000108 x2", "SBI GpioLockUnlock 0x6D:0x90 <- 0x00000000 -> 0",
        "R32 grp5 GPI_NMI_EN -> 0x000000FF", "W32 grp5 GPI_NMI_EN <- 0x000001FF",
        "R32 grp5 PADCFGLOCK -> 0x00000000", "SBI GpioLockUnlock 0x6D:0x90 <- 0x00000108 -> 0"}},
      {"host ownership never consults a lock",
       0xFFFFFFFF,
       fw::GpioRegHostOwnership,
       0x0B05,
       0,
       ~(1u << 3),
       1u << 3,
       fw::EFI_SUCCESS,
       {"R32 grp5 HOSTSW_OWN -> 0x000000FF", "W32 grp5 HOSTSW_OWN <- 0x000000FF"}},
      {"SMI status of locked pads: no lock consulted",
       0xFFFFFFFF,
       fw::GpioRegSmiStatus,
       0x0B05,
       0,
       0xFFFFFFFF,
       1u << 3,
       fw::EFI_SUCCESS,
       {"R32 grp5 GPI_SMI_STS -> 0x00000000", "W32 grp5 GPI_SMI_STS <- 0x00000008"}},
      {"interrupt status of locked pads: no lock consulted",
       0xFFFFFFFF,
       fw::GpioRegInterruptStatus,
       0x0B05,
       0,
       0xFFFFFFFF,
       1u << 3,
       fw::EFI_SUCCESS,
       {"R32 grp5 GPI_IS -> 0x00000000", "W32 grp5 GPI_IS <- 0x00000008"}},
      {"no SMI registers in group 1",
       0,
       fw::GpioRegSmiEnable,
       0x0B01,
       0,
       0,
       0,
       fw::EFI_UNSUPPORTED,
       {}},
      {"pad-config lock kind",
       0,
       fw::GpioRegPadConfigLock,
       0x0B05,
       0,
       0,
       0,
       fw::EFI_UNSUPPORTED,
       {}},
      {"output lock kind", 0, fw::GpioRegOutputLock, 0x0B05, 0, 0, 0, fw::EFI_UNSUPPORTED, {}},
      {"kind 9", 0, fw::GpioRegisterKind(9), 0x0B05, 0, 0, 0, fw::EFI_UNSUPPORTED, {}},
      {"dword 1 would reach the next group",
       0,
       fw::GpioRegGpeEnable,
       0x0B05,
       1,
       0,
       0,
       fw::EFI_INVALID_PARAMETER,
       {}},
      {"group index 20",
       0,
       fw::GpioRegHostOwnership,
       0x0B14,
       0,
       0,
       0,
       fw::EFI_INVALID_PARAMETER,
       {}},
  };
  // Each case gets a fresh board, so traces and lock values from one case cannot leak into the
  // next.
  for (const Case& c : cases) {
    std::unique_ptr<GpioBoard> hw(MakeBoard({c.padConfigLock, 0}));
    // Seeds four group-5 registers with 0xFF so their reads in the expected traces show
    // 0x000000FF. The status registers are not seeded and read 0, which is why the status writes
    // show only the ORed bit.
    for (uint16_t offset : {0xB8, 0x168, 0x1A8, 0x1E8}) hw->gpio.SetRegister(0x6D, offset, 0xFF);
    // The output lock is left at 0 here, so only the pad-config lock can produce sideband
    // messages.
    EXPECT_EQ(fw::GpioWriteRegister(c.kind, c.group, c.dword, c.andMask, c.orMask), c.status)
        << c.name;
    EXPECT_EQ(GpioAccessList(*hw), c.accesses) << c.name;
    ExpectLocksUnchanged(*hw, {c.padConfigLock, 0}, c.name);
  }
}

// Which lock a pad-config write consults depends on the bits it changes. Bit 0 of DW0 needs the
// output lock (PADCFGLOCKTX, 0x94); bit 1 needs the pad-config lock (0x90). Unlocking clears only
// pad 18's bit: 0x40003 becomes 0x3, and 0x40001 becomes 0x1.
TEST(GpioLocks, WritePadConfig) {
  struct Case {
    const char* name;
    Locks locks;
    uint32_t dword, andMask, orMask;
    Accesses accesses;
  };
  // When both locks apply, the pad-config lock is unlocked and relocked first, then the output
  // lock. The DW0 write sits between the two unlocks and the two relocks. In the last case only
  // other pads are locked, so one lock read decides that no message is needed.
  const Case cases[] = {
      {"empty change: read and written back, no lock consulted",
       {kPadBit, kPadBit},
       0,
       0xFFFFFFFF,
       0,
       {"R32 grp5 pad18 DW0 -> 0x00000000", "W32 grp5 pad18 DW0 <- 0x00000000"}},
      {"output level alone consults only the output lock",
       {kPadBit, kPadBit},
       0,
       0xFFFFFFFE,
       1,
       {"R32 grp5 PADCFGLOCKTX -> 0x00040000 x2", "SBI GpioLockUnlock 0x6D:0x94 <- 0x00000000 -> 0",
        "R32 grp5 pad18 DW0 -> 0x00000000", "W32 grp5 pad18 DW0 <- 0x00000001",
        "R32 grp5 PADCFGLOCKTX -> 0x00000000", "SBI GpioLockUnlock 0x6D:0x94 <- 0x00040000 -> 0"}},
      {"bits 0 and 1 consult both locks",
       {kPadBit | 0x3, kPadBit},
       0,
       0xFFFFFFFC,
       0,
       {"R32 grp5 PADCFGLOCK -> 0x00040003 x2", "SBI GpioLockUnlock 0x6D:0x90 <- 0x00000003 -> 0",
        "R32 grp5 PADCFGLOCKTX -> 0x00040000 x2", "SBI GpioLockUnlock 0x6D:0x94 <- 0x00000000 -> 0",
        "R32 grp5 pad18 DW0 -> 0x00000000", "W32 grp5 pad18 DW0 <- 0x00000000",
        "R32 grp5 PADCFGLOCK -> 0x00000003", "SBI GpioLockUnlock 0x6D:0x90 <- 0x00040003 -> 0",
        "R32 grp5 PADCFGLOCKTX -> 0x00000000", "SBI GpioLockUnlock 0x6D:0x94 <- 0x00040000 -> 0"}},
      // Bit 0 is the output level on dword 0 only: elsewhere the pad lock guards it.
      {"bit 0 of dword 1 consults only the pad lock",
       {kPadBit, kPadBit},
       1,
       0xFFFFFFFE,
       1,
       {"R32 grp5 PADCFGLOCK -> 0x00040000 x2", "SBI GpioLockUnlock 0x6D:0x90 <- 0x00000000 -> 0",
        "R32 grp5 pad18 DW1 -> 0x00000000", "W32 grp5 pad18 DW1 <- 0x00000001",
        "R32 grp5 PADCFGLOCK -> 0x00000000", "SBI GpioLockUnlock 0x6D:0x90 <- 0x00040000 -> 0"}},
      {"bit 0 of dword 2 consults only the pad lock",
       {kPadBit, kPadBit},
       2,
       0xFFFFFFFF,
       1,
       {"R32 grp5 PADCFGLOCK -> 0x00040000 x2", "SBI GpioLockUnlock 0x6D:0x90 <- 0x00000000 -> 0",
        "R32 grp5 pad18 DW2 -> 0x00000000", "W32 grp5 pad18 DW2 <- 0x00000001",
        "R32 grp5 PADCFGLOCK -> 0x00000000", "SBI GpioLockUnlock 0x6D:0x90 <- 0x00040000 -> 0"}},
      {"only other pads locked: no message",
       {~kPadBit, ~kPadBit},
       1,
       ~0x3C00u,
       0x3000,
       {"R32 grp5 PADCFGLOCK -> 0xFFFBFFFF", "R32 grp5 pad18 DW1 -> 0x00000000",
        "W32 grp5 pad18 DW1 <- 0x00003000"}},
  };
  // GpioWritePadConfig returns nothing, so the trace and the final lock values are all that can be
  // checked.
  for (const Case& c : cases) {
    std::unique_ptr<GpioBoard> hw(MakeBoard(c.locks));
    fw::GpioWritePadConfig(kPad, c.dword, c.andMask, c.orMask);
    EXPECT_EQ(GpioAccessList(*hw), c.accesses) << c.name;
    ExpectLocksUnchanged(*hw, c.locks, c.name);
  }
  // A pad beyond its group would address the next pad's or group's registers.
  std::unique_ptr<GpioBoard> hw(MakeBoard({0, 0}));
  // Pad 21 is one past group 5's last pad, 20.
  fw::GpioWritePadConfig(0x0B050015, 0, 0, 1);
  fw::GpioWritePadConfig(0x0B140000, 0, 0, 1);
  // The whole board trace is checked, not just the GPIO list, so no access of any kind may occur
  // for an invalid pad.
  EXPECT_TRUE(hw->board.trace.records().empty());
}

// GpioSetOutput first reads the ownership register for pads 16-23. Only a host-owned pad, with
// owner 0, goes on to the lock-aware DW0 write.
TEST(GpioLocks, SetOutput) {
  {
    // The output lock also holds pad 0's bit. The unlock writes 0x1, keeping pad 0 locked, and the
    // relock writes 0x40001 back.
    std::unique_ptr<GpioBoard> hw(MakeBoard({0, kPadBit | 1}));
    EXPECT_EQ(fw::GpioSetOutput(kPad, 1), fw::EFI_SUCCESS);
    const Accesses expected = {"R32 grp5 PAD_OWN pads 16-23 -> 0x00000000",
                               "R32 grp5 PADCFGLOCKTX -> 0x00040001 x2",
                               "SBI GpioLockUnlock 0x6D:0x94 <- 0x00000001 -> 0",
                               "R32 grp5 pad18 DW0 -> 0x00000000",
                               "W32 grp5 pad18 DW0 <- 0x00000001",
                               "R32 grp5 PADCFGLOCKTX -> 0x00000001",
                               "SBI GpioLockUnlock 0x6D:0x94 <- 0x00040001 -> 0"};
    EXPECT_EQ(GpioAccessList(*hw), expected);
    ExpectLocksUnchanged(*hw, {0, kPadBit | 1}, "locked output");
    // Only a real unlock lets the simulator accept the new level, so a level of 1 shows the unlock
    // took effect.
    EXPECT_EQ(hw->gpio.OutputLevel(kPad), 1);
  }
  // Any nonzero owner in pad 18's slot (bits 8-11) makes the call refuse after that single read,
  // with no lock or pad-config access.
  for (uint8_t owner : {1, 2, 3}) {
    GpioBoard hw({}, {.ownership = {{kPad, owner}}});
    EXPECT_EQ(fw::GpioSetOutput(kPad, 1), fw::EFI_UNSUPPORTED);
    EXPECT_EQ(GpioAccessList(hw), Accesses{"R32 grp5 PAD_OWN pads 16-23 -> " +
                                           gpio_test::Hex(uint32_t(owner) << 8, 8)});
  }
  GpioBoard hw;
  // An out-of-range pad is rejected before the ownership read.
  EXPECT_EQ(fw::GpioSetOutput(0x0B050015, 1), fw::EFI_INVALID_PARAMETER);
  EXPECT_TRUE(hw.board.trace.records().empty());
}

// A failed unlock does not stop the write; the relock leaves the lock as it was.
// The library writes all the same; the pad, still locked, keeps its level.
TEST(GpioLocks, FailedUnlockStillWrites) {
  // The first sideband response is 1, so the unlock fails. The relock message in the expected list
  // returns 0.
  std::unique_ptr<GpioBoard> hw(MakeBoard({0, kPadBit}, {.responses = {1}}));
  EXPECT_EQ(fw::GpioSetOutput(kPad, 1), fw::EFI_SUCCESS);
  // The level stays 0 because the simulator dropped the write made while the output lock was still
  // set. droppedWrites records it, with its dropped field equal to 1.
  EXPECT_EQ(hw->gpio.OutputLevel(kPad), 0);
  ASSERT_EQ(hw->gpio.droppedWrites().size(), 1u);
  EXPECT_EQ(hw->gpio.droppedWrites()[0].dropped, 1u);
  const Accesses messages = {"GpioLockUnlock 0x6D:0x94 <- 0x00000000 -> 1",
                             "GpioLockUnlock 0x6D:0x94 <- 0x00040000 -> 0"};
  EXPECT_EQ(gpio_test::Messages(hw->bridge), messages);
  ExpectLocksUnchanged(*hw, {0, kPadBit}, "failed unlock");
}

// GpioParkOutputLow drives bit 0 of DW0 from 1 to 0. Unlike GpioSetOutput it reads no ownership
// register. The output lock is consulted because the changed bit is the output level.
TEST(GpioLocks, ParkOutputLow) {
  struct Case {
    uint32_t outputLock;
    Accesses accesses;
  };
  const Case cases[] = {
      {0,
       {"R32 grp5 PADCFGLOCKTX -> 0x00000000", "R32 grp5 pad18 DW0 -> 0x00000001",
        "W32 grp5 pad18 DW0 <- 0x00000000"}},
      {kPadBit,
       {"R32 grp5 PADCFGLOCKTX -> 0x00040000 x2", "SBI GpioLockUnlock 0x6D:0x94 <- 0x00000000 -> 0",
        "R32 grp5 pad18 DW0 -> 0x00000001", "W32 grp5 pad18 DW0 <- 0x00000000",
        "R32 grp5 PADCFGLOCKTX -> 0x00000000", "SBI GpioLockUnlock 0x6D:0x94 <- 0x00040000 -> 0"}},
  };
  for (const Case& c : cases) {
    // DW0 starts at 1, so the park is a real change and the output lock must be read.
    GpioBoard hw({}, {.padConfig = {{kPad, {1, 0, 0, 0}}}, .outputLock = {{5, c.outputLock}}});
    fw::GpioParkOutputLow(kPad);
    EXPECT_EQ(GpioAccessList(hw), c.accesses);
    EXPECT_EQ(hw.gpio.GroupRegister(5, sim::GpioReg::OutputLock), c.outputLock);
  }
  GpioBoard hw;
  // Group index 20 is out of range, so nothing is accessed.
  fw::GpioParkOutputLow(0x0B140000);
  EXPECT_TRUE(hw.board.trace.records().empty());
}

// Lock and unlock calls read the lock register, then send the new value by sideband message rather
// than by an MMIO write. With locks 0x101 and 0x202: locking mask 0x10 sends 0x111, unlocking mask
// 0x3 sends 0x200, and unlocking pad 8 clears bit 8, sending 0x001.
TEST(GpioLocks, LockRegisterOperations) {
  struct Case {
    const char* name;
    fw::EfiStatus (*op)();
    fw::EfiStatus status;
    Accesses accesses;
  };
  const Case cases[] = {
      {"lock pad config",
       [] { return fw::GpioLockPadConfig(0x0B05, 0, 0x10); },
       fw::EFI_SUCCESS,
       {"R32 grp5 PADCFGLOCK -> 0x00000101", "SBI GpioLockUnlock 0x6D:0x90 <- 0x00000111 -> 0"}},
      {"unlock output",
       [] { return fw::GpioUnlockOutput(0x0B05, 0, 0x3); },
       fw::EFI_SUCCESS,
       {"R32 grp5 PADCFGLOCKTX -> 0x00000202", "SBI GpioLockUnlock 0x6D:0x94 <- 0x00000200 -> 0"}},
      {"unlock pad",
       [] { return fw::GpioUnlockPad(0x0B050008); },
       fw::EFI_SUCCESS,
       {"R32 grp5 PADCFGLOCK -> 0x00000101", "SBI GpioLockUnlock 0x6D:0x90 <- 0x00000001 -> 0"}},
      {"group 0x0B14",
       [] { return fw::GpioUnlockPadConfig(0x0B14, 0, 1); },
       fw::EFI_INVALID_PARAMETER,
       {}},
      {"dword 1", [] { return fw::GpioLockOutput(0x0B05, 1, 1); }, fw::EFI_INVALID_PARAMETER, {}},
      {"invalid pad",
       [] { return fw::GpioUnlockPadOutput(0x0B140015); },
       fw::EFI_INVALID_PARAMETER,
       {}},
      {"not a lock kind",
       [] { return fw::GpioWriteLockRegister(fw::GpioRegGpeEnable, 0x0B05, 0, 0, 1); },
       fw::EFI_UNSUPPORTED,
       {}},
      {"lock write at dword 1 would reach the next group",
       [] { return fw::GpioWriteLockRegister(fw::GpioRegPadConfigLock, 0x0B05, 1, 0, 1); },
       fw::EFI_INVALID_PARAMETER,
       {}},
  };
  // Every case starts from pad-config lock 0x101 and output lock 0x202.
  for (const Case& c : cases) {
    std::unique_ptr<GpioBoard> hw(MakeBoard({0x101, 0x202}));
    EXPECT_EQ(c.op(), c.status) << c.name;
    EXPECT_EQ(GpioAccessList(*hw), c.accesses) << c.name;
  }
}

TEST(GpioLocks, LockReads) {
  // The pad-config lock has only pad 18's bit set; the output lock has only pad 0's bit.
  std::unique_ptr<GpioBoard> hw(MakeBoard({kPadBit, 0x1}));
  uint32_t value = 0xAAAA;
  EXPECT_EQ(fw::GpioReadPadConfigLock(0x0B05, 0, value), fw::EFI_SUCCESS);
  EXPECT_EQ(value, kPadBit);
  EXPECT_EQ(fw::GpioReadOutputLock(0x0B05, 0, value), fw::EFI_SUCCESS);
  EXPECT_EQ(value, 0x1u);
  // The per-pad getters reduce the register to that pad's bit: 1 for pad 18 in the pad lock, 0 for
  // pad 18 in the output lock, where only bit 0 is set.
  EXPECT_EQ(fw::GpioGetPadConfigLock(kPad, value), fw::EFI_SUCCESS);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(fw::GpioGetOutputLock(kPad, value), fw::EFI_SUCCESS);
  EXPECT_EQ(value, 0u);
  hw->board.trace.Clear();
  value = 0xAAAA;
  // Chipset id 0x0C is rejected here, and a failed read leaves the output value untouched.
  EXPECT_EQ(fw::GpioReadOutputLock(0x0C05, 0, value), fw::EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw::GpioGetPadConfigLock(0x0B140000, value), fw::EFI_INVALID_PARAMETER);
  EXPECT_EQ(value, 0xAAAAu);
  EXPECT_TRUE(hw->board.trace.records().empty());
}

// Each failing sideband response maps to an EFI status, and the lock register stays 0, so a failed
// lock never reports success with the lock applied.
TEST(GpioLocks, SidebandFailuresArePassedOn) {
  struct Case {
    uint8_t response;
    fw::EfiStatus status;
  };
  for (const Case& c : {Case{1, fw::EFI_DEVICE_ERROR}, Case{2, fw::EFI_NO_RESPONSE},
                        Case{3, fw::EFI_DEVICE_ERROR}}) {
    std::unique_ptr<GpioBoard> hw(MakeBoard({0, 0}, {.responses = {c.response}}));
    EXPECT_EQ(fw::GpioLockPadConfig(0x0B05, 0, 1), c.status);
    EXPECT_EQ(hw->gpio.GroupRegister(5, sim::GpioReg::PadConfigLock), 0u);
  }
  // An absent sideband bridge also yields EFI_DEVICE_ERROR.
  std::unique_ptr<GpioBoard> hw(MakeBoard({0, 0}, {.present = false}));
  EXPECT_EQ(fw::GpioLockOutput(0x0B05, 0, 1), fw::EFI_DEVICE_ERROR);
}

}  // namespace
