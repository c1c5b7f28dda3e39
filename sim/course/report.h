// One page for a whole run (report.html): title and scenario, each step's summary with its
// failures, the timeline, the pad waveforms and every trace record in a table that filters by
// device, register, step and module. A self-contained file: styles, script and data inline, so
// it opens from disk with nothing fetched.
#pragma once
#include <stdint.h>

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "sim/trace.h"
#include "sim/vcd.h"

namespace boardsim {

struct ReportStep {
  std::string name;
  uint64_t startPs = 0;
  std::string text;                   // the step's summary as printed
  std::vector<std::string> failures;  // its failures and time-outs
  std::vector<std::string> warnings;  // its warnings, "BoardDxe: ..."
  // The trace row each failure and warning rests on (an index into ReportInput::rows), in the
  // same order: the access or event that shows it, or the last record of the step before it.
  std::vector<size_t> failureRows, warningRows;
};

// One trace record, ready to show.
struct ReportRow {
  uint64_t tPs;
  std::string step, module, kind;
  std::string device, reg;  // accesses only
  std::string line;         // as in trace.txt, without the time
  std::string fields;       // the decoded fields, as in trace.txt
  uint64_t count;           // accesses folded into the record
  std::string time;         // tPs as every surface writes it (sim::FormatTime)
  // Accesses: the firmware line that made it and the library line it went through, as
  // "firmware/x.cpp:12 in F" (empty when not known).
  std::string source, library;
};

// A firmware source file the trace names, with its text, so every source link of the report
// lands on its line without the tree beside it.
struct ReportSource {
  std::string file;  // "firmware/gpio_pei/gpio_pei.cpp"
  std::vector<std::string> lines;
};

struct ReportInput {
  std::string title;
  std::vector<std::pair<std::string, std::string>> identity;  // the build: (what, value)
  std::string scenario;                                       // the scenario run, as text
  std::vector<ReportStep> steps;
  std::string summary;  // the summary at the end, as printed
  size_t failureCount = 0;
  size_t warningCount = 0;
  std::vector<std::string> warnings;  // grouped: "pei.gpio (BoardGpioPei): ..."
  std::string stop;  // the guard that ended the course early, said first; empty when none did
  std::string timelineSvg;  // as written to timeline.svg
  std::vector<sim::VcdSignal> pads;
  std::vector<std::string> padRoles;  // one per pad
  uint64_t endPs = 0;
  std::vector<ReportRow> rows;
  std::vector<ReportSource> sources;
};

// The files the rows name, read from the source tree at sourceDir (a file that cannot be read
// is left out: its links then lead nowhere).
std::vector<ReportSource> ReportSources(const std::vector<ReportRow>& rows,
                                        const std::string& sourceDir);

// The rows of every record of a trace, in program order.
std::vector<ReportRow> ReportRows(const sim::Trace& trace);

void WriteReportHtml(std::ostream& out, const ReportInput& input);

}  // namespace boardsim
