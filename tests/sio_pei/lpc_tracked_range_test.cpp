// The tracked generic ranges: records merged per 256-byte block in LpcRangeHob, and the windows
// LpcOpenTrackedRange programs for them on the simulated bridge, mirror and PEI core.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sio_pei/lpc_decode.h"
#include "tests/support/sio_test_support.h"

namespace {

using sio_test::DecodeWrites;
using sio_test::Record;
using sio_test::SioBoard;
using sio_test::SioBoardConfig;
using Strings = std::vector<std::string>;

// Short names for the statuses that the cases below expect.
constexpr fw::EfiStatus kSuccess = fw::EFI_SUCCESS;
constexpr fw::EfiStatus kInvalid = fw::EFI_INVALID_PARAMETER;
constexpr fw::EfiStatus kUnsupported = fw::EFI_UNSUPPORTED;
constexpr fw::EfiStatus kOutOfResources = fw::EFI_OUT_OF_RESOURCES;

// Records appear as Record(PrevStart, start, end, length, ...), and the trailing 1, 1 appear
// exactly on the records the call changed. A request joins a record of its own 256-byte block that
// it overlaps or touches, or else it takes a free record. A request crossing a block boundary is
// split there, and each piece is handled on its own.
TEST(LpcMergeRange, MergesPerBlockAndSplitsAtBlockBoundaries) {
  using fw::LpcRangeRecord;
  struct Case {
    const char* what;
    std::vector<LpcRangeRecord> before;
    uint16_t base;
    uint16_t length;
    fw::EfiStatus status;
    // When a record grows, PrevStart takes its start from before the change, and the end and
    // length cover the union. 0x0A00-0x0A1F plus 0x10 at 0x0A20 gives 0x0A00-0x0A2F, length 0x30,
    // PrevStart 0x0A00. Growing downwards, 0x0A40-0x0A4F plus 0x0A30 gives start 0x0A30 and
    // replaces PrevStart 0x0A48 with 0x0A40.
    std::vector<LpcRangeRecord> after;
  };
  // These are records in blocks 0x04, 0x05 and 0x06, used with one more to fill all four records
  // so that no new block fits.
  const LpcRangeRecord other[3] = {Record(0, 0x0400, 0x041F, 0x20), Record(0, 0x0500, 0x051F, 0x20),
                                   Record(0, 0x0600, 0x061F, 0x20)};
  const Case cases[] = {
      {"a free record takes the range",
       {},
       0x0A00,
       0x20,
       kSuccess,
       {Record(0, 0x0A00, 0x0A1F, 0x20, 1, 1)}},
      {"a range inside a record changes nothing",
       {Record(0, 0x0200, 0x02FE, 0xFF)},
       0x0210,
       0x10,
       kSuccess,
       {Record(0, 0x0200, 0x02FE, 0xFF)}},
      {"a touching range widens upwards",
       {Record(0, 0x0A00, 0x0A1F, 0x20)},
       0x0A20,
       0x10,
       kSuccess,
       {Record(0x0A00, 0x0A00, 0x0A2F, 0x30, 1, 1)}},
      {"a touching range widens downwards",
       {Record(0x0A48, 0x0A40, 0x0A4F, 0x10)},
       0x0A30,
       0x10,
       kSuccess,
       {Record(0x0A40, 0x0A30, 0x0A4F, 0x20, 1, 1)}},
      {"a gap in the same block takes another record",
       {Record(0, 0x0A00, 0x0A1F, 0x20)},
       0x0A80,
       0x10,
       kSuccess,
       {Record(0, 0x0A00, 0x0A1F, 0x20), Record(0, 0x0A80, 0x0A8F, 0x10, 1, 1)}},
      {"split pieces merge into their blocks",
       {Record(0, 0x0200, 0x02FB, 0xFC), Record(0, 0x0300, 0x030F, 0x10)},
       0x02FC,
       8,
       kSuccess,
       {Record(0x0200, 0x0200, 0x02FF, 0x100, 1, 1), Record(0, 0x0300, 0x030F, 0x10)}},
      {"split pieces take new records",
       {},
       0x02FC,
       8,
       kSuccess,
       {Record(0, 0x02FC, 0x02FF, 4, 1, 1), Record(0, 0x0300, 0x0303, 4, 1, 1)}},
      {"a fifth block is refused",
       {Record(0, 0x0100, 0x011F, 0x20), other[0], other[1], other[2]},
       0x0A00,
       0x20,
       kOutOfResources,
       {Record(0, 0x0100, 0x011F, 0x20), other[0], other[1], other[2]}},
      {"the first piece's change stays when the second finds no record",
       {Record(0, 0x0200, 0x02FB, 0xFC), other[0], other[1], other[2]},
       0x02FC,
       8,
       kOutOfResources,
       {Record(0x0200, 0x0200, 0x02FF, 0x100, 1, 1), other[0], other[1], other[2]}},
  };
  for (const Case& c : cases) {
    // Zero-filled entries are the free records, as the first case shows. Unused expected entries
    // stay zero so that all four are compared.
    LpcRangeRecord records[4] = {};
    for (size_t i = 0; i < c.before.size(); ++i) records[i] = c.before[i];
    LpcRangeRecord expected[4] = {};
    for (size_t i = 0; i < c.after.size(); ++i) expected[i] = c.after[i];
    // A failing call keeps what earlier pieces changed. In the last case 0x02FC-0x02FF widens its
    // record before 0x0300-0x0303 finds no free record.
    EXPECT_EQ(fw::LpcMergeRange(c.base, c.length, records), c.status) << c.what;
    EXPECT_EQ(sio_test::Texts(records), sio_test::Texts(expected)) << c.what;
  }
}

// One boot's tracked requests: the HOB is created once, found again, and a widened record
// replaces its window.
TEST(LpcOpenTrackedRange, RequestsOfOneBootShareTheHob) {
  struct Step {
    uint16_t base;
    uint8_t length;
    Strings writes;
    std::vector<fw::LpcRangeRecord> records;
  };
  const Step steps[] = {
      {0x0A00,
       0x20,
       {"cfg GEN_RANGE0 <- 0x001C0A01", "pcr MIRROR_GEN_RANGE0 <- 0x001C0A01"},
       {Record(0, 0x0A00, 0x0A1F, 0x20)}},
      {0x0A20,
       0x10,
       {"cfg GEN_RANGE0 <- 0x00000000", "pcr MIRROR_GEN_RANGE0 <- 0x00000000",
        "cfg GEN_RANGE0 <- 0x003C0A01", "pcr MIRROR_GEN_RANGE0 <- 0x003C0A01"},
       {Record(0x0A00, 0x0A00, 0x0A2F, 0x30)}},
      {0x0A10, 0x08, {}, {Record(0x0A00, 0x0A00, 0x0A2F, 0x30)}},
      {0x02FC,
       0x08,
       {"cfg GEN_RANGE1 <- 0x000002FD", "pcr MIRROR_GEN_RANGE1 <- 0x000002FD",
        "cfg GEN_RANGE2 <- 0x00000301", "pcr MIRROR_GEN_RANGE2 <- 0x00000301"},
       {Record(0x0A00, 0x0A00, 0x0A2F, 0x30), Record(0, 0x02FC, 0x02FF, 4),
        Record(0, 0x0300, 0x0303, 4)}},
  };
  // One board serves every step, so the HOB and the slots carry over from one call to the next.
  SioBoard b;
  for (const Step& s : steps) {
    b.board.trace.Clear();
    // Step 2 grows the record to 0x0A00-0x0A2F: its 32-byte window is closed and the 64-byte
    // window 0x003C0A01 is opened in the same slot. Step 3 lies inside the record and writes
    // nothing. Step 4 is split at 0x0300 into two 4-byte records, whose windows 0x02FD and 0x0301
    // go to slots 1 and 2.
    ASSERT_EQ(fw::LpcOpenTrackedRange(s.base, s.length, 0xFF), kSuccess);
    EXPECT_EQ(DecodeWrites(b.board.trace), s.writes) << std::hex << s.base;
    // The first call creates the HOB and later calls find it again, so a second HOB would show up
    // in this count.
    EXPECT_EQ(b.RangeHobCount(), 1u);
    fw::LpcRangeRecord expected[4] = {};
    for (size_t i = 0; i < s.records.size(); ++i) expected[i] = s.records[i];
    // The stored records carry no trailing flags, unlike the records LpcMergeRange returns.
    EXPECT_EQ(sio_test::Texts(b.Records()), sio_test::Texts(expected)) << std::hex << s.base;
  }
  EXPECT_EQ(b.core.FindGuidHob(uefi::kLpcRangeHobGuid)->hob->Header.HobLength, 80);
}

TEST(LpcOpenTrackedRange, RefusedRequestsLeaveHobAndRegistersAlone) {
  struct Case {
    const char* what;
    uint16_t base;
    uint8_t length;
    uint32_t kind;
    bool fourBlocksTaken;
    bool failCreateHob;
    fw::EfiStatus status;
  };
  // Unlike LpcSetGenericRange, this call refuses as invalid a kind with a target, a fixed-decode
  // base such as 0x4E, and any other device kind. It also catches ends past port 0xFFFF, such as
  // 0xFFF0 + 0x20.
  const Case cases[] = {
      {"a fifth block", 0x0A00, 0x20, 0xFF, true, false, kOutOfResources},
      {"end wraps past 0xFFFF", 0xFFF0, 0x20, 0xFF, false, false, kInvalid},
      {"1 byte at 0xFFFE wraps once widened to 4", 0xFFFE, 1, 0xFF, false, false, kInvalid},
      {"length 0", 0x0A00, 0, 0xFF, false, false, kInvalid},
      {"kind with a target", 0x0A00, 0x20, 0x1FF, false, false, kInvalid},
      {"a fixed-decode base", 0x4E, 2, 0xFF, false, false, kInvalid},
      {"another device kind", 0x0A00, 0x20, 7, false, false, kInvalid},
      {"LpcRangeHob cannot be created", 0x0A00, 0x20, 0xFF, false, true, kUnsupported},
  };
  for (const Case& c : cases) {
    SioBoardConfig config;
    // Makes HOB creation fail, for the case that expects EFI_UNSUPPORTED.
    config.pei.failCreateHob = c.failCreateHob;
    SioBoard b(config);
    if (c.fourBlocksTaken) {
      // This HOB is made before the call, with four different blocks, so 0x0A00 would need a
      // fifth.
      b.AddRangeHob({Record(0, 0x0100, 0x011F, 0x20), Record(0, 0x0400, 0x041F, 0x20),
                     Record(0, 0x0500, 0x051F, 0x20), Record(0, 0x0600, 0x061F, 0x20)});
    }
    std::vector<std::string> before = sio_test::Texts(b.Records());
    EXPECT_EQ(fw::LpcOpenTrackedRange(c.base, c.length, c.kind), c.status) << c.what;
    // A refusal must write nothing, leave the records as they were and create no HOB; only the HOB
    // added beforehand is counted.
    EXPECT_EQ(DecodeWrites(b.board.trace), Strings{}) << c.what;
    EXPECT_EQ(sio_test::Texts(b.Records()), before) << c.what;
    EXPECT_EQ(b.RangeHobCount(), c.fourBlocksTaken ? 1u : 0u) << c.what;
  }
}

// A record that grows from an unaligned start keeps one window that holds all of it: each
// growth closes the window the record's last open wrote and opens one for the whole record.
TEST(LpcOpenTrackedRange, AGrowingRecordKeepsOneWindowHoldingAllOfIt) {
  struct Step {
    uint16_t base;
    uint8_t length;
    fw::LpcRangeRecord record;
    Strings writes;
  };
  const Step steps[] = {
      {0x02F4,
       8,
       Record(0, 0x02F4, 0x02FB, 8),
       {"cfg GEN_RANGE0 <- 0x000C02F1", "pcr MIRROR_GEN_RANGE0 <- 0x000C02F1"}},
      {0x02FC,
       4,
       Record(0x02F4, 0x02F4, 0x02FF, 12),
       {"cfg GEN_RANGE0 <- 0x00000000", "pcr MIRROR_GEN_RANGE0 <- 0x00000000",
        "cfg GEN_RANGE0 <- 0x000C02F1", "pcr MIRROR_GEN_RANGE0 <- 0x000C02F1"}},
      {0x02E2,
       0x12,
       Record(0x02F4, 0x02E2, 0x02FF, 0x1E),
       {"cfg GEN_RANGE0 <- 0x00000000", "pcr MIRROR_GEN_RANGE0 <- 0x00000000",
        "cfg GEN_RANGE0 <- 0x001C02E1", "pcr MIRROR_GEN_RANGE0 <- 0x001C02E1"}},
      {0x0290,
       0x52,
       Record(0x02E2, 0x0290, 0x02FF, 0x70),
       {"cfg GEN_RANGE0 <- 0x00000000", "pcr MIRROR_GEN_RANGE0 <- 0x00000000",
        "cfg GEN_RANGE0 <- 0x007C0281", "pcr MIRROR_GEN_RANGE0 <- 0x007C0281"}},
      {0x0211,
       0x80,
       Record(0x0290, 0x0211, 0x02FF, 0xEF),
       {"cfg GEN_RANGE0 <- 0x00000000", "pcr MIRROR_GEN_RANGE0 <- 0x00000000",
        "cfg GEN_RANGE0 <- 0x00FC0201", "pcr MIRROR_GEN_RANGE0 <- 0x00FC0201"}},
  };
  SioBoard b;
  for (const Step& s : steps) {
    b.board.trace.Clear();
    // Each step extends the record, and the close finds the slot through the window that PrevStart
    // and the old length had. After step 2 the 16-byte window 0x02F0-0x02FF holds 0x02F4-0x02FF,
    // so the value 0x000C02F1 is the same, yet it is still closed and written again. In step 4,
    // 0x0290-0x02FF needs the 128-byte window 0x0280, (0x7F >> 2) << 18 = 0x7C0000, so the value
    // is 0x007C0281.
    ASSERT_EQ(fw::LpcOpenTrackedRange(s.base, s.length, 0xFF), kSuccess) << std::hex << s.base;
    EXPECT_EQ(DecodeWrites(b.board.trace), s.writes) << std::hex << s.base;
    const fw::LpcRangeRecord expected[4] = {s.record};
    EXPECT_EQ(sio_test::Texts(b.Records()), sio_test::Texts(expected)) << std::hex << s.base;
    // Slot 0 is reused each time because the close frees it before the open scans, so slots 1 to 3
    // stay empty.
    for (unsigned i = 1; i < 4; ++i) EXPECT_EQ(b.lpc.bridge->Range(0, i), 0u) << "slot " << i;
  }
}

// The records say only what the bridge decodes: a record whose window finds no slot is not
// stored (or keeps what it held), and the status says so.
TEST(LpcOpenTrackedRange, ARecordWhoseWindowDoesNotOpenIsNotStored) {
  struct Case {
    const char* what;
    uint32_t slots[4];
    std::vector<fw::LpcRangeRecord> before;
    uint16_t base;
    uint8_t length;
    Strings writes;
    std::vector<fw::LpcRangeRecord> after;
  };
  const Case cases[] = {
      {"no HOB, every slot held by another window",
       {0x00040101, 0x00040111, 0x00040121, 0x00040131},
       {},
       0x0A00,
       0x20,
       {},
       {}},
      {"the first piece's record grows, the second finds no slot",
       {0x00FC0201, 0x00040101, 0x00040111, 0x00040121},
       {Record(0, 0x0200, 0x02FB, 0xFC)},
       0x02FC,
       8,
       {"cfg GEN_RANGE0 <- 0x00000000", "pcr MIRROR_GEN_RANGE0 <- 0x00000000",
        "cfg GEN_RANGE0 <- 0x00FC0201", "pcr MIRROR_GEN_RANGE0 <- 0x00FC0201"},
       {Record(0x0200, 0x0200, 0x02FF, 0x100)}},
  };
  for (const Case& c : cases) {
    SioBoardConfig config;
    for (int i = 0; i < 4; ++i)
      config.bridge.targetZeroRanges[i] = config.mirror.targetZeroRanges[i] = c.slots[i];
    SioBoard b(config);
    // Without a before list the board has no HOB. The first case shows that no record is stored
    // when its window cannot open.
    if (!c.before.empty()) b.AddRangeHob(c.before);
    // In the second case the piece 0x02FC-0x02FF grows the 0x0200 record to the whole block, which
    // reopens in slot 0 as 0x00FC0201. The piece 0x0300-0x0303 finds slots 1 to 3 held at other
    // bases and gets no record.
    EXPECT_EQ(fw::LpcOpenTrackedRange(c.base, c.length, 0xFF), kOutOfResources) << c.what;
    EXPECT_EQ(DecodeWrites(b.board.trace), c.writes) << c.what;
    fw::LpcRangeRecord expected[4] = {};
    for (size_t i = 0; i < c.after.size(); ++i) expected[i] = c.after[i];
    EXPECT_EQ(sio_test::Texts(b.Records()), sio_test::Texts(expected)) << c.what;
    // Slots 1 to 3 must keep their other windows.
    for (unsigned i = 1; i < 4; ++i) EXPECT_EQ(b.lpc.bridge->Range(0, i), c.slots[i]) << c.what;
  }
}

// The window a record had before it last grew is closed exactly when its PrevStart is not 0,
// with the start and length it was opened with, and before the record's own window is opened;
// when that one does not open, only a window the call closed is opened again. Every access to the
// bridge and its mirror, reads included, in order.
TEST(LpcOpenTrackedRange, TheWindowAtPrevStartIsClosedFirstAndOnlyItComesBack) {
  struct Case {
    const char* what;
    uint32_t slots[4];
    std::vector<fw::LpcRangeRecord> before;
    uint16_t base;
    uint8_t length;
    fw::EfiStatus status;
    Strings accesses;
    std::vector<fw::LpcRangeRecord> after;
  };
  // Ends past its block, as no record this code stores does: no window of one block holds it
  // once it grows downwards.
  const fw::LpcRangeRecord beyondItsBlock = Record(0, 0x0A40, 0x0B10, 0x10);
  // In these traces the open reads slots from 0 and writes the first one that is closed or has the
  // window's base, and the close reads until it finds an enabled slot with its base. A grown
  // window that fits no single block is refused before any slot is read, so the "not open" case
  // shows only the close's four reads. Flagged records that are handed over are opened first, in
  // record order, before the new request.
  const Case cases[] = {
      {"a new record: its window is opened, nothing is closed",
       {0x00FC0201, 0, 0, 0},
       {},
       0x0A00,
       0x20,
       kSuccess,
       {"cfg GEN_RANGE0 -> 0x00FC0201", "cfg GEN_RANGE1 -> 0x00000000",
        "cfg GEN_RANGE1 <- 0x001C0A01", "pcr MIRROR_GEN_RANGE1 <- 0x001C0A01"},
       {Record(0, 0x0A00, 0x0A1F, 0x20)}},
      {"a record that grows: the window of its old start and length is closed first",
       {0x001C0A01, 0, 0, 0},
       {Record(0, 0x0A00, 0x0A1F, 0x20)},
       0x0A20,
       0x10,
       kSuccess,
       {"cfg GEN_RANGE0 -> 0x001C0A01", "cfg GEN_RANGE0 <- 0x00000000",
        "pcr MIRROR_GEN_RANGE0 <- 0x00000000", "cfg GEN_RANGE0 -> 0x00000000",
        "cfg GEN_RANGE0 <- 0x003C0A01", "pcr MIRROR_GEN_RANGE0 <- 0x003C0A01"},
       {Record(0x0A00, 0x0A00, 0x0A2F, 0x30)}},
      {"a record handed over with Changed set and PrevStart 0: opened without a close",
       {0, 0, 0, 0},
       {Record(0, 0x0A00, 0x0A1F, 0x20, 1, 1)},
       0x0200,
       0xFF,
       kSuccess,
       {"cfg GEN_RANGE0 -> 0x00000000", "cfg GEN_RANGE0 <- 0x001C0A01",
        "pcr MIRROR_GEN_RANGE0 <- 0x001C0A01", "cfg GEN_RANGE0 -> 0x001C0A01",
        "cfg GEN_RANGE1 -> 0x00000000", "cfg GEN_RANGE1 <- 0x00FC0201",
        "pcr MIRROR_GEN_RANGE1 <- 0x00FC0201"},
       {Record(0, 0x0A00, 0x0A1F, 0x20), Record(0, 0x0200, 0x02FE, 0xFF)}},
      {"a record handed over with Changed set and PrevStart 0x0A00: closed with its own length",
       {0x001C0A01, 0, 0, 0},
       {Record(0x0A00, 0x0A00, 0x0A3F, 0x40, 1, 1)},
       0x0200,
       0xFF,
       kSuccess,
       {"cfg GEN_RANGE0 -> 0x001C0A01", "cfg GEN_RANGE0 <- 0x00000000",
        "pcr MIRROR_GEN_RANGE0 <- 0x00000000", "cfg GEN_RANGE0 -> 0x00000000",
        "cfg GEN_RANGE0 <- 0x003C0A01", "pcr MIRROR_GEN_RANGE0 <- 0x003C0A01",
        "cfg GEN_RANGE0 -> 0x003C0A01", "cfg GEN_RANGE1 -> 0x00000000",
        "cfg GEN_RANGE1 <- 0x00FC0201", "pcr MIRROR_GEN_RANGE1 <- 0x00FC0201"},
       {Record(0x0A00, 0x0A00, 0x0A3F, 0x40), Record(0, 0x0200, 0x02FE, 0xFF)}},
      {"a free record with PrevStart 0x0A00 takes the range: that window is closed first",
       {0x00FC0201, 0x001C0A01, 0, 0},
       {fw::LpcRangeRecord{0x0A00, 0, 0, 0, 0, 0, 0, 0}},
       0x0C00,
       0x20,
       kSuccess,
       {"cfg GEN_RANGE0 -> 0x00FC0201", "cfg GEN_RANGE1 -> 0x001C0A01",
        "cfg GEN_RANGE1 <- 0x00000000", "pcr MIRROR_GEN_RANGE1 <- 0x00000000",
        "cfg GEN_RANGE0 -> 0x00FC0201", "cfg GEN_RANGE1 -> 0x00000000",
        "cfg GEN_RANGE1 <- 0x001C0C01", "pcr MIRROR_GEN_RANGE1 <- 0x001C0C01"},
       {Record(0x0A00, 0x0C00, 0x0C1F, 0x20)}},
      {"the grown window cannot open, the old one was not open: nothing is written",
       {0, 0, 0, 0},
       {beyondItsBlock},
       0x0A30,
       0x10,
       kOutOfResources,
       {"cfg GEN_RANGE0 -> 0x00000000", "cfg GEN_RANGE1 -> 0x00000000",
        "cfg GEN_RANGE2 -> 0x00000000", "cfg GEN_RANGE3 -> 0x00000000"},
       {beyondItsBlock}},
      {"the grown window cannot open: the old window closed for it is opened again",
       {0x00FC0201, 0x000C0A41, 0, 0},
       {beyondItsBlock},
       0x0A30,
       0x10,
       kOutOfResources,
       {"cfg GEN_RANGE0 -> 0x00FC0201", "cfg GEN_RANGE1 -> 0x000C0A41",
        "cfg GEN_RANGE1 <- 0x00000000", "pcr MIRROR_GEN_RANGE1 <- 0x00000000",
        "cfg GEN_RANGE0 -> 0x00FC0201", "cfg GEN_RANGE1 -> 0x00000000",
        "cfg GEN_RANGE1 <- 0x000C0A41", "pcr MIRROR_GEN_RANGE1 <- 0x000C0A41"},
       {beyondItsBlock}},
      {"the old window comes back in the first closed slot, like any window opened",
       {0, 0x000C0A41, 0, 0},
       {beyondItsBlock},
       0x0A30,
       0x10,
       kOutOfResources,
       {"cfg GEN_RANGE0 -> 0x00000000", "cfg GEN_RANGE1 -> 0x000C0A41",
        "cfg GEN_RANGE1 <- 0x00000000", "pcr MIRROR_GEN_RANGE1 <- 0x00000000",
        "cfg GEN_RANGE0 -> 0x00000000", "cfg GEN_RANGE0 <- 0x000C0A41",
        "pcr MIRROR_GEN_RANGE0 <- 0x000C0A41"},
       {beyondItsBlock}},
  };
  // For beyondItsBlock, merging 0x0A30 sets PrevStart to 0x0A40, so the close looks for the
  // 16-byte window of length 0x10 there, 0x000C0A41. Because the grown record cannot open, the
  // record is stored exactly as it was.
  for (const Case& c : cases) {
    SioBoardConfig config;
    for (int i = 0; i < 4; ++i)
      config.bridge.targetZeroRanges[i] = config.mirror.targetZeroRanges[i] = c.slots[i];
    SioBoard b(config);
    if (!c.before.empty()) b.AddRangeHob(c.before);
    EXPECT_EQ(fw::LpcOpenTrackedRange(c.base, c.length, 0xFF), c.status) << c.what;
    // DecodeAccesses lists reads as well as writes, so the scan order of each close and open is
    // checked, not only the values written.
    EXPECT_EQ(sio_test::DecodeAccesses(b.board.trace), c.accesses) << c.what;
    fw::LpcRangeRecord expected[4] = {};
    for (size_t i = 0; i < c.after.size(); ++i) expected[i] = c.after[i];
    EXPECT_EQ(sio_test::Texts(b.Records()), sio_test::Texts(expected)) << c.what;
    // Every mirror slot must match the bridge after each case, reopenings included.
    for (unsigned i = 0; i < 4; ++i) {
      EXPECT_EQ(b.lpc.mirror->Range(0, i), b.lpc.bridge->Range(0, i)) << c.what;
    }
  }
}

TEST(LpcOpenTrackedRange, RangeEndingAtTheLastPortIsAccepted) {
  SioBoard b;
  // 0xFFFC + 4 reaches exactly 0x10000, so the end is 0xFFFF and nothing wraps. The 4-byte window
  // has a zero size field, so the slot is written 0x0000FFFD.
  ASSERT_EQ(fw::LpcOpenTrackedRange(0xFFFC, 4, 0xFF), kSuccess);
  EXPECT_EQ(DecodeWrites(b.board.trace),
            (Strings{"cfg GEN_RANGE0 <- 0x0000FFFD", "pcr MIRROR_GEN_RANGE0 <- 0x0000FFFD"}));
}

}  // namespace
