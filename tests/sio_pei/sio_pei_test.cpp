// BoardSioPei end to end on the simulated board.
#include "sio_pei/sio_pei.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/sio_test_support.h"

namespace {

using sio_test::Record;
using sio_test::SioAccesses;
using sio_test::SioBoard;
using sio_test::SioBoardConfig;
using Strings = std::vector<std::string>;

// Every test drives the module only through this call, handing it the simulated PEI core's file
// handle and services, so the trace holds exactly what one entry-point run did.
fw::EfiStatus RunModule(SioBoard& b) {
  return fw::BoardSioPeiEntryPoint(b.core.FileHandle(), b.core.Services());
}

// Keeps decode writes whose name contains GEN_RANGE, so both the "cfg GEN_RANGEn" write and its
// "pcr MIRROR_GEN_RANGEn" copy are kept, while IO_ENABLES and IO_DECODE_RANGES writes are dropped.
Strings RangeWrites(const sim::Trace& trace) {
  Strings out;
  for (const std::string& w : sio_test::DecodeWrites(trace)) {
    if (w.find("GEN_RANGE") != std::string::npos) out.push_back(w);
  }
  return out;
}

// The probe's accesses for one entry byte that brings up no vendor id 0x1934.
Strings ProbeMiss(const std::string& key, const std::string& high, const std::string& low) {
  // Two writes of the key to 0x4E, then registers 0x23 and 0x24 are selected and read through
  // 0x4F; because the two bytes are parameters, the same pattern with "19", "34" also stands for a
  // hit when the register 0x27 steps follow it.
  return {"W 4E " + key, "W 4E " + key, "W 4E 23", "R 4F " + high, "W 4E 24", "R 4F " + low};
}

// Joins the lists in the given order, so the expected probe reads as one key after another.
Strings Concat(std::initializer_list<Strings> parts) {
  Strings out;
  for (const Strings& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(BoardSioPei, FreshBootOpensTheBoardWindowsAndConfiguresTheController) {
  SioBoardConfig config;
  // Preset globals give the script something to change: 0x25 goes 0xFF to 0xFC, 0x27 goes 0x40 to
  // 0x43 in the probe, and 0x28 goes 0xF0 through 0xF3, 0xFF and 0xCF to 0x0F in the script trace
  // below.
  config.superIo.globals = {{0x25, 0xFF}, {0x27, 0x40}, {0x28, 0xF0}};
  // Devices 2 and 3 start active with resources set; after the run every listed register of both
  // reads zero.
  config.superIo.devices = {{2, {{0x30, 0x01}, {0x60, 0x03}, {0x61, 0xF8}, {0x70, 0x04}}},
                            {3, {{0x30, 0x01}, {0x60, 0x02}, {0x61, 0xF8}, {0x70, 0x03}}}};
  SioBoard b(config);
  ASSERT_EQ(RunModule(b), fw::EFI_SUCCESS);

  // Three rows fill slots 0 to 2 in order and slot 3 stays closed; each slot is checked on the
  // bridge and on its mirror, which must agree.
  const uint32_t slots[4] = {0x001C0A01, 0x00FC0201, 0x00FC0301, 0};
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_EQ(b.lpc.bridge->Range(0, i), slots[i]) << "slot " << i;
    EXPECT_EQ(b.lpc.mirror->Range(0, i), slots[i]) << "mirror of slot " << i;
  }
  // Row 0 reads the enables as 0 and writes 0x2000 to both the bridge and the mirror, as the trace
  // below shows.
  EXPECT_EQ(b.lpc.bridge->Enables(0), 0x2000);
  EXPECT_EQ(b.lpc.mirror->Enables(), 0x2000);
  // Each tracked row reads the slots up to the first closed one and writes only that one.
  EXPECT_EQ(sio_test::DecodeAccesses(b.board.trace),
            (Strings{"cfg IO_DECODE_RANGES -> 0x0000",
                     "cfg IO_DECODE_RANGES <- 0x0000",
                     "pcr MIRROR_IO_DECODE_RANGES -> 0x0000",
                     "pcr MIRROR_IO_DECODE_RANGES <- 0x0000",
                     "cfg IO_ENABLES -> 0x0000",
                     "cfg IO_ENABLES <- 0x2000",
                     "pcr MIRROR_IO_ENABLES -> 0x0000",
                     "pcr MIRROR_IO_ENABLES <- 0x2000",
                     "cfg GEN_RANGE0 -> 0x00000000",
                     "cfg GEN_RANGE0 <- 0x001C0A01",
                     "pcr MIRROR_GEN_RANGE0 <- 0x001C0A01",
                     "cfg GEN_RANGE0 -> 0x001C0A01",
                     "cfg GEN_RANGE1 -> 0x00000000",
                     "cfg GEN_RANGE1 <- 0x00FC0201",
                     "pcr MIRROR_GEN_RANGE1 <- 0x00FC0201",
                     "cfg GEN_RANGE0 -> 0x001C0A01",
                     "cfg GEN_RANGE1 -> 0x00FC0201",
                     "cfg GEN_RANGE2 -> 0x00000000",
                     "cfg GEN_RANGE2 <- 0x00FC0301",
                     "pcr MIRROR_GEN_RANGE2 <- 0x00FC0301"}));
  // Exactly one range hob is created; its four records line up with slots 0 to 3, and the unused
  // fourth is all zero.
  ASSERT_EQ(b.RangeHobCount(), 1u);
  EXPECT_EQ(sio_test::Texts(b.Records()),
            (Strings{"(0x0000, 0x0A00, 0x0A1F, 0x0A00, 0x0AFF, 0x0020, 1, 0)",
                     "(0x0000, 0x0200, 0x02FE, 0x0200, 0x02FF, 0x00FF, 1, 0)",
                     "(0x0000, 0x0300, 0x03FE, 0x0300, 0x03FF, 0x00FF, 1, 0)",
                     "(0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0, 0)"}));

  const sim::SuperIo& sio = b.superIo;
  EXPECT_EQ(sio.Global(0x27), 0x43);
  EXPECT_EQ(sio.Global(0x25), 0xFC);
  EXPECT_EQ(sio.Global(0x28), 0x0F);
  using Regs = std::map<uint8_t, uint8_t>;
  const Regs inactive = {{0x30, 0}, {0x60, 0}, {0x61, 0}, {0x70, 0}};
  EXPECT_EQ(sio.Devices().at(2), inactive);
  EXPECT_EQ(sio.Devices().at(3), inactive);
  EXPECT_EQ(sio.Devices().at(9),
            (Regs{{0xE0, 0x03}, {0xE3, 0x03}, {0xF0, 0xDB}, {0xF1, 0x09}, {0xF3, 0xDB}}));
  // Every entry into configuration mode is matched by an exit, so the controller is left out of
  // it.
  EXPECT_FALSE(sio.InConfigMode());
  EXPECT_EQ(sio.entries, 2u);  // probe and script
  EXPECT_EQ(sio.exits, 2u);

  // The keys are tried in the order 77, A0, 87, 67; only 67 brings back 0x19 0x34, and only that
  // hit reads register 0x27 (0x40), writes 0x43 and leaves with 0xAA.
  Strings probe = Concat({ProbeMiss("77", "FF", "FF"),
                          ProbeMiss("A0", "FF", "FF"),
                          ProbeMiss("87", "FF", "FF"),
                          ProbeMiss("67", "19", "34"),
                          {"W 4E 27", "R 4F 40", "W 4E 27", "W 4F 43", "W 4E AA"}});
  Strings all = SioAccesses(b.board.trace);
  ASSERT_GE(all.size(), probe.size());
  EXPECT_EQ(Strings(all.begin(), all.begin() + long(probe.size())), probe);
  // The script: steps with an AND mask read their port once, the others only write.
  EXPECT_EQ(Strings(all.begin() + long(probe.size()), all.begin() + long(probe.size()) + 17),
            (Strings{"W 4E 67", "W 4E 67", "W 4E 25", "R 4F FF", "W 4F FC", "W 4E 28", "R 4F F0",
                     "W 4F F3", "W 4E 28", "R 4F F3", "W 4F FF", "W 4E 28", "R 4F FF", "W 4F CF",
                     "W 4E 28", "R 4F CF", "W 4F 0F"}));
  // The script part is the same 50 port accesses with or without a controller (compare the
  // no-controller test), so an added or dropped access fails here even where it is not listed one
  // by one.
  EXPECT_EQ(all.size(), probe.size() + 45 + 5);
  EXPECT_EQ(all.back(), "W 4E AA");
}

// Range records already in a hob change which rows are written, while row 0, the probe and the
// script run as usual.
TEST(BoardSioPei, HobRecordsFromEarlierRequestsDecideWhatIsProgrammed) {
  struct Case {
    const char* what;
    std::vector<fw::LpcRangeRecord> records;
    uint32_t slot0;
    Strings writes;
  };
  // With block 0x0200 recorded and slot 0 preset, row 1 lands in GEN_RANGE1 and row 3 in
  // GEN_RANGE2, and row 2 writes nothing; with all four records holding other blocks, no range is
  // written at all.
  const Case cases[] = {
      {"block 0x0200 already covered: row 2 changes nothing",
       {Record(0, 0x0200, 0x02FE, 0xFF)},
       0x00FC0201,
       {"cfg GEN_RANGE1 <- 0x001C0A01", "pcr MIRROR_GEN_RANGE1 <- 0x001C0A01",
        "cfg GEN_RANGE2 <- 0x00FC0301", "pcr MIRROR_GEN_RANGE2 <- 0x00FC0301"}},
      {"all four records hold other blocks: rows 1 to 3 get no window",
       {Record(0, 0x0100, 0x011F, 0x20), Record(0, 0x0400, 0x041F, 0x20),
        Record(0, 0x0500, 0x051F, 0x20), Record(0, 0x0600, 0x061F, 0x20)},
       0x001C0101,
       {}},
  };
  for (const Case& c : cases) {
    SioBoardConfig config;
    // Bridge and mirror get the same preset slot so they start out agreeing.
    config.bridge.targetZeroRanges[0] = config.mirror.targetZeroRanges[0] = c.slot0;
    SioBoard b(config);
    b.AddRangeHob(c.records);
    Strings before = sio_test::Texts(b.Records());
    EXPECT_EQ(RunModule(b), fw::EFI_SUCCESS) << c.what;
    EXPECT_EQ(RangeWrites(b.board.trace), c.writes) << c.what;
    // The hob added before the run is reused, not joined by a second one.
    EXPECT_EQ(b.RangeHobCount(), 1u) << c.what;
    // When nothing was written, the records must be unchanged field by field.
    if (c.writes.empty()) {
      EXPECT_EQ(sio_test::Texts(b.Records()), before) << c.what;
    }
    EXPECT_EQ(b.lpc.bridge->Enables(0), 0x2000) << c.what;
    // These two values show that the probe found the default controller and that the script
    // reached device 9.
    EXPECT_EQ(b.superIo.Global(0x27), 0x03) << c.what << ": probe ran";
    EXPECT_EQ(b.superIo.DeviceRegister(9, 0xE3), 0x03) << c.what << ": script ran";
  }
}

// Slots held by other windows: the rows that find none get no window and no record, and the
// module goes on to the probe and the script.
TEST(BoardSioPei, RowsWithoutAFreeSlotLeaveNoRecord) {
  struct Case {
    const char* what;
    uint32_t slots[4];
    Strings writes;
    std::vector<fw::LpcRangeRecord> records;
  };
  // Slots preset by other windows; with only slot 2 closed, row 1 takes it and records its window
  // first, while rows 2 and 3 find no slot and add nothing.
  const Case cases[] = {
      {"all four slots taken", {0x00040101, 0x00040111, 0x00040121, 0x00040131}, {}, {}},
      {"one slot free: row 1 takes it",
       {0x00040101, 0x00040111, 0, 0x00040131},
       {"cfg GEN_RANGE2 <- 0x001C0A01", "pcr MIRROR_GEN_RANGE2 <- 0x001C0A01"},
       {Record(0, 0x0A00, 0x0A1F, 0x20)}},
  };
  for (const Case& c : cases) {
    SioBoardConfig config;
    for (int i = 0; i < 4; ++i)
      config.bridge.targetZeroRanges[i] = config.mirror.targetZeroRanges[i] = c.slots[i];
    SioBoard b(config);
    EXPECT_EQ(RunModule(b), fw::EFI_SUCCESS) << c.what;
    EXPECT_EQ(RangeWrites(b.board.trace), c.writes) << c.what;
    // The hob always holds four records, so the expectation is padded with zeroed records to
    // match.
    fw::LpcRangeRecord expected[4] = {};
    for (size_t i = 0; i < c.records.size(); ++i) expected[i] = c.records[i];
    EXPECT_EQ(sio_test::Texts(b.Records()), sio_test::Texts(expected)) << c.what;
    EXPECT_EQ(b.superIo.Global(0x27), 0x03) << c.what << ": probe ran";
    EXPECT_EQ(b.superIo.DeviceRegister(9, 0xE3), 0x03) << c.what << ": script ran";
  }
}

// With no controller, each key reads back 0xFF 0xFF, so no register 0x27 step and no 0xAA exit
// follow the probe; the script still writes 0xFC after reading 0xFF from 0x25.
TEST(BoardSioPei, WithoutAControllerTheProbeOnlyAsksAndTheScriptStillRuns) {
  SioBoardConfig config;
  config.superIo.present = false;
  SioBoard b(config);
  ASSERT_EQ(RunModule(b), fw::EFI_SUCCESS);
  Strings all = SioAccesses(b.board.trace);
  Strings probe = Concat({ProbeMiss("77", "FF", "FF"), ProbeMiss("A0", "FF", "FF"),
                          ProbeMiss("87", "FF", "FF"), ProbeMiss("67", "FF", "FF")});
  ASSERT_EQ(all.size(), probe.size() + 45 + 5);
  EXPECT_EQ(Strings(all.begin(), all.begin() + long(probe.size())), probe);
  EXPECT_EQ(Strings(all.begin() + long(probe.size()), all.begin() + long(probe.size()) + 5),
            (Strings{"W 4E 67", "W 4E 67", "W 4E 25", "R 4F FF", "W 4F FC"}));
  EXPECT_EQ(all.back(), "W 4E AA");
}

// Both keys answer, so register 0x27 is read and set after each hit; the second read sees the 0x03
// from the first.
TEST(BoardSioPei, AControllerAnsweringTwoKeysGetsRegister27SetTwice) {
  SioBoardConfig config;
  config.superIo.entryKeys = {0x87, 0x67};
  SioBoard b(config);
  ASSERT_EQ(RunModule(b), fw::EFI_SUCCESS);
  Strings match = {"W 4E 27", "R 4F 00", "W 4E 27", "W 4F 03", "W 4E AA"};
  Strings match2 = {"W 4E 27", "R 4F 03", "W 4E 27", "W 4F 03", "W 4E AA"};
  Strings probe = Concat({ProbeMiss("77", "FF", "FF"), ProbeMiss("A0", "FF", "FF"),
                          ProbeMiss("87", "19", "34"), match, ProbeMiss("67", "19", "34"), match2});
  Strings all = SioAccesses(b.board.trace);
  ASSERT_GE(all.size(), probe.size());
  EXPECT_EQ(Strings(all.begin(), all.begin() + long(probe.size())), probe);
  // One exit per probe hit plus one for the script; misses leave no exit write.
  EXPECT_EQ(b.superIo.exits, 3u);
}

// Creating the hob fails after row 0 has written the enables but before any range is written, so
// the module returns EFI_UNSUPPORTED and never touches the Super I/O ports.
TEST(BoardSioPei, MissingRangeHobStopsBeforeProbeAndScript) {
  SioBoardConfig config;
  config.pei.failCreateHob = true;
  SioBoard b(config);
  EXPECT_EQ(RunModule(b), fw::EFI_UNSUPPORTED);
  EXPECT_EQ(b.lpc.bridge->Enables(0), 0x2000) << "row 0 stays programmed";
  EXPECT_EQ(RangeWrites(b.board.trace), Strings{});
  EXPECT_EQ(SioAccesses(b.board.trace), Strings{});
}

TEST(BoardSioPei, SpiStartupRunsOnlyForItsController) {
  struct Case {
    const char* what;
    bool present;
    uint16_t identifier;
    size_t frames;
  };
  // Five frames are sent only for a present controller with identifier 0x4B2B; a different
  // identifier or no controller sends none.
  for (const Case& c :
       {Case{"controller 0x4B2B", true, 0x4B2B, 5}, Case{"other identifier", true, 0x4B2C, 0},
        Case{"no controller", false, 0x4B2B, 0}}) {
    SioBoardConfig config;
    config.spi.present = c.present;
    config.spi.identifier = c.identifier;
    SioBoard b(config);
    ASSERT_EQ(RunModule(b), fw::EFI_SUCCESS) << c.what;
    EXPECT_EQ(b.spi.frames.size(), c.frames) << c.what;
    if (c.frames == 0) {
      // Straight from the presence test to the decode table.
      Strings list = sio_test::AccessList(b.board.trace);
      // AccessList expands folded runs, so index 1 is the second single access of the run.
      ASSERT_GE(list.size(), 2u);
      EXPECT_EQ(list[1], "R8 IF -> 0x01") << c.what;
    }
  }
}

}  // namespace
