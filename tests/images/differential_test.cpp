// The shipped images against the host build: the same scenario run both ways must give the same
// trace (every access's space, width, address, value, order and simulated time, and every core
// call), the same statuses, HOBs, boot-script entries and SMBIOS bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

#include "sim/course/course.h"
#include "sim/course/modules.h"
#include "sim/course/render.h"
#include "sim/course/scenario.h"
#include "sim/images/pei_images.h"
#include "tests/boardsim/course_accesses.h"

namespace boardsim {
namespace {

struct Case {
  std::string name;
  std::string scenarioJson;
  bool timeOuts = false;
  std::optional<std::vector<std::string>> failures;  // "step: start of the text", each present
};

std::vector<Case> Corpus(bool timeOuts) {
  std::vector<Case> cases;
  // The healthy board: no failure at all.
  if (!timeOuts)
    cases.push_back({"default_scenario", DefaultScenarioJson(), false, std::vector<std::string>{}});
  std::ifstream file(BOARD_FAULT_CORPUS);
  nlohmann::json corpus = nlohmann::json::parse(file);
  for (const nlohmann::json& c : corpus.at("cases")) {
    if (c.value("time_outs", false) != timeOuts) continue;
    nlohmann::json scenario = nlohmann::json::parse(DefaultScenarioJson());
    scenario.merge_patch(c.at("patch"));
    scenario["description"] = c.at("name");
    if (c.contains("course")) scenario["course"] = c.at("course");
    std::optional<std::vector<std::string>> failures;
    if (c.contains("failures")) failures = c.at("failures").get<std::vector<std::string>>();
    cases.push_back({c.at("name"), scenario.dump(), timeOuts, failures});
  }
  return cases;
}

struct CourseRun {
  CourseResult result;
  std::vector<std::string> summary;  // without the image-only lines
  std::vector<std::string> trace;    // trace.jsonl, one record per line
  std::string smbios;
};

// The course recorded and rendered as RunCourse does, but only into what is compared (the
// summary, trace.jsonl's lines, the SMBIOS bytes): the other files cost time and say nothing
// more.
CourseRun RunOn(const std::string& json, bool images, const std::string& name,
                bool sources = false) {
  Scenario scenario = ParseScenario(json, name);
  scenario.images.enabled = images;
  scenario.sources = sources;
  std::ostringstream out;
  CourseObserver observer;
  observer.started = [&](const CourseRecord& r) { PrintTitle(out, r); };
  observer.stepDone = [&](const CourseRecord&, const StepRecord& s) { PrintStep(out, s); };
  const CourseRecord record = RecordCourse(scenario, observer);
  PrintSummary(out, record);
  CourseRun run;
  for (const ModuleStatus& m : record.statuses)
    run.result.statuses.emplace_back(m.module, m.returned);
  for (const Measurement& m : record.measurements)
    run.result.measurements.push_back({m.what, m.instructions, m.peakStackBytes});
  run.result.guidHobs = record.guidHobs;
  run.result.guard = record.guard;
  for (const Finding* f : record.Findings()) run.result.failures.emplace_back(f->step, f->text);
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  image: ", 0) == 0 || line == "  (run on the images)" ||
        line.rfind("(run on the images: ", 0) == 0)
      continue;
    run.summary.push_back(line);
  }
  std::ostringstream trace;
  record.trace->WriteJsonLines(trace);
  std::istringstream traceLines(trace.str());
  for (std::string line; std::getline(traceLines, line);) run.trace.push_back(line);
  if (record.smbiosDump) run.smbios.assign(record.smbiosDump->begin(), record.smbiosDump->end());
  return run;
}

// The first difference of two line lists, readably.
std::string FirstDifference(const std::vector<std::string>& host,
                            const std::vector<std::string>& image) {
  size_t i = 0;
  while (i < host.size() && i < image.size() && host[i] == image[i]) ++i;
  if (i == host.size() && i == image.size()) return "";
  return "line " + std::to_string(i + 1) + "\n  host:  " + (i < host.size() ? host[i] : "(end)") +
         "\n  image: " + (i < image.size() ? image[i] : "(end)");
}

class Differential : public testing::TestWithParam<Case> {};

TEST_P(Differential, ImagesDoWhatTheHostBuildDoes) {
  const Case& c = GetParam();
  CourseRun host = RunOn(c.scenarioJson, false, c.name);
  CourseRun image = RunOn(c.scenarioJson, true, c.name);
  EXPECT_EQ(image.result.guard, "") << "a guard stopped the image run";
  EXPECT_EQ(FirstDifference(host.trace, image.trace), "") << "trace";
  EXPECT_EQ(host.result.statuses, image.result.statuses);
  EXPECT_EQ(host.result.failures, image.result.failures);
  EXPECT_EQ(host.result.warnings, image.result.warnings);
  EXPECT_EQ(host.result.guidHobs, image.result.guidHobs);
  // Failures, time-outs and what the S3 restore check found.
  EXPECT_EQ(host.result.failures, image.result.failures);
  EXPECT_EQ(FirstDifference(host.summary, image.summary), "") << "summary";
  EXPECT_EQ(host.smbios, image.smbios) << "SMBIOS table bytes";
  EXPECT_FALSE(image.result.measurements.empty());
  // What the case must show, on both builds (equal above): each expected failure is there, and
  // an empty list means none.
  if (c.failures) {
    std::vector<std::string> got;
    for (const auto& [step, text] : image.result.failures) got.push_back(step + ": " + text);
    if (c.failures->empty()) {
      EXPECT_TRUE(got.empty()) << testing::PrintToString(got);
    }
    for (const std::string& expected : *c.failures) {
      EXPECT_TRUE(std::any_of(got.begin(), got.end(),
                              [&](const std::string& g) { return g.rfind(expected, 0) == 0; }))
          << expected << " not in " << testing::PrintToString(got);
    }
  }
  // Equal to the host build is not enough: the host build may be wrong the same way.
  if (c.name == "default_scenario") {
    std::vector<nlohmann::json> records;
    for (const std::string& line : image.trace) records.push_back(nlohmann::json::parse(line));
    testing_support::ExpectDefaultCourseAccesses(records, "images");
  }
}

std::string CaseName(const testing::TestParamInfo<Case>& info) { return info.param.name; }

// Where the images' compiler made one instruction serve the same access of several lines, their
// debug information gives that instruction line 0 in the inner function, and the trace names the
// enclosing call instead: the image's line for the host's.
struct MergedLine {
  const char* host;
  const char* image;
};
constexpr MergedLine kMergedLines[] = {
    // One "out dx, al" for both branches of the script step (write, or read-modify-write).
    {"firmware/sio_pei/sio_pei.cpp:29 in SioRunScript",
     "firmware/sio_pei/sio_pei.cpp:52 in BoardSioPeiEntryPoint"},
    {"firmware/sio_pei/sio_pei.cpp:31 in SioRunScript",
     "firmware/sio_pei/sio_pei.cpp:52 in BoardSioPeiEntryPoint"},
    // One "out dx, ax" for both halt settings' control write.
    {"firmware/board_dxe/board_dxe.cpp:35 in ProgramWatchdog",
     "firmware/board_dxe/board_dxe.cpp:68 in BoardDxeInit"},
    {"firmware/board_dxe/board_dxe.cpp:38 in ProgramWatchdog",
     "firmware/board_dxe/board_dxe.cpp:68 in BoardDxeInit"},
};

// Every access the modules make in the default course names its firmware line on both builds,
// and the same line, but for the instructions above.
TEST(SourceLines, DefaultCourseNamesTheSameLineOnHostAndImages) {
  CourseRun host = RunOn(DefaultScenarioJson(), false, "default", true);
  CourseRun image = RunOn(DefaultScenarioJson(), true, "default", true);
  ASSERT_EQ(host.trace.size(), image.trace.size());
  const std::set<std::string> modules = {"BoardGpioPei", "BoardSioPei", "BoardDxe", "BoardWakeSmm"};
  size_t accesses = 0, merged = 0;
  for (size_t i = 0; i < host.trace.size(); ++i) {
    const nlohmann::json h = nlohmann::json::parse(host.trace[i]);
    const nlohmann::json m = nlohmann::json::parse(image.trace[i]);
    const std::string kind = h.value("kind", "");
    if (kind != "access" && kind != "interrupt_flag") continue;
    if (!modules.count(h.value("module", ""))) {
      // The cores' own accesses (the boot-script replay) are no firmware line.
      EXPECT_FALSE(h.contains("source")) << host.trace[i];
      EXPECT_FALSE(m.contains("source")) << image.trace[i];
      continue;
    }
    ++accesses;
    const std::string hs = h.value("source", ""), is = m.value("source", "");
    ASSERT_FALSE(hs.empty()) << "host, no line: " << host.trace[i];
    ASSERT_FALSE(is.empty()) << "images, no line: " << image.trace[i];
    if (hs == is) continue;
    const bool known =
        std::any_of(std::begin(kMergedLines), std::end(kMergedLines),
                    [&](const MergedLine& l) { return hs == l.host && is == l.image; });
    EXPECT_TRUE(known) << "record " << i + 1 << " (" << h.value("register", "") << "): host " << hs
                       << ", images " << is;
    merged += known;
  }
  EXPECT_GT(accesses, 2000u);
  std::cout << accesses << " module accesses, " << accesses - merged << " on the same line, "
            << merged << " on a merged instruction\n";
}

// The host build's cores dispatch by the bytes of the volume's FFS files, module by module.
TEST(Depex, HostTableHoldsTheVolumesDependencySections) {
  const auto volume = sim::VolumeDepex(sim::ImageFiles::Default());
  ASSERT_EQ(volume.size(), BoardDepex().size());
  for (const ModuleDepex& d : BoardDepex()) {
    ASSERT_TRUE(volume.count(d.module)) << d.module;
    EXPECT_EQ(volume.at(d.module), d.code) << d.module;
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, Differential, testing::ValuesIn(Corpus(false)), CaseName);
INSTANTIATE_TEST_SUITE_P(TimeOuts, Differential, testing::ValuesIn(Corpus(true)), CaseName);

}  // namespace
}  // namespace boardsim
