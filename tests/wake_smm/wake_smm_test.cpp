// BoardWakeSmm against the simulated board and firmware core, loaded through the same entry
// point the image exports.
#include "wake_smm/wake_smm.h"

#include <gtest/gtest.h>

#include <functional>

#include "sim/devices/gpe0.h"
#include "sim/devices/onboard_pci.h"
#include "sim/devices/pm_timer.h"
#include "sim/devices/spi_controller.h"
#include "sim/dxe/smm_core.h"
#include "tests/support/access_list.h"
#include "uefi/guids.h"

namespace {

using Codes = sim::DxeCodes;
using testing_support::AccessList;

std::vector<uint8_t> SetupBytes(std::vector<uint8_t> options, size_t size = 2703) {
  std::vector<uint8_t> data(size, 0);
  for (size_t i = 0; i < options.size() && 2698 + i < size; ++i) data[2698 + i] = options[i];
  return data;
}

struct RigConfig {
  sim::SmmCoreConfig smm = {};
  sim::BootScriptConfig script = {};
  sim::SpiControllerConfig spi = {};
  uint32_t enableInitial = 0;
  bool setupPresent = true;
  std::vector<uint8_t> setup = SetupBytes({1, 1, 1, 1});
};

// One board with the driver's hardware and firmware core.
struct Rig {
  explicit Rig(const RigConfig& c = {})
      : timer(board),
        spi(board, c.spi),
        gpe(board, {.status96Initial = 0xFFFFFFFF, .enable96Initial = c.enableInitial}),
        pci(sim::AddOnboardPciFunction(board)),
        dxe(board, variables),
        script(c.script),
        smm(board, dxe, script, c.smm) {
    if (c.setupPresent) variables.Set(u"Setup", uefi::kSetupVariableGuid, c.setup);
  }

  // What loading the driver does: fresh globals, start-up, entry.
  uefi::DxeStatus Load() {
    fw::BoardWakeSmmResetGlobals();
    return fw::BoardWakeSmmEntryPoint(dxe.NewHandle(), dxe.SystemTable());
  }

  // Boot-script Writes made through the SMM save-state protocol, failed ones included.
  size_t ScriptWrites() const {
    return board.CallsTo("SMM", "EFI_S3_SMM_SAVE_STATE_PROTOCOL.Write").size();
  }

  // Accesses of one sleep entry, GPE and PCI only.
  std::vector<std::string> Enter(uint32_t type) {
    board.trace.Clear();
    smm.EnterSx(type);
    return AccessList(board.trace);
  }

  sim::Board board;
  sim::PmTimer timer;
  sim::SpiController spi;
  sim::Gpe0 gpe;
  sim::PciFunction& pci;
  sim::VariableStore variables;
  sim::DxeCore dxe;
  sim::BootScript script;
  sim::SmmCore smm;
};

// The reads of the first S3 entry's boot-script record of 0:29.6, with the function's values.
std::vector<std::string> PciStateReads(const Rig& rig) {
  char bar1[40], bar0[40], command[40];
  std::snprintf(bar1, sizeof bar1, "R32 BAR1 -> 0x%08X", unsigned(rig.pci.Get(0x14, 4)));
  std::snprintf(bar0, sizeof bar0, "R32 BAR0 -> 0x%08X", unsigned(rig.pci.Get(0x10, 4)));
  std::snprintf(command, sizeof command, "R8 CMD -> 0x%02X", unsigned(rig.pci.Get(0x04, 1)));
  return {bar1, bar0, command};
}

TEST(BoardWakeSmm, HealthyLoadRegistersFourHandlersAfterTheSpiStartup) {
  Rig rig;
  EXPECT_EQ(rig.Load(), Codes::Success);
  EXPECT_EQ(rig.spi.frames.size(), 5u);
  ASSERT_EQ(rig.variables.reads.size(), 1u);
  EXPECT_EQ(rig.variables.reads[0].name, "Setup");
  EXPECT_EQ(rig.variables.reads[0].sizeIn, 2703u);

  std::vector<std::string> located;
  for (const sim::ProtocolLookup& l : rig.smm.locateLog) located.push_back(sim::GuidText(l.guid));
  const std::vector<std::string> expectedLocates = {
      "320AFE62-E593-49CB-A9F1-D4C2F4AF014C",  // S3 SMM save state, at start-up
      "441FFA18-8714-421E-8C95-587080796FEE",  // required before registering
      "456D2859-A84B-4E47-A2EE-3276D886997D",  // Sx dispatch
      "1B1183FA-1823-46A7-8872-9C578755409D",  // power-button dispatch
  };
  EXPECT_EQ(located, expectedLocates);

  ASSERT_EQ(rig.smm.sxRegistrations.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rig.smm.sxRegistrations[i].context.Type, uefi::SxS3 + i);
    EXPECT_EQ(rig.smm.sxRegistrations[i].context.Phase, uefi::SxEntry);
  }
  ASSERT_EQ(rig.smm.powerButtonRegistrations.size(), 1u);
  EXPECT_EQ(rig.smm.powerButtonRegistrations[0].context.Phase, uefi::EfiPowerButtonEntry);

  rig.board.trace.Clear();
  EXPECT_EQ(rig.smm.PressPowerButton(), 1u);
  EXPECT_TRUE(AccessList(rig.board.trace).empty());
  EXPECT_EQ(rig.smm.dispatchLog.back().status, Codes::Success);
}

TEST(BoardWakeSmm, SleepEntriesProgramTheWakeEnablesFromTheOptions) {
  struct Case {
    std::vector<uint8_t> options;  // "Setup" bytes 2698..2701
    uint32_t enableBefore;
    uint32_t s3s4, s5;
  };
  const Case cases[] = {
      {{1, 0, 0, 0}, 0x00000000, 0x00002800, 0x00000000},
      {{1, 1, 1, 1}, 0x00000000, 0x0001AA00, 0x00018200},
      {{0, 0, 0, 0}, 0xFFFFFFFF, 0xFFFE55FF, 0xFFFE7DFF},
      {{2, 0xFF, 0, 0x80}, 0x00000000, 0x0000AA00, 0x00008200},  // any nonzero byte is set
      {{0, 1, 0, 0}, 0x00002800, 0x00000200, 0x00002A00},        // S5 keeps bits 11 and 13
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    RigConfig config;
    config.setup = SetupBytes(c.options);
    config.enableInitial = c.enableBefore;
    Rig rig(config);
    ASSERT_EQ(rig.Load(), Codes::Success);
    for (uint32_t type : {uefi::SxS3, uefi::SxS4, uefi::SxS5}) {
      SCOPED_TRACE(type);
      rig.gpe.enable[3] = c.enableBefore;
      rig.gpe.status[3] = 0xFFFFFFFF;
      const std::vector<std::string> accesses = rig.Enter(type);
      char enable[40], written[40];
      std::snprintf(enable, sizeof enable, "R32 GPE0_EN_127_96 -> 0x%08X", c.enableBefore);
      std::snprintf(written, sizeof written, "W32 GPE0_EN_127_96 <- 0x%08X",
                    type == uefi::SxS5 ? c.s5 : c.s3s4);
      std::vector<std::string> expected = {"W32 GPE0_STS_127_96 <- 0xFFFFFFFF", enable, written};
      // The first S3 entry goes on with the PCI function it records; nothing else is touched.
      if (type == uefi::SxS3) {
        for (const std::string& read : PciStateReads(rig)) expected.push_back(read);
      }
      EXPECT_EQ(accesses, expected);
      EXPECT_EQ(rig.gpe.Status96(), 0u);
    }
  }
}

// Leaves a large stretch of stack full of ones, where the entry's buffer will lie.
__attribute__((noinline)) void DirtyStack() {
  volatile uint8_t junk[16384];
  for (size_t i = 0; i < sizeof junk; ++i) junk[i] = 0xFF;
}

TEST(BoardWakeSmm, UnusableSetupLeavesOptionsClearButHandlersRegistered) {
  struct Case {
    const char* name;
    std::function<void(RigConfig&)> setup;
    uint32_t s3;  // enable value written at S3 entry from all ones
  };
  const Case cases[] = {
      {"missing", [](RigConfig& c) { c.setupPresent = false; }, 0xFFFE55FF},
      {"larger than 2703 bytes",
       [](RigConfig& c) {
         c.setup = SetupBytes({1, 1, 1, 1}, 2704);
       },
       0xFFFE55FF},
      // Bytes past the returned data are zero, whatever the stack held.
      {"only 2699 bytes",
       [](RigConfig& c) {
         c.setup = SetupBytes({1, 1, 1, 1}, 2699);
       },
       0xFFFE7DFF},
      {"exactly 2702 bytes",
       [](RigConfig& c) {
         c.setup = SetupBytes({1, 1, 1, 1}, 2702);
       },
       0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RigConfig config;
    config.enableInitial = 0xFFFFFFFF;
    c.setup(config);
    Rig rig(config);
    DirtyStack();
    EXPECT_EQ(rig.Load(), Codes::Success);
    EXPECT_EQ(rig.smm.sxRegistrations.size(), 3u);
    EXPECT_EQ(rig.smm.powerButtonRegistrations.size(), 1u);
    rig.smm.EnterSx(uefi::SxS3);
    EXPECT_EQ(rig.gpe.Enable96(), c.s3);
  }
  // A failing read is the same as a missing variable.
  Rig rig(RigConfig{.enableInitial = 0xFFFFFFFF});
  rig.variables.failReads = true;
  EXPECT_EQ(rig.Load(), Codes::Success);
  rig.smm.EnterSx(uefi::SxS3);
  EXPECT_EQ(rig.gpe.Enable96(), 0xFFFE55FFu);
}

TEST(BoardWakeSmm, DeviceStateIsRecordedAtTheFirstS3EntryOfEachLoad) {
  Rig rig;
  ASSERT_EQ(rig.Load(), Codes::Success);
  rig.smm.EnterSx(uefi::SxS4);
  rig.smm.EnterSx(uefi::SxS5);
  EXPECT_TRUE(rig.script.entries.empty());
  EXPECT_FALSE(fw::gWakeSmm.BootScriptSaved);

  rig.pci.Set(0x14, 4, 0xFE011000);
  rig.pci.Set(0x10, 4, 0xFE010000);
  rig.pci.Set(0x04, 2, 0x0006);
  const std::vector<std::string> expected = {
      "W32 GPE0_STS_127_96 <- 0xFFFFFFFF",
      "R32 GPE0_EN_127_96 -> 0x0001AA00",
      "W32 GPE0_EN_127_96 <- 0x0001AA00",
      "R32 BAR1 -> 0xFE011000",
      "R32 BAR0 -> 0xFE010000",
      "R8 CMD -> 0x06",
  };
  EXPECT_EQ(rig.Enter(uefi::SxS3), expected);
  const std::vector<std::string> recorded = {
      "PCI_CONFIG_WRITE Uint32 0x001D0614 <- 0xFE011000 (SMM)",
      "PCI_CONFIG_WRITE Uint32 0x001D0610 <- 0xFE010000 (SMM)",
      "PCI_CONFIG_WRITE Uint8 0x001D0604 <- 0x06 (SMM)",
  };
  auto described = [&] {
    std::vector<std::string> out;
    for (const auto& e : rig.script.entries) out.push_back(sim::BootScript::Describe(e));
    return out;
  };
  EXPECT_EQ(described(), recorded);
  EXPECT_TRUE(fw::gWakeSmm.BootScriptSaved);

  // Later S3 entries record nothing, even when the device changed, and read it no more.
  rig.pci.Set(0x10, 4, 0xFE020000);
  const std::vector<std::string> later = {"W32 GPE0_STS_127_96 <- 0xFFFFFFFF",
                                          "R32 GPE0_EN_127_96 -> 0x0001AA00",
                                          "W32 GPE0_EN_127_96 <- 0x0001AA00"};
  EXPECT_EQ(rig.Enter(uefi::SxS3), later);
  EXPECT_EQ(rig.script.entries.size(), 3u);

  // The resume path puts the recorded state back.
  rig.pci.Set(0x14, 4, 0);
  rig.pci.Set(0x04, 1, 0);
  rig.script.Replay(rig.board);
  EXPECT_EQ(rig.pci.Get(0x14, 4), 0xFE011000u);
  EXPECT_EQ(rig.pci.Get(0x10, 4), 0xFE010000u);
  EXPECT_EQ(rig.pci.Get(0x04, 1), 0x06u);

  // A new load records once more.
  rig.script.entries.clear();
  ASSERT_EQ(rig.Load(), Codes::Success);
  rig.smm.EnterSx(uefi::SxS3);
  rig.smm.EnterSx(uefi::SxS3);
  EXPECT_EQ(rig.script.entries.size(), 3u);
}

TEST(BoardWakeSmm, MissingOrFailingServicesAreNeverCalledThrough) {
  struct Case {
    const char* name;
    std::function<void(RigConfig&)> setup;
    uefi::DxeStatus status;
    uint32_t registerCalls;  // both dispatchers, failed calls included
    size_t sxHandlers, powerButtonHandlers, frames;
    size_t writeCalls;  // boot-script Write calls at an S3 entry
    bool saved;         // BootScriptSaved afterwards
  };
  const Case cases[] = {
      {"healthy", [](RigConfig&) {}, Codes::Success, 4, 3, 1, 5, 3, true},
      {"SMM base protocol absent", [](RigConfig& c) { c.smm.base2Present = false; },
       Codes::NotFound, 0, 0, 0, 5, 0, false},
      {"not in SMM", [](RigConfig& c) { c.smm.inSmm = false; }, Codes::Success, 0, 0, 0, 5, 0,
       false},
      {"GetSmstLocation fails", [](RigConfig& c) { c.smm.getSmstFails = true; }, Codes::Unsupported,
       0, 0, 0, 5, 0, false},
      {"required protocol absent", [](RigConfig& c) { c.smm.requiredProtocolPresent = false; },
       Codes::NotFound, 0, 0, 0, 5, 3, true},
      {"Sx dispatch absent", [](RigConfig& c) { c.smm.sxDispatchPresent = false; }, Codes::Success,
       1, 0, 1, 5, 3, true},
      {"power-button dispatch absent",
       [](RigConfig& c) { c.smm.powerButtonDispatchPresent = false; }, Codes::Success, 3, 3, 0, 5,
       3, true},
      // Each failure is ignored and the next registration still attempted.
      {"Register fails", [](RigConfig& c) { c.smm.registerFails = true; }, Codes::Success, 4, 0, 0,
       5, 3, true},
      // Nothing can be recorded, so the flag does not claim it was.
      {"S3 SMM save state absent", [](RigConfig& c) { c.smm.s3SmmSaveStatePresent = false; },
       Codes::Success, 4, 3, 1, 5, 0, false},
      // Write failures are ignored: the state is not offered again.
      {"boot-script Write fails", [](RigConfig& c) { c.script.writeFails = true; }, Codes::Success,
       4, 3, 1, 5, 3, true},
      {"SPI controller absent", [](RigConfig& c) { c.spi.present = false; }, Codes::Success, 4, 3,
       1, 0, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RigConfig config;
    c.setup(config);
    Rig rig(config);
    EXPECT_EQ(rig.Load(), c.status);
    EXPECT_EQ(rig.smm.registerCalls, c.registerCalls);
    EXPECT_EQ(rig.smm.sxRegistrations.size(), c.sxHandlers);
    EXPECT_EQ(rig.smm.powerButtonRegistrations.size(), c.powerButtonHandlers);
    EXPECT_EQ(rig.spi.frames.size(), c.frames);
    // Called directly: the handler must cope with whatever start-up found.
    EXPECT_EQ(fw::OnS3Entry(nullptr, nullptr, nullptr, nullptr), Codes::Success);
    EXPECT_EQ(rig.gpe.Enable96(), 0x0001AA00u);
    EXPECT_EQ(rig.ScriptWrites(), c.writeCalls);
    EXPECT_EQ(fw::gWakeSmm.BootScriptSaved, c.saved);
    fw::OnS3Entry(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(rig.ScriptWrites(), c.writeCalls);
  }
}

}  // namespace
