/*
 * Turns a course record into one summary document, built as an ordered_json so keys appear in the
 * order they are set here. The top-level counts and the trace filter sets come first. Each step
 * follows with its span in the whole trace, its core calls, its findings and its warnings. Module
 * statuses, GUID HOBs as hex, the SMBIOS dump, measurements, write-xor-execute results and the
 * guard outcome come last. StepRanges scans the trace once, and WriteSummaryJson hands each range
 * to at most one step of the same name, in step order. The document is printed with a one-space
 * indent and a final newline.
 */
#include "sim/course/summary_json.h"

#include <cstring>
#include <nlohmann/json.hpp>
#include <ostream>

#include "sim/text.h"

namespace boardsim {

namespace {

using SummaryDoc = nlohmann::ordered_json;

// Two lowercase hex digits per byte, high nibble first: {0x0A, 0xFF} gives "0aff"; an empty vector
// gives "".
std::string HexBytes(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// A GUID HOB's GUID, after its 8-byte header; in registry form, and by name where it has one.
std::pair<std::string, std::string> HobGuid(const std::vector<uint8_t>& hob) {
  // A HOB shorter than the 8-byte header plus the 16-byte GUID gives two empty strings instead of
  // reading past its end.
  if (hob.size() < 24) return {"", ""};
  uefi::EFI_GUID guid;
  static_assert(sizeof guid == 16);
  // Copied into a local EFI_GUID so the vector's bytes need not be aligned for that type.
  std::memcpy(&guid, hob.data() + 8, 16);
  return {sim::GuidText(guid), sim::GuidName(guid)};
}

// WriteSummaryJson passes warnings through this too, so findings and warnings carry the same five
// keys.
SummaryDoc FindingJson(const Finding& f) {
  return SummaryDoc{{"step", f.step},
                    {"module", f.module},
                    {"text", f.text},
                    {"t_ps", f.ps},
                    {"time_out", f.timeOut}};
}

// A std::set iterates in sorted order, so the list is sorted with no duplicates; an empty set
// gives [] rather than null.
SummaryDoc Strings(const std::set<std::string>& set) {
  SummaryDoc list = SummaryDoc::array();
  for (const std::string& s : set) list.push_back(s);
  return list;
}

// Each step's records in the whole trace: from its step record up to the next one.
struct StepRange {
  std::string step;
  size_t begin, end;
  bool used = false;
};
std::vector<StepRange> StepRanges(const sim::Trace& trace) {
  std::vector<StepRange> ranges;
  const auto& records = trace.records();
  for (size_t i = 0; i < records.size(); ++i) {
    const sim::TraceRecord& r = records[i];
    if (r.space == sim::Space::Note && r.event == sim::Event::Step) {
      if (!ranges.empty()) ranges.back().end = i;
      // end starts as the trace's size and is cut back when the next step record appears. Step
      // records at 0 and 40 in 100 records give [0,40) and [40,100). Records before the first step
      // record belong to no range.
      ranges.push_back(StepRange{trace.StepOf(r), i, records.size()});
    }
  }
  return ranges;
}

}  // namespace

void WriteSummaryJson(std::ostream& out, const CourseRecord& record,
                      const sim::TraceFilter& traceFilter) {
  SummaryDoc doc;
  doc["format"] = kSummaryFormat;
  doc["version"] = kSummaryVersion;
  doc["description"] = record.description;
  doc["images"] = record.images;
  doc["course"] = record.course;
  doc["end_ps"] = record.endPs;
  doc["accesses"] = record.accesses;
  // Without a trace the count is 0 and every step's "records" stays null.
  doc["trace_records"] = record.trace ? record.trace->records().size() : 0;
  doc["interrupt_flag_records"] = record.interruptFlagRecords;
  doc["trace_filter"] = SummaryDoc{{"steps", Strings(traceFilter.steps)},
                                   {"modules", Strings(traceFilter.modules)},
                                   {"kinds", Strings(traceFilter.kinds)},
                                   {"devices", Strings(traceFilter.devices)},
                                   {"no_devices", Strings(traceFilter.noDevices)}};
  std::vector<StepRange> ranges;
  if (record.trace) ranges = StepRanges(*record.trace);
  SummaryDoc steps = SummaryDoc::array();
  for (const StepRecord& s : record.steps) {
    SummaryDoc step{{"name", s.name},
                    {"kind", StepKindName(s.kind)},
                    {"start_ps", s.startPs},
                    {"end_ps", s.endPs},
                    {"records", nullptr},
                    {"lines", s.lines},
                    {"calls", SummaryDoc::array()},
                    {"findings", SummaryDoc::array()},
                    {"warnings", SummaryDoc::array()},
                    {"stopped_by_guard", s.stoppedByGuard}};
    // The first unclaimed range with the step's name is taken. If a name occurs twice, the first
    // step gets the first range and the second step gets the next one.
    for (StepRange& r : ranges) {
      if (r.used || r.step != s.name) continue;
      r.used = true;
      step["records"] = SummaryDoc{{"first", r.begin}, {"end", r.end}};
      break;
    }
    for (const sim::CoreCall& c : s.calls) {
      SummaryDoc call{{"core", c.core},
                      {"service", c.service},
                      {"object", c.object},
                      {"status", c.status},
                      {"status_text", sim::StatusText(c.status)},
                      {"module", c.module},
                      {"t_ps", c.ps},
                      {"text", c.Text()}};
      // Absent sizes are written as null rather than left out, so every call object has the same
      // keys.
      call["size_asked"] = c.sizeAsked ? SummaryDoc(*c.sizeAsked) : SummaryDoc();
      call["size_returned"] = c.sizeReturned ? SummaryDoc(*c.sizeReturned) : SummaryDoc();
      call["microseconds"] = c.microseconds;
      step["calls"].push_back(std::move(call));
    }
    for (const Finding& f : s.findings) step["findings"].push_back(FindingJson(f));
    for (const Warning& w : s.warnings) step["warnings"].push_back(FindingJson(w));
    steps.push_back(std::move(step));
  }
  doc["steps"] = std::move(steps);
  SummaryDoc statuses = SummaryDoc::array();
  for (const ModuleStatus& m : record.statuses)
    statuses.push_back(SummaryDoc{{"module", m.module},
                                  {"status", m.status},
                                  {"status_text", sim::StatusText(m.status)},
                                  {"returned", m.returned}});
  doc["statuses"] = std::move(statuses);
  SummaryDoc hobs = SummaryDoc::array();
  for (const auto& hob : record.guidHobs) {
    const auto [guid, name] = HobGuid(hob);
    hobs.push_back(SummaryDoc{{"guid", guid}, {"name", name}, {"bytes", HexBytes(hob)}});
  }
  doc["guid_hobs"] = std::move(hobs);
  // null when no SMBIOS dump was taken.
  doc["smbios"] = record.smbiosDump ? SummaryDoc(HexBytes(*record.smbiosDump)) : SummaryDoc();
  SummaryDoc measurements = SummaryDoc::array();
  for (const Measurement& m : record.measurements)
    measurements.push_back(SummaryDoc{{"what", m.what},
                                      {"instructions", m.instructions},
                                      {"peak_stack_bytes", m.peakStackBytes}});
  doc["measurements"] = std::move(measurements);
  SummaryDoc wx = SummaryDoc::array();
  for (const auto& [image, enforced] : record.writeXorExecute)
    wx.push_back(SummaryDoc{{"image", image}, {"enforced", enforced}});
  doc["write_xor_execute"] = std::move(wx);
  // If several steps were stopped by the guard, the last one's name is kept; with none the name
  // stays "".
  std::string guardStep;
  for (const StepRecord& s : record.steps)
    if (s.stoppedByGuard) guardStep = s.name;
  // The guard object is null unless the record names a guard kind.
  doc["guard"] =
      record.guard.empty()
          ? SummaryDoc()
          : SummaryDoc{{"kind", record.guard}, {"step", guardStep}, {"text", record.guardText}};
  out << doc.dump(1) << "\n";
}

}  // namespace boardsim
