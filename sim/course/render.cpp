/*
 * Turns a CourseRecord into text and files without touching the models. The title, each step and
 * the closing summary go to a stream, and Places says where a grouped finding happened. ReportOf
 * gathers the HTML report's inputs and reuses PrintStep and PrintSummary, so the page shows the
 * same text as standard output. WriteFiles creates the output directory, writes each file through
 * WriteFile, then deletes run files this run did not produce; anything reading the trace needs
 * record.trace set.
 */
#include "sim/course/render.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "sim/course/summary_json.h"
#include "sim/course/timeline.h"
#include "sim/text.h"
#include "sim/vcd.h"

namespace boardsim {

namespace {

template <typename Writer>
std::string WriteFile(const std::filesystem::path& path, Writer writer) {
  // Binary mode keeps the bytes as written, which smbios.bin needs; the stream is checked again
  // after the writer, so a failed write throws instead of passing unnoticed.
  std::ofstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot write " + path.string());
  writer(file);
  if (!file) throw std::runtime_error("error writing " + path.string());
  return path.string();
}

}  // namespace

void PrintTitle(std::ostream& out, const CourseRecord& record) {
  out << "boardsim: " << record.description << "\n";
  if (record.images) out << "(run on the images: the shipped images in the CPU emulator)\n";
  out << "course:";
  for (const std::string& step : record.course) out << " " << step;
  out << "\n";
}

void PrintStep(std::ostream& out, const StepRecord& step) {
  out << "\n== " << step.name << " at " << sim::FormatTime(step.startPs) << " ==\n";
  for (const std::string& line : step.lines) out << line << "\n";
  if (!step.findings.empty()) {
    out << "  failures and time-outs:\n";
    for (const Finding& f : step.findings)
      out << "    " << f.text << " at " << sim::FormatTime(f.ps) << "\n";
  }
  if (!step.warnings.empty()) {
    out << "  warnings:\n";
    for (const Warning& w : step.warnings)
      out << "    " << w.module << ": " << w.text << " at " << sim::FormatTime(w.ps) << "\n";
  }
}

namespace {
// "failures and time-outs: 3 (2 different)" and one line per group, or ": none".
void PrintGroups(std::ostream& out, const char* title, size_t count,
                 const std::vector<FindingGroup>& groups) {
  // Example: 3 findings in 2 groups print "3 (2 different)", while 3 findings in 3 groups print
  // only "3".
  out << "  " << title << ": ";
  if (count == 0) {
    out << "none\n";
    return;
  }
  out << count;
  if (groups.size() != count) out << " (" << groups.size() << " different)";
  out << "\n";
  for (const FindingGroup& g : groups) out << "    " << Places(g) << ": " << g.text << "\n";
}
}  // namespace

std::string Places(const FindingGroup& group) {
  // Each place once, in course order, with its own count where it repeats.
  std::vector<std::pair<std::string, size_t>> places;
  for (const Finding* f : group.occurrences) {
    const std::string place = f->step + (f->module.empty() ? "" : " (" + f->module + ")");
    // Repeats in a row are found at the back of the list; otherwise the whole list is searched, so
    // a place that comes back later keeps its first position.
    if (!places.empty() && places.back().first == place) {
      ++places.back().second;
      continue;
    }
    bool seen = false;
    for (auto& [p, n] : places) {
      if (p == place) {
        ++n;
        seen = true;
      }
    }
    if (!seen) places.emplace_back(place, 1);
  }
  std::string text;
  // Example: three occurrences in pei.sio and one in pei.gpio give "4 times, in pei.sio
  // (BoardSioPei) 3 times, pei.gpio (BoardGpioPei)". Per-place counts appear only with two or more
  // places.
  if (group.occurrences.size() > 1) text = std::to_string(group.occurrences.size()) + " times, in ";
  for (size_t i = 0; i < places.size(); ++i) {
    text += (i ? ", " : "") + places[i].first;
    if (places[i].second > 1 && places.size() > 1)
      text += " " + std::to_string(places[i].second) + " times";
  }
  return text;
}

std::string GuardStopText(const CourseRecord& record) {
  std::string step;
  // The last step marked as stopped wins; when no step is marked, the text leaves the step out.
  for (const StepRecord& s : record.steps) {
    if (s.stoppedByGuard) step = " in " + s.name;
  }
  return "STOPPED by the " + record.guard + " guard" + step +
         ", the course incomplete: " + record.guardText;
}

void PrintSummary(std::ostream& out, const CourseRecord& record) {
  out << "\n== end at " << sim::FormatTime(record.endPs) << " ==\n";
  if (!record.guard.empty()) out << "  " << GuardStopText(record) << "\n";
  // record.trace must be set here; the access count includes folded repeats, so it can exceed the
  // number of records.
  out << "  " << record.accesses << " accesses in " << record.trace->records().size()
      << " trace records";
  if (record.interruptFlagRecords)
    out << " (besides them " << record.interruptFlagRecords
        << " saves and sets of the interrupt flag)";
  out << "\n";
  if (record.images) out << "  (run on the images)\n";
  std::string enforced, notEnforced;
  for (const auto& [image, wx] : record.writeXorExecute) {
    std::string& list = wx ? enforced : notEnforced;
    list += (list.empty() ? "" : ", ") + image;
  }
  if (!enforced.empty())
    out << "  image: write-xor-execute enforced on " << enforced
        << " (headers and code read-only, data and stacks not executable, page 0 unmapped)\n";
  if (!notEnforced.empty())
    out << "  image: write-xor-execute not enforced on " << notEnforced
        << ": sections not each on a page of their own, or writable and executable\n";
  for (const ModuleStatus& m : record.statuses)
    out << "  " << m.step << ": " << m.module << " returned " << sim::StatusText(m.status) << "\n";
  PrintGroups(out, "failures and time-outs", record.Findings().size(), record.GroupedFindings());
  PrintGroups(out, "warnings", record.Warnings().size(), record.GroupedWarnings());
}

namespace {

// The row a finding of a step rests on: the step's last record at or before its time (the access
// that shows it, or what the step did last before a check at its end).
size_t RowAt(const std::vector<ReportRow>& rows, const StepRecord& step, uint64_t ps) {
  // The step's first qualifying row is the fallback, and each later one at or before ps replaces
  // it; warning rows are skipped. Example: step rows at 1, 3 and 7 ms with ps 5 ms give the 3 ms
  // row, ps 0.5 ms gives the 1 ms row, and a step with no rows gives rows.size().
  size_t found = rows.size();
  for (size_t i = 0; i < rows.size(); ++i) {
    const ReportRow& r = rows[i];
    if (r.step != step.name || r.tPs < step.startPs || r.tPs > step.endPs) continue;
    if (r.kind == "warning") continue;
    if (found == rows.size() || r.tPs <= ps) found = i;
  }
  return found;
}

// A warning's own record (the trace keeps each warning as an event of its step).
size_t WarningRow(const std::vector<ReportRow>& rows, const StepRecord& step, const Warning& w) {
  // Matches on kind, step, exact time and the warning's text inside the row's line; when no row
  // matches, it falls back to the step's nearest earlier record.
  for (size_t i = 0; i < rows.size(); ++i) {
    const ReportRow& r = rows[i];
    if (r.kind == "warning" && r.step == step.name && r.tPs == w.ps &&
        r.line.find(w.text) != std::string::npos)
      return i;
  }
  return RowAt(rows, step, w.ps);
}

}  // namespace

ReportInput ReportOf(const CourseRecord& record) {
  ReportInput in;
  in.title = "boardsim: " + record.description + (record.images ? " (run on the images)" : "");
  in.identity = record.identity;
  in.scenario = record.scenarioText;
  // There is one row per trace record, in trace order, so a Finding's record index serves directly
  // as a row index.
  in.rows = ReportRows(*record.trace);
  for (const StepRecord& step : record.steps) {
    std::ostringstream text;
    PrintStep(text, step);
    // substr(1) drops the blank line PrintStep writes before its heading.
    ReportStep s{step.name, step.startPs, text.str().substr(1), {}, {}, {}, {}};
    for (const Finding& f : step.findings) {
      s.failures.push_back(f.text + " at " + sim::FormatTime(f.ps));
      // A finding with no record, or with one out of range, is pinned by its time through RowAt.
      s.failureRows.push_back(f.record < in.rows.size() ? f.record : RowAt(in.rows, step, f.ps));
    }
    for (const Warning& w : step.warnings) {
      s.warnings.push_back(w.module + ": " + w.text + " at " + sim::FormatTime(w.ps));
      s.warningRows.push_back(WarningRow(in.rows, step, w));
    }
    // A guard stop is listed among the step's failures and points at the step's last record at or
    // before its end.
    if (step.stoppedByGuard) {
      s.failures.push_back("stopped by the " + record.guard + " guard: " + record.guardText);
      s.failureRows.push_back(RowAt(in.rows, step, step.endPs));
    }
    in.steps.push_back(std::move(s));
  }
  std::ostringstream summary;
  PrintSummary(summary, record);
  in.summary = summary.str();
  while (!in.summary.empty() && in.summary.front() == '\n') in.summary.erase(0, 1);
  // The guard stop counts as one more failure, so the verdict is marked bad when a guard cut the
  // course short even with no findings.
  in.failureCount = record.Findings().size() + (record.guard.empty() ? 0 : 1);
  for (const FindingGroup& g : record.GroupedWarnings())
    in.warnings.push_back(Places(g) + ": " + g.text);
  in.warningCount = record.Warnings().size();
  if (!record.guard.empty()) in.stop = GuardStopText(record);
  std::ostringstream svg;
  WriteTimelineSvg(svg, record);
  in.timelineSvg = svg.str();
  in.pads = record.pads;
  in.padRoles = record.padRoles;
  in.endPs = record.endPs;
  // Source files are read from BOARD_SOURCE_DIR; a file that cannot be opened there is left out of
  // the page.
  in.sources = ReportSources(in.rows, BOARD_SOURCE_DIR);
  return in;
}

std::vector<std::pair<std::string, std::string>> WriteFiles(const CourseRecord& record,
                                                            const std::string& outDir,
                                                            const sim::TraceFilter& traceFilter) {
  namespace fs = std::filesystem;
  const fs::path dir(outDir);
  std::error_code error;
  // create_directories succeeds when the directory already exists, so reruns into the same
  // directory work; only a real error throws.
  fs::create_directories(dir, error);
  if (error) throw std::runtime_error("cannot create " + outDir + ": " + error.message());
  const sim::Trace& trace = *record.trace;
  std::vector<std::pair<std::string, std::string>> files;
  files.emplace_back("trace (text)", WriteFile(dir / "trace.txt", [&](std::ostream& f) {
                       trace.WriteText(f, traceFilter);
                     }));
  files.emplace_back("trace (JSON Lines)", WriteFile(dir / "trace.jsonl", [&](std::ostream& f) {
                       trace.WriteJsonLines(f, traceFilter);
                     }));
  files.emplace_back("pad output levels (VCD)", WriteFile(dir / "pads.vcd", [&](std::ostream& f) {
                       sim::WriteVcd(f, record.pads, "board", record.endPs);
                     }));
  files.emplace_back("timeline (SVG)", WriteFile(dir / "timeline.svg", [&](std::ostream& f) {
                       WriteTimelineSvg(f, record);
                     }));
  files.emplace_back("report (HTML, open in a browser)",
                     WriteFile(dir / "report.html",
                               [&](std::ostream& f) { WriteReportHtml(f, ReportOf(record)); }));
  files.emplace_back("summary (JSON, for scripts and boardsim compare)",
                     WriteFile(dir / "summary.json",
                               [&](std::ostream& f) { WriteSummaryJson(f, record, traceFilter); }));
  if (record.smbiosDump) {
    files.emplace_back("SMBIOS table (dmidecode --from-dump)",
                       WriteFile(dir / "smbios.bin", [&](std::ostream& f) {
                         f.write(reinterpret_cast<const char*>(record.smbiosDump->data()),
                                 std::streamsize(record.smbiosDump->size()));
                       }));
  }
  // A file of an earlier run that this one does not write would pass for this run's.
  for (const char* name : kRunFiles) {
    const fs::path path = dir / name;
    bool written = false;
    // A kRunFiles name counts as written when its joined path string equals one WriteFile
    // returned, which was built the same way from dir.
    for (const auto& [what, written_path] : files)
      written = written || written_path == path.string();
    // symlink_status does not follow links, so only a plain regular file of that name is removed,
    // never a link or a directory; a failed removal is ignored.
    if (!written && fs::is_regular_file(fs::symlink_status(path, error))) fs::remove(path, error);
  }
  return files;
}

}  // namespace boardsim
