// boardsim compare's time for two default courses: reading both run directories back
// (summary.json and about 3,000 trace records each), aligning them and rendering the text.
// Two cases: identical runs, and a run whose sideband refuses a message (changes in pei.gpio
// and the restore check). The courses are run once, before the timing.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "sim/course/compare.h"
#include "sim/course/course.h"

namespace {

namespace fs = std::filesystem;

fs::path MakeRun(const std::string& name, const std::string& overlay) {
  const fs::path dir = fs::temp_directory_path() / ("boardsim_compare_benchmark_" + name);
  nlohmann::json scenario = nlohmann::json::parse(boardsim::DefaultScenarioJson());
  scenario.merge_patch(nlohmann::json::parse(overlay));
  boardsim::Scenario s = boardsim::ParseScenario(scenario.dump(), name);
  boardsim::WriteFiles(boardsim::RecordCourse(s), dir.string(), {});
  return dir;
}

void Compare(benchmark::State& state, const fs::path& a, const fs::path& b) {
  for (auto _ : state) {
    boardsim::KeyTable keys;
    const boardsim::RunDir ra = boardsim::ReadRun(a.string(), keys);
    const boardsim::RunDir rb = boardsim::ReadRun(b.string(), keys);
    const boardsim::Comparison c = boardsim::Compare(ra, rb);
    std::ostringstream text;
    boardsim::WriteCompareText(text, c);
    benchmark::DoNotOptimize(text.str().size());
  }
}

void BM_CompareIdenticalDefaultCourses(benchmark::State& state) {
  static const fs::path a = MakeRun("a", "{}"), b = MakeRun("b", "{}");
  Compare(state, a, b);
}
BENCHMARK(BM_CompareIdenticalDefaultCourses)->Unit(benchmark::kMillisecond);

void BM_CompareRefusedSideband(benchmark::State& state) {
  static const fs::path
      a = MakeRun("a", "{}"),
      b = MakeRun(
          "refused",
          R"({"gpio": {"output_lock": {"5": "0x00040000"}}, "sideband": {"responses": [1]}})");
  Compare(state, a, b);
}
BENCHMARK(BM_CompareRefusedSideband)->Unit(benchmark::kMillisecond);

// The alignment alone, on the worst case a step can give it: 3,000 records each, every one
// different in the middle (no common head or tail to take first).
void BM_AlignDisjoint3000(benchmark::State& state) {
  std::vector<uint32_t> a(3000), b(3000);
  for (uint32_t i = 0; i < 3000; ++i) {
    a[i] = i % 97;
    b[i] = (i * 7 + 3) % 101;
  }
  for (auto _ : state) benchmark::DoNotOptimize(boardsim::Align(a, b).size());
}
BENCHMARK(BM_AlignDisjoint3000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
