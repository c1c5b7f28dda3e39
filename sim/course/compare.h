// boardsim compare: what changed between two runs, told step by step. A run is read back from
// the directory boardsim wrote (summary.json and trace.jsonl); the two courses are aligned by
// step name and occurrence, and within a step the accesses by a longest common subsequence over
// what each access reached (space, address, width, direction, device, register), never by time
// or position, so one access more or less does not shift the rest.
#pragma once
#include <stdint.h>

#include <iosfwd>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace boardsim {

// A run directory that cannot be read: missing, without trace.jsonl, or corrupt.
struct RunReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One record of trace.jsonl as compare sees it: an access (or a save or set of the interrupt
// flag), or an event (a core call, a Stall, a sleep entry) by its text.
struct RunAccess {
  uint32_t key = 0;     // what aligns (interned): the same register reached the same way
  uint64_t value = 0;   // accesses: the value read or written
  uint64_t count = 1;   // identical back-to-back accesses folded into it
  uint64_t ps = 0;      // t_ps
  size_t line = 0;      // 1-based line of trace.jsonl
  bool timer = false;   // a read of the PM timer: its value is simulated time
  unsigned width = 0;   // bits (0: the interrupt flag)
  std::string what;     // "mem W32 0xFD6D0AA0 gpio-6D grp5 pad18 DW0"
  std::string decoded;  // the bracketed fields of trace.txt
  std::vector<std::pair<std::string, uint64_t>> fields;
};

struct RunStep {
  std::string name;
  size_t occurrence = 0;                    // 0 for the first step of that name, 1 for the second
  std::vector<RunAccess> accesses;          // in program order
  std::vector<std::string> events;          // core calls, stalls, notes: their texts, in order
  const nlohmann::json* summary = nullptr;  // its entry of summary.json's steps, if any
};

// Interns the alignment keys of both runs, so equal keys are equal numbers.
using KeyTable = std::unordered_map<std::string, uint32_t>;

struct RunDir {
  std::string path;
  bool hasSummary = false;  // false: an older boardsim wrote only trace.jsonl
  nlohmann::json summary;   // summary.json (null without it)
  std::vector<RunStep> steps;
  std::string Description() const;
  bool Images() const;
};

// Reads a run directory. Throws RunReadError naming the directory and what is wrong.
RunDir ReadRun(const std::string& dir, KeyTable& keys);

// The matched pairs (index in a, index in b) of a longest common subsequence of a and b, in
// order. Common leading and trailing runs are matched first; the rest by dynamic programming.
std::vector<std::pair<size_t, size_t>> Align(std::span<const uint32_t> a,
                                             std::span<const uint32_t> b);

struct FieldChange {
  std::string name;
  uint64_t a, b;
};

struct AccessChange {
  enum Kind { Added, Removed, Changed } kind;
  const RunAccess* a = nullptr;     // null when added
  const RunAccess* b = nullptr;     // null when removed
  std::vector<FieldChange> fields;  // Changed: the decoded fields that differ
};

// A list of texts that differ: what only A has and what only B has.
struct TextChanges {
  std::vector<std::string> removed, added;
  bool empty() const { return removed.empty() && added.empty(); }
};

struct StepDiff {
  std::string name;
  size_t occurrence = 0;
  const RunStep* a = nullptr;  // null: the step ran only in B
  const RunStep* b = nullptr;  // null: only in A
  std::vector<AccessChange> accesses;
  TextChanges events;    // core calls and other events of the trace
  TextChanges lines;     // the step's details as the summary prints them (times masked)
  TextChanges findings;  // failures and time-outs: "module: text"
  TextChanges warnings;
  std::vector<std::string> timing;  // --timing: its start and end when they moved
  bool empty() const;
};

// A change of the whole run: a module's status, a GUID HOB's bytes, the SMBIOS table, the guard.
struct FactChange {
  std::string what;  // "status of BoardGpioPei (1st)", "GUID HOB LpcRangeHob (1st)", "SMBIOS"
  std::string a, b;  // the two sides ("" absent)
  std::vector<std::string> details;  // bytes that differ: "0x0020: 01 -> 00"
};

struct CompareOptions {
  bool timing = false;  // compare times, PM-timer values and the images' costs too
};

struct Comparison {
  std::string pathA, pathB;
  std::string descriptionA, descriptionB;
  bool imagesA = false, imagesB = false;
  std::vector<std::string> notes;  // what could not be compared (a side without summary.json)
  std::vector<StepDiff> steps;     // only the steps that differ, in course order
  std::vector<FactChange> facts;
  bool Identical() const { return steps.empty() && facts.empty(); }
};

Comparison Compare(const RunDir& a, const RunDir& b, const CompareOptions& options = {});

void WriteCompareText(std::ostream& out, const Comparison& c);
void WriteCompareJson(std::ostream& out, const Comparison& c);
void WriteCompareHtml(std::ostream& out, const Comparison& c);

}  // namespace boardsim
