// LPC/eSPI decode windows on the simulated bridge, mirror and PEI core.
#include "sio_pei/lpc_decode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/sio_test_support.h"

namespace {

using sio_test::DecodeAccesses;
using sio_test::DecodeWrites;
using sio_test::SioBoard;
using sio_test::SioBoardConfig;
using Strings = std::vector<std::string>;

// Short names for the statuses that the cases below compare with each call's return value.
constexpr fw::EfiStatus kSuccess = fw::EFI_SUCCESS;
constexpr fw::EfiStatus kInvalid = fw::EFI_INVALID_PARAMETER;
constexpr fw::EfiStatus kUnsupported = fw::EFI_UNSUPPORTED;
constexpr fw::EfiStatus kOutOfResources = fw::EFI_OUT_OF_RESOURCES;
constexpr fw::EfiStatus kNotFound = fw::EFI_NOT_FOUND;

// Every CfgPort call is expected to make seven port accesses in this order: read the interrupt
// flag, clear it, read CONFIG_ADDRESS, write the computed index, make the data access, write the
// old index back, then write the old flag back. The flag is cleared even when it was already 0, so
// the on and off cases differ only in the flag text.
TEST(CfgPortAccess, IndexAndInterruptFlagAreRestoredAroundEveryAccess) {
  enum Op { Read16, Read32, Write16, Write32 };
  struct Case {
    const char* what;
    bool interrupts;
    Op op;
    uint32_t address;
    // For writes the call returns the value it wrote, so one field serves both directions.
    uint32_t value;  // written, or expected from a read
    // The data-port offset is the address's low two bits: 0xF8082 reaches CONFIG_DATA+2, while
    // 0xF8080 and 0xF8084 reach CONFIG_DATA itself.
    Strings data;    // the data-port access
  };
  const Case cases[] = {
      {"16-bit read of the upper half",
       true,
       Read16,
       0xF8082,
       0x2000,
       {"R16 CONFIG_DATA+2 -> 0x2000"}},
      {"16-bit read, interrupts off",
       false,
       Read16,
       0xF8082,
       0x2000,
       {"R16 CONFIG_DATA+2 -> 0x2000"}},
      {"32-bit read, interrupts off",
       false,
       Read32,
       0xF8084,
       0x001C0A01,
       {"R32 CONFIG_DATA -> 0x001C0A01"}},
      {"16-bit write of the lower half",
       true,
       Write16,
       0xF8080,
       0x0070,
       {"W16 CONFIG_DATA <- 0x0070"}},
      {"16-bit write, interrupts off",
       false,
       Write16,
       0xF8080,
       0x0070,
       {"W16 CONFIG_DATA <- 0x0070"}},
      {"32-bit write, interrupts off",
       false,
       Write32,
       0xF808C,
       0x00FC0301,
       {"W32 CONFIG_DATA <- 0x00FC0301"}},
      {"32-bit write, interrupts on",
       true,
       Write32,
       0xF8088,
       0x00040201,
       {"W32 CONFIG_DATA <- 0x00040201"}},
      // Bus 1, device 2, function 3, register 0x40: nothing answers there.
      {"another function", true, Read32, 0x113040, 0xFFFFFFFF, {"R32 CONFIG_DATA -> 0xFFFFFFFF"}},
  };
  for (const Case& c : cases) {
    SioBoardConfig config;
    // No access writes this index. The final CONFIG_ADDRESS write and b.ports.index() therefore
    // show that the old index was put back rather than left at the computed one.
    config.ports.initialIndex = 0x00ABCDEC;
    // These are bridge registers 0x82 and 0x84, which the 16-bit read at 0xF8082 and the 32-bit
    // read at 0xF8084 are expected to return.
    config.bridge.enables[0] = 0x2000;
    config.bridge.targetZeroRanges[0] = 0x001C0A01;
    SioBoard b(config);
    b.board.interruptsEnabled = c.interrupts;
    // Clearing the trace after construction keeps the board's own setup accesses out of the
    // expected list.
    b.board.trace.Clear();
    uint32_t result = 0;
    switch (c.op) {
      case Read16:
        result = fw::CfgPortRead16(c.address);
        break;
      case Read32:
        result = fw::CfgPortRead32(c.address);
        break;
      case Write16:
        result = fw::CfgPortWrite16(c.address, uint16_t(c.value));
        break;
      case Write32:
        result = fw::CfgPortWrite32(c.address, c.value);
        break;
    }
    EXPECT_EQ(result, c.value) << c.what;
    // The address holds the bus at bit 20, the device at bit 15, the function at bit 12 and the
    // register below them. Shifting right by 4 moves those fields to bits 16, 11 and 8, and only
    // the dword-aligned part of the register is kept. For 0x113040: 0x11304 & 0xFFFF00 = 0x11300,
    // and or-ing 0x40 and bit 31 gives 0x80011340. For 0xF8082 the result is 0x8000F880.
    uint32_t index = 0x80000000u | ((c.address >> 4) & 0xFFFF00u) | (c.address & 0xFC);
    std::string flag = c.interrupts ? "0x01" : "0x00";
    Strings expected = {"R8 IF -> " + flag, "W8 IF <- 0x00", "R32 CONFIG_ADDRESS -> 0x00ABCDEC",
                        "W32 CONFIG_ADDRESS <- " + sio_test::Hex(index, 8)};
    expected.insert(expected.end(), c.data.begin(), c.data.end());
    expected.push_back("W32 CONFIG_ADDRESS <- 0x00ABCDEC");
    expected.push_back("W8 IF <- " + flag);
    EXPECT_EQ(sio_test::AccessList(b.board.trace), expected) << c.what;
    // Both the flag and the index must end as they began, whatever the width or direction of the
    // access.
    EXPECT_EQ(b.board.interruptsEnabled, c.interrupts) << c.what;
    EXPECT_EQ(b.ports.index(), 0x00ABCDECu) << c.what;
  }
  // A default board shows that the two writes traced above really land in the bridge model:
  // register 0x80 is the decode ranges and register 0x8C is target-0 slot 2.
  SioBoard b;
  fw::CfgPortWrite16(0xF8080, 0x0070);
  fw::CfgPortWrite32(0xF808C, 0x00FC0301);
  EXPECT_EQ(b.lpc.bridge->IoDecodeRanges(), 0x0070);
  EXPECT_EQ(b.lpc.bridge->Range(0, 2), 0x00FC0301u);
}

// These are generic-range slot values preloaded into both the bridge and its mirror. Target 0 has
// four slots and targets 1 to 3 have one each, which matches the comparison loop at the end of the
// test.
struct Slots {
  uint32_t target0[4];
  uint32_t others[3];  // targets 1 to 3
};

TEST(LpcSetGenericRange, SlotSelectionSizesAndRefusals) {
  struct Case {
    const char* what;
    Slots before;
    uint16_t base;
    // The high byte picks the target and the low byte the length. The exception is 0x0100, which
    // is read as 256 bytes on target 0, so 0x0200 means target 2 with length 0 and is refused.
    uint16_t lengthAndTarget;
    bool open;
    fw::EfiStatus status;
    // Only writes are listed, through DecodeWrites. Each write to a bridge slot must be followed
    // by the same value written to the mirror.
    Strings writes;
  };
  const Slots empty = {};
  // Slot values read as follows: bit 0 enables the slot, the low half otherwise holds the window
  // base, and bits 18 to 23 hold (size - 1) >> 2. For 32 bytes at 0x0A00, (0x1F >> 2) << 18 =
  // 0x1C0000, giving 0x001C0A01; 256 bytes give 0xFC0000 and 4 bytes give 0. A window is a power
  // of two from 4 to 256 bytes, aligned to its size and inside one 256-byte block.
  const Case cases[] = {
      {"32 bytes go to the first closed slot",
       {{0x00FC0201, 0, 0, 0}, {}},
       0x0A00,
       0x0020,
       true,
       kSuccess,
       {"cfg GEN_RANGE1 <- 0x001C0A01", "pcr MIRROR_GEN_RANGE1 <- 0x001C0A01"}},
      {"0x0100 is 256 bytes on target 0",
       empty,
       0x0200,
       0x0100,
       true,
       kSuccess,
       {"cfg GEN_RANGE0 <- 0x00FC0201", "pcr MIRROR_GEN_RANGE0 <- 0x00FC0201"}},
      {"255 bytes take a 256-byte window",
       empty,
       0x0200,
       0x00FF,
       true,
       kSuccess,
       {"cfg GEN_RANGE0 <- 0x00FC0201", "pcr MIRROR_GEN_RANGE0 <- 0x00FC0201"}},
      {"1 byte opens 4",
       empty,
       0x0A02,
       0x0001,
       true,
       kSuccess,
       {"cfg GEN_RANGE0 <- 0x00000A01", "pcr MIRROR_GEN_RANGE0 <- 0x00000A01"}},
      {"3 bytes open 4",
       empty,
       0x0A04,
       0x0003,
       true,
       kSuccess,
       {"cfg GEN_RANGE0 <- 0x00000A05", "pcr MIRROR_GEN_RANGE0 <- 0x00000A05"}},
      {"5 bytes open 8",
       empty,
       0x0A08,
       0x0005,
       true,
       kSuccess,
       {"cfg GEN_RANGE0 <- 0x00040A09", "pcr MIRROR_GEN_RANGE0 <- 0x00040A09"}},
      // The window is the smallest aligned one that holds every port asked for.
      {"32 bytes at 0x0210 take the 64-byte window 0x0200-0x023F",
       empty,
       0x0210,
       0x0020,
       true,
       kSuccess,
       {"cfg GEN_RANGE0 <- 0x003C0201", "pcr MIRROR_GEN_RANGE0 <- 0x003C0201"}},
      {"8 bytes at 0x02F4 take the 16-byte window 0x02F0-0x02FF",
       empty,
       0x02F4,
       0x0008,
       true,
       kSuccess,
       {"cfg GEN_RANGE0 <- 0x000C02F1", "pcr MIRROR_GEN_RANGE0 <- 0x000C02F1"}},
      {"3 bytes at 0x0A03 take the 8-byte window 0x0A00-0x0A07",
       empty,
       0x0A03,
       0x0003,
       true,
       kSuccess,
       {"cfg GEN_RANGE0 <- 0x00040A01", "pcr MIRROR_GEN_RANGE0 <- 0x00040A01"}},
      {"no window of one block holds 0x02FC-0x0303", empty, 0x02FC, 0x0008, true, kInvalid, {}},
      {"0x0100 at a base inside a block", empty, 0x0201, 0x0100, true, kInvalid, {}},
      {"past port 0xFFFF", empty, 0xFFFC, 0x0008, true, kInvalid, {}},
      {"open slot at the same base is resized in place",
       {{0x00040A01, 0x00FC0201, 0x00FC0301, 0x00FC0401}, {}},
       0x0A00,
       0x0020,
       true,
       kSuccess,
       {"cfg GEN_RANGE0 <- 0x001C0A01", "pcr MIRROR_GEN_RANGE0 <- 0x001C0A01"}},
      {"an open window at the base 0x0210 needs is resized in place",
       {{0x001C0201, 0, 0, 0}, {}},
       0x0210,
       0x0020,
       true,
       kSuccess,
       {"cfg GEN_RANGE0 <- 0x003C0201", "pcr MIRROR_GEN_RANGE0 <- 0x003C0201"}},
      {"closing 8 bytes at 0x02F4 finds the window its open wrote, not the block around it",
       {{0x00FC0201, 0x000C02F1, 0, 0}, {}},
       0x02F4,
       0x0008,
       false,
       kSuccess,
       {"cfg GEN_RANGE1 <- 0x00000000", "pcr MIRROR_GEN_RANGE1 <- 0x00000000"}},
      {"closing 4 bytes at 0x0210 does not find the window at 0x0200",
       {{0x001C0201, 0, 0, 0}, {}},
       0x0210,
       0x0004,
       false,
       kNotFound,
       {}},
      {"a closed slot before the same base wins",
       {{0, 0x00040A01, 0, 0}, {}},
       0x0A00,
       0x0020,
       true,
       kSuccess,
       {"cfg GEN_RANGE0 <- 0x001C0A01", "pcr MIRROR_GEN_RANGE0 <- 0x001C0A01"}},
      {"all four taken at other bases",
       {{0x00FC0201, 0x00FC0301, 0x00FC0401, 0x00FC0501}, {}},
       0x0A00,
       0x0020,
       true,
       kOutOfResources,
       {}},
      {"closing the slot that holds the base",
       {{0x00FC0201, 0x001C0A01, 0, 0}, {}},
       0x0A00,
       0x0020,
       false,
       kSuccess,
       {"cfg GEN_RANGE1 <- 0x00000000", "pcr MIRROR_GEN_RANGE1 <- 0x00000000"}},
      {"closing a base only a closed slot names",
       {{0x00FC0201, 0x001C0A00, 0, 0}, {}},
       0x0A00,
       0x0020,
       false,
       kNotFound,
       {}},
      {"length 0", empty, 0x0A00, 0x0000, true, kInvalid, {}},
      {"length 0 on target 2", empty, 0x0A00, 0x0200, true, kInvalid, {}},
      {"target 4", empty, 0x0A00, 0x0420, true, kUnsupported, {}},
      {"target 1",
       empty,
       0x0A00,
       0x0120,
       true,
       kSuccess,
       {"cfg GEN_RANGE_T1 <- 0x001C0A01", "pcr MIRROR_GEN_RANGE_T1 <- 0x001C0A01"}},
      {"target 1 has one slot",
       {{}, {0x00FC0201, 0, 0}},
       0x0A00,
       0x0120,
       true,
       kOutOfResources,
       {}},
      {"target 2 through ECAM",
       empty,
       0x0A00,
       0x0220,
       true,
       kSuccess,
       {"ecam GEN_RANGE_T2 <- 0x001C0A01", "pcr MIRROR_GEN_RANGE_T2 <- 0x001C0A01"}},
      {"target 3 closed through ECAM",
       {{}, {0, 0, 0x001C0A01}},
       0x0A00,
       0x0320,
       false,
       kSuccess,
       {"ecam GEN_RANGE_T3 <- 0x00000000", "pcr MIRROR_GEN_RANGE_T3 <- 0x00000000"}},
  };
  // An open takes the first slot that is closed or already enabled at the window's base, so an
  // earlier closed slot beats a later matching one. A close needs an enabled slot with the
  // window's base, whatever that slot's size. So 4 bytes at 0x0210 (window base 0x0210) miss the
  // window at 0x0200, and a disabled slot naming the base is not found.
  for (const Case& c : cases) {
    SioBoardConfig config;
    // Bridge and mirror start identical, so any difference at the end comes from the call.
    for (int i = 0; i < 4; ++i) {
      config.bridge.targetZeroRanges[i] = config.mirror.targetZeroRanges[i] = c.before.target0[i];
    }
    for (int i = 0; i < 3; ++i) {
      config.bridge.otherTargetRanges[i] = config.mirror.otherTargetRanges[i] = c.before.others[i];
    }
    SioBoard b(config);
    EXPECT_EQ(fw::LpcSetGenericRange(c.base, c.lengthAndTarget, c.open), c.status) << c.what;
    EXPECT_EQ(DecodeWrites(b.board.trace), c.writes) << c.what;
    // Target 0 has four slots and targets 1 to 3 one each. After every case, refused ones
    // included, the mirror must hold what the bridge holds.
    for (unsigned t = 0; t < 4; ++t) {
      for (unsigned s = 0; s < (t == 0 ? 4u : 1u); ++s) {
        EXPECT_EQ(b.lpc.mirror->Range(t, s), b.lpc.bridge->Range(t, s)) << c.what;
      }
    }
  }
}

// Targets 2 and 3 keep their registers beyond the 256 bytes the port mechanism reaches.
TEST(LpcSetGenericRange, TargetsTwoAndThreeNeverUseThePortMechanism) {
  // 32 bytes at 0x0A00 give 0x001C0A01. The trace must show a read and a write of the target's own
  // register, then the mirror write, with no CONFIG_ADDRESS or CONFIG_DATA access.
  for (uint16_t target : {2, 3}) {
    SioBoard b;
    ASSERT_EQ(fw::LpcSetGenericRange(0x0A00, uint16_t(target << 8 | 0x20), true), kSuccess);
    std::string reg = "GEN_RANGE_T" + std::to_string(target);
    EXPECT_EQ(sio_test::AccessList(b.board.trace),
              (Strings{"R32 " + reg + " -> 0x00000000", "W32 " + reg + " <- 0x001C0A01",
                       "W32 MIRROR_" + reg + " <- 0x001C0A01"}));
    EXPECT_EQ(b.lpc.bridge->Range(target, 0), 0x001C0A01u);
    // Register 0 is read back to show that the write reached the target's register and not offset
    // 0.
    EXPECT_EQ(b.lpc.bridge->Get(0x00, 4), 0x4B008086u) << "identifier untouched";
  }
}

// The cases use these kinds: 1 floppy, 2 and 5 keyboard, 6 serial, 7 parallel, 8 game port and
// 0xFF any other base; bits 8 and up pick the target. Each decode field is cleared with a mask and
// then or-ed with its index. Serial 0x220 on unit 0 is index 2: bridge (0xFFFF & ~7) | 2 = 0xFFFA
// and mirror 0x0002. Serial 0x238 on unit 1 is index 4 in bits 4 to 6: 0xFF8F | 0x40 = 0xFFCF.
TEST(LpcSetFixedDecode, DecodeAndEnableRows) {
  // Before: register 0x80 all ones and 0x82 clear, the mirrors the other way round, so the
  // clear masks show on one side and the set bits on the other.
  struct Case {
    const char* what;
    uint16_t base;
    uint8_t unit;
    uint32_t kind;
    fw::EfiStatus status;
    // The enable bits the cases show are: 0 and 1 for serial units 0 and 1, 2 parallel, 3 floppy,
    // 9 game port, 10 keyboard, 11 port 0x64, and 12 and 13 for ports 0x2E and 0x4E. Base 0 clears
    // the kind's bits instead, which shows on the all-ones mirror: floppy off gives 0xFFF7, and
    // game ports off clear both bits 8 and 9.
    uint16_t decode, enables, mirrorDecode, mirrorEnables;
    // This is slot 0 of bridge and mirror afterwards. Each of the four standard serial bases
    // writes the 256-byte window 0x0200-0x02FF, decode 0x0070 and both unit enables, whichever of
    // them and whichever unit is asked for. Kind 0xFF at an unlisted base opens a generic range.
    uint32_t slot0;
  };
  const Case cases[] = {
      {"floppy 0x3F0", 0x3F0, 0, 1, kSuccess, 0xEFFF, 0x0008, 0x0000, 0xFFFF, 0},
      {"floppy 0x370", 0x370, 0, 1, kSuccess, 0xFFFF, 0x0008, 0x1000, 0xFFFF, 0},
      {"floppy off", 0, 0, 1, kSuccess, 0xFFFF, 0x0000, 0x0000, 0xFFF7, 0},
      {"floppy at a serial base", 0x3F8, 0, 1, kUnsupported, 0xFFFF, 0, 0, 0xFFFF, 0},
      {"keyboard kind 2", 0x60, 0, 2, kSuccess, 0xFFFF, 0x0400, 0x0000, 0xFFFF, 0},
      {"keyboard kind 5 off", 0, 0, 5, kSuccess, 0xFFFF, 0x0000, 0x0000, 0xFBFF, 0},
      {"serial 0x3F8 unit 0", 0x3F8, 0, 6, kSuccess, 0xFFF8, 0x0003, 0x0070, 0xFFFF, 0x00FC0201},
      {"serial 0x3E8 unit 1", 0x3E8, 1, 6, kSuccess, 0xFFF8, 0x0003, 0x0070, 0xFFFF, 0x00FC0201},
      {"serial 0x2F8 unit 0", 0x2F8, 0, 6, kSuccess, 0xFFF8, 0x0003, 0x0070, 0xFFFF, 0x00FC0201},
      {"serial 0x2E8 unit 1", 0x2E8, 1, 6, kSuccess, 0xFFF8, 0x0003, 0x0070, 0xFFFF, 0x00FC0201},
      {"serial 0x220 unit 0", 0x220, 0, 6, kSuccess, 0xFFFA, 0x0001, 0x0002, 0xFFFF, 0},
      {"serial 0x238 unit 1", 0x238, 1, 6, kSuccess, 0xFFCF, 0x0002, 0x0040, 0xFFFF, 0},
      // A unit's base index has three bits: indices 8 and 9 would select 0x3F8 or 0x2F8.
      {"serial 0x2F0 unit 0 (index 8)", 0x2F0, 0, 6, kUnsupported, 0xFFFF, 0, 0, 0xFFFF, 0},
      {"serial 0x2E0 unit 1 (index 9)", 0x2E0, 1, 6, kUnsupported, 0xFFFF, 0, 0, 0xFFFF, 0},
      {"serial 0x338 unit 1 (index 6)", 0x338, 1, 6, kSuccess, 0xFFEF, 0x0002, 0x0060, 0xFFFF, 0},
      {"serial unit 1 off", 0, 1, 6, kSuccess, 0xFFFF, 0x0000, 0x0000, 0xFFFD, 0},
      {"serial unit 2", 0x3F8, 2, 6, kUnsupported, 0xFFFF, 0, 0, 0xFFFF, 0},
      {"serial base not in the list", 0x3F0, 0, 6, kUnsupported, 0xFFFF, 0, 0, 0xFFFF, 0},
      {"parallel 0x3BC", 0x3BC, 0, 7, kSuccess, 0xFEFF, 0x0004, 0x0200, 0xFFFF, 0},
      {"parallel off", 0, 0, 7, kSuccess, 0xFFFF, 0x0000, 0x0000, 0xFFFB, 0},
      {"game port 0x208", 0x208, 0, 8, kSuccess, 0xFFFF, 0x0200, 0x0000, 0xFFFF, 0},
      {"game ports off", 0, 0, 8, kSuccess, 0xFFFF, 0x0000, 0x0000, 0xFCFF, 0},
      {"game port 0x210", 0x210, 0, 8, kUnsupported, 0xFFFF, 0, 0, 0xFFFF, 0},
      {"configuration port 0x2E", 0x2E, 0, 0xFF, kSuccess, 0xFFFF, 0x1000, 0x0000, 0xFFFF, 0},
      {"configuration port 0x4E", 0x4E, 2, 0xFF, kSuccess, 0xFFFF, 0x2000, 0x0000, 0xFFFF, 0},
      {"port 0x64", 0x64, 0, 0xFF, kSuccess, 0xFFFF, 0x0800, 0x0000, 0xFFFF, 0},
      {"other base opens a generic range", 0x0A00, 0x20, 0xFF, kSuccess, 0xFFFF, 0x0000, 0x0000,
       0xFFFF, 0x001C0A01},
      {"other base of length 0: range refused, decode still rewritten", 0x0A00, 0, 0xFF, kInvalid,
       0xFFFF, 0x0000, 0x0000, 0xFFFF, 0},
      {"other kind with base 0", 0, 0, 0xFF, kUnsupported, 0xFFFF, 0, 0, 0xFFFF, 0},
      {"kind 0", 0x3F8, 0, 0, kUnsupported, 0xFFFF, 0, 0, 0xFFFF, 0},
      {"kind 9", 0x3F8, 0, 9, kUnsupported, 0xFFFF, 0, 0, 0xFFFF, 0},
      {"target 4: decode written, enables not", 0x370, 0, 0x401, kUnsupported, 0xFFFF, 0x0000,
       0x1000, 0xFFFF, 0},
      {"target 4, standard serial base: window and decode written, enables not", 0x3F8, 0, 0x406,
       kUnsupported, 0xFFF8, 0x0000, 0x0070, 0xFFFF, 0x00FC0201},
  };
  for (const Case& c : cases) {
    SioBoardConfig config;
    // The bridge decode and the mirror enables start all ones, so a bit cleared on either side is
    // visible.
    config.bridge.ioDecodeRanges = 0xFFFF;
    config.mirror.enables = 0xFFFF;
    SioBoard b(config);
    EXPECT_EQ(fw::LpcSetFixedDecode(c.base, c.unit, c.kind), c.status) << c.what;
    EXPECT_EQ(b.lpc.bridge->IoDecodeRanges(), c.decode) << c.what;
    EXPECT_EQ(b.lpc.bridge->Enables(0), c.enables) << c.what;
    EXPECT_EQ(b.lpc.mirror->IoDecodeRanges(), c.mirrorDecode) << c.what;
    EXPECT_EQ(b.lpc.mirror->Enables(), c.mirrorEnables) << c.what;
    EXPECT_EQ(b.lpc.bridge->Range(0, 0), c.slot0) << c.what;
    EXPECT_EQ(b.lpc.mirror->Range(0, 0), c.slot0) << c.what;
    // Only target-0 refusals must write nothing. When the target is above 0, the decode register
    // is written before the target is refused, as the target-4 cases show.
    if (c.status == kUnsupported && c.kind >> 8 == 0) {
      EXPECT_EQ(DecodeWrites(b.board.trace), Strings{}) << c.what << ": refused before writing";
    }
  }
}

TEST(LpcSetFixedDecode, StandardSerialBasesOpenTheBlockWindowFirst) {
  SioBoard b;
  ASSERT_EQ(fw::LpcSetFixedDecode(0x2F8, 0, 6), kSuccess);
  // The order is the window, then the decode, then the enables, with each bridge write followed by
  // its mirror write.
  EXPECT_EQ(DecodeWrites(b.board.trace),
            (Strings{"cfg GEN_RANGE0 <- 0x00FC0201", "pcr MIRROR_GEN_RANGE0 <- 0x00FC0201",
                     "cfg IO_DECODE_RANGES <- 0x0070", "pcr MIRROR_IO_DECODE_RANGES <- 0x0070",
                     "cfg IO_ENABLES <- 0x0003", "pcr MIRROR_IO_ENABLES <- 0x0003"}));
}

// A window the decode needs that cannot open is reported; the decoders are written all the same.
TEST(LpcSetFixedDecode, AWindowThatDoesNotOpenIsReported) {
  struct Case {
    const char* what;
    uint16_t base;
    uint8_t unitOrLength;
    uint32_t kind;
    uint16_t enables;
  };
  const Case cases[] = {
      {"serial 0x2F8: block window 0x0200-0x02FF", 0x2F8, 0, 6, 0x0003},
      {"other base 0x0A00", 0x0A00, 0x20, 0xFF, 0x0000},
  };
  for (const Case& c : cases) {
    SioBoardConfig config;
    // These are four 8-byte windows at 0x0100 to 0x0130 (size bits 0x40000), none at a base either
    // call needs, so no slot can take the new window.
    const uint32_t taken[4] = {0x00040101, 0x00040111, 0x00040121, 0x00040131};
    for (int i = 0; i < 4; ++i)
      config.bridge.targetZeroRanges[i] = config.mirror.targetZeroRanges[i] = taken[i];
    SioBoard b(config);
    EXPECT_EQ(fw::LpcSetFixedDecode(c.base, c.unitOrLength, c.kind), kOutOfResources) << c.what;
    // Serial still enables both units (0x0003) although its window failed; the other-base case has
    // no enable bit of its own.
    EXPECT_EQ(b.lpc.bridge->Enables(0), c.enables) << c.what;
    // The failed open changes no slot.
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(b.lpc.bridge->Range(0, i), taken[i]) << c.what;
  }
}

// Targets 1 to 3 decode only what target 0 enables too: one value goes to both registers.
TEST(LpcSetFixedDecode, OtherTargetsWriteTheSameValueToTargetZero) {
  struct Case {
    uint32_t target;
    const char* via;  // how the target's enables register is reached
    const char* reg;
  };
  for (const Case& c : {Case{1, "cfg", "IO_ENABLES_T1"}, Case{2, "ecam", "IO_ENABLES_T2"},
                        Case{3, "ecam", "IO_ENABLES_T3"}}) {
    SioBoardConfig config;
    config.bridge.enables[0] = 0x0001;
    config.bridge.enables[c.target] = 0x0400;
    config.mirror.enables = 0x0004;
    SioBoard b(config);
    // 0x4E has no decode field, so the decode registers are read and written back unchanged. Then
    // the target's enables are read, then target 0's, and one value, 0x0400 | 0x0001 | bit 13 =
    // 0x2401, goes first to target 0 and then to the target. The mirror ors bit 13 into its own
    // 0x0004 only.
    ASSERT_EQ(fw::LpcSetFixedDecode(0x4E, 0, c.target << 8 | 0xFF), kSuccess);
    std::string target = std::string(c.via) + " " + c.reg;
    EXPECT_EQ(
        DecodeAccesses(b.board.trace),
        (Strings{"cfg IO_DECODE_RANGES -> 0x0000", "cfg IO_DECODE_RANGES <- 0x0000",
                 "pcr MIRROR_IO_DECODE_RANGES -> 0x0000", "pcr MIRROR_IO_DECODE_RANGES <- 0x0000",
                 target + " -> 0x0400", "cfg IO_ENABLES -> 0x0001", "cfg IO_ENABLES <- 0x2401",
                 target + " <- 0x2401", "pcr MIRROR_IO_ENABLES -> 0x0004",
                 "pcr MIRROR_IO_ENABLES <- 0x2004"}))
        << "target " << c.target;
  }
}

// Only kind 0xFF on target 0 is tracked, and not at 0x2E, 0x4E and 0x62, which the fixed
// decoders serve; 0x63 to 0x66 take a generic range although enable bit 11 would serve them too.
TEST(LpcNeedsGenericRange, KindFFOutsideTheConfigurationPorts) {
  struct Case {
    uint16_t base;
    uint32_t kind;
    bool tracked;
  };
  const Case cases[] = {
      {0x2E, 0xFF, false}, {0x4E, 0xFF, false},  {0x62, 0xFF, false},    {0x63, 0xFF, true},
      {0x66, 0xFF, true},  {0x0A00, 0xFF, true}, {0x0A00, 0x1FF, false}, {0x3F8, 6, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fw::LpcNeedsGenericRange(c.base, c.kind), c.tracked)
        << std::hex << c.base << " kind " << c.kind;
  }
}

}  // namespace
