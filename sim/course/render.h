// Renderings of a course record (record.h): the summary boardsim prints and the files it writes.
// Each reads the record only.
#pragma once
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "sim/course/record.h"
#include "sim/course/report.h"
#include "sim/trace.h"

namespace boardsim {

// The title: the scenario's description, whether the run is on the images, the course.
void PrintTitle(std::ostream& out, const CourseRecord& record);
// One step: its heading, its details and its own failures, time-outs and warnings.
void PrintStep(std::ostream& out, const StepRecord& step);
// "STOPPED by the <kind> guard in <step>, the course incomplete: <report>".
std::string GuardStopText(const CourseRecord& record);
// The summary at the end: a guard's stop first, then time, accesses, statuses and the closing
// lists of failures and time-outs and of warnings, repeats grouped into one line each.
void PrintSummary(std::ostream& out, const CourseRecord& record);
// "pei.sio (BoardSioPei)" or "4 times, in pei.sio (BoardSioPei), pei.gpio (BoardGpioPei)".
std::string Places(const FindingGroup& group);

// The report page's inputs (report.h) from the record: the title, the scenario, each step as
// PrintStep prints it with its failures, the summary, the timeline, the pads and the trace.
ReportInput ReportOf(const CourseRecord& record);

// The files of a run, as "Files written" names them.
inline constexpr const char* kRunFiles[] = {"trace.txt",    "trace.jsonl", "pads.vcd",
                                            "timeline.svg", "report.html", "summary.json",
                                            "smbios.bin"};
// Writes the run's files into outDir and removes those of kRunFiles this run does not write
// (left by an earlier run), touching nothing else; returns (what, path) of each file written.
std::vector<std::pair<std::string, std::string>> WriteFiles(const CourseRecord& record,
                                                            const std::string& outDir,
                                                            const sim::TraceFilter& traceFilter);

}  // namespace boardsim
