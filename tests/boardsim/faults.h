// The faults a scenario can express, each with what it must do to the default course: the status
// each module returns and the writes it forbids. The fault matrix test runs each alone and a
// chosen set of pairs on the host build; the fault campaign runs each alone and every pair on
// the host build and on the images.
#pragma once
#include <stdint.h>

#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/course/course.h"

namespace boardsim::faults {

// A write the fault forbids: its description and the test on one access of one step.
struct Rule {
  std::string what;
  std::function<bool(const std::string& step, const std::string& access)> forbidden;
};

// The "status" of a module its core does not dispatch (its depex names what the fault removes).
inline constexpr uint64_t kNotDispatched = ~0ull;

struct Fault {
  std::string name;
  std::string patch;  // JSON merged into the default scenario
  // Modules whose status the fault decides (others return EFI_SUCCESS), kNotDispatched for a
  // module its core must not dispatch. Faults are listed in the order each module meets them,
  // so where two faults of a pair decide one module's status, the earlier one's holds, except
  // that a module one of them keeps from being dispatched is not dispatched.
  std::map<std::string, uint64_t> status;
  std::vector<Rule> rules;
};

// Every fault the scenario format expresses except a sideband that never stops being busy
// (minutes of polling on the images; the time-out tests cover it).
std::vector<Fault> SingleFaults();

// Pairs chosen where two faults meet in one module or one step.
std::vector<std::pair<std::string, std::string>> ChosenPairs();

// Both faults at once: patches merged, statuses and rules of both (the earlier fault's status
// where both decide one; none of a fault whose effect the other takes away). None when both set
// the same field of the scenario (the format cannot hold both values at once), or when one
// dispatches regardless a module the other keeps from being dispatched.
std::optional<Fault> Pair(const Fault& a, const Fault& b);

// The default scenario with the patch merged in, on the host build or the images.
CourseResult RunScenario(const std::string& patch, const std::string& outDir, bool images);

// What is wrong with a course run under a fault: a missing or unexpected module status, a
// forbidden write, a guard that stopped the images. Empty when all is as it must be.
std::vector<std::string> Problems(const std::string& name, const CourseResult& result,
                                  const std::map<std::string, uint64_t>& status,
                                  const std::vector<Rule>& rules);

// A run for the matrix: the statuses and the accesses that differ from the healthy run.
struct MatrixRow {
  std::string name;
  std::vector<std::pair<std::string, uint64_t>> statuses;
  std::vector<std::string> added, removed;  // accesses only in this run, only in the healthy one
  std::vector<std::string> problems;
};

// Every access but the PM timer's reads (whose values only tell the time), prefixed by its step.
std::vector<std::string> Flatten(const CourseResult& r);
// Accesses of a that b does not have, counted as multisets.
std::vector<std::string> Minus(std::vector<std::string> a, std::vector<std::string> b);
MatrixRow Row(const std::string& name, const CourseResult& result,
              const std::vector<std::string>& healthy, std::vector<std::string> problems);

// The matrix table (fault x module -> status, accesses + and -) and, per row that has them,
// the differing accesses (at most 12 of each kind) and the problems.
void WriteRows(std::ostream& md, const std::vector<MatrixRow>& rows);

// The simulator's status names; a PEI status is 32-bit, its error bit is bit 31.
std::string StatusText(uint64_t status);

}  // namespace boardsim::faults
