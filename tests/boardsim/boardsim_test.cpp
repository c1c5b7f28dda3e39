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

#include "tools/boardsim/course.h"
#include "tools/boardsim/scenario.h"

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
      "0x0B0E0015: low at 0.105965 ms (low for 100.000000 ms)",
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
  ASSERT_EQ(result.files.size(), 5u);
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
  RunCourse(scenario, out, dir.string(), filter);
  std::ifstream file(dir / "trace.jsonl");
  std::vector<nlohmann::json> records;
  for (std::string line; std::getline(file, line);) records.push_back(nlohmann::json::parse(line));
  std::filesystem::remove_all(dir);
  return records;
}

// Every record says what it is, where in the course it happened and which module ran; numbers
// are numbers; each kind has its own fields.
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
      {"busy_wait", {"end_ps", "iterations", "text"}}};
  std::vector<std::string> steps;
  std::map<std::string, std::set<std::string>> modulesOfStep;  // of the accesses
  for (const nlohmann::json& r : records) {
    ASSERT_TRUE(r["kind"].is_string()) << r;
    ASSERT_TRUE(r["t_ps"].is_number_unsigned()) << r;
    ASSERT_TRUE(r["step"].is_string() && r["module"].is_string()) << r;
    const std::string kind = r["kind"];
    ASSERT_TRUE(fields.count(kind)) << r;
    EXPECT_EQ(r.size(), 4 + fields.at(kind).size()) << r;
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
  std::vector<std::string> course;
  for (Step step : scenario.course) course.push_back(StepName(step));
  EXPECT_EQ(steps, course);
  // The ready-to-boot notification and the SMM handlers run as the modules that set them up;
  // the resume's replay is the firmware's resume path.
  const std::map<std::string, std::set<std::string>> expected = {
      {"pei.sio", {"BoardSioPei"}}, {"pei.gpio", {"BoardGpioPei"}},  {"smm.wake", {"BoardWakeSmm"}},
      {"dxe.board", {"BoardDxe"}},  {"ready_to_boot", {"BoardDxe"}}, {"s3", {"BoardWakeSmm"}},
      {"resume", {"S3 resume"}},    {"s4", {"BoardWakeSmm"}},        {"s5", {"BoardWakeSmm"}}};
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
  };
  for (const auto& c : cases) {
    try {
      sim::ParseTraceFilter(c.filter, StepNames());
      ADD_FAILURE() << "accepted: " << c.filter;
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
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

}  // namespace
}  // namespace boardsim

namespace boardsim {
namespace {

// The command itself: every kind of bad scenario input ends boardsim with its message and exit
// status 1 before anything runs.
TEST(BoardsimCommand, BadInputEndsWithAMessageAndStatus1) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(::testing::TempDir()) / "boardsim_bad_input";
  fs::create_directories(dir);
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

}  // namespace
}  // namespace boardsim
