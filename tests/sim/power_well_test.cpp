// What an S3 sleep leaves of the GPIO communities (by each pad's reset configuration), and the
// PEI core starting over for the resume.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/board.h"
#include "sim/devices/gpio_communities.h"
#include "sim/pei/pei_core.h"
#include "sim/variables.h"

namespace {

using sim::GpioCommunities;
using sim::GpioReg;

struct PadCase {
  uint32_t pad;
  uint32_t padRstCfg;  // DW0 bits 30-31 as the firmware left them
  bool kept;
};

// Group 8 lives in the deep-sleep well: 0 (deep-sleep power loss) and 3 (RSMRST#) spare its pads;
// elsewhere only 0 (RSMRST#) does, 3 being reserved.
const PadCase kPads[] = {
    {0x0B050012, 0, true}, {0x0B050012, 1, false}, {0x0B050012, 2, false}, {0x0B050012, 3, false},
    {0x0B08000B, 0, true}, {0x0B08000B, 1, false}, {0x0B08000B, 2, false}, {0x0B08000B, 3, true},
};

TEST(PowerWell, GpioPadsKeepTheirStateByTheirResetConfiguration) {
  for (const PadCase& c : kPads) {
    sim::Board board;
    // Power-on: the pad's output high in DW0, its group's GPE enable and host ownership 0.
    sim::GpioModelConfig config;
    config.padConfig[c.pad] = {0x00000201, 0x00000000, 0, 0};
    GpioCommunities gpio(board, config);
    std::vector<GpioCommunities::RegisterValue> powerOn;
    gpio.Registers(powerOn);

    // As the firmware leaves it: output low, its reset configuration, its locks, host ownership
    // and GPE enable set, termination in DW1.
    const uint32_t group = (c.pad >> 16) & 0x1F, bit = 1u << (c.pad & 0x1F);
    const sim::GpioGroupLayout& layout = sim::kGpioGroupLayout[group];
    const uint16_t dw0 = uint16_t(layout.padConfig + (c.pad & 0x1FF) * 16);
    const uint32_t programmed = c.padRstCfg << 30 | 0x00000200;
    gpio.SetRegister(layout.port, dw0, programmed);
    gpio.SetRegister(layout.port, uint16_t(dw0 + 4), 0x00003000);
    gpio.SetRegister(layout.port, layout.outputLock, bit);
    gpio.SetRegister(layout.port, layout.padConfigLock, bit);
    gpio.SetRegister(layout.port, layout.hostOwnership, bit | 1);  // and pad 0's, which stays
    gpio.SetRegister(layout.port, layout.gpeEnable, bit);

    const std::vector<uint32_t> reset = gpio.EnterS3(powerOn);
    SCOPED_TRACE(::testing::Message() << std::hex << c.pad << " PadRstCfg " << c.padRstCfg);
    EXPECT_EQ(reset, c.kept ? std::vector<uint32_t>{} : std::vector<uint32_t>{c.pad});
    EXPECT_EQ(gpio.PadDword(c.pad, 0), c.kept ? programmed : 0x00000201u);
    EXPECT_EQ(gpio.PadDword(c.pad, 1), c.kept ? 0x00003000u : 0u);
    // The lock registers are the community's: the platform reset clears them for every pad.
    EXPECT_EQ(gpio.GroupRegister(group, GpioReg::OutputLock), 0u);
    EXPECT_EQ(gpio.GroupRegister(group, GpioReg::PadConfigLock), 0u);
    EXPECT_EQ(gpio.GroupRegister(group, GpioReg::HostOwnership), (c.kept ? bit : 0u) | 1u);
    // The GPE enable is resume-well state: it wakes the board.
    EXPECT_EQ(gpio.GroupRegister(group, GpioReg::GpeEnable), bit);
    // A pad the sleep resets changes its output level then, and the level signal shows it.
    const auto changes = gpio.OutputChangesOf(c.pad);
    ASSERT_EQ(changes.size(), c.kept ? 0u : 1u);
    if (!c.kept) {
      EXPECT_EQ(changes[0].level, 1);
    }
  }
}

TEST(PowerWell, PeiStartsAgainWithAFreshHobListInTheResumeBootMode) {
  sim::Board board;
  sim::VariableStore variables;
  sim::PeiCore pei(board, variables);
  const uefi::EFI_GUID name = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  pei.AddGuidHob(name, data);
  ASSERT_TRUE(pei.FindGuidHob(name));

  pei.StartAgain(uefi::BOOT_ON_S3_RESUME);
  EXPECT_FALSE(pei.FindGuidHob(name));
  EXPECT_TRUE(pei.GuidHobs().empty());
  uefi::EFI_HOB_HANDOFF_INFO_TABLE handoff;
  std::memcpy(&handoff, pei.HobListStart(), sizeof handoff);
  EXPECT_EQ(handoff.BootMode, uefi::BOOT_ON_S3_RESUME);
  EXPECT_EQ(handoff.EfiEndOfHobList, handoff.EfiMemoryBottom + sizeof handoff);
  // The list takes new HOBs as before.
  EXPECT_NE(pei.AddGuidHob(name, data), nullptr);
  EXPECT_EQ(pei.GuidHobs().size(), 1u);
}

}  // namespace
