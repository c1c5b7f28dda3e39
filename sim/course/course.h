// The course boardsim runs: builds the simulated board and firmware core from a scenario, runs
// the steps and records what each did (record.h); the summary and the files are rendered from
// that record (render.h, timeline.h).
#pragma once
#include <stdint.h>

#include <functional>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "sim/course/record.h"
#include "sim/course/render.h"
#include "sim/course/scenario.h"
#include "sim/trace.h"

namespace boardsim {

// The accesses of one step, without their times: "W32 MEM 0xFD6E0600 <- 0x44000201 GPIO
// grp5 pad18 DW0"; a folded run ends in " x<count>".
struct StepAccesses {
  std::string step;
  std::vector<std::string> accesses;
};

struct CourseResult {
  std::vector<std::pair<std::string, std::string>> files;  // what, path
  std::vector<std::pair<std::string, uint64_t>> statuses;  // module, status it returned
  // Image runs: what each module entry and handler cost.
  struct Measurement {
    std::string what;
    uint64_t instructions;
    uint64_t peakStackBytes;
  };
  std::vector<Measurement> measurements;
  std::vector<std::vector<uint8_t>> guidHobs;  // the GUID HOBs of the list, headers included
  std::string guard;                           // the guard that stopped an image run, if any
  std::vector<StepAccesses> steps;             // in course order
  // Every failure and time-out, in course order: the step and what happened.
  std::vector<std::pair<std::string, std::string>> failures;
  // Every warning, in course order: the step and "module: what was missing: consequence".
  std::vector<std::pair<std::string, std::string>> warnings;
};

// What a caller sees while the course runs: its start, each step as it ends, and (about every
// 64 Ki accesses) a chance to show progress on a long run.
struct CourseObserver {
  std::function<void(const CourseRecord&)> started;
  std::function<void(const CourseRecord&, const StepRecord&)> stepDone;
  std::function<void()> progress;
};

// Builds the world of the scenario, runs its course and returns what it recorded.
CourseRecord RecordCourse(const Scenario& scenario, const CourseObserver& observer = {});

// Records the course and renders it: the summary to out, the files to outDir.
// quiet leaves out each step's details: out gets the title and the summary at the end.
// traceFilter chooses the records trace.txt and trace.jsonl keep (the summary sees them all).
CourseResult RunCourse(const Scenario& scenario, std::ostream& out, const std::string& outDir,
                       bool quiet = false, const sim::TraceFilter& traceFilter = {});

// The names a trace's module and device fields take: every module and core that runs a part of
// the course, and every device of the board (what --trace-filter's module= and device= accept).
std::vector<std::string> ModuleNames();
std::vector<std::string> DeviceNames();

// Creates outDir when missing and makes sure files can be written into it, so that a directory
// that cannot take the files is reported before the course runs. Throws std::runtime_error.
void PrepareOutDir(const std::string& outDir);

}  // namespace boardsim
