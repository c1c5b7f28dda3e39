// The S3 restore check on a small board: each path by which a register reaches the check (a bus
// write, 0xCF8/0xCFC, a completed sideband write, the Super I/O's index port), and what makes a
// lost register a failure (the resume path writes it, or a boot-script entry does) or a warning
// of the module that programmed it (nothing on the resume path writes it).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/course/s3_restore.h"
#include "sim/devices/gpio_communities.h"
#include "sim/devices/onboard_pci.h"
#include "sim/devices/pci_config_ports.h"
#include "sim/devices/sideband_bridge.h"
#include "sim/devices/super_io.h"
#include "sim/devices/watchdog.h"
#include "uefi/dxe.h"

namespace boardsim {
namespace {

using sim::Space;

struct SmallBoard {
  sim::Board board;
  sim::PciFunction& pci = sim::AddOnboardPciFunction(board);
  sim::PciConfigPorts& ports = board.Own<sim::PciConfigPorts>(board);
  sim::SidebandBridge& sideband = sim::AddSidebandBridge(board);
  sim::GpioCommunities& gpio = board.Own<sim::GpioCommunities>(board);
  sim::SuperIo& sio = sim::AddSuperIo(board);
  sim::Watchdog& watchdog = board.Own<sim::Watchdog>(board);
  std::vector<sim::GpioCommunities::RegisterValue> gpioPowerOn;
  ProgrammedState state{board.bus, sio};

  SmallBoard() {
    gpio.AttachTo(sideband);
    gpio.Registers(gpioPowerOn);
  }
  void Write(Space space, uint64_t address, unsigned width, uint64_t value) {
    board.bus.Write(space, address, width, value);
  }
  // The sleep takes what the core well held.
  void Sleep() {
    watchdog.ResetToPowerOn();
    pci.Set(sim::kPciCommandRegister, 2, 0);
    sio.ResetToPowerOn();
    gpio.EnterS3(gpioPowerOn);
  }
  void Follow(const std::string& step) { state.Follow(board.trace, sideband.messages(), step); }
};

constexpr uint64_t kSideband = sim::kEcamBase + (uint64_t(sim::SidebandBridge::kDevice) << 15) +
                               (uint64_t(sim::SidebandBridge::kFunction) << 12);

struct PathCase {
  const char* path;
  std::function<void(SmallBoard&, uint32_t)> program;  // writes value by the path
  uint32_t value, resumeValue;                         // before the sleep, on the resume path
  const char* lost;  // what the check says of the field: "<name> <now> after the resume, ..."
};

const PathCase kPaths[] = {
    {"bus write",
     [](SmallBoard& b, uint32_t v) { b.Write(Space::Io, sim::Watchdog::kTimerValuePort, 2, v); },
     0x12C, 0x12B, "watchdog WDT_TIMER_VALUE Timeout"},
    {"0xCF8/0xCFC",
     [](SmallBoard& b, uint32_t v) {
       // Bus 0, device 29, function 6, dword 1 (the command register).
       b.Write(Space::Io, sim::PciConfigPorts::kIndexPort, 4, 0x8000EE04);
       b.Write(Space::Io, sim::PciConfigPorts::kDataPort, 2, v);
     },
     0x0006, 0x0002, "pci-0:29.6 CMD"},
    {"sideband write",
     [](SmallBoard& b, uint32_t v) {
       // GpioLockUnlock to port 0x6D offset 0x0094: group 5's output lock.
       b.Write(Space::Mem, kSideband + sim::SidebandBridge::kAddress, 4, 0x6D000094);
       b.Write(Space::Mem, kSideband + sim::SidebandBridge::kExtAddress, 4, 0);
       b.Write(Space::Mem, kSideband + sim::SidebandBridge::kStatus, 2, 0x1300);
       b.Write(Space::Mem, kSideband + sim::SidebandBridge::kRouting, 2, 0xF000);
       b.Write(Space::Mem, kSideband + sim::SidebandBridge::kData, 4, v);
       b.Write(Space::Mem, kSideband + sim::SidebandBridge::kStatus, 2, 0x1301);
       for (int i = 0;
            i < 16 &&
            (b.board.bus.Read(Space::Mem, kSideband + sim::SidebandBridge::kStatus, 2) & 1);
            ++i) {
       }
     },
     0x00040000, 0x00000000, "PADCFGLOCKTX"},
    {"Super I/O index port",
     [](SmallBoard& b, uint32_t v) {
       for (uint8_t byte : {0x67, 0x67, 0x07}) b.Write(Space::Io, 0x4E, 1, byte);
       b.Write(Space::Io, 0x4F, 1, 3);  // logical device 3
       b.Write(Space::Io, 0x4E, 1, 0x60);
       b.Write(Space::Io, 0x4F, 1, v);
       b.Write(Space::Io, 0x4E, 1, 0xAA);
     },
     0x02, 0x03, "super-io LD 3 register 0x60"},
};

bool Says(const std::vector<std::string>& texts, const std::string& part) {
  for (const std::string& t : texts) {
    if (t.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(RestoreCheck, EachPathReachesTheCheckAndOwnershipDecidesFailureOrWarning) {
  for (const PathCase& c : kPaths) {
    for (const bool resumeWrites : {false, true}) {
      SCOPED_TRACE(std::string(c.path) + (resumeWrites ? ", the resume path writes it" : ""));
      SmallBoard b;
      b.board.trace.Step(0, "dxe.board", "BoardDxe");
      c.program(b, c.value);
      b.Follow("dxe.board");
      const std::vector<ProgrammedRegister> atSleep = b.state.AtSleep();
      b.state.ResumePathBegins({});
      b.Sleep();
      b.board.trace.Step(0, "resume.pei.gpio", "BoardGpioPei");
      if (resumeWrites) c.program(b, c.resumeValue);
      b.Follow("resume.pei.gpio");
      const RestoreCheck check = CheckRestored(atSleep, b.state);
      std::vector<std::string> warnings;
      for (const auto& [module, text] : check.warnings) {
        EXPECT_EQ(module, "BoardDxe") << text;
        warnings.push_back(text);
      }
      if (resumeWrites) {
        EXPECT_TRUE(Says(check.failures, c.lost)) << ::testing::PrintToString(check.failures);
        EXPECT_TRUE(Says(check.failures, "nothing restored it"));
        EXPECT_FALSE(Says(warnings, c.lost)) << ::testing::PrintToString(warnings);
      } else {
        EXPECT_TRUE(Says(warnings, c.lost)) << ::testing::PrintToString(warnings);
        EXPECT_TRUE(Says(warnings,
                         "BoardDxe programmed it (dxe.board) and no boot-script entry "
                         "writes it; nothing on the resume path restores it"));
        EXPECT_TRUE(check.failures.empty()) << ::testing::PrintToString(check.failures);
      }
      EXPECT_GE(check.owned, resumeWrites ? 1u : 0u);
    }
  }
}

// A register a boot-script entry recorded during the boot writes is the resume path's even when
// the replay never brought it back; one the entry does not cover stays a warning.
TEST(RestoreCheck, ABootScriptEntryMakesTheRegisterTheResumePaths) {
  for (const bool covered : {true, false}) {
    SmallBoard b;
    b.board.trace.Step(0, "ready_to_boot", "BoardDxe");
    kPaths[1].program(b, 0x0006);
    b.Follow("ready_to_boot");
    const std::vector<ProgrammedRegister> atSleep = b.state.AtSleep();
    sim::BootScriptEntry entry{};
    entry.via = sim::SaveStateVia::Smm;
    entry.opcode = uefi::EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE;
    entry.width = uefi::EfiBootScriptWidthUint8;
    entry.address = covered ? 0x001D0604 : 0x001D0614;  // the command byte, or BAR1
    entry.count = 1;
    entry.values = {6};
    b.state.ResumePathBegins({entry});
    b.Sleep();
    const RestoreCheck check = CheckRestored(atSleep, b.state);
    EXPECT_EQ(!check.failures.empty(), covered) << ::testing::PrintToString(check.failures);
    EXPECT_EQ(!check.warnings.empty(), !covered);
  }
}

}  // namespace
}  // namespace boardsim
