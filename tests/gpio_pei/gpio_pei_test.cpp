// BoardGpioPei from its entry point on the simulated board and PEI core: the pads it leaves,
// the unlock record, and the two reset pulses in simulated time.
#include "gpio_pei/gpio_pei.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "sim/devices/pm_timer.h"
#include "sim/devices/spi_controller.h"
#include "sim/pei/pei_core.h"
#include "sim/vcd.h"
#include "tests/support/gpio_test_support.h"

namespace {

using gpio_test::GpioBoard;

constexpr fw::GpioPad kPadA = fw::BoardResetPadA;  // 0x0B0E0015
constexpr fw::GpioPad kPadB = fw::BoardResetPadB;  // 0x0B08000B
constexpr uint64_t kMs = 1000000000ull;            // picoseconds

std::vector<uint8_t> SetupData(size_t size, uint8_t padPulseEnable) {
  std::vector<uint8_t> data(size, 0x5A);
  if (size > fw::PadPulseEnableOffset) data[fw::PadPulseEnableOffset] = padPulseEnable;
  return data;
}

// Pad A is not in the board table: it idles as a GPIO output driven high.
sim::GpioModelConfig WithResetLineHigh(sim::GpioModelConfig pads) {
  pads.padConfig.emplace(kPadA, std::array<uint32_t, 4>{0x00000201, 0, 0, 0});
  return pads;
}

struct Environment {
  explicit Environment(sim::PeiCoreConfig pei = {}, sim::GpioModelConfig pads = {})
      : hw({}, WithResetLineHigh(pads)),
        timer(hw.board),
        spi(hw.board),
        core(hw.board, variables, pei) {}

  fw::EfiStatus Run() { return fw::BoardGpioPeiEntryPoint(core.FileHandle(), core.Services()); }
  // The stall PPI's calls, from the board's record of core calls.
  std::vector<sim::CoreCall> Stalls() const { return hw.board.CallsTo("PEI", "Stall"); }

  std::vector<fw::GpioUnlockEntry> Record() {
    std::vector<fw::GpioUnlockEntry> entries;
    if (auto hob = core.FindGuidHob(fw::GpioUnlockRecordGuid)) {
      entries.resize(hob->dataSize / sizeof(fw::GpioUnlockEntry));
      std::memcpy(entries.data(), hob->data, hob->dataSize);
    }
    return entries;
  }

  // (time relative to the first edge, level) of a pad's output changes.
  std::vector<std::pair<uint64_t, int>> Edges(fw::GpioPad pad, uint64_t origin) {
    std::vector<std::pair<uint64_t, int>> edges;
    for (const sim::GpioOutputChange& c : hw.gpio.OutputChangesOf(pad)) {
      edges.push_back({c.ps - origin, c.level});
    }
    return edges;
  }

  GpioBoard hw;
  sim::PmTimer timer;
  sim::SpiController spi;
  sim::VariableStore variables;
  sim::PeiCore core;
};

TEST(BoardGpioPei, ConfiguresTheTableAndPulsesBothPads) {
  Environment env;
  env.variables.Set(u"Setup", uefi::kSetupVariableGuid, SetupData(2703, 1));
  ASSERT_EQ(env.Run(), fw::EFI_SUCCESS);

  const std::vector<fw::GpioUnlockEntry> record = env.Record();
  ASSERT_EQ(record.size(), 20u);
  for (uint32_t g = 0; g < 20; ++g) {
    const uint32_t expected = g == 1    ? 0x00000940
                              : g == 5  ? 0x00040000
                              : g == 8  ? 0x00000800
                              : g == 16 ? 0x00000201
                              : g == 18 ? 0x000000C0
                                        : 0;
    EXPECT_EQ(record[g].OutputUnlock, expected) << "group " << g;
    EXPECT_EQ(record[g].PadConfigUnlock, 0u) << "group " << g;
  }
  for (const fw::BoardGpioEntry* row = fw::BoardGpioTable; row->Pad != 0; ++row) {
    EXPECT_EQ(env.hw.gpio.PadDword(row->Pad, 0) & 0x3C00, (row->Config.Word0 & 0x1E) << 9)
        << std::hex << row->Pad;
  }

  // Pad A low for 100 ms; 100 ms later pad B (driven high by its row) low for 20 ms.
  const std::vector<sim::GpioOutputChange> a = env.hw.gpio.OutputChangesOf(kPadA);
  ASSERT_FALSE(a.empty());
  const uint64_t t0 = a.front().ps;
  using Edges = std::vector<std::pair<uint64_t, int>>;
  EXPECT_EQ(env.Edges(kPadA, t0), (Edges{{0, 0}, {100 * kMs, 1}}));
  const Edges b = env.Edges(kPadB, t0);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].second, 1);  // set high when its row was configured, before the pulses
  EXPECT_EQ(Edges(b.begin() + 1, b.end()), (Edges{{200 * kMs, 0}, {220 * kMs, 1}}));
  EXPECT_EQ(env.hw.board.clock.Picoseconds() - t0, 320 * kMs);
  ASSERT_EQ(env.Stalls().size(), 4u);
}

TEST(BoardGpioPei, SpiStartupComesFirst) {
  Environment env;
  env.Run();
  const sim::Trace& trace = env.hw.board.trace;
  size_t firstSpi = SIZE_MAX;
  size_t firstLocate = SIZE_MAX;
  for (size_t i = 0; i < trace.records().size(); ++i) {
    const sim::TraceRecord& r = trace.records()[i];
    if (r.space == sim::Space::Note && trace.NoteText(r).rfind("PEI LocatePpi", 0) == 0) {
      firstLocate = std::min(firstLocate, i);
    } else if (r.space == sim::Space::Mem && r.address >= 0xFE032000 && r.address < 0xFE034000) {
      firstSpi = std::min(firstSpi, i);
    }
  }
  EXPECT_LT(firstSpi, firstLocate);
  EXPECT_EQ(env.spi.frames.size(), 5u);
}

// Both PPIs are located before the first pad; the unlock record is created at the first pad
// (one list walk before and one after CreateHob) and found again with one walk per later pad;
// "Setup" is read only after the table.
TEST(BoardGpioPei, PeiServiceCallsInOrder) {
  Environment env;
  env.variables.Set(u"Setup", uefi::kSetupVariableGuid, SetupData(2703, 1));
  ASSERT_EQ(env.Run(), fw::EFI_SUCCESS);
  std::vector<std::string> calls;
  for (const sim::CoreCall& c : env.hw.board.calls) {
    if (c.core == "PEI") calls.push_back(c.service + (c.details.empty() ? "" : " " + c.details));
  }
  std::vector<std::string> expected = {
      "LocatePpi EFI_PEI_READ_ONLY_VARIABLE2_PPI #0",
      "LocatePpi EFI_PEI_STALL_PPI #0",
      "GetHobList",
      "CreateHob type 0x0004 length 184",
      "GetHobList",
  };
  expected.insert(expected.end(), 8, "GetHobList");
  for (const char* call :
       {"GetVariable \"Setup\" size 2703 asked, 2703 returned", "Stall 100000 us",
        "Stall 100000 us", "Stall 20000 us", "Stall 100000 us"}) {
    expected.push_back(call);
  }
  EXPECT_EQ(calls, expected);
}

TEST(BoardGpioPei, PadPulseEnableAndTheSetupVariable) {
  struct Case {
    const char* name;
    std::vector<uint8_t> setup;  // empty: no "Setup" variable
    bool variablePpi;
    bool failReads;
    bool pulses;
  };
  const Case cases[] = {
      {"option 1", SetupData(2703, 1), true, false, true},
      {"option 0x80", SetupData(2703, 0x80), true, false, true},
      {"option 0xFF", SetupData(2703, 0xFF), true, false, true},
      {"option 0", SetupData(2703, 0), true, false, false},
      {"just long enough", SetupData(1802, 1), true, false, true},
      {"shorter than the option byte", SetupData(1801, 1), true, false, false},
      {"larger than the buffer", SetupData(2704, 1), true, false, false},
      {"absent", {}, true, false, false},
      {"storage not ready", SetupData(2703, 1), true, true, false},
      {"no variable PPI", SetupData(2703, 1), false, false, false},
  };
  for (const Case& c : cases) {
    Environment env({.variablePpi = c.variablePpi});
    if (!c.setup.empty()) env.variables.Set(u"Setup", uefi::kSetupVariableGuid, c.setup);
    env.variables.failReads = c.failReads;
    EXPECT_EQ(env.Run(), fw::EFI_SUCCESS) << c.name;
    EXPECT_EQ(env.hw.gpio.OutputChangesOf(kPadA).size(), c.pulses ? 2u : 0u) << c.name;
    EXPECT_EQ(env.Stalls().size(), c.pulses ? 4u : 0u) << c.name;
    EXPECT_EQ(env.Record().size(), 20u) << c.name;  // the pads are configured in every case
    EXPECT_EQ(env.hw.gpio.OutputLevel(kPadB), 1) << c.name;
  }
}

// A pad the host does not own is left alone; the waits still run.
TEST(BoardGpioPei, PulsePadOwnedElsewhere) {
  Environment env({}, {.ownership = {{kPadA, 1}}});
  env.variables.Set(u"Setup", uefi::kSetupVariableGuid, SetupData(2703, 1));
  const uint64_t start = env.hw.board.clock.Picoseconds();
  EXPECT_EQ(env.Run(), fw::EFI_SUCCESS);
  EXPECT_TRUE(env.hw.gpio.OutputChangesOf(kPadA).empty());
  EXPECT_EQ(env.hw.gpio.OutputChangesOf(kPadB).size(), 3u);
  EXPECT_GE(env.hw.board.clock.Picoseconds() - start, 320 * kMs);
}

// Outputs locked before the module runs are unlocked around each write and locked again.
TEST(BoardGpioPei, LockedOutputsEndLocked) {
  Environment env({}, {.outputLock = {{8, 1u << 11}, {14, 1u << 21}}});
  env.variables.Set(u"Setup", uefi::kSetupVariableGuid, SetupData(2703, 1));
  EXPECT_EQ(env.Run(), fw::EFI_SUCCESS);
  EXPECT_EQ(env.hw.gpio.GroupRegister(8, sim::GpioReg::OutputLock), 1u << 11);
  EXPECT_EQ(env.hw.gpio.GroupRegister(14, sim::GpioReg::OutputLock), 1u << 21);
  EXPECT_EQ(env.hw.gpio.OutputChangesOf(kPadA).size(), 2u);
  // Row 9 sets pad B's level once, the pulse twice: an unlock and a lock message each.
  size_t groupEight = 0;
  for (const sim::SidebandMessage& m : env.hw.bridge.messages()) {
    groupEight += m.port == 0x6C && m.offset == 0x84;
  }
  EXPECT_EQ(groupEight, 6u);
}

// Without the Stall PPI the waits spin on the processor: 1800 iterations per microsecond, each
// costing the board's simulated iteration time, every wait traced with its start and end.
TEST(BoardGpioPei, WithoutStallPpiTheWaitsSpin) {
  Environment env({.stallPpi = false});
  env.hw.board.spinIterationPs = 500;  // 1800 iterations then take 0.9 us
  env.variables.Set(u"Setup", uefi::kSetupVariableGuid, SetupData(2703, 1));
  EXPECT_EQ(env.Run(), fw::EFI_SUCCESS);
  const auto a = env.hw.gpio.OutputChangesOf(kPadA);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].level, 0);
  EXPECT_EQ(a[1].level, 1);
  EXPECT_EQ(a[1].ps - a[0].ps, 90 * kMs);
  const auto b = env.hw.gpio.OutputChangesOf(kPadB);  // set high by its table row, then pulsed
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[2].ps - b[1].ps, 18 * kMs);
  EXPECT_TRUE(env.Stalls().empty());

  std::vector<std::pair<uint64_t, uint64_t>> waits;  // iterations, duration
  for (const sim::TraceRecord& r : env.hw.board.trace.records()) {
    if (r.space == sim::Space::Note && r.event == sim::Event::BusyWait)
      waits.emplace_back(r.value, r.lastPs - r.firstPs);
  }
  EXPECT_EQ(waits, (std::vector<std::pair<uint64_t, uint64_t>>{{180000000, 90 * kMs},
                                                               {180000000, 90 * kMs},
                                                               {36000000, 18 * kMs},
                                                               {180000000, 90 * kMs}}));
}

// The spin count is the product in 32 bits, as the processor loop takes it; no count, no wait.
TEST(BoardGpioPei, SpinCountWrapsAt32Bits) {
  Environment env;
  const struct {
    uint32_t microseconds;
    uint64_t iterations;
  } cases[] = {{0, 0}, {1, 1800}, {2386092, 4294965600u}, {2386093, 104}};
  for (const auto& c : cases) {
    env.hw.board.trace.Clear();
    const uint64_t start = env.hw.board.clock.Picoseconds();
    fw::BoardStall(env.core.Services(), nullptr, c.microseconds);
    const uint64_t elapsed = env.hw.board.clock.Picoseconds() - start;
    EXPECT_EQ(elapsed, c.iterations * env.hw.board.spinIterationPs) << c.microseconds;
    const auto& records = env.hw.board.trace.records();
    ASSERT_EQ(records.size(), c.iterations ? 1u : 0u) << c.microseconds;
    if (c.iterations) {
      EXPECT_EQ(records[0].value, c.iterations) << c.microseconds;
    }
  }
}

TEST(BoardGpioPei, BoardStallAndEmptyTable) {
  Environment env;
  void* ppi = nullptr;
  const uefi::EFI_PEI_SERVICES** services = env.core.Services();
  ASSERT_EQ((*services)->LocatePpi(services, &uefi::kEfiPeiStallPpiGuid, 0, nullptr, &ppi), 0u);
  const auto* stall = static_cast<const uefi::EFI_PEI_STALL_PPI*>(ppi);
  fw::BoardStall(services, stall, 0);
  fw::BoardStall(services, stall, 2386093);
  fw::BoardStall(services, nullptr, 0);
  ASSERT_EQ(env.Stalls().size(), 2u);
  EXPECT_EQ(env.Stalls()[1].microseconds, 2386093u);

  env.hw.board.trace.Clear();
  const fw::BoardGpioEntry empty[] = {{0, {0x0150E2A1, 0x00001819}}};
  fw::BoardConfigurePads(empty);
  EXPECT_TRUE(env.hw.board.trace.records().empty());
}

TEST(BoardGpioPei, OutputLevelsAsValueChangeDump) {
  Environment env;
  env.variables.Set(u"Setup", uefi::kSetupVariableGuid, SetupData(2703, 1));
  env.Run();
  std::ostringstream vcd;
  sim::WriteVcd(vcd, env.hw.gpio.OutputSignals({kPadA, kPadB}), "board",
                env.hw.board.clock.Picoseconds());
  const std::string text = vcd.str();
  // Nanoseconds: the time scale a logic-analyser tool can sample without billions of samples.
  const uint64_t t0 = env.hw.gpio.OutputChangesOf(kPadA).front().ps;
  const uint64_t kMsNs = kMs / 1000;
  auto at = [&](uint64_t ns) { return "#" + std::to_string(t0 / 1000 + ns) + "\n"; };
  for (const std::string& line :
       {std::string("$timescale 1ns $end"), std::string("$var wire 1 ! pad_0B0E0015 $end"),
        std::string("$var wire 1 \" pad_0B08000B $end"), at(0) + "0!", at(100 * kMsNs) + "1!",
        at(200 * kMsNs) + "0\"", at(220 * kMsNs) + "1\"", at(320 * kMsNs)}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

}  // namespace
