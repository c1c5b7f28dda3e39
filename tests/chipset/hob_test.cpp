// GUID-extension HOB helpers over the simulated PEI core.
#include "chipset/hob.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/board.h"
#include "sim/pei/pei_core.h"
#include "uefi/guids.h"

namespace {

constexpr uefi::EFI_GUID kOther = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};

struct PeiFixture : ::testing::Test {
  sim::Board board;
  sim::VariableStore variables;
  sim::PeiCore core{board, variables, {.hobMemoryBytes = 0x1000}};
};

using HobHelpers = PeiFixture;

// fw::PeiServicesTable finds the services through a pointer-sized slot just below board.idtBase.
// The test reads that slot with memcpy, so no alignment is assumed, and checks that it holds the
// core's services pointer.
TEST_F(HobHelpers, ServicesPointerSitsJustBelowTheIdtBase) {
  EXPECT_EQ(fw::PeiServicesTable(), core.Services());
  uintptr_t slot;
  std::memcpy(&slot, reinterpret_cast<void*>(board.idtBase - sizeof slot), sizeof slot);
  EXPECT_EQ(slot, reinterpret_cast<uintptr_t>(core.Services()));
}

TEST_F(HobHelpers, CreatedHobIsFoundAgainBehindOthers) {
  // A GUID HOB with another name goes in first, so every later search has to walk past it.
  core.AddGuidHob(kOther, std::vector<uint8_t>(8, 0x11));
  // Before the create, the only GUID HOB has another name, so the search returns null.
  EXPECT_EQ(fw::HobFindGuidExtension(uefi::kLpcRangeHobGuid), nullptr);

  void* data = fw::HobCreateGuidExtension(uefi::kLpcRangeHobGuid, 56);
  ASSERT_NE(data, nullptr);
  uefi::EFI_HOB_GUID_TYPE* hob = fw::HobFindGuidExtension(uefi::kLpcRangeHobGuid);
  ASSERT_NE(hob, nullptr);
  // The returned data pointer lies 24 bytes into the HOB: the 8-byte generic header, then the
  // 16-byte name.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(hob) + 24, data);
  EXPECT_EQ(hob->Header.HobType, uefi::EFI_HOB_TYPE_GUID_EXTENSION);
  // HobLength covers the header, the name and the data: 8 + 16 + 56 = 80.
  EXPECT_EQ(hob->Header.HobLength, 80);
  EXPECT_EQ(std::memcmp(&hob->Name, &uefi::kLpcRangeHobGuid, 16), 0);

  // The core's own list walk cross-checks the helper's view of the new HOB.
  auto summary = core.FindGuidHob(uefi::kLpcRangeHobGuid);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->data, data);
  EXPECT_EQ(summary->dataSize, 56u);
  // There are two GUID HOBs: the kOther one added above and the one just created.
  EXPECT_EQ(core.GuidHobs().size(), 2u);
  EXPECT_EQ(core.EndOfHobList()->HobType, uefi::EFI_HOB_TYPE_END_OF_HOB_LIST);
  // The new HOB was appended in front of the end-of-list HOB, which now starts right after the 56
  // data bytes. 80 is a multiple of 8, so no padding comes between them.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(core.EndOfHobList()), static_cast<uint8_t*>(data) + 56);
}

// Look-alikes the walk must not return: the name at offset 8 of a HOB of another type, and a
// whole GUID HOB written past the end-of-list HOB.
TEST_F(HobHelpers, WalkSkipsOtherTypesAndStopsAtEndOfList) {
  // The 24-byte body begins with the searched name, so the name sits at offset 8 of a type-3 HOB,
  // where a GUID HOB would keep it.
  std::vector<uint8_t> lookAlike(24, 0);
  std::memcpy(lookAlike.data(), &uefi::kLpcRangeHobGuid, 16);
  core.AddHob(0x0003, lookAlike);
  uint8_t* end = reinterpret_cast<uint8_t*>(core.EndOfHobList());
  // The header is {GUID-extension type, length 24, 0}, a well-formed GUID HOB in every respect
  // except its position.
  uefi::EFI_HOB_GUID_TYPE beyond{{uefi::EFI_HOB_TYPE_GUID_EXTENSION, 24, 0}, kOther};
  // It is written at end + 8, just past the 8-byte end-of-list header, so the list's terminator
  // still comes first.
  std::memcpy(end + 8, &beyond, sizeof beyond);
  EXPECT_EQ(fw::HobFindGuidExtension(uefi::kLpcRangeHobGuid), nullptr);
  EXPECT_EQ(fw::HobFindGuidExtension(kOther), nullptr);
}

// A HOB whose length is below its header's size would hold the walk in place for ever: the
// corrupt list ends the search.
TEST_F(HobHelpers, HobShorterThanItsHeaderEndsTheWalk) {
  // AddHob returns the header pointer, which lets the test corrupt the length after the list is
  // built.
  auto* corrupt = core.AddHob(0x0003, std::vector<uint8_t>(8));
  core.AddGuidHob(uefi::kLpcRangeHobGuid, std::vector<uint8_t>(56, 0));
  ASSERT_NE(fw::HobFindGuidExtension(uefi::kLpcRangeHobGuid), nullptr);
  // A length of 0 is below the 8-byte header.
  corrupt->HobLength = 0;
  EXPECT_EQ(fw::HobFindGuidExtension(uefi::kLpcRangeHobGuid), nullptr);
}

// A GUID HOB too short for its name (8 to 23 bytes) ends the search as well: the walk neither
// compares it, even when the bytes after it hold the name, nor looks at anything behind it.
TEST_F(HobHelpers, GuidHobShorterThanItsHeaderEndsTheWalk) {
  std::vector<uint8_t> body(16, 0);
  std::memcpy(body.data(), &uefi::kLpcRangeHobGuid, 16);
  // A 16-byte body gives a 24-byte GUID HOB that names kLpcRangeHobGuid, which the first assertion
  // finds.
  auto* shortHob = core.AddHob(uefi::EFI_HOB_TYPE_GUID_EXTENSION, body);
  core.AddGuidHob(kOther, std::vector<uint8_t>(8, 0));
  ASSERT_NE(fw::HobFindGuidExtension(uefi::kLpcRangeHobGuid), nullptr);
  ASSERT_NE(fw::HobFindGuidExtension(kOther), nullptr);
  // 23 is the largest length below the 24 bytes of header plus name. The name's bytes stay in
  // memory the whole time.
  for (uint16_t length : {8, 16, 23}) {
    shortHob->HobLength = length;
    EXPECT_EQ(fw::HobFindGuidExtension(uefi::kLpcRangeHobGuid), nullptr) << length;
    EXPECT_EQ(fw::HobFindGuidExtension(kOther), nullptr) << length;
  }
}

// There are three ways the create fails. The core refuses through its config flag. 0x2000 data
// bytes do not fit the fixture's 0x1000 bytes of HOB memory. 0x10000 + 24 bytes exceeds what a
// 16-bit HobLength can hold.
TEST_F(HobHelpers, RefusedCreateHobGivesNoneAndLeavesTheListAlone) {
  struct Case {
    const char* what;
    bool failCreateHob;
    uint32_t dataSize;
  };
  const Case cases[] = {
      {"core refuses", true, 56},
      {"list full", false, 0x2000},
      {"beyond a HOB length", false, 0x10000},
  };
  for (const Case& c : cases) {
    // The flag is set on every pass, so the later cases run with it false and fail on size alone.
    core.config.failCreateHob = c.failCreateHob;
    // The end is captured per case, so each case on its own must leave the end-of-list HOB where
    // it was.
    uint8_t* endBefore = reinterpret_cast<uint8_t*>(core.EndOfHobList());
    EXPECT_EQ(fw::HobCreateGuidExtension(uefi::kLpcRangeHobGuid, c.dataSize), nullptr) << c.what;
    EXPECT_EQ(reinterpret_cast<uint8_t*>(core.EndOfHobList()), endBefore) << c.what;
    EXPECT_EQ(fw::HobFindGuidExtension(uefi::kLpcRangeHobGuid), nullptr) << c.what;
  }
}

}  // namespace

namespace {

using Codes = uefi::EfiStatusCodes<uefi::PeiStatus>;

TEST(SimPeiCore, PpisAreLocatedOnlyWhenConfigured) {
  struct Case {
    bool variable, stall;
  };
  for (Case c : {Case{true, true}, Case{false, true}, Case{true, false}}) {
    sim::Board board;
    sim::VariableStore variables;
    sim::PeiCore core{board, variables, {.variablePpi = c.variable, .stallPpi = c.stall}};
    const uefi::EFI_PEI_SERVICES** ps = core.Services();
    void* ppi = nullptr;
    EXPECT_EQ((*ps)->LocatePpi(ps, &uefi::kEfiPeiReadOnlyVariable2PpiGuid, 0, nullptr, &ppi),
              c.variable ? Codes::Success : Codes::NotFound);
    EXPECT_EQ((*ps)->LocatePpi(ps, &uefi::kEfiPeiStallPpiGuid, 0, nullptr, &ppi),
              c.stall ? Codes::Success : Codes::NotFound);
    // Index 1 asks for a second stall instance. It is NotFound even when the stall PPI is
    // installed.
    EXPECT_EQ((*ps)->LocatePpi(ps, &uefi::kEfiPeiStallPpiGuid, 1, nullptr, &ppi), Codes::NotFound);
  }
}

TEST(SimPeiCore, StallAdvancesTheClockAndVariablesComeFromTheStore) {
  sim::Board board;
  sim::VariableStore variables;
  variables.Set(u"Setup", uefi::kSetupVariableGuid, {1, 2, 3});
  sim::PeiCore core{board, variables};
  const uefi::EFI_PEI_SERVICES** ps = core.Services();

  uefi::EFI_PEI_STALL_PPI* stall = nullptr;
  ASSERT_EQ((*ps)->LocatePpi(ps, &uefi::kEfiPeiStallPpiGuid, 0, nullptr,
                             reinterpret_cast<void**>(&stall)),
            Codes::Success);
  // Moving the clock by 5 us first gives the recorded call a non-zero time stamp to check.
  board.clock.AdvanceUs(5);
  EXPECT_EQ(stall->Stall(ps, stall, 100000), Codes::Success);
  // 5 us before plus the 100000 us stall is 100005 us, which is 100005 × 10^6 ps.
  EXPECT_EQ(board.clock.Picoseconds(), 100005ull * 1000000);
  const std::vector<sim::CoreCall> stalls = board.CallsTo("PEI", "Stall");
  ASSERT_EQ(stalls.size(), 1u);
  // The call records the clock at entry: 5 us = 5,000,000 ps.
  EXPECT_EQ(stalls[0].ps, 5000000u);
  EXPECT_EQ(stalls[0].microseconds, 100000u);

  uefi::EFI_PEI_READ_ONLY_VARIABLE2_PPI* var = nullptr;
  ASSERT_EQ((*ps)->LocatePpi(ps, &uefi::kEfiPeiReadOnlyVariable2PpiGuid, 0, nullptr,
                             reinterpret_cast<void**>(&var)),
            Codes::Success);
  uint8_t data[2] = {};
  uefi::UINTN size = sizeof data;
  // The 2-byte buffer is smaller than the 3-byte variable. The call fails and sets size to the
  // length needed, 3.
  EXPECT_EQ(var->GetVariable(var, u"Setup", &uefi::kSetupVariableGuid, nullptr, &size, data),
            Codes::BufferTooSmall);
  EXPECT_EQ(size, 3u);
  uint8_t big[4] = {};
  size = sizeof big;
  EXPECT_EQ(var->GetVariable(var, u"Setup", &uefi::kSetupVariableGuid, nullptr, &size, big),
            Codes::Success);
  EXPECT_EQ(big[2], 3);
  EXPECT_EQ(var->NextVariableName(var, &size, nullptr, nullptr), Codes::Unsupported);

  using Service = uefi::PeiStatus(EFIAPI*)(const uefi::EFI_PEI_SERVICES**);
  // The simulated NotifyPpi is called with only the services pointer. It answers Unsupported and
  // is logged as the board's latest core call.
  EXPECT_EQ(reinterpret_cast<Service>((*ps)->NotifyPpi)(ps), Codes::Unsupported);
  ASSERT_FALSE(board.calls.empty());
  EXPECT_EQ(board.calls.back().core, "PEI");
  EXPECT_EQ(board.calls.back().service, "NotifyPpi");
}

}  // namespace
