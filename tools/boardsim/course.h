// The course boardsim runs: builds the simulated board and firmware core from a scenario, runs
// the steps, prints a readable summary and writes the trace and the other files.
#pragma once
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "tools/boardsim/scenario.h"

namespace boardsim {

struct CourseResult {
  std::vector<std::pair<std::string, std::string>> files;  // what, path
  std::vector<std::pair<std::string, uint64_t>> statuses;  // module, status it returned
};

CourseResult RunCourse(const Scenario& scenario, std::ostream& out, const std::string& outDir);

}  // namespace boardsim
