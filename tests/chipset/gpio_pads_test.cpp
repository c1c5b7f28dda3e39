// Pad and group naming, validity and register addressing against the simulated communities,
// whose layout is written down separately from the library's group table.
#include <gtest/gtest.h>

#include "chipset/gpio.h"
#include "tests/support/gpio_test_support.h"

namespace {

using gpio_test::AccessList;
using gpio_test::GpioBoard;

// Checks each group's fifteen fields in the library table against the simulator's independent
// layout. The f in a failure message is the position in both arrays, so the two lists must stay in
// the same order.
TEST(GpioPads, LibraryTableMatchesTheHardwareLayout) {
  for (uint32_t g = 0; g < fw::GpioGroupCount; ++g) {
    const fw::GpioGroupInfo& lib = fw::GpioGroupTable[g];
    const sim::GpioGroupLayout& hw = sim::kGpioGroupLayout[g];
    const uint16_t libFields[] = {lib.PortId,
                                  lib.OwnershipOffset,
                                  lib.HostOwnershipOffset,
                                  lib.InterruptStatusOffset,
                                  lib.InterruptEnableOffset,
                                  lib.GpeStatusOffset,
                                  lib.GpeEnableOffset,
                                  lib.SmiStatusOffset,
                                  lib.SmiEnableOffset,
                                  lib.NmiStatusOffset,
                                  lib.NmiEnableOffset,
                                  lib.PadConfigLockOffset,
                                  lib.OutputLockOffset,
                                  lib.PadConfigOffset,
                                  lib.PadCount};
    const uint16_t hwFields[] = {
        hw.port,      hw.ownership,     hw.hostOwnership, hw.interruptStatus, hw.interruptEnable,
        hw.gpeStatus, hw.gpeEnable,     hw.smiStatus,     hw.smiEnable,       hw.nmiStatus,
        hw.nmiEnable, hw.padConfigLock, hw.outputLock,    hw.padConfig,       hw.padCount};
    for (size_t f = 0; f < std::size(libFields); ++f) {
      EXPECT_EQ(libFields[f], hwFields[f]) << "group " << g << " field " << f;
    }
  }
}

TEST(GpioPads, PadValidity) {
  struct Case {
    fw::GpioPad pad;
    bool valid;
  };
  // A pad holds the chipset id in bits 24-27 (0xB), the group index in bits 16-20 and the pad
  // number in bits 0-8. A pad is valid when the id matches, the group is below 20 and the number
  // is below that group's pad count.
  const Case cases[] = {
      {0x0B000000, true},  {0x0B130008, true},   // group 19 has 9 pads
      {0x0B130009, false}, {0x0B050014, true},   // group 5 has 21
      {0x0B050015, false}, {0x0B140000, false},  // group index 20
      {0x0B1F0000, false}, {0x0A050012, false},  // chipset id 0xA
      {0x1B050012, true},  {0xFBE50012, true},   // bits 28-31 and 21-23 are not examined
      {0x0B05FE12, true},  {0x0B0701FF, false},  // bits 9-15 neither; pad number 511
  };
  for (const Case& c : cases) EXPECT_EQ(fw::GpioIsPadValid(c.pad), c.valid) << std::hex << c.pad;
}

TEST(GpioPads, GroupDwordValidityAndPadCount) {
  struct Case {
    fw::GpioGroup group;
    uint32_t dword;
    bool valid;
  };
  // The high byte of a group holds the chipset id and the low byte the index. A dword of
  // 0xFFFFFFFF is refused outright rather than wrapping to a small offset.
  const Case cases[] = {{0x0B05, 0, true},          {0x0B05, 1, false}, {0x0B13, 0, true},
                        {0x0B14, 0, false},         {0x0C05, 0, false}, {0x0AFF, 0, false},
                        {0x0B00, 0xFFFFFFFF, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(fw::GpioIsGroupDwordValid(c.group, c.dword), c.valid)
        << std::hex << c.group << "/" << c.dword;
  }
  EXPECT_EQ(fw::GpioGetPadCount(0x0B07), 28u);
  EXPECT_EQ(fw::GpioGetPadCount(0x0C07), 28u);  // chipset bits not examined
  // Groups at index 20 or above report 0 pads instead of failing.
  EXPECT_EQ(fw::GpioGetPadCount(0x0B14), 0u);
  EXPECT_EQ(fw::GpioGetPadCount(0x0B1F), 0u);
}

// Indexed by GpioRegisterKind value. The order must match HardwareField and the kind enum, and
// unknown kinds give "".
std::string KindName(uint32_t kind) {
  const char* names[] = {"HOSTSW_OWN", "GPI_GPE_EN", "GPI_GPE_STS",  "GPI_SMI_EN", "GPI_SMI_STS",
                         "GPI_NMI_EN", "PADCFGLOCK", "PADCFGLOCKTX", "GPI_IS"};
  return kind < std::size(names) ? names[kind] : "";
}

// The hardware's offset of the register a kind names (0xFFFF: none).
uint16_t HardwareField(uint32_t group, uint32_t kind) {
  const sim::GpioGroupLayout& hw = sim::kGpioGroupLayout[group];
  const uint16_t fields[] = {hw.hostOwnership, hw.gpeEnable,  hw.gpeStatus,
                             hw.smiEnable,     hw.smiStatus,  hw.nmiEnable,
                             hw.padConfigLock, hw.outputLock, hw.interruptStatus};
  // Kind 9 and above have no register. A group lacking a register holds 0xFFFF in its layout
  // field, as group 1 does for SMI.
  return kind < std::size(fields) ? fields[kind] : 0xFFFF;
}

// Every kind of every group reads the register of that name, or is refused without an access
// where the hardware has none.
TEST(GpioPads, ReadRegisterReachesTheNamedRegisterOfEveryGroup) {
  GpioBoard hw;
  for (uint32_t g = 0; g < fw::GpioGroupCount; ++g) {
    // The loop runs through kind 9 so that the refusal of an unknown kind is checked for every
    // group.
    for (uint32_t kind = 0; kind <= 9; ++kind) {
      hw.board.trace.Clear();
      // The sentinel shows whether a refused read left the output untouched.
      uint32_t value = 0xDEADBEEF;
      const fw::EfiStatus status =
          fw::GpioReadRegister(fw::GpioRegisterKind(kind), 0x0B00 + g, 0, value);
      const std::vector<std::string> accesses = AccessList(hw.board.trace);
      const bool exists = HardwareField(g, kind) != 0xFFFF;
      if (!exists) {
        EXPECT_EQ(status, fw::EFI_UNSUPPORTED) << g << "/" << kind;
        EXPECT_TRUE(accesses.empty());
        EXPECT_EQ(value, 0xDEADBEEFu);
        continue;
      }
      ASSERT_EQ(status, fw::EFI_SUCCESS) << g << "/" << kind;
      ASSERT_EQ(accesses.size(), 1u);
      // Exactly one read is expected, named after the kind, which confirms that both the group and
      // the offset were chosen correctly.
      EXPECT_EQ(accesses[0],
                "R32 grp" + std::to_string(g) + " " + KindName(kind) + " -> 0x00000000")
          << g << "/" << kind;
      EXPECT_EQ(value, 0u);
    }
  }
}

TEST(GpioPads, ReadRegisterAddressesAndRefusals) {
  GpioBoard hw;
  uint32_t value = 0;
  ASSERT_EQ(fw::GpioReadRegister(fw::GpioRegOutputLock, 0x0B05, 0, value), fw::EFI_SUCCESS);
  ASSERT_EQ(fw::GpioReadRegister(fw::GpioRegGpeEnable, 0x0B05, 0, value), fw::EFI_SUCCESS);
  const auto& records = hw.board.trace.records();
  ASSERT_EQ(records.size(), 2u);
  // The port goes into bits 16-23 and the register offset into the low 16 bits. Port 0x6D with
  // output-lock offset 0x94 gives 0xFD6D0094; with GPE-enable offset 0x168 it gives 0xFD6D0168.
  EXPECT_EQ(records[0].address, 0xFD6D0094u);
  EXPECT_EQ(records[1].address, 0xFD6D0168u);

  hw.board.trace.Clear();
  value = 0x5555;
  EXPECT_EQ(fw::GpioReadRegister(fw::GpioRegSmiEnable, 0x0B01, 0, value), fw::EFI_UNSUPPORTED);
  EXPECT_EQ(fw::GpioReadRegister(fw::GpioRegisterKind(9), 0x0B05, 0, value), fw::EFI_UNSUPPORTED);
  // Beyond the table or the group's only dword: another group's register would be read.
  EXPECT_EQ(fw::GpioReadRegister(fw::GpioRegGpeEnable, 0x0B05, 1, value),
            fw::EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw::GpioReadRegister(fw::GpioRegGpeEnable, 0x0B1F, 0, value),
            fw::EFI_INVALID_PARAMETER);
  EXPECT_EQ(value, 0x5555u);
  EXPECT_TRUE(hw.board.trace.records().empty());
}

TEST(GpioPads, OwnershipOfAPad) {
  // Pad 18 is slot 2 (bits 8-11) of the register of pads 16-23; only the slot's low two bits
  // carry the owner.
  struct Case {
    uint32_t slot;
    uint32_t ownership;
  };
  for (const Case& c : {Case{0x0, 0}, Case{0x1, 1}, Case{0x2, 2}, Case{0x3, 3}, Case{0x4, 0},
                        Case{0xC, 0}, Case{0xD, 1}}) {
    GpioBoard hw;
    // Every other slot is 0xF, so reading the wrong slot would give owner 3. Slots 0x4, 0xC and
    // 0xD show that bits 2-3 are dropped.
    const uint32_t reg = c.slot << 8 | 0xFFFFF0FF;  // every other slot: 0xF
    hw.gpio.SetRegister(0x6D, 0x3C, reg);
    uint32_t ownership = 0xFF;
    ASSERT_EQ(fw::GpioGetPadOwnership(0x0B050012, ownership), fw::EFI_SUCCESS);
    EXPECT_EQ(ownership, c.ownership) << c.slot;
    EXPECT_EQ(fw::GpioIsPadHostOwned(0x0B050012), c.ownership == 0) << c.slot;
    // The one ownership register is read once by each of the two calls, hence x2.
    EXPECT_EQ(AccessList(hw.board.trace),
              std::vector<std::string>{"R32 grp5 PAD_OWN pads 16-23 -> " + gpio_test::Hex(reg, 8) +
                                       " x2"});
    EXPECT_EQ(hw.board.trace.records()[0].address, 0xFD6D003Cu);
  }
  GpioBoard hw;
  uint32_t ownership = 0xFF;
  EXPECT_EQ(fw::GpioGetPadOwnership(0x0B050015, ownership), fw::EFI_INVALID_PARAMETER);
  EXPECT_EQ(ownership, 0xFFu);
  EXPECT_FALSE(fw::GpioIsPadHostOwned(0x0B140000));
  EXPECT_TRUE(hw.board.trace.records().empty());
}

// Every dword of every pad of every group lies where the hardware has that pad's dword.
TEST(GpioPads, PadConfigAddressOfEveryPad) {
  GpioBoard hw;
  EXPECT_EQ(fw::GpioPadConfigAddress(0x0B050012, 0), 0xFD6D0AA0u);
  for (uint32_t g = 0; g < fw::GpioGroupCount; ++g) {
    for (uint32_t n = 0; n < fw::GpioGetPadCount(0x0B00 + g); ++n) {
      for (uint32_t dw = 0; dw < 4; ++dw) {
        hw.board.trace.Clear();
        // Reading each computed address makes the simulator's trace name the register it landed
        // on, for all four dwords of every pad.
        fw::MmioRead32(fw::GpioPadConfigAddress(0x0B000000 | g << 16 | n, dw));
        ASSERT_EQ(
            hw.board.trace.RegisterName(hw.board.trace.records()[0]),
            "grp" + std::to_string(g) + " pad" + std::to_string(n) + " DW" + std::to_string(dw));
      }
    }
  }
  // An invalid group yields address 0 instead of an address inside another group.
  EXPECT_EQ(fw::GpioPadConfigAddress(0x0B140000, 0), 0u);
}

}  // namespace
