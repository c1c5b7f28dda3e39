// The fault matrix: the whole course of the default scenario, once for every fault the scenario
// format can express (one at a time) and once for each of a chosen set of pairs. Each run must
// finish, give each module the status its behaviour gives for that fault, and write nothing the
// fault forbids. The matrix (fault x module -> status, and the accesses that differ from the
// healthy run) goes to fault_matrix.md in the build tree. Every pair, on the images as well, is
// the fault campaign's (./board faults).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/boardsim/faults.h"

namespace boardsim::faults {
namespace {

void WriteMatrix(const std::vector<MatrixRow>& rows, size_t faults, size_t pairs) {
  std::ofstream md(FAULT_MATRIX_FILE);
  size_t moduleRuns = 0;
  for (const MatrixRow& r : rows) moduleRuns += r.statuses.size();
  md << "# Fault matrix\n\n"
     << "Written by the test FaultMatrix.WholeCourseOncePerFault: the default scenario's whole "
        "course once healthy, once for each of "
     << faults << " faults and once for each of " << pairs << " pairs of them (" << rows.size()
     << " courses, " << moduleRuns
     << " module runs). Status: what each module's entry returned. Accesses: how many register "
        "accesses the run has that the healthy one has not (+) and the other way round (-), "
        "counted over the whole course regardless of order and time, the PM timer's reads left "
        "out.\n\n";
  WriteRows(md, rows);
}

void Expect(const std::string& name, const CourseResult& result,
            const std::map<std::string, uint64_t>& status, const std::vector<Rule>& rules) {
  for (const std::string& problem : Problems(name, result, status, rules)) ADD_FAILURE() << problem;
}

TEST(FaultMatrix, WholeCourseOncePerFault) {
  const std::string outDir = ::testing::TempDir() + "fault_matrix_out";
  const std::vector<Fault> faults = SingleFaults();
  const CourseResult healthy = RunScenario("{}", outDir, false);
  Expect("healthy", healthy, {}, {});
  const std::vector<std::string> healthyAccesses = Flatten(healthy);
  std::vector<MatrixRow> rows = {Row("(healthy)", healthy, healthyAccesses, {})};

  for (const Fault& f : faults) {
    const CourseResult result = RunScenario(f.patch, outDir, false);
    Expect(f.name, result, f.status, f.rules);
    rows.push_back(Row(f.name, result, healthyAccesses, {}));
  }
  const auto pairs = ChosenPairs();
  for (const auto& [first, second] : pairs) {
    auto find = [&](const std::string& name) {
      auto it = std::find_if(faults.begin(), faults.end(),
                             [&](const Fault& f) { return f.name == name; });
      EXPECT_NE(it, faults.end()) << name;
      return it;
    };
    const auto a = find(first), b = find(second);
    if (a == faults.end() || b == faults.end()) continue;
    const std::optional<Fault> pair = Pair(*a, *b);
    ASSERT_TRUE(pair.has_value()) << first << " and " << second << " set the same field";
    const CourseResult result = RunScenario(pair->patch, outDir, false);
    Expect(pair->name, result, pair->status, pair->rules);
    rows.push_back(Row(pair->name, result, healthyAccesses, {}));
  }
  WriteMatrix(rows, faults.size(), pairs.size());
}

}  // namespace
}  // namespace boardsim::faults
