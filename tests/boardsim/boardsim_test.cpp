#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string_view>

#include "sim/course/course.h"
#include "sim/course/findings.h"
#include "sim/course/modules.h"
#include "sim/course/scenario.h"
#include "sim/course/scenario_reader.h"
#include "tests/boardsim/boardsim_command.h"
#include "tests/boardsim/course_accesses.h"

namespace boardsim {
namespace {

using namespace std::string_view_literals;

struct BadScenario {
  std::string_view json;
  const char* message;
};

TEST(Scenario, BadInputNamesTheField) {
  const BadScenario cases[] = {
      {R"({"spi": {"stauts": "healthy"}})", "spi.stauts: unknown field"},
      {R"({"spi": {"present": "yes"}})", "spi.present: expected true or false, got string"},
      {R"({"spi": {"status": "stuck"}})", "spi.status: \"stuck\" is not one of healthy"},
      {R"({"pm_timer": {"start": "0x1000000"}})", "pm_timer.start: value 16777216 is out of range"},
      {R"({"pm_timer": {"ticks_per_read": -1}})", "pm_timer.ticks_per_read: must not be negative"},
      {R"({"cpu": {"spin_iteration_ps": 0}})", "cpu.spin_iteration_ps: must be at least 1"},
      {R"({"cpu": {"spin_iteration_ps": 1000001}})",
       "cpu.spin_iteration_ps: value 1000001 is out of range"},
      {R"({"gpe0": {"enable": "0xZZ"}})", "gpe0.enable: \"0xZZ\" is not a number"},
      {R"({"course": ["pei.sio", "s6"]})", "course[1]: \"s6\" is not one of"},
      {R"({"course": []})", "course: lists no step"},
      {R"({"pei": {"lpc_range_hob": 5}})", "pei.lpc_range_hob: expected a list, got number"},
      {R"({"variables": {"Setup": {"size": 10, "bytes": {"12": 1}}}})",
       "variables.Setup.bytes.12: offset 12 lies beyond the variable's size of 10"},
      {R"({"gpio": {"output_lock": {"20": 1}}})", "gpio.output_lock.20: value 20 is out of range"},
      {R"({"pei": {"lpc_range_hob": [{"start": "0x2F0", "end": "0x310"}]}})",
       "pei.lpc_range_hob[0].end: a record's range must lie inside one 256-byte block"},
      {R"({"smm": {"base2": true}, "extra": 1})", "extra: unknown field"},
      {R"([1, 2])", "scenario: expected an object, got array"},
      {R"({"spi": )", "not valid JSON"},
      // Numbers beyond the range of a double, wherever they stand, and numbers that are no
      // whole number or lie beyond 64 bits.
      {R"({"sleep_ms": 1e400})", "sleep_ms: number 1e400 is out of range"},
      {R"({"sideband": {"responses": [1, -1e999]}})",
       "sideband.responses[1]: number -1e999 is out of range"},
      {R"({"description": 1E+400})", "description: number 1E+400 is out of range"},
      {R"(1e400)", "(top): number 1e400 is out of range"},
      {R"({"gpe0": {"status": 18446744073709551616}})",
       "gpe0.status: value 1.8446744073709552e+19 is out of range"},
      {R"({"sleep_ms": 1.5})", "sleep_ms: expected a whole number, got 1.5"},
      // Keys given twice, at any depth, and empty keys.
      {R"({"spi": {}, "spi": {"present": false}})", "spi: given twice"},
      {R"({"spi": {"present": true, "present": false}})", "spi.present: given twice"},
      {R"({"": 1})", "(top): a field with an empty name"},
      {R"({"variables": {"Setup": {"bytes": {"": 1}}}})",
       "variables.Setup.bytes: a field with an empty name"},
      // Anything after the scenario's value, a NUL byte included.
      {R"({} {})", "not valid JSON"},
      {"{}\0{\"spi\": {\"present\": 7}}"sv, "not valid JSON: a NUL byte at offset 2"},
      // Pads the board does not have.
      {R"({"gpio": {"pad_config": {"0x0B140000": [1]}}})",
       "gpio.pad_config.0x0B140000: the board has no such pad"},
      {R"({"gpio": {"ownership": {"0x0B050099": 1}}})",
       "gpio.ownership.0x0B050099: the board has no such pad"},
      {R"({"gpio": {"ownership": {"0x1B050012": 1}}})",
       "gpio.ownership.0x1B050012: the board has no such pad"},
  };
  for (const BadScenario& c : cases) {
    try {
      ParseScenario(std::string(c.json), "test.json");
      ADD_FAILURE() << "accepted: " << c.json;
    } catch (const ScenarioError& error) {
      std::string what = error.what();
      EXPECT_EQ(what.rfind("test.json: ", 0), 0u) << what;
      EXPECT_NE(what.find(c.message), std::string::npos) << "got: " << what;
    }
  }
}

// The whole message, where its wording is the point: a limit in the field's own unit (decimal),
// a register's in hex; an unknown field with the known name it was probably meant to be.
TEST(Scenario, MessagesGiveLimitsInTheFieldsUnitAndSuggestNames) {
  const BadScenario cases[] = {
      {R"({"sleep_ms": 3600001})", "sleep_ms: value 3600001 is out of range (at most 3600000 ms)"},
      {R"({"cpu": {"spin_iteration_ps": 1000001}})",
       "cpu.spin_iteration_ps: value 1000001 is out of range (at most 1000000 ps)"},
      {R"({"images": {"pei_stack_bytes": "0x200000"}})",
       "images.pei_stack_bytes: value 2097152 is out of range (at most 1048576 bytes)"},
      {R"({"variables": {"Setup": {"size": 1048577}}})",
       "variables.Setup.size: value 1048577 is out of range (at most 1048576 bytes)"},
      {R"({"gpio": {"output_lock": {"20": 1}}})",
       "gpio.output_lock.20: value 20 is out of range (at most 19)"},
      {R"({"sideband": {"responses": [4]}})",
       "sideband.responses[0]: value 4 is out of range (at most 3)"},
      {R"({"pm_timer": {"start": "0x1000000"}})",
       "pm_timer.start: value 16777216 is out of range (at most 0xFFFFFF)"},
      {R"({"spi": {"identifier": 65536}})",
       "spi.identifier: value 65536 is out of range (at most 0xFFFF)"},
      {R"({"spi": {"status_busy_reads": 4294967296}})",
       "spi.status_busy_reads: value 4294967296 is out of range (at most 4294967295 reads)"},
      {R"({"spi": {"status_fifo_full_reads": -1}})",
       "spi.status_fifo_full_reads: must not be negative"},
      {R"({"spi": {"register_48_busy_reads": true}})",
       "spi.register_48_busy_reads: expected a number or a \"0x...\" string, got boolean"},
      // One slip of the keyboard, a swapped pair, two in a longer name; nothing near.
      {R"({"spi": {"staus": "healthy"}})", "spi.staus: unknown field; did you mean \"status\"?"},
      {R"({"spi": {"stauts": "healthy"}})", "spi.stauts: unknown field; did you mean \"status\"?"},
      {R"({"sideband": {"busy_read": 1}})",
       "sideband.busy_read: unknown field; did you mean \"busy_reads\"?"},
      {R"({"smm": {"regster_fail": true}})",
       "smm.regster_fail: unknown field; did you mean \"register_fails\"?"},
      {R"({"side_band": {}})", "side_band: unknown field; did you mean \"sideband\"?"},
      {R"({"pei": {"lpc_range_hob": [{"strat": 1}]}})",
       "pei.lpc_range_hob[0].strat: unknown field; did you mean \"start\"?"},
      {R"({"extra": 1})", "extra: unknown field"},
      {R"({"spi": {"xyz": 1}})", "spi.xyz: unknown field"},
  };
  for (const BadScenario& c : cases) {
    try {
      ParseScenario(std::string(c.json), "test.json");
      ADD_FAILURE() << "accepted: " << c.json;
    } catch (const ScenarioError& error) {
      EXPECT_EQ(std::string(error.what()), "test.json: " + std::string(c.message));
    }
  }
}

TEST(Scenario, NumbersAsHexStringsAndDefaults) {
  Scenario s = ParseScenario(
      R"({"spi": {"identifier": "0x1234", "clock": 6553603}, "course": ["smm.wake", "s3"]})",
      "test");
  EXPECT_EQ(s.spi.identifier, 0x1234);
  EXPECT_EQ(s.spi.clockInitial, 6553603u);
  EXPECT_TRUE(s.spi.present);
  ASSERT_EQ(s.course.size(), 2u);
  EXPECT_EQ(s.course[1], Step::S3);
  EXPECT_EQ(s.setup.size, 2703u);
}

std::string RunToText(const Scenario& scenario, CourseResult* result = nullptr) {
  std::ostringstream out;
  auto dir = std::filesystem::temp_directory_path() /
             ("boardsim_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  CourseResult r = RunCourse(scenario, out, dir.string());
  if (result) *result = r;
  return out.str();
}

TEST(Course, DefaultScenarioRunsTheWholeCourse) {
  CourseResult result;
  std::string text = RunToText(ParseScenario(DefaultScenarioJson(), "default"), &result);
  for (const auto& [module, status] : result.statuses) EXPECT_EQ(status, 0u) << module;
  const char* expected[] = {
      "slot 0 (register 0x84) = 0x001C0A01",
      "slot 1 (register 0x88) = 0x00FC0201",
      "slot 2 (register 0x8C) = 0x00FC0301",
      "0x0B0E0015: low at 0.103365 ms (low for 100.000000 ms)",
      // The platform locks every host-owned pad at the end of DXE but what the record keeps.
      "== platform.lock at 330.206618 ms ==\n  platform lock step: 350 pads locked; kept unlocked "
      "by GpioUnlockRecord: 0x0B010006 output, 0x0B010008 output, 0x0B01000B output, 0x0B050012 "
      "output, 0x0B08000B output, 0x0B100000 output, 0x0B100009 output, 0x0B120006 output, "
      "0x0B120007 output\n",
      "== resume.platform.lock at",
      "parked pads (output level now): 0x0B050012=0 0x0B120006=0 0x0B120007=0",
      // A healthy board: what the resume owns comes back; the watchdog, which nothing on the
      // resume path programs, is a warning of the module that programmed it.
      "  failures and time-outs: none\n  warnings: 1\n    resume (BoardDxe): watchdog "
      "WDT_TIMER_VALUE Timeout 0 after the resume, 0x12C before the sleep: BoardDxe programmed "
      "it (dxe.board) and no boot-script entry writes it; nothing on the resume path restores it\n",
      "(low for 20.000000 ms)",
      "group 1: 0x00000000 0x00000940",
      "group 18: 0x00000000 0x000000C0",
      "MEM_READ_WRITE Uint32 0xFD6D0AA0 data 0x0 mask 0xFFFFFFFE",
      "MEM_READ_WRITE Uint32 0xFD690770 data 0x0 mask 0xFFFFFFFE",
      "SMBIOS Add: F0 06 00 00 01 02 54 34 57 31 38 32 30 32 00 4E 2F 41 00 00",
      "in the table: 0x0000 type 240: F0 06 00 00 01 02 \"T4W18202\" \"N/A\"",
      "mem W8  0xC00EE004 <- 0x06",
      "io  W32 0x187C <- 0x0001AA00",
      "PCI_CONFIG_WRITE Uint32 0x001D0614 <- 0xFE011000 (SMM)",
      "PCI_CONFIG_WRITE Uint8 0x001D0604 <- 0x06 (SMM)",
      "PCI 0:29.6: BAR0 = 0xFE010000, BAR1 = 0xFE011000, command = 0x0006",
  };
  for (const char* line : expected) EXPECT_NE(text.find(line), std::string::npos) << line;
  // The second S3 entry records nothing more.
  EXPECT_NE(text.find("boot-script entries recorded: none"), std::string::npos);
  ASSERT_EQ(result.files.size(), 7u);  // summary.json among them
  for (const auto& [what, path] : result.files) EXPECT_TRUE(std::filesystem::exists(path)) << what;
}

// trace.jsonl of one course run, each line parsed.
std::vector<nlohmann::json> TraceOf(const Scenario& scenario, const sim::TraceFilter& filter = {}) {
  std::ostringstream out;
  // Apart per test and process: CTest runs the tests of this file side by side.
  auto dir = std::filesystem::temp_directory_path() /
             ("boardsim_test_trace_" +
              std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
              std::to_string(::getpid()));
  RunCourse(scenario, out, dir.string(), false, filter);
  std::ifstream file(dir / "trace.jsonl");
  std::vector<nlohmann::json> records;
  for (std::string line; std::getline(file, line);) records.push_back(nlohmann::json::parse(line));
  std::filesystem::remove_all(dir);
  return records;
}

// Every access of the default course, in order, and nothing else: a stray write anywhere (a
// sleep handler touching a register it has no business with) fails here.
TEST(Course, DefaultCourseMakesExactlyTheListedAccesses) {
  testing_support::ExpectDefaultCourseAccesses(
      TraceOf(ParseScenario(DefaultScenarioJson(), "default")), "host");
}

// Every record says what it is, where in the course it happened and which module ran; numbers
// are numbers; each kind has its own fields; an access of a register with fields has them as
// name -> number.
TEST(Trace, RecordsCarryKindStepModuleAndNumbers) {
  Scenario scenario = ParseScenario(DefaultScenarioJson(), "default");
  const auto records = TraceOf(scenario);
  ASSERT_FALSE(records.empty());
  const std::map<std::string, std::vector<std::string>> fields = {
      {"access",
       {"space", "op", "width", "address", "value", "device", "register", "count", "last_ps"}},
      {"interrupt_flag", {"op", "enabled", "count", "last_ps"}},
      {"note", {"text"}},
      {"step", {}},
      {"stall", {"end_ps", "us", "text"}},
      {"busy_wait", {"end_ps", "iterations", "text"}},
      {"warning", {"text"}}};
  std::vector<std::string> steps;
  std::map<std::string, std::set<std::string>> modulesOfStep;  // of the accesses
  size_t decodedAccesses = 0;
  for (const nlohmann::json& r : records) {
    ASSERT_TRUE(r["kind"].is_string()) << r;
    ASSERT_TRUE(r["t_ps"].is_number_unsigned()) << r;
    ASSERT_TRUE(r["step"].is_string() && r["module"].is_string()) << r;
    const std::string kind = r["kind"];
    ASSERT_TRUE(fields.count(kind)) << r;
    const bool decoded = kind == "access" && r.contains("fields");
    // What trace.txt shows in brackets, and the register a data port reached.
    const size_t named =
        size_t(r.contains("decoded")) + r.contains("target") + r.contains("target_at");
    // A write a lock or another owner kept bits of says what it lost.
    const size_t dropped = r.contains("dropped_bits") ? 3 * size_t(r.contains("dropped_by") &&
                                                                   r.contains("dropped_fields"))
                                                      : 0;
    EXPECT_EQ(r.size(), 4 + fields.at(kind).size() + decoded + named + dropped) << r;
    if (kind == "access" && r["space"] == "io" && r["address"] == 0xCFC) {
      EXPECT_TRUE(r.contains("target") && r["target_at"].contains("register")) << r;
    }
    if (decoded) {
      EXPECT_TRUE(r["fields"].is_object() && !r["fields"].empty()) << r;
      for (const auto& [name, value] : r["fields"].items())
        EXPECT_TRUE(value.is_number_unsigned()) << name << r;
      ++decodedAccesses;
    }
    for (const std::string& field : fields.at(kind)) EXPECT_TRUE(r.contains(field)) << field << r;
    if (kind == "access") {
      EXPECT_TRUE(r["address"].is_number_unsigned() && r["value"].is_number_unsigned()) << r;
      modulesOfStep[r["step"]].insert(r["module"]);
    }
    if (kind == "interrupt_flag") {
      EXPECT_TRUE(r["enabled"].is_boolean()) << r;
    }
    if (kind == "stall") {
      EXPECT_EQ(r["end_ps"].get<uint64_t>() - r["t_ps"].get<uint64_t>(),
                r["us"].get<uint64_t>() * 1000000)
          << r;
    }
    if (kind == "step") steps.push_back(r["step"]);
  }
  EXPECT_GT(decodedAccesses, 0u);
  // A resume is recorded as its own steps: the sleep, the PEI modules again, the replay.
  // The platform's lock step comes at the end of DXE and again before the boot script runs.
  std::vector<std::string> course;
  for (Step step : scenario.course) {
    if (step == Step::ReadyToBoot) course.push_back("platform.lock");
    if (step == Step::Resume) {
      for (const char* name :
           {"resume.sleep", "resume.pei.sio", "resume.pei.gpio", "resume.platform.lock"})
        course.push_back(name);
    }
    course.push_back(StepName(step));
  }
  EXPECT_EQ(steps, course);
  // The ready-to-boot notification and the SMM handlers run as the modules that set them up;
  // the resume's replay is the firmware's resume path.
  const std::map<std::string, std::set<std::string>> expected = {
      {"pei.sio", {"BoardSioPei"}},
      {"pei.gpio", {"BoardGpioPei"}},
      {"smm.wake", {"BoardWakeSmm"}},
      {"dxe.board", {"BoardDxe"}},
      {"ready_to_boot", {"BoardDxe"}},
      {"s3", {"BoardWakeSmm"}},
      {"resume.pei.sio", {"BoardSioPei"}},
      {"resume.pei.gpio", {"BoardGpioPei"}},
      {"resume", {"S3 resume"}},
      {"s4", {"BoardWakeSmm"}},
      {"s5", {"BoardWakeSmm"}}};
  EXPECT_EQ(modulesOfStep, expected);
}

// Without the Stall PPI the pulses take the busy-wait loop's time, traced as busy_wait records.
TEST(Trace, BusyWaitsWithoutTheStallPpi) {
  Scenario scenario = ParseScenario(
      R"({"course": ["pei.gpio"], "pei": {"stall_ppi": false}, "cpu": {"spin_iteration_ps": 1000},
          "variables": {"Setup": {"bytes": {"1801": 1}}}})",
      "t");
  std::vector<uint64_t> waits;
  for (const nlohmann::json& r : TraceOf(scenario)) {
    EXPECT_NE(r["kind"], "stall") << r;
    if (r["kind"] != "busy_wait") continue;
    EXPECT_EQ(r["module"], "BoardGpioPei");
    EXPECT_EQ(r["end_ps"].get<uint64_t>() - r["t_ps"].get<uint64_t>(),
              r["iterations"].get<uint64_t>() * 1000);
    waits.push_back(r["iterations"]);
  }
  EXPECT_EQ(waits, (std::vector<uint64_t>{180000000, 180000000, 36000000, 180000000}));
}

TEST(Trace, FilterKeepsWhatItsTermsSay) {
  Scenario scenario = ParseScenario(DefaultScenarioJson(), "default");
  const auto all = TraceOf(scenario);
  auto count = [&](const std::function<bool(const nlohmann::json&)>& keep) {
    return size_t(std::count_if(all.begin(), all.end(), keep));
  };
  auto isStep = [](const nlohmann::json& r) { return r["kind"] == "step"; };
  auto deviceIs = [](const nlohmann::json& r, const char* device) {
    return r["kind"] == "access" && r["device"] == device;
  };
  const struct {
    const char* filter;
    std::function<bool(const nlohmann::json&)> keep;
  } cases[] = {
      {"no-pm-timer", [&](const auto& r) { return !deviceIs(r, "pm-timer"); }},
      {"device=gpe0", [&](const auto& r) { return isStep(r) || deviceIs(r, "gpe0"); }},
      {"device=gpe0,device=watchdog",
       [&](const auto& r) { return isStep(r) || deviceIs(r, "gpe0") || deviceIs(r, "watchdog"); }},
      {"no-device=spi,no-pm-timer",
       [&](const auto& r) { return !deviceIs(r, "spi") && !deviceIs(r, "pm-timer"); }},
      {"step=pei.gpio", [](const auto& r) { return r["step"] == "pei.gpio"; }},
      {"step=s3,kind=access",
       [](const auto& r) { return r["step"] == "s3" && r["kind"] == "access"; }},
      {"module=BoardDxe,no-pm-timer",
       [&](const auto& r) { return r["module"] == "BoardDxe" && !deviceIs(r, "pm-timer"); }},
      {"kind=stall", [](const auto& r) { return r["kind"] == "stall"; }},
  };
  for (const auto& c : cases) {
    const auto kept = TraceOf(scenario, sim::ParseTraceFilter(c.filter, StepNames()));
    EXPECT_EQ(kept.size(), count(c.keep)) << c.filter;
    EXPECT_GT(kept.size(), 0u) << c.filter;
    for (const nlohmann::json& r : kept) EXPECT_TRUE(c.keep(r)) << c.filter << ": " << r;
  }
}

TEST(Trace, FilterTermsThatCannotBeReadAreRefused) {
  const struct {
    const char* filter;
    const char* message;
  } cases[] = {
      {"", "empty term"},
      {"no-pm-timer,", "empty term"},
      {"pm-timer", "expected no-pm-timer or KEY=VALUE"},
      {"step=", "no value after '='"},
      {"step=s6", "no step of that name"},
      {"kind=read", "not one of access"},
      {"colour=red", "unknown key 'colour'"},
      {"module=boarddxe", "no module of that name"},
      {"device=gpe", "no device of that name"},
  };
  for (const auto& c : cases) {
    try {
      sim::ParseTraceFilter(c.filter, StepNames(), ModuleNames(), DeviceNames());
      ADD_FAILURE() << "accepted: " << c.filter;
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
}

// The summary and the trace of a course, without the title line (which names the source).
std::string CourseText(const Scenario& scenario) {
  CourseResult result;
  std::string text = RunToText(scenario, &result);
  text = text.substr(text.find('\n') + 1);
  for (const StepAccesses& step : result.steps) {
    text += "\n" + step.step;
    for (const std::string& access : step.accesses) text += "\n" + access;
  }
  return text;
}

TEST(Scenario, AnEmptyScenarioIsTheDefaultBoard) {
  const Scenario empty = ParseScenario("{}", "empty.json");
  EXPECT_EQ(empty.description, "empty.json");
  EXPECT_EQ(empty.course.size(), 12u);
  EXPECT_TRUE(CourseText(empty) == CourseText(ParseScenario(DefaultScenarioJson(), "default")));
}

// Each field given alone changes that field and nothing else: the run equals the run of the
// whole default document with that one field replaced in it, and differs from the default run.
// With pad 18 powered up output-locked and the output unlock refused, pad 18 stays locked:
// BoardGpioPei's level does not reach it, and BoardDxe later reads the level the pad kept.
TEST(Course, ALockedPadKeepsItsOutputLevel) {
  CourseResult result;
  const std::string text = RunToText(
      ParseScenario(R"({"course": ["pei.gpio", "dxe.board"], "sideband": {"responses": [1]},
                       "gpio": {"output_lock": {"5": "0x00040000"}}})",
                    "t"),
      &result);
  EXPECT_NE(text.find("0x0B050012 grp5 pad18: 0x04000200"), std::string::npos) << text;
  for (const StepAccesses& step : result.steps) {
    for (const std::string& access : step.accesses) {
      if (step.step == "dxe.board" && access.rfind("R32 MEM 0xFD6D0AA0", 0) == 0) {
        EXPECT_EQ(access.substr(0, 32), "R32 MEM 0xFD6D0AA0 -> 0x04000200") << access;
      }
    }
  }
}

TEST(Scenario, OneFieldChangesOnlyItself) {
  const char* const patches[] = {
      R"({"spi": {"status": "stuck_0x10"}})",
      R"({"variables": {"Setup": {"bytes": {"1801": 0}}}})",
      R"({"variables": {"PchSetup": {"bytes": {"19": 7}}}})",
      R"({"onboard_pci": {"bar0": "0xFE020000"}})",
      R"({"gpio": {"output_lock": {"18": "0x000000C0"}}})",
      R"({"pei": {"lpc_range_hob": [{"start": "0x0A00", "end": "0x0A0F"}]}})",
      R"({"lpc": {"target0_slots": ["0x00041001"]}})",
      R"({"course": ["pei.sio", "pei.gpio"]})",
      R"({"sleep_ms": 5})",
      R"({"gpe0": {"enable": "0x00000001"}})",
      R"({"smm": {"sx_dispatch": false}})",
  };
  const std::string healthy = CourseText(ParseScenario(DefaultScenarioJson(), "default"));
  for (const char* patch : patches) {
    nlohmann::json whole = nlohmann::json::parse(DefaultScenarioJson());
    whole.merge_patch(nlohmann::json::parse(patch));
    const std::string changed = CourseText(ParseScenario(patch, "patch.json"));
    EXPECT_TRUE(changed == CourseText(ParseScenario(whole.dump(), "whole.json"))) << patch;
    EXPECT_TRUE(changed != healthy) << patch;
  }
}

TEST(Scenario, VariableBytesOverTheDefault) {
  const std::map<uint32_t, uint8_t> defaultSetup = {
      {1801, 1}, {2698, 1}, {2699, 1}, {2700, 1}, {2701, 1}};
  struct Row {
    const char* json;
    std::map<uint32_t, uint8_t> setup;
    uint32_t size;
  };
  const Row rows[] = {
      // An offset written in hex is the same byte as the default's decimal one.
      {R"({"bytes": {"0x709": 0}})", {{1801, 0}, {2698, 1}, {2699, 1}, {2700, 1}, {2701, 1}}, 2703},
      // A smaller size cuts off the default's bytes beyond it.
      {R"({"size": 2000})", {{1801, 1}}, 2000},
      {R"({"size": 2000, "bytes": {"5": 9}})", {{5, 9}, {1801, 1}}, 2000},
      {R"({"present": false})", defaultSetup, 2703},
  };
  for (const Row& row : rows) {
    const Scenario s =
        ParseScenario(std::string(R"({"variables": {"Setup": )") + row.json + "}}", "setup.json");
    EXPECT_EQ(s.setup.bytes, row.setup) << row.json;
    EXPECT_EQ(s.setup.size, row.size) << row.json;
    EXPECT_EQ(s.pchSetup.bytes.size(), 4u) << row.json;
  }
  // A byte the file itself gives beyond the size is an error, naming the file's field.
  EXPECT_THROW(
      {
        try {
          ParseScenario(R"({"variables": {"Setup": {"size": 100, "bytes": {"200": 1}}}})", "t");
        } catch (const ScenarioError& error) {
          EXPECT_NE(std::string(error.what()).find("variables.Setup.bytes.200: offset 200"),
                    std::string::npos)
              << error.what();
          throw;
        }
      },
      ScenarioError);
}

// Taking something away is said explicitly.
TEST(Scenario, ExplicitRemovals) {
  const Scenario s = ParseScenario(
      R"({"variables": {"Setup": {"present": false}}, "pei": {"lpc_range_hob": []},
          "super_io": {"entry_keys": []}, "sideband": {"responses": [1]}})",
      "t");
  EXPECT_FALSE(s.setup.present);
  EXPECT_TRUE(s.pchSetup.present);
  EXPECT_TRUE(s.lpcRangeHobExists);
  EXPECT_TRUE(s.lpcRangeHob.empty());
  EXPECT_TRUE(s.superIo.entryKeys.empty());
  EXPECT_EQ(s.sideband.responses, std::vector<uint8_t>{1});
  const Scenario back = ParseScenario(
      R"({"pei": {"lpc_range_hob": null}, "course": ["s3"], "gpio": {"pad_config": {}}})", "t");
  EXPECT_FALSE(back.lpcRangeHobExists);
  EXPECT_EQ(back.course, std::vector<Step>{Step::S3});
  // An empty map changes no key: the default's pad configuration stays.
  EXPECT_EQ(back.gpio.padConfig.count(0x0B0E0015), 1u);
}

// The built-in scenario gives every field the reader knows: a reader that must find every field
// refuses a missing one.
TEST(Scenario, CompleteReaderNamesAMissingField) {
  const nlohmann::json document = nlohmann::json::parse(R"({"spi": {}})");
  ObjectReader root(document, "", true);
  ObjectReader spi = root.Object("spi");
  try {
    spi.Bool("present", true);
    ADD_FAILURE() << "a missing field was taken";
  } catch (const ScenarioError& error) {
    EXPECT_STREQ(error.what(), "spi.present: missing");
  }
}

TEST(Course, WithoutTheSmmBaseProtocolNothingIsRegistered) {
  Scenario s = ParseScenario(R"({"course": ["smm.wake", "s3"], "smm": {"base2": false}})", "t");
  CourseResult result;
  std::string text = RunToText(s, &result);
  ASSERT_EQ(result.statuses.size(), 1u);
  EXPECT_EQ(result.statuses[0].second, 0x800000000000000Eull);
  EXPECT_NE(text.find("handlers registered: none"), std::string::npos);
  EXPECT_NE(text.find("Sx handlers run: 0"), std::string::npos);
}

struct FailureCase {
  const char* patch;
  size_t count;                                                    // failures and time-outs in all
  std::vector<std::pair<std::string, std::string>> expected;       // step, part of the text
  size_t warningCount = 0;                                         // warnings in all
  std::vector<std::pair<std::string, std::string>> warnings = {};  // step, "module: part"
};

// Every failure and time-out is named with its step, both in the step and in the summary at the
// end, and so is every warning (work skipped because a variable, device, PPI or protocol is
// absent or short); a healthy run has neither.
TEST(Course, SummaryNamesEveryFailureTimeOutAndWarning) {
  const FailureCase cases[] = {
      {R"({"course": ["pei.sio", "pei.gpio", "smm.wake", "dxe.board", "s3"]})", 0, {}},
      {R"({"course": ["pei.sio"], "spi": {"status": "stuck_0x10"}})",
       9,
       {{"pei.sio",
         "SPI start-up before the frames: the wait for STATUS bit 4 clear timed out after 17 "
         "reads of register 0x08 STATUS (last 0x00000010)"},
        {"pei.sio",
         "SPI start-up after frame 0x01FF: the wait for STATUS bit 2 set and bit 4 clear timed "
         "out after 17 reads of register 0x08 STATUS"}}},
      {R"({"course": ["dxe.board"], "spi": {"status": "stuck_0x18"}})",
       10,
       {{"dxe.board",
         "SPI start-up after the frames: the wait for STATUS bits 3 and 4 not both set timed out "
         "after 17 reads of register 0x08 STATUS (last 0x00000018)"}}},
      {R"({"course": ["smm.wake"],
           "spi": {"register_0c_busy_reads": 100000, "register_48_never_zero": true}})",
       2,
       {{"smm.wake",
         "the wait for BUSY bits 5-7 clear twice in a row timed out after 17 reads of register "
         "0x0C BUSY (last 0x000000E0)"},
        {"smm.wake",
         "the wait for IDLE reading 0 timed out after 33 reads of register 0x48 IDLE (last "
         "0x00000001)"}}},
      {R"({"course": ["pei.gpio", "smm.wake"], "variables": {"Setup": {"present": false}}})",
       0,
       {},
       2,
       {{"pei.gpio", "BoardGpioPei: \"Setup\" absent: no reset pulses"},
        {"smm.wake",
         "BoardWakeSmm: \"Setup\" absent: the wake options it lacks count as not set"}}},
      {R"({"course": ["pei.gpio", "smm.wake", "dxe.board"],
           "variables": {"Setup": {"size": 100}, "PchSetup": {"size": 18}}})",
       0,
       {},
       3,
       {{"pei.gpio",
         "BoardGpioPei: \"Setup\" has 100 bytes, byte 1801 lies beyond: no reset pulses"},
        {"smm.wake", "BoardWakeSmm: \"Setup\" has 100 bytes, bytes 2698-2701 lie beyond"},
        {"dxe.board",
         "BoardDxe: \"PchSetup\" has 18 bytes, bytes 17-20 reach beyond: the watchdog timer is "
         "left alone"}}},
      {R"({"course": ["pei.gpio", "dxe.board"],
           "variables": {"Setup": {"size": 3000}, "PchSetup": {"size": 3000}}})",
       0,
       {},
       2,
       {{"pei.gpio", "BoardGpioPei: \"Setup\" has 3000 bytes, more than the 2703 asked for"},
        {"dxe.board", "BoardDxe: \"PchSetup\" has 3000 bytes, more than the 2207 asked for"}}},
      {R"({"course": ["dxe.board"], "variables": {"reads_fail": true}})",
       0,
       {},
       1,
       {{"dxe.board", "BoardDxe: \"PchSetup\" unreadable (EFI_DEVICE_ERROR)"}}},
      {R"({"course": ["pei.sio", "dxe.board", "ready_to_boot"], "super_io": {"present": false},
           "watchdog": {"present": false}, "onboard_pci": {"present": false},
           "smbios": {"installed": false}, "dxe": {"s3_save_state": false},
           "dispatch": {"ignore_depex": ["BoardDxe"]}})",
       0,
       {},
       5,
       {{"pei.sio", "BoardSioPei: no Super I/O controller at 0x4E/0x4F"},
        {"dxe.board", "BoardDxe: no watchdog timer at 0x400-0x413"},
        {"dxe.board", "BoardDxe: EFI_SMBIOS_PROTOCOL absent: no SMBIOS structure added"},
        {"dxe.board", "BoardDxe: EFI_S3_SAVE_STATE_PROTOCOL absent"},
        {"ready_to_boot", "BoardDxe: PCI function 0:29.6 absent"}}},
      {R"({"course": ["pei.gpio"], "spi": {"present": false}})",
       0,
       {},
       1,
       {{"pei.gpio", "BoardGpioPei: no SPI controller (its device id reads all ones)"}}},
      // The module stops before its tracked ranges: none of the three is decoded.
      {R"({"course": ["pei.sio"], "pei": {"create_hob_fails": true}})",
       5,
       {{"pei.sio", "PEI CreateHob (type 0x0004 length 80): EFI_OUT_OF_RESOURCES"},
        {"pei.sio", "BoardSioPei returned EFI_UNSUPPORTED"},
        {"pei.sio", "decode table row 1, tracked range 0x0A00-0x0A1F: no generic range"}}},
      // Every slot held by another window: no row is opened and LpcRangeHob claims none.
      {R"({"course": ["pei.sio"],
           "lpc": {"target0_slots": ["0x00040101", "0x00040111", "0x00040121", "0x00040131"]}})",
       3,
       {{"pei.sio",
         "decode table row 1, tracked range 0x0A00-0x0A1F: no generic range of target 0 decodes "
         "it (all four slots hold other windows)"},
        {"pei.sio", "decode table row 2, tracked range 0x0200-0x02FE: no generic range"},
        {"pei.sio", "decode table row 3, tracked range 0x0300-0x03FE: no generic range"}}},
      // A record handed over for ports no window decodes, and the row it swallows.
      {R"({"course": ["pei.sio"], "pei": {"lpc_range_hob": [{"start": "0x0A00", "end": "0x0A3F"}]}})",
       2,
       {{"pei.sio", "LpcRangeHob record 0 names 0x0A00-0x0A3F: no generic range of target 0"},
        {"pei.sio", "decode table row 1, tracked range 0x0A00-0x0A1F: no generic range"}}},
      {R"({"course": ["pei.gpio"], "pei": {"stall_ppi": false}})",
       0,
       {},
       1,
       {{"pei.gpio",
         "BoardGpioPei: EFI_PEI_STALL_PPI absent: every wait spins the busy-wait loop"}}},
      {R"({"course": ["smm.wake"], "smm": {"base2": false}})",
       1,
       {{"smm.wake", "BoardWakeSmm returned EFI_NOT_FOUND"}},
       2,
       {{"smm.wake", "BoardWakeSmm: EFI_SMM_BASE2_PROTOCOL absent: the entry ends there"}}},
      {R"({"course": ["smm.wake", "s3"], "smm": {"register_fails": true}})",
       4,
       {{"smm.wake", "SMM EFI_SMM_SX_DISPATCH2_PROTOCOL.Register (S3 entry): EFI_OUT_OF_RESOURCES"},
        {"smm.wake",
         "SMM EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL.Register (entry): EFI_OUT_OF_RESOURCES"}}},
      {R"({"course": ["smm.wake", "s3"], "smm": {"s3_smm_save_state": false,
           "sx_dispatch": false, "power_button_dispatch": false},
           "dispatch": {"ignore_depex": ["BoardWakeSmm"]}})",
       0,
       {},
       3,
       {{"smm.wake", "BoardWakeSmm: EFI_S3_SMM_SAVE_STATE_PROTOCOL absent"},
        {"smm.wake", "BoardWakeSmm: EFI_SMM_SX_DISPATCH2_PROTOCOL absent: no sleep-entry handlers"},
        {"smm.wake",
         "BoardWakeSmm: EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL absent: no power-button handler"}}},
      // Dispatch by the depex: a core does not start a module whose depex names what is absent.
      {R"({"course": ["smm.wake", "s3"], "smm": {"s3_smm_save_state": false}})",
       1,
       {{"smm.wake",
         "BoardWakeSmm not dispatched: its depex needs EFI_S3_SMM_SAVE_STATE_PROTOCOL, which is "
         "absent"}}},
      {R"({"course": ["dxe.board", "ready_to_boot"], "smbios": {"installed": false}})",
       1,
       {{"dxe.board",
         "BoardDxe not dispatched: its depex needs EFI_SMBIOS_PROTOCOL, which is absent"}}},
      {R"({"course": ["dxe.board"], "smbios": {"installed": false},
           "dxe": {"variable_arch": false, "metronome_arch": false}})",
       1,
       {{"dxe.board",
         "BoardDxe not dispatched: its depex needs EFI_SMBIOS_PROTOCOL, "
         "EFI_VARIABLE_ARCH_PROTOCOL and EFI_METRONOME_ARCH_PROTOCOL, which are absent"}}},
      {R"({"course": ["dxe.board"], "smbios": {"installed": false},
           "dispatch": {"ignore_depex": ["BoardDxe"]}})",
       0,
       {},
       1,
       {{"dxe.board", "BoardDxe: EFI_SMBIOS_PROTOCOL absent: no SMBIOS structure added"}}},
      {R"({"course": ["pei.sio", "pei.gpio"], "pei": {"variable_ppi": false}})",
       1,
       {{"pei.gpio",
         "BoardGpioPei not dispatched: its depex needs EFI_PEI_READ_ONLY_VARIABLE2_PPI, which "
         "is absent"}}},
      // A write the output lock drops: pad 18 comes up output-locked (as earlier firmware could
      // leave it), the unlock message failed, the pad stays locked.
      {R"({"course": ["pei.gpio"], "gpio": {"output_lock": {"5": "0x00040000"}}, "sideband": {"responses": [1]}})",
       2,
       {{"pei.gpio",
         "the sideband message to port 0x6D offset 0x0094 (GpioLockUnlock) failed with response 1 "
         "(EFI_DEVICE_ERROR)"},
        {"pei.gpio",
         "write to pad 0x0B050012 register DW0 (grp5 pad18 DW0, port 0x6D offset 0x0AA0) dropped "
         "bits 0x00000001 (TxState 0 -> 1): the output-state lock PADCFGLOCKTX kept them; it "
         "meant 0x04000201, the register holds 0x04000200"}}},
      {R"({"course": ["dxe.board", "smm.wake", "s3"],
           "dxe": {"stall": false, "create_event_fails": true, "boot_script_write_fails": true},
           "smbios": {"add_fails": true}})",
       9,
       {{"dxe.board", "DXE Stall (10000 us): EFI_UNSUPPORTED"},
        {"dxe.board",
         "DXE CreateEventEx (in group EFI_EVENT_GROUP_READY_TO_BOOT): EFI_OUT_OF_RESOURCES"},
        {"dxe.board",
         "DXE EFI_S3_SAVE_STATE_PROTOCOL.Write (MEM_READ_WRITE): EFI_OUT_OF_RESOURCES"},
        {"dxe.board",
         "DXE EFI_SMBIOS_PROTOCOL.Add (type 240, 20 bytes, handle 0xFFFE passed, none "
         "assigned): EFI_OUT_OF_RESOURCES"},
        {"s3",
         "SMM EFI_S3_SMM_SAVE_STATE_PROTOCOL.Write (PCI_CONFIG_WRITE): "
         "EFI_OUT_OF_RESOURCES"}}},
      {R"({"course": ["pei.gpio"], "gpio": {"output_lock": {"5": "0x00040000"}}, "sideband": {"responses": [1, 3]}})",
       3,
       {{"pei.gpio",
         "the sideband message to port 0x6D offset 0x0094 (GpioLockUnlock) failed with response 1 "
         "(EFI_DEVICE_ERROR)"},
        {"pei.gpio", "failed with response 3 (EFI_DEVICE_ERROR)"}}},
      // The relock refused: the pad's output lock stays open, which the failure list says.
      {R"({"course": ["pei.gpio"], "gpio": {"output_lock": {"5": "0x00040000"}}, "sideband": {"responses": [0, 1]}})",
       2,
       {{"pei.gpio",
         "the sideband message to port 0x6D offset 0x0094 (GpioLockUnlock) failed with response 1 "
         "(EFI_DEVICE_ERROR)"},
        {"pei.gpio",
         "output-state lock (PADCFGLOCKTX) of pad 0x0B050012 (grp5 pad18) left open: the "
         "GpioLockUnlock message that was to close it was refused, and at the end of the step the "
         "register holds 0x00000000"}}},
      {R"({"course": ["pei.gpio"], "gpio": {"output_lock": {"5": "0x00040000"}}, "sideband": {"present": false}})",
       3,
       {{"pei.gpio", "sideband bridge absent (vendor id reads 0xFFFF): a message was not sent"}}},
  };
  for (const FailureCase& c : cases) {
    CourseResult result;
    const std::string text = RunToText(ParseScenario(c.patch, "t"), &result);
    const std::string summary = text.substr(text.rfind("== end at"));
    EXPECT_EQ(result.failures.size(), c.count) << c.patch;
    EXPECT_EQ(result.warnings.size(), c.warningCount) << c.patch;
    for (const auto& [step, part] : c.expected) {
      bool found = false;
      for (const auto& [failedStep, what] : result.failures)
        found = found || (failedStep == step && what.find(part) != std::string::npos);
      EXPECT_TRUE(found) << c.patch << ": " << step << ": " << part;
      // Also in the summary at the end, under its step.
      EXPECT_NE(summary.find(step + " ("), std::string::npos) << c.patch;
      EXPECT_NE(summary.find(part), std::string::npos) << c.patch << ": " << part;
    }
    for (const auto& [step, part] : c.warnings) {
      bool found = false;
      for (const auto& [warnedStep, what] : result.warnings)
        found = found || (warnedStep == step && what.find(part) != std::string::npos);
      EXPECT_TRUE(found) << c.patch << ": " << step << ": " << part;
      // In the summary as "step (module): what", and under the step as "module: what".
      const std::string module = part.substr(0, part.find(": "));
      const std::string what = part.substr(part.find(": ") + 2);
      EXPECT_NE(summary.find(step + " (" + module + ")"), std::string::npos) << c.patch;
      EXPECT_NE(summary.find(what), std::string::npos) << c.patch << ": " << part;
      EXPECT_NE(text.find("\n    " + part), std::string::npos) << c.patch;
    }
    if (c.count == 0) {
      EXPECT_NE(summary.find("failures and time-outs: none"), std::string::npos) << c.patch;
    }
    if (c.warningCount == 0) {
      EXPECT_NE(summary.find("warnings: none"), std::string::npos) << c.patch;
    }
  }
}

struct ResumeCase {
  const char* patch;                  // over a course of one boot, one S3 entry and one resume
  std::vector<std::string> failures;  // what the restore check fails, in order
  std::vector<std::string> warnings;  // what it warns of (module: text), in order
  const char* gpioLine;               // what resume.sleep says of the pads
};

// A resume runs as on the board, in steps of its own: the sleep takes the core well's state,
// the boot's PEI modules run again, the platform locks the pads again, the boot script is
// replayed. Then a register the resume path owns (a boot-script entry or a module run again
// writes it) that is not back is a failure of the resume step; anything else the firmware
// programmed and the sleep lost is a warning naming who programmed it.
TEST(Course, ResumeRunsPeiAgainAndReportsWhatWasNotRestored) {
  const std::string watchdog =
      "BoardDxe: watchdog WDT_TIMER_VALUE Timeout 0 after the resume, 0x12C before the sleep: "
      "BoardDxe programmed it (dxe.board) and no boot-script entry writes it; nothing on the "
      "resume path restores it";
  auto pad = [](const char* name) {
    return std::string("pad ") + name +
           " DW0 TxState 1 after the resume, 0 before the sleep: nothing restored it";
  };
  auto dropped = [](const char* pad, const char* reg, const char* where) {
    return std::string("write to pad ") + pad + " register DW0 (" + reg + " DW0, " + where +
           ") dropped bits 0x00000001 (TxState 1 -> 0): the output-state lock PADCFGLOCKTX kept "
           "them; it meant 0x04000200, the register holds 0x04000201";
  };
  const std::string dropped18 = dropped("0x0B050012", "grp5 pad18", "port 0x6D offset 0x0AA0");
  const ResumeCase cases[] = {
      // The healthy board: the watchdog is core-well state BoardDxe programs once per boot.
      {"{}", {}, {watchdog}, "GPIO: 0 pads back to power-on"},
      {R"({"variables": {"PchSetup": {"bytes": {"17": 0}}}})", {}, {}, "GPIO: 0 pads"},
      // Pad 18 powered up output-locked (earlier firmware locked it; S3 brings the lock back):
      // the boot script's plain read-modify-write cannot pass the lock.
      {R"({"gpio": {"output_lock": {"5": "0x00040000"}}})",
       {dropped18, pad("0x0B050012")},
       {watchdog},
       "GPIO: 0 pads"},
      // The same through the lock step, from a record without pad 18.
      {R"({"platform": {"record_misses": ["0x0B050012"]}})",
       {dropped18, pad("0x0B050012")},
       {watchdog},
       "GPIO: 0 pads"},
      // No record at all: the lock step locks every pad, the three parks are dropped.
      {R"({"pei": {"create_hob_fails": true}})",
       {dropped18, dropped("0x0B120006", "grp18 pad6", "port 0x69 offset 0x0760"),
        dropped("0x0B120007", "grp18 pad7", "port 0x69 offset 0x0770"), pad("0x0B120006"),
        pad("0x0B120007"), pad("0x0B050012")},
       {watchdog},
       "GPIO: 0 pads"},
      // Without the lock step the pads stay unlocked: the parks come back all the same.
      {R"({"platform": {"lock_step": false, "record_misses": ["0x0B050012"]}})",
       {},
       {watchdog},
       "GPIO: 0 pads"},
      // Without the boot-script entries, the resume's BoardGpioPei (which owns the pads' DW0
      // too) drives the parked pads high.
      {R"({"dxe": {"s3_save_state": false}, "dispatch": {"ignore_depex": ["BoardDxe"]}})",
       {pad("0x0B120006"), pad("0x0B120007"), pad("0x0B050012")},
       {watchdog},
       "GPIO: 0 pads"},
      // Without BoardWakeSmm's entries nothing on the resume path writes PCI 0:29.6's command:
      // BoardDxe's ready-to-boot setting is lost, a warning.
      {R"({"smm": {"s3_smm_save_state": false}, "dispatch": {"ignore_depex": ["BoardWakeSmm"]}})",
       {},
       {watchdog,
        "BoardDxe: pci-0:29.6 CMD MemorySpace 0 after the resume, 1 before the sleep: BoardDxe "
        "programmed it (ready_to_boot) and no boot-script entry writes it; nothing on the resume "
        "path restores it",
        "BoardDxe: pci-0:29.6 CMD BusMaster 0 after the resume, 1 before the sleep: BoardDxe "
        "programmed it (ready_to_boot) and no boot-script entry writes it; nothing on the resume "
        "path restores it"},
       "GPIO: 0 pads"},
      // A pad on the platform reset loses its configuration; the resume's pulses drive it again.
      {R"({"gpio": {"pad_config": {"0x0B0E0015": ["0x80000201"]}}})",
       {},
       {watchdog},
       "GPIO: 1 pad back to power-on by their reset configuration (PadRstCfg) 0x0B0E0015"},
  };
  for (const ResumeCase& c : cases) {
    nlohmann::json json = nlohmann::json::parse(c.patch);
    json["course"] = {"pei.sio",       "pei.gpio", "smm.wake", "dxe.board",
                      "ready_to_boot", "s3",       "resume"};
    const bool lockStep = !json.contains("platform") || json["platform"].value("lock_step", true);
    CourseResult result;
    const std::string text = RunToText(ParseScenario(json.dump(), "t"), &result);
    std::vector<std::string> steps;
    for (const StepAccesses& s : result.steps) steps.push_back(s.step);
    std::vector<std::string> expectedSteps = {"pei.sio", "pei.gpio", "smm.wake", "dxe.board"};
    if (lockStep) expectedSteps.push_back("platform.lock");
    for (const char* step :
         {"ready_to_boot", "s3", "resume.sleep", "resume.pei.sio", "resume.pei.gpio"})
      expectedSteps.push_back(step);
    if (lockStep) expectedSteps.push_back("resume.platform.lock");
    expectedSteps.push_back("resume");
    EXPECT_EQ(steps, expectedSteps) << c.patch;
    std::vector<std::string> failures, warnings;
    for (const auto& [step, what] : result.failures) {
      if (step == "resume") failures.push_back(what);
    }
    for (const auto& [step, what] : result.warnings) {
      if (step == "resume") warnings.push_back(what);
    }
    EXPECT_EQ(failures, c.failures) << c.patch;
    EXPECT_EQ(warnings, c.warnings) << c.patch;
    EXPECT_NE(text.find(c.gpioLine), std::string::npos) << c.patch;
    // The restore check's own counts leave out the writes a lock dropped during the step.
    const size_t notRestored = std::count_if(c.failures.begin(), c.failures.end(),
                                             [](auto& r) { return r.rfind("write to ", 0) != 0; });
    EXPECT_NE(text.find(notRestored == 0 ? " modules run again): each holds what it held; "
                                         : " modules run again): " + std::to_string(notRestored) +
                                               " not restored (failures below); "),
              std::string::npos)
        << c.patch;
    EXPECT_NE(text.find(c.warnings.empty()
                            ? " nothing on the resume path writes: each holds "
                              "what it held\n"
                            : " nothing on the resume path writes: " +
                                  std::to_string(c.warnings.size()) + " lost (warnings below)\n"),
              std::string::npos)
        << c.patch;
    // The PEI modules ran again, from the start of their work.
    EXPECT_EQ(result.statuses.size(), 6u) << c.patch;
    const std::string resumeGpio = text.substr(text.find("== resume.pei.gpio at"));
    EXPECT_NE(resumeGpio.find("    0x0B050012 grp5 pad18: 0x04000201 0x00003000 0x00000000"),
              std::string::npos)
        << c.patch;
  }
}

// Each variable a module reads, at its exact boundary: one byte short of the last byte it reads
// is a warning of the step, exactly long enough is none.
TEST(Course, AVariableWarnsExactlyWhenItEndsBeforeTheBytesAModuleReads) {
  const struct {
    const char* step;
    const char* variable;
    unsigned needed;      // the last byte read, plus one
    const char* warning;  // what the warning starts with
  } cases[] = {
      {"pei.gpio", "Setup", 1802,
       "BoardGpioPei: \"Setup\" has 1801 bytes, byte 1801 lies beyond: no reset pulses"},
      {"smm.wake", "Setup", 2702,
       "BoardWakeSmm: \"Setup\" has 2701 bytes, bytes 2698-2701 reach beyond: "},
      {"dxe.board", "PchSetup", 21,
       "BoardDxe: \"PchSetup\" has 20 bytes, bytes 17-20 reach beyond: the watchdog timer is "
       "left alone"},
  };
  for (const auto& c : cases) {
    for (const unsigned size : {c.needed - 1, c.needed}) {
      nlohmann::json json;
      json["course"] = {c.step};
      json["variables"][c.variable] = {{"size", size}};
      CourseResult result;
      RunToText(ParseScenario(json.dump(), "t"), &result);
      SCOPED_TRACE(std::string(c.variable) + " of " + std::to_string(size) +
                   " bytes: " + ::testing::PrintToString(result.warnings));
      if (size < c.needed) {
        ASSERT_EQ(result.warnings.size(), 1u);
        EXPECT_EQ(result.warnings[0].first, c.step);
        EXPECT_EQ(result.warnings[0].second.rfind(c.warning, 0), 0u);
      } else {
        EXPECT_TRUE(result.warnings.empty());
      }
    }
  }
}

TEST(Course, SpiFramesLineCountsTheWaitsThatRanOut) {
  const std::string text =
      RunToText(ParseScenario(R"({"course": ["pei.sio"], "spi": {"status": "stuck_0x10"}})", "t"));
  EXPECT_NE(text.find("SPI peripheral: 5 frames sent: 0x0700 0x0401 0x0307 0x020E 0x01FF (9 "
                      "waits timed out, see below)\n"
                      "    waits before the frames, reads each: BUSY bits 5-7 clear twice in a "
                      "row: 2; STATUS bit 4 clear: 17 (ran out); STATUS bit 2 set and bit 4 "
                      "clear: 17 (ran out); IDLE reading 0: 1; STATUS bit 4 clear: 17 (ran out)\n"),
            std::string::npos)
      << text;
}

// A slow controller: each start-up's writes set it busy again, and each step says how many
// reads every wait of its start-up took.
TEST(Course, SpiWaitLinesGiveTheReadsOfEachWait) {
  const std::string text = RunToText(ParseScenario(
      R"({"course": ["pei.sio", "dxe.board"],
          "spi": {"status_busy_reads": 1, "status_fifo_full_reads": 3,
                  "register_0c_busy_reads": 2, "register_48_busy_reads": 1}})",
      "t"));
  const std::string waits =
      "    waits before the frames, reads each: BUSY bits 5-7 clear twice in a row: 3; STATUS bit "
      "4 clear: 2; STATUS bit 2 set and bit 4 clear: 2; IDLE reading 0: 3; STATUS bit 4 clear: "
      "1\n"
      "    waits after each frame, reads each: STATUS bit 2 set and bit 4 clear: 4, 4, 4, 4, 4\n"
      "    waits after the frames, reads each: STATUS bits 3 and 4 not both set: 1; STATUS bit 4 "
      "clear: 1\n";
  const size_t first = text.find(waits);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find(waits, first + waits.size()), std::string::npos) << text;
  EXPECT_NE(text.find("failures and time-outs: none"), std::string::npos) << text;
}

// A sideband time-out takes 0x0FFFFFFF status reads, too many for a test course: the trace
// records are made here as the bridge would have them traced, and the bridge's log of the
// messages it completed beside them.
// A refused message has one time on every surface: the status read that shows its response, as
// trace.txt stamps it, the message list under the step and the failure line.
TEST(Course, ARefusedMessageHasOneTime) {
  CourseResult result;
  const std::string text = RunToText(
      ParseScenario(
          R"({"course": ["pei.gpio"], "gpio": {"output_lock": {"5": "0x00040000"}}, "sideband": {"responses": [0, 1]}})",
          "t"),
      &result);
  const std::string listed = "GpioLockUnlock data 0x00040000 response 1 at ";
  const size_t at = text.find(listed);
  ASSERT_NE(at, std::string::npos) << text;
  const std::string time =
      text.substr(at + listed.size(), text.find('\n', at) - at - listed.size());
  EXPECT_NE(text.find("(EFI_DEVICE_ERROR) at " + time + "\n"), std::string::npos) << text;
  const auto file = std::find_if(result.files.begin(), result.files.end(),
                                 [](const auto& f) { return f.second.ends_with("trace.txt"); });
  ASSERT_NE(file, result.files.end());
  std::ifstream trace(file->second);
  const std::string lines((std::istreambuf_iterator<char>(trace)), {});
  const size_t read = lines.find("[" + time + "] mem R16 0xC00F90D8 -> 0x1302");
  EXPECT_NE(read, std::string::npos) << time;
}

TEST(Findings, SidebandFailuresFromTheTrace) {
  constexpr uint64_t kBridge = 0xC00F9000;
  const uint64_t limit = SbiPollLimit();
  uint64_t ps = 0;
  auto record = [&](sim::Dir dir, uint64_t offset, uint64_t value, uint64_t count = 1) {
    ps += 100000;
    return sim::TraceRecord{.firstPs = ps,
                            .lastPs = ps,
                            .address = kBridge + offset,
                            .value = value,
                            .count = count,
                            .device = 1,
                            .context = 0,
                            .space = sim::Space::Mem,
                            .dir = dir,
                            .width = 2,
                            .event = {}};
  };
  using sim::Dir;
  const std::vector<sim::TraceRecord> records = {
      // The mailbox never idle: no start.
      record(Dir::Read, 0x00, 0x8086),
      record(Dir::Read, 0xD8, 0x0001, limit),
      // Started, never completed.
      record(Dir::Read, 0x00, 0x8086),
      record(Dir::Read, 0xD8, 0x0000),
      record(Dir::Write, 0xD0, 0x6D000094),
      record(Dir::Write, 0xD8, 0x1301),
      record(Dir::Read, 0xD8, 0x1301, limit),
      // Busy one read short of the limit, then completed: no finding.
      record(Dir::Read, 0x00, 0x8086),
      record(Dir::Read, 0xD8, 0x0001, limit - 1),
      record(Dir::Read, 0xD8, 0x0000),
      record(Dir::Write, 0xD0, 0x6E000010),
      record(Dir::Write, 0xD8, 0x0601),
      record(Dir::Read, 0xD8, 0x0601, 3),
      record(Dir::Read, 0xD8, 0x0600),
      // The bridge hidden: the message never reaches it.
      record(Dir::Read, 0x00, 0xFFFF),
  };
  // Completed messages with each failing response, as the bridge logs them: named with the
  // status the chipset library returns for that response.
  auto message = [&](uint64_t offset, uint8_t response) {
    ps += 100000;
    return sim::SidebandMessage{.startPs = ps - 50000,
                                .endPs = ps,
                                .port = 0x6D,
                                .offset = offset,
                                .opcode = 0x13,
                                .routing = 0xF000,
                                .data = 0,
                                .result = 0,
                                .response = response,
                                .completed = true,
                                .module = "BoardGpioPei"};
  };
  const std::vector<sim::SidebandMessage> messages = {message(0x98, 1), message(0x9C, 2),
                                                      message(0xA0, 3), message(0xA4, 0)};
  const std::vector<TraceFinding> found = SidebandFailures(records, messages, limit);
  const std::string expected[] = {
      "the sideband mailbox stayed busy and a message could not start: register 0xD8 SBI_STAT "
      "read busy (0x0001) 268435455 times (EFI_TIMEOUT)",
      "the sideband message to port 0x6D offset 0x0094 (GpioLockUnlock) timed out waiting for "
      "completion: register 0xD8 SBI_STAT read busy (0x1301) 268435455 times (EFI_TIMEOUT)",
      "sideband bridge absent (vendor id reads 0xFFFF): a message was not sent (EFI_DEVICE_ERROR)",
      "the sideband message to port 0x6D offset 0x0098 (GpioLockUnlock) failed with response 1 "
      "(EFI_DEVICE_ERROR)",
      "the sideband message to port 0x6D offset 0x009C (GpioLockUnlock) failed with response 2 "
      "(EFI_NO_RESPONSE)",
      "the sideband message to port 0x6D offset 0x00A0 (GpioLockUnlock) failed with response 3 "
      "(EFI_DEVICE_ERROR)",
  };
  ASSERT_EQ(found.size(), std::size(expected));
  for (size_t i = 0; i < found.size(); ++i)
    EXPECT_EQ(found[i].text.substr(0, expected[i].size()), expected[i]);
  EXPECT_EQ(found[1].ps, records[6].lastPs);
}

}  // namespace
}  // namespace boardsim

namespace boardsim {
namespace {

// A fresh directory of this test process: test programs of other build trees may run at the
// same time.
std::filesystem::path CommandDir(const std::string& name) {
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / (name + "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The command itself: every kind of bad scenario input ends boardsim with its message and exit
// status 1 before anything runs.
TEST(BoardsimCommand, BadInputEndsWithAMessageAndStatus1) {
  namespace fs = std::filesystem;
  const fs::path dir = CommandDir("boardsim_bad_input");
  auto file = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  };
  struct Row {
    std::string path;
    std::string message;
  };
  // A FIFO with no writer: refused without waiting for one.
  const fs::path fifo = dir / "fifo.json";
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Row rows[] = {
      {file("overflow.json", R"({"cpu": {}, "sleep_ms": 1e400})"),
       "overflow.json: sleep_ms: number 1e400 is out of range"},
      {file("twice.json", R"({"spi": {"present": true, "present": false}})"),
       "twice.json: spi.present: given twice"},
      {file("empty_key.json", R"({"smm": {"": true}})"),
       "empty_key.json: smm: a field with an empty name"},
      {file("trailing.json", "{}\n{}\n"), "trailing.json: not valid JSON"},
      {file("nul.json", std::string("{}\0{\"spi\": 1}", 13)),
       "nul.json: not valid JSON: a NUL byte at offset 2"},
      {file("pad.json", R"({"gpio": {"pad_config": {"0x0B000050": [1]}}})"),
       "pad.json: gpio.pad_config.0x0B000050: the board has no such pad"},
      {dir.string(), "' is not a regular file"},
      {"/dev/null", "scenario file '/dev/null' is not a regular file"},
      {"/dev/zero", "scenario file '/dev/zero' is not a regular file"},
      {fifo.string(), "fifo.json' is not a regular file"},
      {file("large.json", "{}" + std::string(kScenarioMaxBytes - 1, ' ')),
       "large.json' is larger than 1048576 bytes"},
      {(dir / "missing.json").string(), "cannot read scenario file '"},
  };
  for (const Row& row : rows) {
    const fs::path log = dir / "log.txt";
    const std::string command = std::string(BOARDSIM_EXE) + " --scenario '" + row.path +
                                "' --out '" + (dir / "out").string() + "' >'" + log.string() +
                                "' 2>&1";
    const int status = std::system(command.c_str());
    std::stringstream text;
    text << std::ifstream(log).rdbuf();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << row.path << ": " << status;
    EXPECT_NE(text.str().find("boardsim: "), std::string::npos) << text.str();
    EXPECT_NE(text.str().find(row.message), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("Files written"), std::string::npos) << text.str();
  }
}

// Every bad argument is named, with exit status 2; --help and --version answer and end.
TEST(BoardsimCommand, ArgumentsAreCheckedAndNamed) {
  const std::filesystem::path dir = CommandDir("boardsim_arguments");
  std::ofstream(dir / "a_file") << "x";
  struct Row {
    std::string args;
    int status;
    std::string message;
  };
  const Row rows[] = {
      {"--help", 0, "Usage: boardsim [OPTIONS]"},
      {"--help", 0, "-q,--quiet"},
      {"--version", 0, "boardsim 1.1 build 2"},
      {"--scenario", 2, "boardsim: --scenario: 1 required FILE missing"},
      {"--out", 2, "boardsim: --out: 1 required DIR missing"},
      {"--scenario a.json --scenario b.json", 2, "--scenario"},
      {"--bogus", 2, "not expected: --bogus"},
      {"stray", 2, "not expected: stray"},
      // A flag takes no value, and nothing is given twice.
      {"--images=maybe", 2, "boardsim: --images is a flag and takes no value (given 'maybe')"},
      {"--fail-on-findings=no", 2, "--fail-on-findings is a flag and takes no value"},
      {"--images --images", 2, "--images given 2 times; give it once"},
      {"-q --quiet", 2, "given 2 times; give it once"},
      {"--out a --out b", 2, "--out"},
      {"--trace-filter step=s6", 2, "boardsim: --trace-filter: trace filter term 'step=s6'"},
      {"--trace-filter", 2, "boardsim: --trace-filter: 1 required TERMS missing"},
      // module= and device= name what a trace has: the message lists the names.
      {"--trace-filter module=boarddxe", 2,
       "trace filter term 'module=boarddxe': no module of that name (BoardSioPei, BoardGpioPei, "
       "BoardWakeSmm, BoardDxe, PEI core, DXE core, SMM core, S3 resume, platform)"},
      {"--trace-filter device=nosuch", 2,
       "trace filter term 'device=nosuch': no device of that name (cpu, pm-timer, spi"},
      {"--trace-filter no-device=nosuch", 2, "no device of that name"},
      // The output directory is looked at before anything runs.
      {"--out a_file", 1, "boardsim: --out: a_file is not a directory"},
      {"--out /proc/boardsim-out", 1, "boardsim: --out: cannot create /proc/boardsim-out"},
      {"--out ''", 1, "boardsim: --out: no directory given"},
  };
  for (const Row& row : rows) {
    const CommandRun run = RunBoardsim(dir, row.args);
    EXPECT_EQ(run.status, row.status) << row.args << ": " << run.output;
    EXPECT_NE(run.output.find(row.message), std::string::npos) << row.args << ": " << run.output;
    EXPECT_EQ(run.output.find("course:"), std::string::npos) << row.args << ": " << run.output;
  }
}

// A warning fails the run only when asked: --fail-on-warnings gives 5 for warnings alone and
// 3 when there are failures too; --fail-on-findings ignores warnings.
TEST(BoardsimCommand, WarningsFailTheRunWithTheOption) {
  const std::filesystem::path dir = CommandDir("boardsim_warnings");
  std::ofstream(dir / "short.json")
      << R"({"course": ["pei.gpio"], "variables": {"Setup": {"size": 100}}})";
  std::ofstream(dir / "both.json")
      << R"({"course": ["pei.gpio"], "variables": {"Setup": {"size": 100}}, "spi": {"status": "stuck_0x10"}})";
  const struct {
    const char* args;
    int status;
  } rows[] = {
      {"--scenario short.json -q", 0},
      {"--scenario short.json -q --fail-on-findings", 0},
      {"--scenario short.json -q --fail-on-warnings", 5},
      {"--scenario both.json -q --fail-on-warnings", 3},
  };
  for (const auto& row : rows) {
    const CommandRun run = RunBoardsim(dir, row.args);
    EXPECT_EQ(run.status, row.status) << row.args << ": " << run.output;
    EXPECT_NE(run.output.find("  warnings: 1\n    pei.gpio (BoardGpioPei): \"Setup\" has 100"),
              std::string::npos)
        << run.output;
  }
}

TEST(BoardsimCommand, PrintsTheWholeDefaultScenario) {
  const CommandRun run =
      RunBoardsim(CommandDir("boardsim_print_default"), "--print-default-scenario");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, DefaultScenarioJson());
}

// A one-field scenario file given by a path relative to the caller's directory changes that
// field only; the files go where --out says, relative to the same directory.
TEST(BoardsimCommand, RelativePathsAndAOneFieldFile) {
  const std::filesystem::path dir = CommandDir("boardsim_relative");
  std::filesystem::create_directories(dir / "scenarios");
  std::ofstream(dir / "scenarios" / "stuck.json") << R"({"spi": {"status": "stuck_0x10"}})";
  const CommandRun run = RunBoardsim(dir, "--scenario scenarios/stuck.json --out results");
  ASSERT_EQ(run.status, 0) << run.output;
  const char* const expected[] = {
      "boardsim: scenarios/stuck.json",
      // The whole default course, the reset pulse from "Setup", the watchdog from "PchSetup".
      "dxe.board ready_to_boot s3 resume s3 resume s4 s5 power_button\n",
      "0x0B0E0015: low at",
      "watchdog WDT_TIMER_VALUE",
      "PCI 0:29.6: BAR0 = 0xFE010000, BAR1 = 0xFE011000, command = 0x0006",
      // The field changed: the SPI start-up's nine time-outs in each of the four modules, and in
      // the two PEI modules again at each resume; the default course has none of its own.
      "failures and time-outs: 72",
      "trace (text): results/trace.txt",
  };
  for (const char* text : expected) EXPECT_NE(run.output.find(text), std::string::npos) << text;
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "results" / "trace.txt"));
}

// --quiet: the title and the summary at the end, none of the steps' details.
TEST(BoardsimCommand, QuietPrintsTheSummaryOnly) {
  const CommandRun run = RunBoardsim(CommandDir("boardsim_quiet"), "--quiet --out out");
  ASSERT_EQ(run.status, 0) << run.output;
  for (const char* text :
       {"boardsim: A healthy board", "== end at", "BoardDxe returned EFI_SUCCESS",
        // Nothing the resume path owns is lost; the watchdog, which nothing on it programs, is
        // back at its power-on value: a warning.
        "failures and time-outs: none\n  warnings: 1\n    resume (BoardDxe): watchdog "
        "WDT_TIMER_VALUE",
        "Files written:"})
    EXPECT_NE(run.output.find(text), std::string::npos) << text << ": " << run.output;
  for (const char* text : {"== pei.sio", "SPI peripheral", "Sx handlers run"})
    EXPECT_EQ(run.output.find(text), std::string::npos) << text << ": " << run.output;
}

// --fail-on-findings: exit status 3 when the closing list is not empty, 0 when it is; the
// files are written either way.
TEST(BoardsimCommand, FailOnFindingsGivesAnExitStatusOfItsOwn) {
  const std::filesystem::path dir = CommandDir("boardsim_fail_on_findings");
  std::ofstream(dir / "stuck.json")
      << R"({"course": ["pei.sio"], "spi": {"status": "stuck_0x10"}})";
  std::ofstream(dir / "clean.json") << R"({"course": ["pei.sio", "pei.gpio", "dxe.board"]})";
  const struct {
    std::string args;
    int status;
  } rows[] = {
      {"--quiet --fail-on-findings --scenario clean.json --out out", 0},
      {"--quiet --fail-on-findings --out out", 0},  // the default board: no failure
      {"--quiet --fail-on-warnings --out out", 5},  // but the watchdog's warning
      {"--quiet --fail-on-findings --scenario stuck.json --out out", 3},
      {"--quiet --scenario stuck.json --out out", 0},
  };
  for (const auto& row : rows) {
    const CommandRun run = RunBoardsim(dir, row.args);
    EXPECT_EQ(run.status, row.status) << row.args << ": " << run.output;
    EXPECT_NE(run.output.find("Files written:"), std::string::npos) << row.args;
  }
}

// Each run leaves in --out exactly the files it names: smbios.bin of an earlier run goes when
// this run installs no SMBIOS table; a file of someone else's stays.
TEST(BoardsimCommand, NoFileOfAnEarlierRunStays) {
  const std::filesystem::path dir = CommandDir("boardsim_stale_files");
  std::ofstream(dir / "no_smbios.json") << R"({"smbios": {"installed": false}})";
  ASSERT_EQ(RunBoardsim(dir, "--quiet --out out").status, 0);
  ASSERT_TRUE(std::filesystem::exists(dir / "out" / "smbios.bin"));
  std::ofstream(dir / "out" / "notes.txt") << "mine";
  const CommandRun run = RunBoardsim(dir, "--quiet --scenario no_smbios.json --out out");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output.find("smbios.bin"), std::string::npos) << run.output;
  EXPECT_FALSE(std::filesystem::exists(dir / "out" / "smbios.bin"));
  EXPECT_TRUE(std::filesystem::exists(dir / "out" / "notes.txt"));
  for (const char* name : {"trace.txt", "trace.jsonl", "pads.vcd", "timeline.svg", "report.html"})
    EXPECT_TRUE(std::filesystem::exists(dir / "out" / name)) << name;
}

// Repeats are one line of the closing list with their count and places; under each step its
// own lines stay. The count of accesses leaves the interrupt-flag records out and says how many
// there were.
TEST(Course, ClosingListGroupsRepeats) {
  const std::string text = RunToText(ParseScenario(
      R"({"course": ["pei.sio", "pei.gpio", "smm.wake", "dxe.board"],
          "spi": {"status": "stuck_0x10"}})",
      "t"));
  const std::string summary = text.substr(text.rfind("== end at"));
  EXPECT_NE(summary.find("failures and time-outs: 36 (8 different)"), std::string::npos) << summary;
  // The start-up waits twice for bit 4 before the frames.
  EXPECT_NE(summary.find("    8 times, in pei.sio (BoardSioPei) 2 times, pei.gpio (BoardGpioPei) 2 "
                         "times, smm.wake (BoardWakeSmm) 2 times, dxe.board (BoardDxe) 2 times: "
                         "SPI start-up before the frames: the wait for STATUS bit 4 clear"),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("    4 times, in pei.sio (BoardSioPei), pei.gpio (BoardGpioPei), "
                         "smm.wake (BoardWakeSmm), dxe.board (BoardDxe): SPI start-up after frame "
                         "0x0700: the wait for STATUS bit 2 set and bit 4 clear timed out"),
            std::string::npos)
      << summary;
  const std::string gpio =
      text.substr(text.find("== pei.gpio"), text.find("== smm.wake") - text.find("== pei.gpio"));
  EXPECT_NE(gpio.find("  failures and time-outs:\n    SPI start-up before the frames"),
            std::string::npos)
      << gpio;
  EXPECT_NE(summary.find(" accesses in "), std::string::npos);
  EXPECT_NE(summary.find("saves and sets of the interrupt flag)"), std::string::npos) << summary;
}

// Every core call is a note of the trace, named, with its arguments and status, in program
// order: PEI, DXE and SMM services and protocols alike.
TEST(Trace, EveryCoreCallIsANote) {
  const std::vector<nlohmann::json> records =
      TraceOf(ParseScenario(R"({"variables": {"PchSetup": {"present": false}},
                                "smbios": {"add_fails": true}})",
                            "t"));
  std::vector<std::string> notes;
  for (const nlohmann::json& r : records) {
    if (r["kind"] == "note")
      notes.push_back(r["module"].get<std::string>() + ": " + r["text"].get<std::string>());
  }
  const char* expected[] = {
      "BoardGpioPei: PEI GetVariable \"Setup\" size 2703 asked, 2703 returned -> EFI_SUCCESS",
      "BoardWakeSmm: DXE LocateProtocol EFI_SMM_BASE2_PROTOCOL -> EFI_SUCCESS",
      "BoardWakeSmm: SMM SmmLocateProtocol EFI_S3_SMM_SAVE_STATE_PROTOCOL -> EFI_SUCCESS",
      "BoardWakeSmm: SMM EFI_SMM_SX_DISPATCH2_PROTOCOL.Register S3 entry -> EFI_SUCCESS",
      "BoardDxe: DXE GetVariable \"PchSetup\" size 2207 asked -> EFI_NOT_FOUND",
      ("BoardDxe: DXE EFI_SMBIOS_PROTOCOL.Add type 240, 20 bytes, handle 0xFFFE passed, none "
       "assigned -> EFI_OUT_OF_RESOURCES"),
      "BoardWakeSmm: SMM S3 entry handler -> EFI_SUCCESS",
  };
  size_t at = 0;
  for (const char* note : expected) {
    auto it = std::find(notes.begin() + std::ptrdiff_t(at), notes.end(), note);
    ASSERT_NE(it, notes.end()) << "missing or out of order: " << note;
    at = size_t(it - notes.begin());
  }
}

// The timeline marks each time-out and failed call at its time.
TEST(Course, TimelineMarksFailuresAndTimeOuts) {
  const std::string text = RunToText(ParseScenario(
      R"({"course": ["pei.sio", "dxe.board"], "spi": {"status": "stuck_0x10"},
          "dxe": {"stall": false}})",
      "t"));
  (void)text;
  auto dir = std::filesystem::temp_directory_path() /
             ("boardsim_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::stringstream svg;
  svg << std::ifstream(dir / "timeline.svg").rdbuf();
  const std::string picture = svg.str();
  size_t timeouts = 0, failed = 0;
  for (size_t at = 0; (at = picture.find("class=\"timeout\"><title>", at)) != std::string::npos;
       ++at)
    ++timeouts;
  for (size_t at = 0; (at = picture.find("class=\"failed\"><title>", at)) != std::string::npos;
       ++at)
    ++failed;
  EXPECT_EQ(timeouts, 18u);
  EXPECT_GE(failed, 1u);
  EXPECT_NE(picture.find("dxe.board (BoardDxe) at "), std::string::npos);
  EXPECT_NE(picture.find(": DXE Stall (10000 us): EFI_UNSUPPORTED</title>"), std::string::npos);
}

}  // namespace
}  // namespace boardsim

namespace boardsim {
namespace {

// What one run printed and wrote: the text split into its steps (in course order, a repeated
// step once per run of it), and trace.jsonl split the same way at its step records.
struct RunViews {
  std::string text, report;
  std::vector<std::string> steps;                       // "== name at ..." up to the next
  std::vector<std::vector<nlohmann::json>> stepTraces;  // the records of each step
};

RunViews ViewsOf(const std::string& patch) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("boardsim_test_views_" + std::to_string(::getpid()));
  std::ostringstream out;
  RunCourse(ParseScenario(patch, "t"), out, dir.string());
  RunViews v;
  v.text = out.str();
  std::stringstream report;
  report << std::ifstream(dir / "report.html").rdbuf();
  v.report = report.str();
  const std::string body = v.text.substr(0, v.text.rfind("\n== end at"));
  for (size_t at = body.find("\n== "); at != std::string::npos;) {
    const size_t next = body.find("\n== ", at + 1);
    v.steps.push_back(body.substr(at + 1, next == std::string::npos ? next : next - at - 1));
    at = next;
  }
  std::ifstream trace(dir / "trace.jsonl");
  for (std::string line; std::getline(trace, line);) {
    nlohmann::json r = nlohmann::json::parse(line);
    if (r["kind"] == "step") v.stepTraces.emplace_back();
    if (!v.stepTraces.empty()) v.stepTraces.back().push_back(std::move(r));
  }
  fs::remove_all(dir);
  return v;
}

size_t Lines(const std::string& text, const std::string& start) {
  size_t n = 0;
  for (size_t at = text.find("\n" + start); at != std::string::npos;
       at = text.find("\n" + start, at + 1))
    ++n;
  return n;
}

// Every claim of a step's text is checked against the trace records of that same step: its
// waits, the handlers it registered, the watchdog accesses, the SMBIOS handles, its warnings;
// the report's end time is the summary's. The cases are the ones where the summary used to say
// more than the records showed.
TEST(Claims, EveryStepSaysWhatItsOwnRecordsShow) {
  const char* cases[] = {
      // Short variables: BoardDxe leaves the watchdog alone, the pulses do not run.
      R"({"course": ["pei.gpio", "smm.wake", "dxe.board", "s3"],
          "variables": {"Setup": {"size": 100}, "PchSetup": {"size": 18}}})",
      // Repeated steps: each shows only its own stalls and registrations.
      R"({"course": ["pei.sio", "pei.gpio", "smm.wake", "dxe.board", "dxe.board", "smm.wake"]})",
      R"({"course": ["pei.sio", "dxe.board", "ready_to_boot"], "super_io": {"present": false},
          "onboard_pci": {"present": false}, "pei": {"stall_ppi": false}})",
  };
  for (const char* patch : cases) {
    const RunViews v = ViewsOf(patch);
    ASSERT_EQ(v.steps.size(), v.stepTraces.size()) << patch;
    for (size_t i = 0; i < v.steps.size(); ++i) {
      const std::string& text = v.steps[i];
      const auto& records = v.stepTraces[i];
      auto count = [&](const std::function<bool(const nlohmann::json&)>& keep) {
        return size_t(std::count_if(records.begin(), records.end(), keep));
      };
      auto noteHas = [](const nlohmann::json& r, const std::string& a, const std::string& b) {
        if (r["kind"] != "note") return false;
        const std::string t = r["text"];
        return t.find(a) != std::string::npos && t.find(b) != std::string::npos;
      };
      SCOPED_TRACE(std::string(patch) + "\n" + text);
      EXPECT_EQ(Lines(text, "    stall service at "),
                count([](const auto& r) { return r["kind"] == "stall"; }));
      EXPECT_EQ(Lines(text, "    busy-wait loop at "),
                count([](const auto& r) { return r["kind"] == "busy_wait"; }));
      EXPECT_EQ(Lines(text, "    Sx dispatcher: "), count([&](const auto& r) {
                  return noteHas(r, "EFI_SMM_SX_DISPATCH2_PROTOCOL.Register", "-> EFI_SUCCESS");
                }));
      EXPECT_EQ(Lines(text, "    power-button dispatcher: "), count([&](const auto& r) {
                  return noteHas(r, "POWER_BUTTON_DISPATCH2_PROTOCOL.Register", "-> EFI_SUCCESS");
                }));
      if (text.find("watchdog accesses: none") != std::string::npos) {
        EXPECT_EQ(count([](const auto& r) { return r.value("device", "") == "watchdog"; }), 0u);
      }
      // SMBIOS: the handle BoardDxe passed and the one the table assigned, as the call's note.
      for (size_t at = text.find("handle passed "); at != std::string::npos;
           at = text.find("handle passed ", at + 1)) {
        const std::string passed = text.substr(at + 14, 6), assigned = text.substr(at + 31, 6);
        EXPECT_EQ(passed, "0xFFFE");
        EXPECT_EQ(count([&](const auto& r) {
                    return noteHas(r, "handle " + passed + " passed, " + assigned + " assigned",
                                   "EFI_SMBIOS_PROTOCOL.Add");
                  }),
                  1u);
      }
      // Warnings: the step's list is the step's warning records.
      std::vector<std::string> listed, traced;
      const size_t list = text.find("\n  warnings:\n");
      for (size_t at = list == std::string::npos ? list : text.find("\n    ", list + 1);
           at != std::string::npos; at = text.find("\n    ", at + 1)) {
        const size_t end = text.find('\n', at + 1);
        std::string line = text.substr(at + 5, end == std::string::npos ? end : end - at - 5);
        listed.push_back(line.substr(0, line.rfind(" at ")));
      }
      for (const auto& r : records) {
        if (r["kind"] == "warning")
          traced.push_back(r["module"].get<std::string>() + ": " + r["text"].get<std::string>());
      }
      EXPECT_EQ(listed, traced);
      // Every access of the configuration data port names the register it reached.
      EXPECT_EQ(count([](const auto& r) {
                  return r["kind"] == "access" && r["address"] == 0xCFC && !r.contains("target");
                }),
                0u);
    }
    // One time format: the page's end is the summary's.
    const size_t end = v.text.rfind("== end at ");
    const std::string endTime = v.text.substr(end + 10, v.text.find(" ==", end) - end - 10);
    EXPECT_NE(v.report.find("ended at " + endTime), std::string::npos) << endTime;
  }
}

// The repeated steps of the issue: the second dxe.board has its one 10 ms stall, the second
// smm.wake its three Sx and one power-button registrations.
TEST(Claims, ARepeatedStepShowsOnlyItsOwnWork) {
  const RunViews v = ViewsOf(
      R"({"course": ["pei.sio", "pei.gpio", "smm.wake", "dxe.board", "dxe.board", "smm.wake"]})");
  ASSERT_EQ(v.steps.size(), 6u);
  EXPECT_EQ(Lines(v.steps[4], "    stall service at "), 1u) << v.steps[4];
  EXPECT_EQ(Lines(v.steps[5], "    Sx dispatcher: "), 3u) << v.steps[5];
  EXPECT_EQ(Lines(v.steps[5], "    power-button dispatcher: "), 1u) << v.steps[5];
  EXPECT_NE(v.steps[4].find("handle passed 0xFFFE, assigned 0x0001"), std::string::npos);
}

// The examples the README and docs/ quote from a run are what a run prints now.
TEST(Claims, ReadmeExamplesAreWhatTheRunPrints) {
  std::stringstream readme;
  readme << std::ifstream(std::string(BOARD_SOURCE_DIR) + "/README.md").rdbuf();
  for (const auto& page :
       std::filesystem::directory_iterator(std::string(BOARD_SOURCE_DIR) + "/docs"))
    if (page.path().extension() == ".md") readme << std::ifstream(page.path()).rdbuf();
  const struct {
    const char* patch;
    const char* example;
  } cases[] = {
      {R"({"course": ["pei.sio", "pei.gpio"], "pei": {"stall_ppi": false}})",
       "busy-wait loop at 0.103365 ms for 100.080000 ms (180000000 iterations)"},
      {R"({"course": ["pei.sio", "pei.gpio"], "pei": {"stall_ppi": false}})",
       "low at 0.103365 ms (low for 100.080000 ms)"},
      {R"({"course": ["dxe.board"]})", "handle passed 0xFFFE, assigned 0x0000, EFI_SUCCESS"},
      {R"({"course": ["pei.gpio"], "variables": {"Setup": {"size": 100}}})",
       "pei.gpio (BoardGpioPei): \"Setup\" has 100 bytes, byte 1801 lies beyond: no reset "
       "pulses"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(readme.str().find(c.example), std::string::npos) << "README and docs/: " << c.example;
    const std::string text = RunToText(ParseScenario(c.patch, "t"));
    EXPECT_NE(text.find(c.example), std::string::npos) << c.example << "\n" << text;
  }
}

}  // namespace
}  // namespace boardsim
