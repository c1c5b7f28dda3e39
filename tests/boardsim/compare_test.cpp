// boardsim compare: the alignment of two courses, what a comparison reports for a run that
// differs by one access or one value, the run directories it refuses, the command's exit
// statuses and outputs, summary.json, and the findings baseline (--expect).
#include "sim/course/compare.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "sim/course/course.h"
#include "sim/course/expect.h"
#include "tests/boardsim/boardsim_command.h"

namespace boardsim {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

fs::path TestDir(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("boardsim_compare_test_" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// --- Align ---------------------------------------------------------------------------------

TEST(CompareAlign, MatchesALongestCommonSubsequenceWithoutShifting) {
  struct Row {
    const char* what;
    std::vector<uint32_t> a, b;
    size_t length;  // of a longest common subsequence
    // The pairs, where only one subsequence is that long (empty: not checked).
    std::vector<std::pair<size_t, size_t>> pairs;
  };
  const Row rows[] = {
      {"equal", {1, 2, 3}, {1, 2, 3}, 3, {{0, 0}, {1, 1}, {2, 2}}},
      {"one inserted in the middle",
       {1, 2, 3, 4},
       {1, 2, 9, 3, 4},
       4,
       {{0, 0}, {1, 1}, {2, 3}, {3, 4}}},
      {"one removed at the start", {9, 1, 2}, {1, 2}, 2, {{1, 0}, {2, 1}}},
      {"one replaced", {1, 2, 3}, {1, 8, 3}, 2, {{0, 0}, {2, 2}}},
      {"a empty", {}, {1, 2}, 0, {}},
      {"b empty", {1, 2}, {}, 0, {}},
      {"repeats", {1, 1, 2, 1}, {1, 2, 1, 1}, 3, {}},
      {"moved block", {1, 2, 3, 4, 5}, {4, 5, 1, 2, 3}, 3, {{0, 2}, {1, 3}, {2, 4}}},
      {"interleaved", {1, 2, 1, 2, 1, 2}, {2, 1, 2, 1}, 4, {}},
  };
  for (const Row& row : rows) {
    const auto pairs = Align(row.a, row.b);
    EXPECT_EQ(pairs.size(), row.length) << row.what;
    for (size_t k = 0; k < pairs.size(); ++k) {
      EXPECT_EQ(row.a[pairs[k].first], row.b[pairs[k].second]) << row.what;
      if (k > 0) {
        EXPECT_LT(pairs[k - 1].first, pairs[k].first) << row.what;
        EXPECT_LT(pairs[k - 1].second, pairs[k].second) << row.what;
      }
    }
    if (!row.pairs.empty()) {
      EXPECT_EQ(pairs, row.pairs) << row.what;
    }
  }
}

// Steps too long for the full table are split in halves first: still a longest subsequence.
// B is A with three records inserted and two removed, and both ends differ, so nothing is
// matched before the split: the longest common subsequence is A without the two removed.
TEST(CompareAlign, LongStepsAreSplitAndStayExact) {
  std::vector<uint32_t> a, b;
  uint32_t x = 1;
  for (size_t i = 0; i < 9000; ++i) a.push_back((x = x * 1103515245u + 12345u) >> 28);
  b = a;
  b.insert(b.begin() + 100, 99);
  b.insert(b.begin() + 4500, 99);
  b.insert(b.begin() + 8000, 99);
  b.erase(b.begin() + 2000);
  b.erase(b.begin() + 7000);
  a.insert(a.begin(), 100);
  a.push_back(101);
  b.insert(b.begin(), 102);
  b.push_back(103);
  const auto pairs = Align(a, b);
  EXPECT_EQ(pairs.size(), 9000u - 2);
  for (size_t k = 0; k < pairs.size(); ++k) {
    ASSERT_EQ(a[pairs[k].first], b[pairs[k].second]) << k;
    if (k > 0) {
      ASSERT_LT(pairs[k - 1].first, pairs[k].first) << k;
      ASSERT_LT(pairs[k - 1].second, pairs[k].second) << k;
    }
  }
}

// --- Compare on small run directories ------------------------------------------------------

// A run directory written by hand: trace.jsonl lines and a summary.json of the same steps.
struct FakeRun {
  std::vector<Json> records;
  Json summary = Json{{"format", "boardsim-summary"},
                      {"version", 1},
                      {"description", "fake"},
                      {"images", false},
                      {"end_ps", 1000},
                      {"steps", Json::array()},
                      {"statuses", Json::array()},
                      {"guid_hobs", Json::array()},
                      {"smbios", nullptr},
                      {"measurements", Json::array()},
                      {"guard", nullptr},
                      {"trace_filter", Json::object()}};
  uint64_t ps = 0;

  void Step(const std::string& name) {
    records.push_back({{"kind", "step"}, {"t_ps", ps}, {"step", name}, {"module", "M"}});
    summary["steps"].push_back({{"name", name},
                                {"start_ps", ps},
                                {"end_ps", ps + 1},
                                {"lines", Json::array()},
                                {"findings", Json::array()},
                                {"warnings", Json::array()}});
  }
  void Access(const std::string& op, uint64_t address, uint64_t value,
              const std::string& device = "gpio-6D", Json fields = nullptr) {
    const std::string step = records.back()["step"];
    Json r{{"kind", "access"},
           {"t_ps", ps += 100},
           {"step", step},
           {"module", "M"},
           {"space", "mem"},
           {"op", op},
           {"width", 32},
           {"address", address},
           {"value", value},
           {"device", device},
           {"register", "R" + std::to_string(address)},
           {"count", 1}};
    if (!fields.is_null()) r["fields"] = fields;
    records.push_back(r);
  }
  fs::path Write(const fs::path& dir) const {
    fs::create_directories(dir);
    std::ofstream trace(dir / "trace.jsonl");
    for (const Json& r : records) trace << r.dump() << "\n";
    std::ofstream(dir / "summary.json") << summary.dump();
    return dir;
  }
};

Comparison CompareDirs(const fs::path& a, const fs::path& b, KeyTable& keys, RunDir& ra, RunDir& rb,
                       bool timing = false) {
  ra = ReadRun(a.string(), keys);
  rb = ReadRun(b.string(), keys);
  CompareOptions options;
  options.timing = timing;
  return Compare(ra, rb, options);
}

FakeRun TwoSteps() {
  FakeRun run;
  run.Step("pei.gpio");
  for (uint64_t i = 0; i < 6; ++i)
    run.Access("write", 0x100 + 4 * i, i, "gpio-6D", {{"TxState", i & 1}});
  run.Step("dxe.board");
  for (uint64_t i = 0; i < 3; ++i) run.Access("read", 0x200 + 4 * i, i);
  return run;
}

// One access more in pei.gpio shifts every later record by one and every time after it; none
// of the later accesses shows as changed, and dxe.board not at all.
TEST(Compare, AnInsertedAccessDoesNotMarkLaterOnesChanged) {
  const fs::path dir = TestDir("inserted");
  FakeRun a = TwoSteps(), b;
  b.Step("pei.gpio");
  for (uint64_t i = 0; i < 6; ++i) {
    if (i == 2) b.Access("read", 0x999, 7);
    b.Access("write", 0x100 + 4 * i, i, "gpio-6D", {{"TxState", i & 1}});
  }
  b.ps += 5000;  // and everything after it later
  b.Step("dxe.board");
  for (uint64_t i = 0; i < 3; ++i) b.Access("read", 0x200 + 4 * i, i);
  b.summary["steps"] = a.summary["steps"];
  KeyTable keys;
  RunDir ra, rb;
  const Comparison c = CompareDirs(a.Write(dir / "a"), b.Write(dir / "b"), keys, ra, rb);
  ASSERT_EQ(c.steps.size(), 1u);
  EXPECT_EQ(c.steps[0].name, "pei.gpio");
  ASSERT_EQ(c.steps[0].accesses.size(), 1u);
  EXPECT_EQ(c.steps[0].accesses[0].kind, AccessChange::Added);
  EXPECT_EQ(c.steps[0].accesses[0].b->value, 7u);
  EXPECT_TRUE(c.facts.empty());
}

// A changed value shows both values and the field that differs, in its step.
TEST(Compare, AChangedValueShowsOldNewAndTheField) {
  const fs::path dir = TestDir("changed");
  FakeRun a = TwoSteps(), b = TwoSteps();
  b.records[4]["value"] = 0x41;
  b.records[4]["fields"] = {{"TxState", 0}, {"PMode", 2}};
  a.records[4]["fields"] = {{"TxState", 0}, {"PMode", 1}};
  KeyTable keys;
  RunDir ra, rb;
  const Comparison c = CompareDirs(a.Write(dir / "a"), b.Write(dir / "b"), keys, ra, rb);
  ASSERT_EQ(c.steps.size(), 1u);
  ASSERT_EQ(c.steps[0].accesses.size(), 1u);
  const AccessChange& change = c.steps[0].accesses[0];
  EXPECT_EQ(change.kind, AccessChange::Changed);
  EXPECT_EQ(change.a->value, 3u);
  EXPECT_EQ(change.b->value, 0x41u);
  ASSERT_EQ(change.fields.size(), 1u);
  EXPECT_EQ(change.fields[0].name, "PMode");
  std::ostringstream text;
  WriteCompareText(text, c);
  EXPECT_NE(text.str().find(": 0x00000003 -> 0x00000041  [PMode 1 -> 2]"), std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("== pei.gpio =="), std::string::npos);
  EXPECT_EQ(text.str().find("== dxe.board =="), std::string::npos);
}

// PM-timer values are simulated time: ignored, unless timing is asked for; so are step times.
TEST(Compare, TimeIsIgnoredUnlessAskedFor) {
  const fs::path dir = TestDir("timing");
  FakeRun a = TwoSteps(), b = TwoSteps();
  a.Access("read", 0x408, 100, "pm-timer");
  b.Access("read", 0x408, 250, "pm-timer");
  for (Json& r : b.records) r["t_ps"] = r["t_ps"].get<uint64_t>() + 777;
  b.summary["steps"][1]["start_ps"] = 999;
  b.summary["steps"][0]["lines"] = {"  pulse low at 0.000001 ms"};
  a.summary["steps"][0]["lines"] = {"  pulse low at 0.000002 ms"};
  KeyTable keys;
  RunDir ra, rb;
  EXPECT_TRUE(CompareDirs(a.Write(dir / "a"), b.Write(dir / "b"), keys, ra, rb).Identical());
  const Comparison timed = CompareDirs(dir / "a", dir / "b", keys, ra, rb, true);
  ASSERT_EQ(timed.steps.size(), 2u);
  EXPECT_EQ(timed.steps[0].lines.added.size(), 1u);
  EXPECT_EQ(timed.steps[1].accesses.size(), 1u);
  EXPECT_FALSE(timed.steps[1].timing.empty());
}

// The facts of the run: statuses, HOB bytes by GUID, SMBIOS bytes, findings that appeared.
TEST(Compare, FactsThatChanged) {
  const fs::path dir = TestDir("facts");
  FakeRun a = TwoSteps(), b = TwoSteps();
  a.summary["statuses"] = {{{"module", "BoardGpioPei"}, {"status_text", "EFI_SUCCESS"}}};
  b.summary["statuses"] = {{{"module", "BoardGpioPei"}, {"status_text", "EFI_DEVICE_ERROR"}}};
  a.summary["guid_hobs"] = {{{"name", "LpcRangeHob"}, {"bytes", "0400000011223344"}}};
  b.summary["guid_hobs"] = {{{"name", "LpcRangeHob"}, {"bytes", "0400000011aa3344"}}};
  b.summary["smbios"] = "f0";
  b.summary["steps"][0]["findings"] = {{{"module", "BoardGpioPei"}, {"text", "it failed"}}};
  KeyTable keys;
  RunDir ra, rb;
  const Comparison c = CompareDirs(a.Write(dir / "a"), b.Write(dir / "b"), keys, ra, rb);
  ASSERT_EQ(c.facts.size(), 3u);
  EXPECT_EQ(c.facts[0].what, "status of BoardGpioPei (1st run)");
  EXPECT_EQ(c.facts[0].b, "EFI_DEVICE_ERROR");
  EXPECT_EQ(c.facts[1].what, "GUID HOB LpcRangeHob (1st)");
  EXPECT_EQ(c.facts[1].details, std::vector<std::string>{"0x0005: 22 -> aa"});
  EXPECT_EQ(c.facts[2].what, "SMBIOS table");
  EXPECT_EQ(c.facts[2].a, "absent");
  ASSERT_EQ(c.steps.size(), 1u);
  EXPECT_EQ(c.steps[0].findings.added, std::vector<std::string>{"BoardGpioPei: it failed"});
}

// What cannot be read is refused with the directory and the reason.
TEST(Compare, BadRunDirectoriesAreNamed) {
  const fs::path dir = TestDir("bad");
  TwoSteps().Write(dir / "good");
  fs::create_directories(dir / "empty");
  TwoSteps().Write(dir / "corrupt");
  std::ofstream(dir / "corrupt" / "trace.jsonl", std::ios::app) << "{\"kind\": \n";
  TwoSteps().Write(dir / "foreign");
  std::ofstream(dir / "foreign" / "summary.json") << "{\"format\": \"other\"}";
  TwoSteps().Write(dir / "truncated");
  std::ofstream(dir / "truncated" / "summary.json") << "{\"format\": \"boardsim-summary\"}";
  struct Row {
    std::string name, message;
  };
  const Row rows[] = {{"missing", "no such run directory"},
                      {"empty", "no trace.jsonl"},
                      {"corrupt", "trace.jsonl line 12 is corrupt"},
                      {"foreign", "summary.json is not a boardsim summary"},
                      {"truncated", "summary.json is incomplete"}};
  for (const Row& row : rows) {
    KeyTable keys;
    try {
      ReadRun((dir / row.name).string(), keys);
      ADD_FAILURE() << row.name << " was read";
    } catch (const RunReadError& error) {
      EXPECT_NE(std::string(error.what()).find(row.message), std::string::npos)
          << row.name << ": " << error.what();
    }
  }
  // A directory of an older boardsim, without summary.json: the traces alone are compared.
  fs::remove(dir / "good" / "summary.json");
  KeyTable keys;
  RunDir ra, rb;
  const Comparison c = CompareDirs(dir / "good", dir / "good", keys, ra, rb);
  EXPECT_TRUE(c.Identical());
  ASSERT_EQ(c.notes.size(), 2u);
  EXPECT_NE(c.notes[0].find("no summary.json"), std::string::npos);
}

// --- The real course -----------------------------------------------------------------------

Scenario ScenarioOf(const std::string& overlay) {
  Json scenario = Json::parse(DefaultScenarioJson());
  scenario.merge_patch(Json::parse(overlay));
  Scenario s = ParseScenario(scenario.dump(), "test scenario");
  s.text = scenario.dump();
  return s;
}

fs::path WriteRun(const fs::path& dir, const std::string& overlay = "{}") {
  const CourseRecord record = RecordCourse(ScenarioOf(overlay));
  WriteFiles(record, dir.string(), {});
  return dir;
}

// summary.json holds what the record holds: the steps with their records in the trace, the
// statuses, the HOBs and the SMBIOS bytes.
TEST(SummaryJson, HoldsTheRecord) {
  const fs::path dir = WriteRun(TestDir("summary") / "run");
  const Json summary = Json::parse(std::ifstream(dir / "summary.json"));
  const CourseRecord record = RecordCourse(ScenarioOf("{}"));
  EXPECT_EQ(summary["format"], "boardsim-summary");
  ASSERT_EQ(summary["steps"].size(), record.steps.size());
  size_t next = 0;
  std::vector<std::string> lines;
  {
    std::ifstream trace(dir / "trace.jsonl");
    for (std::string line; std::getline(trace, line);) lines.push_back(line);
  }
  for (size_t i = 0; i < record.steps.size(); ++i) {
    const Json& s = summary["steps"][i];
    EXPECT_EQ(s["name"], record.steps[i].name);
    EXPECT_EQ(s["lines"].size(), record.steps[i].lines.size());
    // The records of the steps follow each other, and the first is the step's own record.
    const size_t first = s["records"]["first"], end = s["records"]["end"];
    EXPECT_GE(first, next);
    next = end;
    const Json head = Json::parse(lines.at(first));
    EXPECT_EQ(head["kind"], "step");
    EXPECT_EQ(head["step"], record.steps[i].name);
  }
  EXPECT_EQ(next, lines.size());
  EXPECT_EQ(summary["statuses"].size(), record.statuses.size());
  EXPECT_EQ(summary["statuses"][0]["status_text"], "EFI_SUCCESS");
  EXPECT_EQ(summary["guid_hobs"].size(), record.guidHobs.size());
  ASSERT_TRUE(record.smbiosDump.has_value());
  EXPECT_EQ(summary["smbios"].get<std::string>().size(), record.smbiosDump->size() * 2);
}

// Two runs of one build compare identical; two scenarios of one build differ where the
// scenario acts: pad 18 powers up output-locked in both, and in one the sideband refuses the
// message that unlocks it, in pei.gpio.
TEST(Compare, TwoScenariosOfOneBuild) {
  const fs::path dir = TestDir("scenarios");
  WriteRun(dir / "a");
  WriteRun(dir / "b");
  WriteRun(dir / "locked", R"({"gpio": {"output_lock": {"5": "0x00040000"}}})");
  WriteRun(dir / "refused",
           R"({"gpio": {"output_lock": {"5": "0x00040000"}}, "sideband": {"responses": [1]}})");
  KeyTable keys;
  RunDir ra, rb;
  EXPECT_TRUE(CompareDirs(dir / "a", dir / "b", keys, ra, rb).Identical());
  const Comparison c = CompareDirs(dir / "locked", dir / "refused", keys, ra, rb);
  ASSERT_FALSE(c.steps.empty());
  EXPECT_EQ(c.steps[0].name, "pei.gpio");
  bool sideband = false;
  for (const std::string& f : c.steps[0].findings.added)
    sideband = sideband || f.find("failed with response 1") != std::string::npos;
  EXPECT_TRUE(sideband);
  for (const AccessChange& a : c.steps[0].accesses) EXPECT_EQ(a.kind, AccessChange::Changed);
}

// --- The command ---------------------------------------------------------------------------

TEST(CompareCommand, ExitStatusesAndOutputs) {
  const fs::path dir = TestDir("command");
  WriteRun(dir / "a");
  WriteRun(dir / "b");
  WriteRun(dir / "refused",
           R"({"gpio": {"output_lock": {"5": "0x00040000"}}, "sideband": {"responses": [1]}})");
  fs::create_directories(dir / "empty");
  struct Row {
    std::string args;
    int status;
    std::string message;
  };
  const Row rows[] = {
      {"compare a b", 0, "identical"},
      {"compare a refused", 1, "== pei.gpio =="},
      {"compare a refused --json", 1, "\"identical\": false"},
      {"compare a nowhere", 2, "boardsim compare: nowhere: no such run directory"},
      {"compare a empty", 2, "boardsim compare: empty: no trace.jsonl"},
      {"compare a", 2, "give two run directories"},
      {"compare a b --scenario x.json", 2, "two run directories need neither"},
      {"compare --against a", 0, "identical"},
      {"compare --against refused", 1, "B this build"},
      {"compare a refused --html page.html", 1, "differs"},
  };
  for (const Row& row : rows) {
    const CommandRun run = RunBoardsim(dir, row.args);
    EXPECT_EQ(run.status, row.status) << row.args << "\n" << run.output;
    EXPECT_NE(run.output.find(row.message), std::string::npos) << row.args << "\n" << run.output;
  }
  const CommandRun json = RunBoardsim(dir, "compare a refused --json");
  const Json doc = Json::parse(json.output);
  EXPECT_EQ(doc["steps"][0]["name"], "pei.gpio");
  std::stringstream page;
  page << std::ifstream(dir / "page.html").rdbuf();
  EXPECT_NE(page.str().find("<h2>pei.gpio</h2>"), std::string::npos);
  EXPECT_NE(page.str().find("<th>A</th><th>B</th>"), std::string::npos);
}

#ifdef BOARD_IMAGES_DIR
// Two image sets: the course is run on each, on the images. The same images compare identical,
// named by folder or by volume; against a run of the host build too, since the images program
// the board as the host build does (what only an image run records is left out, and said so).
TEST(CompareCommand, ImageSets) {
  const fs::path dir = TestDir("images");
  WriteRun(dir / "host");
  const std::string images = BOARD_IMAGES_DIR;
  struct Row {
    std::string args;
    int status;
    std::string message;
  };
  const Row rows[] = {
      {"compare '" + images + "' '" + images + "/Board.fv'", 0, "(on the images)\n\nidentical"},
      {"compare --against host --images", 0, "one run is on the images, the other on the host"},
      {"compare '" + images + "' '" + images + "/SHA256SUMS'", 2,
       "no such run directory, image folder or Board.fv"},
  };
  for (const Row& row : rows) {
    const CommandRun run = RunBoardsim(dir, row.args);
    EXPECT_EQ(run.status, row.status) << row.args << "\n" << run.output;
    EXPECT_NE(run.output.find(row.message), std::string::npos) << row.args << "\n" << run.output;
  }
}
#endif

// --- The findings baseline ------------------------------------------------------------------

TEST(Expect, OnlyNewFindingsFail) {
  const fs::path dir = TestDir("expect");
  // Pad 18 powered up output-locked: the resume's park of it is dropped and not restored, two
  // failures; their baseline makes them expected.
  std::ofstream(dir / "locked.json") << R"({"gpio": {"output_lock": {"5": "0x00040000"}}})";
  CommandRun run = RunBoardsim(dir, "-q --out out --scenario locked.json --write-expect base.json");
  ASSERT_EQ(run.status, 0) << run.output;
  run =
      RunBoardsim(dir, "-q --out out --scenario locked.json --expect base.json --fail-on-findings");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("0 failures and time-outs and 0 warnings not in it"), std::string::npos)
      << run.output;
  // A refused sideband message brings new failures: those fail the run; the expected failures
  // that no longer show are listed, and fail it only with --strict-expect.
  std::ofstream(dir / "refused.json")
      << R"({"gpio": {"output_lock": {"5": "0x00040000"}}, "sideband": {"responses": [1]}})";
  run = RunBoardsim(dir,
                    "-q --out out --scenario refused.json --expect base.json --fail-on-findings");
  EXPECT_EQ(run.status, 3) << run.output;
  EXPECT_NE(run.output.find("new failure in pei.gpio (BoardGpioPei): the sideband message"),
            std::string::npos)
      << run.output;
  std::ofstream(dir / "stuck.json") << R"({"description": "no pad writes dropped"})";
  const Json base = Json::parse(std::ifstream(dir / "base.json"));
  ASSERT_FALSE(base["findings"].empty());
  Json extra = base;
  extra["findings"].push_back({{"step", "pei.sio"}, {"module", "BoardSioPei"}, {"text", "gone"}});
  std::ofstream(dir / "extra.json") << extra.dump();
  run = RunBoardsim(dir,
                    "-q --out out --scenario locked.json --expect extra.json --fail-on-findings");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("expected but not seen: failure in pei.sio (BoardSioPei): gone"),
            std::string::npos)
      << run.output;
  run = RunBoardsim(dir, "-q --out out --scenario locked.json --expect extra.json --strict-expect");
  EXPECT_EQ(run.status, 6) << run.output;
  // A file that is not a baseline is refused before the run.
  std::ofstream(dir / "bad.json") << R"({"findings": []})";
  run = RunBoardsim(dir, "-q --out out --expect bad.json");
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("boardsim: --expect: bad.json: not a baseline"), std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("Files written"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace boardsim
