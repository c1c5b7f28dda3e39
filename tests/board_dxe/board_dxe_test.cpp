/*
 * Runs BoardDxeEntryPoint against a simulated board and checks what it programmed through the
 * board's access trace, the variable store's read log, the boot script, the GPIO model and the
 * SMBIOS table. Each test builds a DxeBoard from Options, calls Run once, and then inspects device
 * state. It can also turn trace records into text lines with DeviceAccesses or ParkAndScriptOrder,
 * so that whole access sequences compare at once. Table-driven tests share one check loop, and
 * SCOPED_TRACE names the row that failed.
 */
#include "board_dxe/board_dxe.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "chipset/gpio.h"
#include "sim/board.h"
#include "sim/devices/gpio_communities.h"
#include "sim/devices/onboard_pci.h"
#include "sim/devices/pm_timer.h"
#include "sim/devices/sideband_bridge.h"
#include "sim/devices/spi_controller.h"
#include "sim/devices/watchdog.h"
#include "sim/dxe/boot_script.h"
#include "sim/dxe/dxe_core.h"
#include "sim/dxe/smbios_table.h"
#include "sim/text.h"
#include "sim/variables.h"
#include "uefi/guids.h"

namespace {

constexpr uint32_t kPadA = 0x0B050012;  // group 5, pad 18
constexpr uint32_t kPadB = 0x0B120006;  // group 18, pad 6
constexpr uint32_t kPadC = 0x0B120007;  // group 18, pad 7

// Each field feeds one step of DxeBoard's constructor; tests set only the fields a row changes
// with designated initializers, the rest keep these defaults.
struct Options {
  std::optional<std::vector<uint8_t>> pchSetup = std::nullopt;  // absent: no "PchSetup"
  // Copied into the store after PchSetup is stored, so the variable exists yet every read of it
  // fails.
  bool failVariableReads = false;
  sim::WatchdogConfig watchdog = {};
  sim::GpioModelConfig pads = {};
  bool saveStatePresent = true;
  sim::BootScriptConfig bootScript = {};
  sim::SmbiosTableConfig smbios = {};
  sim::DxeCoreConfig core = {};
  // Adds a PM timer and an SPI controller to the board; without it DxeBoard::spi stays null.
  bool spiPeripheral = false;
};

// A board as BoardDxe meets it: watchdog, GPIO communities behind the sideband bridge, the
// on-board PCI function, and a DXE core with the boot script and the SMBIOS table.
struct DxeBoard {
  // Members initialize in declaration order, so board and variables exist before any device is
  // added to board and before DxeCore is built on both; bridge precedes gpio, which takes its
  // address.
  explicit DxeBoard(const Options& options = {})
      : bridge(sim::AddSidebandBridge(board, {})),
        gpio(sim::AddGpioCommunities(board, options.pads, &bridge)),
        watchdog(board.Own<sim::Watchdog>(board, options.watchdog)),
        onboard(sim::AddOnboardPciFunction(board, {.command = 0x01})),
        script(options.bootScript),
        smbios(options.smbios),
        dxe(board, variables, options.core) {
    // Both devices are owned by the board; only the controller is kept, for its frame log.
    if (options.spiPeripheral) {
      board.Own<sim::PmTimer>(board);
      spi = &board.Own<sim::SpiController>(board);
    }
    // An empty optional means no variable at all, which the "no variable" row relies on.
    if (options.pchSetup)
      variables.Set(u"PchSetup", uefi::kPchSetupVariableGuid, *options.pchSetup);
    variables.failReads = options.failVariableReads;
    // Protocols go in before Run so the entry can locate them; leaving one out reproduces a board
    // without it.
    if (options.saveStatePresent)
      dxe.InstallProtocol(uefi::kEfiS3SaveStateProtocolGuid, script.DxeProtocol());
    if (options.smbios.installed)
      dxe.InstallProtocol(uefi::kEfiSmbiosProtocolGuid, smbios.protocol());
  }

  // Starts the entry with a fresh image handle and the core's system table, as a DXE dispatcher
  // would, and hands back its status.
  uefi::DxeStatus Run() { return fw::BoardDxeEntryPoint(dxe.NewHandle(), dxe.SystemTable()); }

  sim::Board board;
  sim::VariableStore variables;
  // References returned by the board's Add and Own calls; they are usable as long as board lives.
  sim::SidebandBridge& bridge;
  sim::GpioCommunities& gpio;
  sim::Watchdog& watchdog;
  sim::PciFunction& onboard;
  // Null unless Options::spiPeripheral was set.
  sim::SpiController* spi = nullptr;
  sim::BootScript script;
  sim::SmbiosTable smbios;
  sim::DxeCore dxe;
};

using sim::Hex;

// "W16 WDT_TIMER_VALUE <- 0x012C" for the accesses that reached the named device.
std::vector<std::string> DeviceAccesses(const sim::Board& board, const std::string& device) {
  std::vector<std::string> out;
  for (const sim::TraceRecord& r : board.trace.records()) {
    // Notes have no device, and accesses of other devices are skipped by name.
    if (r.space == sim::Space::Note || board.trace.DeviceName(r.device) != device) continue;
    // Width is in bytes: a 2-byte write of 300 prints as "W16 ... <- 0x012C", with 2 * 2 = 4 hex
    // digits.
    std::string text = std::string(r.dir == sim::Dir::Read ? "R" : "W") +
                       std::to_string(r.width * 8) + " " + board.trace.RegisterName(r) +
                       (r.dir == sim::Dir::Read ? " -> " : " <- ") + Hex(r.value, r.width * 2);
    // Identical repeated accesses are folded into one record with a count, and the " xN" suffix
    // keeps that count in the compared text.
    if (r.count > 1) text += " x" + std::to_string(r.count);
    out.push_back(text);
  }
  return out;
}

// Pad DW0 writes and boot-script entries, in the order they happened.
std::vector<std::string> ParkAndScriptOrder(const sim::Board& board) {
  std::vector<std::string> out;
  for (const sim::TraceRecord& r : board.trace.records()) {
    // Boot-script writes appear only as core-call notes; only notes ending in " -> EFI_SUCCESS"
    // contribute, so refused writes drop out of the order.
    if (r.space == sim::Space::Note) {
      // "DXE EFI_S3_SAVE_STATE_PROTOCOL.Write <entry> -> EFI_SUCCESS"
      const std::string& note = board.trace.NoteText(r);
      const std::string write = "SAVE_STATE_PROTOCOL.Write ";
      // The suffix is found with rfind so that an arrow earlier in the entry text does not cut the
      // entry short.
      const size_t at = note.find(write), end = note.rfind(" -> EFI_SUCCESS");
      if (at != std::string::npos && end != std::string::npos)
        out.push_back(note.substr(at + write.size(), end - at - write.size()));
    } else if (r.dir == sim::Dir::Write && r.space == sim::Space::Mem) {
      std::string reg = board.trace.RegisterName(r);
      if (reg.size() > 4 && reg.compare(reg.size() - 4, 4, " DW0") == 0)
        out.push_back("W32 " + reg + " <- " + Hex(r.value, 8));
    }
  }
  return out;
}

// Builds a PchSetup image of size bytes filled with 0xA5, with enable at 17, halt at 18 and a
// little-endian timeout at 19 and 20. put skips offsets at or past size, so a short image loses
// trailing fields: size 20 keeps only the timeout's low byte.
std::vector<uint8_t> PchSetup(uint8_t enable, uint8_t halt, uint16_t timeout,
                              size_t size = fw::PchSetupSize) {
  std::vector<uint8_t> data(size, 0xA5);
  auto put = [&](size_t at, uint8_t v) {
    if (at < size) data[at] = v;
  };
  put(17, enable);
  put(18, halt);
  put(19, uint8_t(timeout));
  put(20, uint8_t(timeout >> 8));
  return data;
}

// The watchdog is touched only when the full variable reads and enable is 1. Then the timer value
// is written, a reload follows, and halt decides a read-modify-write of control bit 11 (0x800).
TEST(BoardDxeWatchdog, ProgrammedOnlyFromACompleteEnabledSetting) {
  struct Row {
    const char* what;
    Options options;
    std::vector<std::string> accesses;
  };
  const std::vector<std::string> none;
  // Worked case: control 0x0805 with halt 0 clears 0x800 and writes 0x0005; halt 1 on 0x0005 sets
  // it to 0x0805; halt 2 skips the control register.
  const Row rows[] = {
      {"halt 0 clears bit 11",
       {.pchSetup = PchSetup(1, 0, 300), .watchdog = {.control = 0x0805}},
       {"W16 WDT_TIMER_VALUE <- 0x012C", "W16 WDT_RELOAD <- 0x0001", "R16 WDT_CONTROL -> 0x0805",
        "W16 WDT_CONTROL <- 0x0005"}},
      {"halt 1 sets bit 11",
       {.pchSetup = PchSetup(1, 1, 0xBEEF), .watchdog = {.control = 0x0005}},
       {"W16 WDT_TIMER_VALUE <- 0xBEEF", "W16 WDT_RELOAD <- 0x0001", "R16 WDT_CONTROL -> 0x0005",
        "W16 WDT_CONTROL <- 0x0805"}},
      {"halt 2 leaves the control register alone",
       {.pchSetup = PchSetup(1, 2, 300), .watchdog = {.control = 0x0805}},
       {"W16 WDT_TIMER_VALUE <- 0x012C", "W16 WDT_RELOAD <- 0x0001"}},
      {"exactly 21 bytes hold every field",
       {.pchSetup = PchSetup(1, 0, 0x0102, 21)},
       {"W16 WDT_TIMER_VALUE <- 0x0102", "W16 WDT_RELOAD <- 0x0001", "R16 WDT_CONTROL -> 0x0000",
        "W16 WDT_CONTROL <- 0x0000"}},
      {"enable 0", {.pchSetup = PchSetup(0, 1, 300)}, none},
      {"enable 2", {.pchSetup = PchSetup(2, 1, 300)}, none},
      {"variable larger than the buffer", {.pchSetup = PchSetup(1, 1, 300, 2208)}, none},
      {"variable ends inside the timeout", {.pchSetup = PchSetup(1, 1, 300, 20)}, none},
      {"variable ends before the enable", {.pchSetup = PchSetup(1, 1, 300, 17)}, none},
      {"no variable", {}, none},
      {"variable storage failing",
       {.pchSetup = PchSetup(1, 1, 300), .failVariableReads = true},
       none},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    DxeBoard b(row.options);
    // Every row, including those where nothing is programmed, must still return success.
    EXPECT_EQ(b.Run(), fw::EFI_SUCCESS);
    EXPECT_EQ(DeviceAccesses(b.board, "watchdog"), row.accesses);
    // Whatever size the stored variable has, the first read must ask for exactly PchSetupSize; the
    // 2208-byte row exceeds that size and leaves the watchdog alone.
    ASSERT_FALSE(b.variables.reads.empty());
    EXPECT_EQ(b.variables.reads[0].name, "PchSetup");
    EXPECT_EQ(b.variables.reads[0].sizeIn, fw::PchSetupSize);
  }
}

// The count must restart from the new 300, not from the 7 the timer held before the entry; halt 1
// leaves the watchdog halted.
TEST(BoardDxeWatchdog, RestartsTheTimerFromTheNewValue) {
  DxeBoard b({.pchSetup = PchSetup(1, 1, 300), .watchdog = {.timerValue = 7}});
  b.Run();
  EXPECT_EQ(b.watchdog.timerValue, 300);
  EXPECT_EQ(b.watchdog.reloads, 1u);
  EXPECT_EQ(b.watchdog.countingFrom, 300);
  EXPECT_TRUE(b.watchdog.halted());
}

TEST(BoardDxePads, ParkedPadByPadWithTheirBootScriptEntries) {
  const std::array<uint32_t, 4> high = {0x00000201, 0, 0, 0};  // GPIO output driven high
  const sim::GpioModelConfig allHost = {.padConfig = {{kPadA, high}, {kPadB, high}, {kPadC, high}}};
  sim::GpioModelConfig otherOwner = allHost;
  // Ownership value 1 hands pad B to another agent: its park write is skipped, but its boot-script
  // entry is still added and its level stays 1.
  otherOwner.ownership[kPadB] = 1;
  sim::GpioModelConfig outputLocked = allHost;
  // Group 5 lock bit 18 covers pad A, so parking it takes an unlock and a relock, which are the
  // two sideband messages, and the lock register ends as configured.
  outputLocked.outputLock[5] = 1u << 18;

  // An entry writes data 0 under mask 0xFFFFFFFE, which clears only bit 0 of DW0: 0x00000201
  // becomes 0x00000200, the same value the park writes.
  const std::string entryA = "MEM_READ_WRITE Uint32 0xFD6D0AA0 data 0x0 mask 0xFFFFFFFE (DXE)";
  const std::string entryB = "MEM_READ_WRITE Uint32 0xFD690760 data 0x0 mask 0xFFFFFFFE (DXE)";
  const std::string entryC = "MEM_READ_WRITE Uint32 0xFD690770 data 0x0 mask 0xFFFFFFFE (DXE)";
  const std::string parkA = "W32 grp5 pad18 DW0 <- 0x00000200";
  const std::string parkB = "W32 grp18 pad6 DW0 <- 0x00000200";
  const std::string parkC = "W32 grp18 pad7 DW0 <- 0x00000200";
  struct Row {
    const char* what;
    Options options;
    std::vector<std::string> order;
    std::array<uint8_t, 3> levels;  // output levels of A, B, C afterwards
    size_t sidebandMessages;
  };
  // The order is park, then entry, pad by pad; a missing protocol or a refusing script drops only
  // the entries, never the parks.
  const Row rows[] = {
      {"all host-owned",
       {.pads = allHost},
       {parkA, entryA, parkB, entryB, parkC, entryC},
       {0, 0, 0},
       0},
      {"pad owned by another agent",
       {.pads = otherOwner},
       {parkA, entryA, entryB, parkC, entryC},
       {0, 1, 0},
       0},
      {"output lock opened and closed again",
       {.pads = outputLocked},
       {parkA, entryA, parkB, entryB, parkC, entryC},
       {0, 0, 0},
       2},
      {"no S3 save-state protocol",
       {.pads = allHost, .saveStatePresent = false},
       {parkA, parkB, parkC},
       {0, 0, 0},
       0},
      {"boot script refusing entries",
       {.pads = allHost, .bootScript = {.writeFails = true}},
       {parkA, parkB, parkC},
       {0, 0, 0},
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    DxeBoard b(row.options);
    EXPECT_EQ(b.Run(), fw::EFI_SUCCESS);
    EXPECT_EQ(ParkAndScriptOrder(b.board), row.order);
    EXPECT_EQ(b.gpio.OutputLevel(kPadA), row.levels[0]);
    EXPECT_EQ(b.gpio.OutputLevel(kPadB), row.levels[1]);
    EXPECT_EQ(b.gpio.OutputLevel(kPadC), row.levels[2]);
    EXPECT_EQ(b.bridge.messages().size(), row.sidebandMessages);
    // The lock register must end as configured: reopened and closed for group 5, or zero where no
    // lock was given.
    EXPECT_EQ(b.gpio.GroupRegister(5, sim::GpioReg::OutputLock),
              row.options.pads.outputLock.count(5) ? row.options.pads.outputLock.at(5) : 0u);
  }
}

TEST(BoardDxePads, ResumeReplayClearsTheParkedOutputsAgain) {
  const std::array<uint32_t, 4> high = {0x00000201, 0, 0, 0};
  sim::GpioModelConfig pads = {.padConfig = {{kPadA, high}, {kPadB, high}, {kPadC, high}}};
  pads.ownership[kPadC] = 2;  // not parked at boot, yet its entry is replayed (and dropped)
  DxeBoard b({.pads = pads});
  b.Run();
  ASSERT_EQ(b.script.entries.size(), 3u);
  // The operating system drives the outputs high before it sleeps.
  for (uint32_t pad : {kPadA, kPadB, kPadC})
    b.board.bus.Poke(sim::Space::Mem, fw::GpioPadConfigAddress(pad, 0), 4, 0x00000201);
  // Clearing the trace leaves only the replay's accesses for ParkAndScriptOrder.
  b.board.trace.Clear();
  b.script.Replay(b.board);
  for (uint32_t pad : {kPadA, kPadB}) {
    SCOPED_TRACE(sim::GpioCommunities::PadName(pad));
    EXPECT_EQ(b.gpio.PadDword(pad, 0), 0x00000200u);
  }
  // The other agent's pad takes no write from the host: it keeps its level, and the model
  // records the write it dropped.
  EXPECT_EQ(b.gpio.PadDword(kPadC, 0), 0x00000201u);
  ASSERT_EQ(b.gpio.droppedWrites().size(), 1u);
  EXPECT_EQ(b.gpio.droppedWrites()[0].pad, kPadC);
  EXPECT_EQ(b.gpio.droppedWrites()[0].dropped, 1u);
  // Pad C's write still appears in the trace as a DW0 write even though the GPIO model dropped it.
  EXPECT_EQ(ParkAndScriptOrder(b.board),
            (std::vector<std::string>{"W32 grp5 pad18 DW0 <- 0x00000200",
                                      "W32 grp18 pad6 DW0 <- 0x00000200",
                                      "W32 grp18 pad7 DW0 <- 0x00000200"}));
}

TEST(BoardDxeReadyToBoot, EachSignalEnablesTheOnboardFunction) {
  DxeBoard b;
  b.Run();
  EXPECT_EQ(b.onboard.Get(0x04, 1), 0x01u);  // untouched until ready to boot
  b.board.trace.Clear();
  // Each signal reports one event; this is the notify function BoardDxe registered.
  EXPECT_EQ(b.dxe.SignalEventGroup(uefi::kEfiEventReadyToBootGuid), 1u);
  EXPECT_EQ(b.onboard.Get(0x04, 1), 0x06u);  // I/O decode dropped, memory and bus master on
  // Putting the command back to 0x01 shows that the second signal writes again rather than
  // remembering it ran once.
  b.onboard.Set(0x04, 1, 0x01);
  EXPECT_EQ(b.dxe.SignalEventGroup(uefi::kEfiEventReadyToBootGuid), 1u);
  EXPECT_EQ(b.onboard.Get(0x04, 1), 0x06u);
  // Every access of both signals, I/O included: the one write is all each does.
  std::vector<std::string> accesses;
  for (const sim::TraceRecord& r : b.board.trace.records()) {
    if (r.space == sim::Space::Mem || r.space == sim::Space::Io)
      accesses.push_back(std::string(r.space == sim::Space::Io ? "io " : "mem ") +
                         Hex(r.address, 8) + (r.dir == sim::Dir::Write ? " <- " : " -> ") +
                         Hex(r.value, r.width * 2));
  }
  // Exactly one byte write per signal and no read: the notification writes 0x06 outright instead
  // of reading and modifying the command.
  EXPECT_EQ(accesses,
            (std::vector<std::string>{"mem 0xC00EE004 <- 0x06", "mem 0xC00EE004 <- 0x06"}));
}

TEST(BoardDxeReadyToBoot, RegisteredAtCallbackLevelInTheReadyToBootGroup) {
  DxeBoard b;
  b.Run();
  ASSERT_EQ(b.dxe.events.size(), 1u);
  const sim::DxeCore::Event& e = *b.dxe.events[0];
  EXPECT_EQ(e.type, uefi::EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(e.tpl, uefi::TPL_CALLBACK);
  EXPECT_TRUE(e.inGroup);
  EXPECT_TRUE(sim::SameGuid(e.group, uefi::kEfiEventReadyToBootGuid));

  // With CreateEvent failing, the entry still succeeds, nothing answers the signal, and the SMBIOS
  // step after it still runs.
  DxeBoard failing({.core = {.createEventFails = true}});
  EXPECT_EQ(failing.Run(), fw::EFI_SUCCESS);
  EXPECT_EQ(failing.dxe.SignalEventGroup(uefi::kEfiEventReadyToBootGuid), 0u);
  EXPECT_EQ(failing.smbios.adds.size(), 1u);  // the remaining steps still run
}

// The record as the tests expect it: type 0xF0 (240) and length 6, then the handle in
// little-endian order, two more formatted bytes, and the two NUL-terminated strings followed by
// the extra NUL that ends the string set.
std::vector<uint8_t> OemRecord(uint16_t handle) {
  return {0xF0,
          0x06,
          uint8_t(handle),
          uint8_t(handle >> 8),
          0x01,
          0x02,
          'T',
          '4',
          'W',
          '1',
          '8',
          '2',
          '0',
          '2',
          0x00,
          'N',
          '/',
          'A',
          0x00,
          0x00};
}

// BoardDxe walks the table with GetNext to its end and writes the count of structures into the
// record's handle field. Add gets the reserved handle so the table picks a free one: 37 structures
// from 0x10 give field 0x25 but assigned handle 0, and 300 give 0x012C, stored as bytes 0x2C 0x01.
TEST(BoardDxeSmbios, VersionStructureCountsWhatIsPresent) {
  struct Row {
    const char* what;
    sim::SmbiosTableConfig smbios;
    uint16_t handleField;
    uint16_t handleAssigned;
  };
  const Row rows[] = {
      {"empty table", {}, 0, 0},
      {"37 structures from handle 0", {.presentStructures = 37}, 0x25, 0x25},
      {"37 structures from handle 0x10", {.presentStructures = 37, .firstHandle = 0x10}, 0x25, 0},
      {"300 structures: the handle field takes both bytes",
       {.presentStructures = 300},
       0x012C,
       0x012C},
      // Add must be asked for a free handle, not given the last one the walk stopped at.
      {"GetNext keeps the last handle at the end",
       {.presentStructures = 37, .getNextKeepsLastHandle = true},
       0x25,
       0x25},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    DxeBoard b({.smbios = row.smbios});
    EXPECT_EQ(b.Run(), fw::EFI_SUCCESS);
    // One GetNext per present structure, plus the final call that reports the end.
    EXPECT_EQ(b.smbios.getNextCalls, row.smbios.presentStructures + 1u);
    ASSERT_EQ(b.smbios.adds.size(), 1u);
    // The record passed in carries the count in its handle bytes, while the stored copy carries
    // the handle the table assigned.
    EXPECT_EQ(b.smbios.adds[0].record, OemRecord(row.handleField));
    EXPECT_EQ(b.smbios.adds[0].handleIn, uefi::SMBIOS_HANDLE_PI_RESERVED);
    const sim::SmbiosTable::Structure* added = b.smbios.Find(row.handleAssigned);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->bytes, OemRecord(row.handleAssigned));
  }
}

// An absent protocol shows as a failed LocateProtocol and no GetNext; a refusing Add is still
// called once and leaves the table empty. Both runs return success.
TEST(BoardDxeSmbios, MissingOrRefusingProtocolIsNoError) {
  DxeBoard absent({.smbios = {.installed = false}});
  EXPECT_EQ(absent.Run(), fw::EFI_SUCCESS);
  EXPECT_TRUE(absent.smbios.adds.empty());
  EXPECT_EQ(absent.smbios.getNextCalls, 0u);
  ASSERT_FALSE(absent.dxe.locateLog.empty());
  EXPECT_TRUE(sim::SameGuid(absent.dxe.locateLog.back().guid, uefi::kEfiSmbiosProtocolGuid));
  EXPECT_FALSE(absent.dxe.locateLog.back().found);

  DxeBoard refusing({.smbios = {.failAdd = true}});
  EXPECT_EQ(refusing.Run(), fw::EFI_SUCCESS);
  EXPECT_EQ(refusing.smbios.adds.size(), 1u);
  EXPECT_TRUE(refusing.smbios.structures().empty());
}

// With every part present, the entry runs SPI start-up, watchdog, pads, a single 10 ms stall,
// event creation and the SMBIOS add, in that order.
TEST(BoardDxeEntry, StepsRunInOrder) {
  DxeBoard b({.pchSetup = PchSetup(1, 0, 300), .spiPeripheral = true});
  EXPECT_EQ(b.Run(), fw::EFI_SUCCESS);
  ASSERT_NE(b.spi, nullptr);
  EXPECT_EQ(b.spi->frames, (std::vector<uint16_t>{0x0700, 0x0401, 0x0307, 0x020E, 0x01FF}));
  // Exactly two lookups, save state before SMBIOS.
  ASSERT_EQ(b.dxe.locateLog.size(), 2u);
  EXPECT_TRUE(sim::SameGuid(b.dxe.locateLog[0].guid, uefi::kEfiS3SaveStateProtocolGuid));
  EXPECT_TRUE(sim::SameGuid(b.dxe.locateLog[1].guid, uefi::kEfiSmbiosProtocolGuid));
  const std::vector<sim::CoreCall> stalls = b.board.CallsTo("DXE", "Stall");
  ASSERT_EQ(stalls.size(), 1u);
  EXPECT_EQ(stalls[0].microseconds, 10000u);

  // Coarse course of the entry: SPI start-up, watchdog, pads, stall, event, SMBIOS.
  std::vector<std::string> course;
  // Consecutive records of one step collapse into one mark, so a step that came back after another
  // would appear twice and fail the comparison.
  auto mark = [&](const std::string& step) {
    if (course.empty() || course.back() != step) course.push_back(step);
  };
  for (const sim::TraceRecord& r : b.board.trace.records()) {
    std::string device = b.board.trace.DeviceName(r.device);
    if (r.space == sim::Space::Note) {
      const std::string& note = b.board.trace.NoteText(r);
      // rfind with position 0 tests only for a prefix.
      if (note.rfind("DXE EFI_S3_SAVE_STATE_PROTOCOL.Write", 0) == 0) mark("pads");
      if (note.rfind("Stall", 0) == 0) mark("stall");
      if (note.rfind("DXE CreateEventEx", 0) == 0) mark("event");
    } else if (device == "watchdog") {
      mark("watchdog");
    } else if (device.rfind("spi", 0) == 0) {
      mark("spi");
    }
  }
  EXPECT_EQ(course, (std::vector<std::string>{"spi", "watchdog", "pads", "stall", "event"}));
  // The SMBIOS step is checked through the table's own log rather than through the trace.
  EXPECT_EQ(b.smbios.adds.size(), 1u);
}

}  // namespace
