// Pad configuration records: the masks they decode to, their effect on the simulated pads,
// the rules that refuse or adjust them, and the unlock record they leave in the HOB list.
#include <gtest/gtest.h>

#include <cstring>

#include "chipset/gpio.h"
#include "sim/pei/pei_core.h"
#include "tests/support/gpio_test_support.h"

namespace {

using gpio_test::GpioAccessList;
using gpio_test::GpioBoard;
using Accesses = std::vector<std::string>;

constexpr uint32_t kInitialDw0 = 0xA5A5A5A5;
constexpr uint32_t kInitialDw1 = 0x5A5A5A5A;
constexpr uint32_t kInitialDw2 = 0x12345678;

// The GPIO hardware with a PEI core whose HOB list receives the unlock record.
struct PeiGpioBoard {
  // Both members are built with the pad and PEI settings given, or defaults. Declaration order
  // matters: core is given hw.board and variables, so both are constructed before it.
  explicit PeiGpioBoard(sim::GpioModelConfig pads = {}, sim::PeiCoreConfig pei = {})
      : hw({}, pads), core(hw.board, variables, pei) {}

  // The unlock record's entries, empty when there is none.
  std::vector<fw::GpioUnlockEntry> Record() {
    // Sized as dataSize divided by the entry size, so any trailing bytes short of a whole entry
    // are dropped. With no HOB of the record's GUID the vector stays empty, which the tests read
    // as "no record was created".
    std::vector<fw::GpioUnlockEntry> entries;
    auto hob = core.FindGuidHob(fw::GpioUnlockRecordGuid);
    if (hob) {
      entries.resize(hob->dataSize / sizeof(fw::GpioUnlockEntry));
      std::memcpy(entries.data(), hob->data, entries.size() * sizeof(fw::GpioUnlockEntry));
    }
    return entries;
  }
  // Counts every GUID HOB whose name matches the record's GUID, not just the first. A test can
  // then tell "none" (a refusal) from "one" (created once and reused) from a second record created
  // by mistake.
  size_t RecordCount() {
    size_t n = 0;
    for (const sim::PeiGuidHob& hob : core.GuidHobs()) {
      n += std::memcmp(&hob.hob->Name, &fw::GpioUnlockRecordGuid, 16) == 0;
    }
    return n;
  }

  GpioBoard hw;
  sim::VariableStore variables;
  sim::PeiCore core;
};

// Every pad starts with recognisable dwords and every per-group register with all ones.
sim::GpioModelConfig Patterned(std::initializer_list<fw::GpioPad> pads) {
  sim::GpioModelConfig config;
  // The fourth padConfig value is left zero. Every one of the 20 groups starts host-owned on all
  // 32 bits, so clearing one pad's ownership bit reads back as exactly ~bit.
  for (fw::GpioPad pad : pads) config.padConfig[pad] = {kInitialDw0, kInitialDw1, kInitialDw2, 0};
  for (uint32_t g = 0; g < 20; ++g) config.hostOwnership[g] = 0xFFFFFFFF;
  return config;
}

// Sets the GPE, NMI and SMI enables to all ones in every group that has them, so a cleared pad bit
// is visible. An offset of 0xFFFF marks a register the group lacks and is skipped.
void SetEnablesToOnes(GpioBoard& hw) {
  for (uint32_t g = 0; g < 20; ++g) {
    const sim::GpioGroupLayout& l = sim::kGpioGroupLayout[g];
    for (uint16_t offset : {l.gpeEnable, l.nmiEnable, l.smiEnable}) {
      if (offset != 0xFFFF) hw.gpio.SetRegister(l.port, offset, 0xFFFFFFFF);
    }
  }
}

// Only writes count. An access line starting with 'W' is a register write, and one starting with
// "SBI" is a sideband message. Reads alone leave the pad untouched.
bool HasWrites(const Accesses& accesses) {
  for (const std::string& a : accesses) {
    if (a[0] == 'W' || a.rfind("SBI", 0) == 0) return true;
  }
  return false;
}

// and0 and and1 are the complements of the masks the record decodes to. The dword the hardware
// should end with is therefore (initial & and) | or.
struct BoardRecord {
  fw::GpioPad pad;
  fw::GpioPadConfig config;
  uint32_t and0, or0, and1, or1;
};

// The nine rows of the board's pad table with the masks their records stand for.
const BoardRecord kBoardRecords[] = {
    {0x0B050012, {0x0150E2A1, 0x00001819}, 0x39E1C0FE, 0x04000201, 0xFFFFC3FF, 0x00003000},
    {0x0B120006, {0x0150E2A1, 0x00001819}, 0x39E1C0FE, 0x04000201, 0xFFFFC3FF, 0x00003000},
    {0x0B120007, {0x0150E2A1, 0x00001819}, 0x39E1C0FE, 0x04000201, 0xFFFFC3FF, 0x00003000},
    {0x0B100009, {0x01000023, 0x00001801}, 0x3FFFC3FF, 0x00000400, 0xFFFFC3FF, 0x00000000},
    {0x0B010006, {0x01000025, 0x00001801}, 0x3FFFC3FF, 0x00000800, 0xFFFFC3FF, 0x00000000},
    {0x0B010008, {0x01000023, 0x00001801}, 0x3FFFC3FF, 0x00000400, 0xFFFFC3FF, 0x00000000},
    {0x0B01000B, {0x01000023, 0x00001801}, 0x3FFFC3FF, 0x00000400, 0xFFFFC3FF, 0x00000000},
    {0x0B100000, {0x01508023, 0x00001801}, 0x39E1C3FF, 0x04000400, 0xFFFFC3FF, 0x00000000},
    {0x0B08000B, {0x0150E2A1, 0x00001819}, 0x39E1C0FE, 0xC4000201, 0xFFFFC3FF, 0x00003000},
};

// The masks come back as the bits to replace, so they are complemented before comparing with the
// table's and-values. Dword 2 must get neither a mask nor a value from any board row.
TEST(GpioPadConfig, BoardRecordsDecodeToTheirMasks) {
  for (const BoardRecord& r : kBoardRecords) {
    uint32_t values[3] = {0, 0, 0};
    uint32_t masks[3] = {0, 0, 0};
    EXPECT_EQ(fw::GpioBuildPadConfigMasks(r.pad, r.config, values, masks), fw::EFI_SUCCESS);
    EXPECT_EQ(~masks[0], r.and0) << std::hex << r.pad;
    EXPECT_EQ(values[0], r.or0) << std::hex << r.pad;
    EXPECT_EQ(~masks[1], r.and1) << std::hex << r.pad;
    EXPECT_EQ(values[1], r.or1) << std::hex << r.pad;
    EXPECT_EQ(masks[2] | values[2], 0u);
  }
}

// One field at a time, so a field taken from the wrong bits shows.
TEST(GpioPadConfig, SingleFieldsDecode) {
  // Each case sets one field and reports which dword bits it claims. A zero mask, as in
  // "ResetConfig bits 30-31 only" or "LockConfig alone", means that field programs nothing in
  // dwords 0 and 1.
  struct Case {
    const char* field;
    uint32_t word0, word1;
    uint32_t mask0, value0, mask1, value1;
  };
  const Case cases[] = {
      {"PadMode 0x1F", 0x0000001F, 0, 0x00003C00, 0x00003C00, 0, 0},
      {"Direction 0x05", 0x00000280, 0, 0x00000300, 0x00000200, 0, 0},
      {"Direction bits 10-11", 0x00000C00, 0, 0x00800000, 0x00800000, 0, 0},
      {"OutputState flag only", 0x00002000, 0, 0x00000001, 0, 0, 0},
      {"InterruptRoute GPE", 0x00048000, 0, 0x001E0000, 0x00080000, 0, 0},
      {"InterruptTrigger 0x7", 0x00700000, 0, 0x06000000, 0x06000000, 0, 0},
      {"ResetConfig 0x03", 0x03000000, 0, 0xC0000000, 0x40000000, 0, 0},
      {"ResetConfig 0x05", 0x05000000, 0, 0xC0000000, 0x80000000, 0, 0},
      {"ResetConfig bits 30-31 only", 0xC0000000, 0, 0, 0, 0, 0},
      {"Termination 0x1F", 0, 0x0000001F, 0, 0, 0x00003C00, 0x00003C00},
      {"InputOverride 0x3", 0, 0x00006000, 0x10000000, 0x10000000, 0, 0},
      {"InputOverride flag only", 0, 0x00002000, 0x10000000, 0, 0, 0},
      {"LockConfig alone", 0, 0x00001E00, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t values[3] = {0, 0, 0};
    uint32_t masks[3] = {0, 0, 0};
    // All cases use pad 0x0B050012 (group 5, pad 18) and ignore the status, since only the decoded
    // bits are compared.
    fw::GpioBuildPadConfigMasks(0x0B050012, {c.word0, c.word1}, values, masks);
    EXPECT_EQ(masks[0], c.mask0) << c.field;
    EXPECT_EQ(values[0], c.value0) << c.field;
    EXPECT_EQ(masks[1], c.mask1) << c.field;
    EXPECT_EQ(values[1], c.value1) << c.field;
  }
}

TEST(GpioPadConfig, ResetConfigMapping) {
  struct Case {
    uint8_t code;
    int64_t group8, other;  // -1: refused
  };
  // Each code is tried on a group-8 pad and on a group-5 pad. For example, 0x01 maps to selector 3
  // in group 8 but 0 elsewhere, and 0x07 is accepted only in group 8.
  const Case cases[] = {{0x00, 0, 0},  {0x01, 3, 0},   {0x03, 1, 1},   {0x05, 2, 2},
                        {0x07, 0, -1}, {0x02, -1, -1}, {0x41, -1, -1}, {0xFF, -1, -1}};
  for (const Case& c : cases) {
    for (auto [pad, expected] : {std::pair{0x0B08000Bu, c.group8}, {0x0B050012u, c.other}}) {
      // Preset to 0xEE so that a refusal is shown to leave the output untouched.
      uint32_t selector = 0xEE;
      const fw::EfiStatus status = fw::GpioMapResetConfig(pad, c.code, selector);
      if (expected < 0) {
        EXPECT_EQ(status, fw::EFI_INVALID_PARAMETER) << int(c.code);
        EXPECT_EQ(selector, 0xEEu);
      } else {
        EXPECT_EQ(status, fw::EFI_SUCCESS) << int(c.code);
        EXPECT_EQ(selector, uint32_t(expected)) << int(c.code) << " " << std::hex << pad;
      }
    }
  }
}

// Each board row on its own pad: dwords 0 and 1 take the masks, dword 2 stays, the pad leaves
// host ownership, its interrupt enables are cleared where the group has them, and it is
// entered in OutputUnlock.
TEST(GpioPadConfig, BoardRecordsOnTheHardware) {
  for (const BoardRecord& r : kBoardRecords) {
    PeiGpioBoard pei(Patterned({r.pad}));
    SetEnablesToOnes(pei.hw);
    ASSERT_EQ(fw::GpioConfigurePad(r.pad, r.config), fw::EFI_SUCCESS) << std::hex << r.pad;
    // Worked example for the first row: (0xA5A5A5A5 & 0x39E1C0FE) | 0x04000201 = 0x21A180A4 |
    // 0x04000201 = 0x25A182A5.
    EXPECT_EQ(pei.hw.gpio.PadDword(r.pad, 0), (kInitialDw0 & r.and0) | r.or0);
    EXPECT_EQ(pei.hw.gpio.PadDword(r.pad, 1), (kInitialDw1 & r.and1) | r.or1);
    EXPECT_EQ(pei.hw.gpio.PadDword(r.pad, 2), kInitialDw2);
    const uint32_t g = fw::GpioGroupIndex(r.pad);
    const uint32_t bit = 1u << fw::GpioBitPosition(r.pad);
    // Only the configured pad leaves host ownership; the other 31 bits keep the patterned ones.
    EXPECT_EQ(pei.hw.gpio.GroupRegister(g, sim::GpioReg::HostOwnership), ~bit);
    // The test treats Word0 bit 15 as the route flag. A routed pad has its enable bit cleared
    // where the group has that register; an unrouted pad leaves all enables at ones.
    const bool routed = (r.config.Word0 & 0x8000) != 0;
    for (sim::GpioReg enable :
         {sim::GpioReg::GpeEnable, sim::GpioReg::NmiEnable, sim::GpioReg::SmiEnable}) {
      const sim::GpioGroupLayout& l = sim::kGpioGroupLayout[g];
      const uint16_t offset = enable == sim::GpioReg::GpeEnable   ? l.gpeEnable
                              : enable == sim::GpioReg::NmiEnable ? l.nmiEnable
                                                                  : l.smiEnable;
      if (offset == 0xFFFF) continue;
      EXPECT_EQ(pei.hw.gpio.GroupRegister(g, enable), routed ? ~bit : 0xFFFFFFFF)
          << std::hex << r.pad << " " << offset;
    }
    const std::vector<fw::GpioUnlockEntry> record = pei.Record();
    // The record has one entry per group, 20 in all. Only the configured pad's group gets its bit,
    // and only in OutputUnlock.
    ASSERT_EQ(record.size(), 20u);
    for (uint32_t i = 0; i < 20; ++i) {
      EXPECT_EQ(record[i].OutputUnlock, i == g ? bit : 0u);
      EXPECT_EQ(record[i].PadConfigUnlock, 0u);
    }
  }
}

TEST(GpioPadConfig, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    fw::GpioPad pad;
    fw::GpioPadConfig config;
    uint8_t owner;
    fw::EfiStatus status;
  };
  const Case cases[] = {
      {"pad beyond its group", 0x0B050015, {0x01, 0}, 0, fw::EFI_UNSUPPORTED},
      {"group 20", 0x0B140000, {0x01, 0}, 0, fw::EFI_UNSUPPORTED},
      {"owned by another agent", 0x0B050012, {0x01, 0}, 2, fw::EFI_UNSUPPORTED},
      {"GPE route with the pad lock kept",
       0x0B050012,
       {0x00048000, 0x00000200},
       0,
       fw::EFI_INVALID_PARAMETER},
      {"GPE route without lock setting", 0x0B050012, {0x00048000, 0}, 0, fw::EFI_INVALID_PARAMETER},
      // Reset domains the group does not have would otherwise be programmed as domain 0.
      {"ResetConfig 0x07 outside group 8",
       0x0B050012,
       {0x07000001, 0x1801},
       0,
       fw::EFI_INVALID_PARAMETER},
      {"ResetConfig 0x02", 0x0B08000B, {0x02000001, 0x1801}, 0, fw::EFI_INVALID_PARAMETER},
      {"ResetConfig 0x41", 0x0B08000B, {0x41000001, 0x1801}, 0, fw::EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // Only this pad's owner is set. Owner 2 stands for another agent, and 0 lets the configuration
    // proceed as far as its own check.
    PeiGpioBoard pei({.ownership = {{c.pad, c.owner}}});
    EXPECT_EQ(fw::GpioConfigurePad(c.pad, c.config), c.status) << c.name;
    EXPECT_FALSE(HasWrites(GpioAccessList(pei.hw))) << c.name;
    EXPECT_EQ(pei.RecordCount(), 0u) << c.name;
  }
}

TEST(GpioPadConfig, EmptyRecordWritesEverythingBackUnchanged) {
  const fw::GpioPad pad = 0x0B050012;
  PeiGpioBoard pei(Patterned({pad}));
  SetEnablesToOnes(pei.hw);
  EXPECT_EQ(fw::GpioConfigurePad(pad, {0, 0}), fw::EFI_SUCCESS);
  // The expected order of accesses: the ownership read, a read-back-and-write of DW0 to DW2, then
  // HOSTSW_OWN. Each of the three enables is preceded by a PADCFGLOCK read. With no field set,
  // every write repeats the value just read, and with no lock setting no record is created.
  const Accesses expected = {
      "R32 grp5 PAD_OWN pads 16-23 -> 0x00000000", "R32 grp5 pad18 DW0 -> 0xA5A5A5A5",
      "W32 grp5 pad18 DW0 <- 0xA5A5A5A5",          "R32 grp5 pad18 DW1 -> 0x5A5A5A5A",
      "W32 grp5 pad18 DW1 <- 0x5A5A5A5A",          "R32 grp5 pad18 DW2 -> 0x12345678",
      "W32 grp5 pad18 DW2 <- 0x12345678",          "R32 grp5 HOSTSW_OWN -> 0xFFFFFFFF",
      "W32 grp5 HOSTSW_OWN <- 0xFFFFFFFF",         "R32 grp5 PADCFGLOCK -> 0x00000000",
      "R32 grp5 GPI_GPE_EN -> 0xFFFFFFFF",         "W32 grp5 GPI_GPE_EN <- 0xFFFFFFFF",
      "R32 grp5 PADCFGLOCK -> 0x00000000",         "R32 grp5 GPI_NMI_EN -> 0xFFFFFFFF",
      "W32 grp5 GPI_NMI_EN <- 0xFFFFFFFF",         "R32 grp5 PADCFGLOCK -> 0x00000000",
      "R32 grp5 GPI_SMI_EN -> 0xFFFFFFFF",         "W32 grp5 GPI_SMI_EN <- 0xFFFFFFFF",
  };
  EXPECT_EQ(GpioAccessList(pei.hw), expected);
  EXPECT_EQ(pei.RecordCount(), 0u);
}

TEST(GpioPadConfig, InterruptRoutes) {
  struct Case {
    const char* name;
    fw::GpioPad pad;
    fw::GpioPadConfig config;
    fw::EfiStatus status;
    std::vector<std::string> written;  // registers written, in order
    bool recorded;
  };
  const Case cases[] = {
      {"GPE route kept unlocked",
       0x0B050012,
       {0x00048000, 0x00000600},
       fw::EFI_SUCCESS,
       {"DW0", "DW1", "DW2", "HOSTSW_OWN", "GPI_GPE_EN", "GPI_NMI_EN", "GPI_SMI_EN"},
       true},
      {"GPE route on a group without GPE registers",
       0x0B090003,
       {0x00048000, 0x00000600},
       fw::EFI_SUCCESS,
       {"DW0", "DW1", "DW2", "HOSTSW_OWN"},
       true},
      {"NMI route on group 1",
       0x0B010006,
       {0x00018000, 0x00001801},
       fw::EFI_UNSUPPORTED,
       {"DW0", "DW1", "DW2", "HOSTSW_OWN", "GPI_GPE_EN"},
       false},
      {"no route on group 1",
       0x0B010006,
       {0x00008000, 0x00001801},
       fw::EFI_SUCCESS,
       {"DW0", "DW1", "DW2", "HOSTSW_OWN", "GPI_GPE_EN"},
       true},
      {"SMI route on group 1",
       0x0B010006,
       {0x00028000, 0x00001801},
       fw::EFI_UNSUPPORTED,
       {"DW0", "DW1", "DW2", "HOSTSW_OWN", "GPI_GPE_EN"},
       false},
      {"GPE bit without the route flag",
       0x0B050012,
       {0x00040000, 0},
       fw::EFI_SUCCESS,
       {"DW0", "DW1", "DW2", "HOSTSW_OWN", "GPI_GPE_EN", "GPI_NMI_EN", "GPI_SMI_EN"},
       false},
      {"SMI route on group 5",
       0x0B050012,
       {0x00028020, 0x00001801},
       fw::EFI_SUCCESS,
       {"DW0", "DW1", "DW2", "HOSTSW_OWN", "GPI_GPE_EN", "GPI_NMI_EN", "GPI_SMI_EN"},
       true},
  };
  // The default board has no patterned pads, so only the sequence of registers written is checked
  // here, not their values.
  for (const Case& c : cases) {
    PeiGpioBoard pei;
    EXPECT_EQ(fw::GpioConfigurePad(c.pad, c.config), c.status) << c.name;
    std::vector<std::string> written;
    for (const std::string& a : GpioAccessList(pei.hw)) {
      if (a[0] != 'W') continue;
      // Strips the "W32 " prefix and the " <- value" tail, then keeps the last word. For example,
      // "W32 grp5 pad18 DW0 <- 0x…" becomes "DW0".
      const std::string reg = a.substr(4, a.find(" <-") - 4);
      written.push_back(reg.substr(reg.rfind(' ') + 1));
    }
    // Group 1 has a GPE enable but no NMI or SMI enable. An NMI or SMI route there is refused only
    // after the dwords, ownership and GPE enable are already written, and leaves no record. Group
    // 9 has no enables at all.
    EXPECT_EQ(written, c.written) << c.name;
    EXPECT_EQ(pei.RecordCount(), c.recorded ? 1u : 0u) << c.name;
  }
}

// The SMI handler must own the pad it acknowledges: with the SMI route ownership goes to the
// host whatever the record says. Each route lands in its own enable and in no other.
TEST(GpioPadConfig, SmiAndNmiRoutes) {
  struct Case {
    const char* name;
    uint32_t word0;
    uint32_t hostOwnership, smiEnable, nmiEnable, dw0Route;
  };
  // Pad 0x0B050012 sits at bit 18 of group 5's per-group registers.
  const uint32_t bit = 1u << 18;
  const Case cases[] = {
      {"SMI and NMI", 0x00038020, bit, bit, bit, 0x00060000},
      {"SMI alone", 0x00028020, bit, bit, 0, 0x00040000},
      {"NMI alone keeps the recorded ownership", 0x00018020, 0, 0, bit, 0x00020000},
  };
  for (const Case& c : cases) {
    const fw::GpioPad pad = 0x0B050012;
    // The default board starts with host ownership zero. So the SMI route alone sets the ownership
    // bit, and the NMI route alone leaves it clear.
    PeiGpioBoard pei;
    ASSERT_EQ(fw::GpioConfigurePad(pad, {c.word0, 0x00001801}), fw::EFI_SUCCESS) << c.name;
    EXPECT_EQ(pei.hw.gpio.GroupRegister(5, sim::GpioReg::HostOwnership), c.hostOwnership) << c.name;
    EXPECT_EQ(pei.hw.gpio.GroupRegister(5, sim::GpioReg::SmiEnable), c.smiEnable) << c.name;
    EXPECT_EQ(pei.hw.gpio.GroupRegister(5, sim::GpioReg::NmiEnable), c.nmiEnable) << c.name;
    EXPECT_EQ(pei.hw.gpio.GroupRegister(5, sim::GpioReg::GpeEnable), 0u) << c.name;
    // Bits 17-20 of DW0 hold the route. An SMI route ends as 0x00040000, an NMI route as
    // 0x00020000, and both together as their union.
    EXPECT_EQ(pei.hw.gpio.PadDword(pad, 0) & 0x001E0000, c.dw0Route) << c.name;
  }
}

TEST(GpioPadConfig, ResetConfigOnTheHardware) {
  struct Case {
    fw::GpioPad pad;
    uint32_t word0;
    uint32_t bits30to31;
  };
  // Results agree with ResetConfigMapping: code 0x01 gives 3 in group 8 and 0 in group 5, 0x05
  // gives 2, and 0x07 in group 8 gives 0. Word0 0xC0000001 sets no mapped code, so bits 30-31 keep
  // kInitialDw0's, which is 0xA5A5A5A5 >> 30 = 2.
  const Case cases[] = {{0x0B08000B, 0x01000001, 3},
                        {0x0B050012, 0x01000001, 0},
                        {0x0B08000B, 0x07000001, 0},
                        {0x0B050012, 0x05000001, 2},
                        {0x0B050012, 0xC0000001, kInitialDw0 >> 30}};
  for (const Case& c : cases) {
    PeiGpioBoard pei(Patterned({c.pad}));
    EXPECT_EQ(fw::GpioConfigurePad(c.pad, {c.word0, 0}), fw::EFI_SUCCESS);
    EXPECT_EQ(pei.hw.gpio.PadDword(c.pad, 0) >> 30, c.bits30to31) << std::hex << c.word0;
  }
}

// LockConfig sub-fields and the plain-output rule, as entered in the record.
TEST(GpioPadConfig, LockSettingsInTheUnlockRecord) {
  struct Case {
    const char* name;
    fw::GpioPadConfig config;
    bool created;
    uint32_t padConfigUnlock, outputUnlock;
  };
  const uint32_t bit = 1u << 18;
  // A record is created only when word 1 carries a lock setting. The pad-lock flag alone creates
  // it with nothing kept. A plain output pad (0x281) with the pad-lock flag alone also keeps its
  // output lock off. Mode 1 or an extra direction bit makes the pad not a plain output.
  const Case cases[] = {
      {"no lock setting", {0x01000023, 0}, false, 0, 0},
      {"pad lock flag only", {0x01000023, 0x0200}, true, 0, 0},
      {"pad lock kept off", {0x01000023, 0x0600}, true, bit, 0},
      {"output lock kept off", {0x01000023, 0x1800}, true, 0, bit},
      {"both kept off", {0x01000023, 0x1E00}, true, bit, bit},
      {"output lock flag only", {0x01000023, 0x0800}, true, 0, 0},
      {"plain output, pad lock flag only", {0x00000281, 0x0200}, true, 0, bit},
      {"plain output, pad lock kept off", {0x00000281, 0x0600}, true, bit, bit},
      {"plain output, output lock flag only", {0x00000281, 0x0A00}, true, 0, 0},
      {"plain output, no lock setting", {0x00000281, 0}, false, 0, 0},
      {"output in mode 1", {0x00000283, 0x0200}, true, 0, 0},
      {"output with direction bits 10-11", {0x00000681, 0x0200}, true, 0, 0},
      {"output with direction bit 12", {0x00001281, 0x0200}, true, 0, 0},
  };
  for (const Case& c : cases) {
    PeiGpioBoard pei;
    EXPECT_EQ(fw::GpioConfigurePad(0x0B050012, c.config), fw::EFI_SUCCESS) << c.name;
    const std::vector<fw::GpioUnlockEntry> record = pei.Record();
    // With no record, Record() returns an empty vector, so the size alone distinguishes "created"
    // from "not".
    ASSERT_EQ(record.size(), c.created ? 20u : 0u) << c.name;
    if (!c.created) continue;
    EXPECT_EQ(record[5].PadConfigUnlock, c.padConfigUnlock) << c.name;
    EXPECT_EQ(record[5].OutputUnlock, c.outputUnlock) << c.name;
  }
}

// The record is created zero-filled once, found again by later pads and only ever gains bits.
TEST(GpioUnlockRecord, CreatedOnceAndAccumulates) {
  PeiGpioBoard pei;
  // The record is created at the first call and sized as a full GpioUnlockRecord.
  ASSERT_EQ(fw::GpioRecordUnlock(0x0B010006, 0xC), fw::EFI_SUCCESS);
  auto hob = pei.core.FindGuidHob(fw::GpioUnlockRecordGuid);
  ASSERT_TRUE(hob);
  EXPECT_EQ(hob->hob->Header.HobType, uefi::EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(hob->hob->Header.HobLength, sizeof(fw::GpioUnlockRecord));
  ASSERT_EQ(fw::GpioRecordUnlock(0x0B01000B, 0x3), fw::EFI_SUCCESS);
  ASSERT_EQ(fw::GpioRecordUnlock(0x0B010008, 0xF), fw::EFI_SUCCESS);
  ASSERT_EQ(fw::GpioRecordUnlock(0x0B010006, 0x3), fw::EFI_SUCCESS);
  // Traced: pad 6 gets 0xC, then 0x3; pad 11 gets 0x3; pad 8 gets 0xF. That gives PadConfigUnlock
  // bits 6, 8 and 11 (0x940) and OutputUnlock bits 6 and 8 (0x140). The test expects group 18's
  // entry to stay zero after 0x5.
  ASSERT_EQ(fw::GpioRecordUnlock(0x0B120007, 0x5), fw::EFI_SUCCESS);
  EXPECT_EQ(pei.RecordCount(), 1u);
  const std::vector<fw::GpioUnlockEntry> record = pei.Record();
  for (uint32_t i = 0; i < record.size(); ++i) {
    const bool group1 = i == 1;
    EXPECT_EQ(record[i].PadConfigUnlock, group1 ? 0x00000940u : 0u) << i;
    EXPECT_EQ(record[i].OutputUnlock, group1 ? 0x00000140u : 0u) << i;
  }
  fw::GpioUnlockEntry* entries = nullptr;
  // Returns the entry count and a pointer into the HOB's own data, not into a copy.
  EXPECT_EQ(fw::GpioGetUnlockRecord(entries), 20u);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(entries), hob->data);
}

TEST(GpioUnlockRecord, EntryIndexAndCount) {
  // The index is the group plus the dword: group 5's dword 1 is entry 6.
  EXPECT_EQ(fw::GpioUnlockEntryIndex(0, 0), 0u);
  EXPECT_EQ(fw::GpioUnlockEntryIndex(5, 0), 5u);
  EXPECT_EQ(fw::GpioUnlockEntryIndex(5, 1), 6u);
  EXPECT_EQ(fw::GpioUnlockEntryIndex(19, 0), 19u);
  PeiGpioBoard pei;
  // Flags of zero record nothing and create no HOB.
  EXPECT_EQ(fw::GpioRecordUnlock(0x0B050012, 0), fw::EFI_SUCCESS);
  EXPECT_EQ(pei.RecordCount(), 0u);
  // Pad bits 5-8 select the entry's dword: 0x1E0 lands 15 entries past group 19's.
  EXPECT_EQ(fw::GpioRecordUnlock(0x0B1301E0, 0xC), fw::EFI_INVALID_PARAMETER);
}

// A record left by someone else with fewer entries: pads beyond it are refused, not written
// past its end.
TEST(GpioUnlockRecord, ShorterRecordFromElsewhere) {
  PeiGpioBoard pei;
  const std::vector<uint8_t> oneEntry(8, 0);
  pei.core.AddGuidHob(fw::GpioUnlockRecordGuid, oneEntry);
  // An existing record of 8 bytes is one entry and is reused, not replaced. Group 5's entry lies
  // past its end and is refused, while group 0 pad 3 with 0xC sets OutputUnlock bit 3, which is
  // 0x8.
  EXPECT_EQ(fw::GpioRecordUnlock(0x0B050012, 0xC), fw::EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw::GpioRecordUnlock(0x0B000003, 0xC), fw::EFI_SUCCESS);
  ASSERT_EQ(pei.Record().size(), 1u);
  EXPECT_EQ(pei.Record()[0].OutputUnlock, 0x8u);
}

TEST(GpioUnlockRecord, CreateHobFailing) {
  const fw::GpioPad pad = 0x0B050012;
  PeiGpioBoard pei(Patterned({pad}), {.failCreateHob = true});
  // The failure surfaces after the pad is programmed: DW0 already holds the first board row's
  // masks when EFI_NOT_FOUND returns, and no record exists afterwards.
  EXPECT_EQ(fw::GpioConfigurePad(pad, {0x0150E2A1, 0x00001819}), fw::EFI_NOT_FOUND);
  EXPECT_EQ(pei.hw.gpio.PadDword(pad, 0), (kInitialDw0 & 0x39E1C0FE) | 0x04000201);
  EXPECT_EQ(pei.RecordCount(), 0u);
  fw::GpioUnlockEntry* entries = nullptr;
  EXPECT_EQ(fw::GpioGetUnlockRecord(entries), 0u);
  EXPECT_EQ(fw::GpioCreateUnlockRecord(), nullptr);
}

}  // namespace
