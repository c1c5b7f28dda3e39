// The access trace: every bus access in program order, with identical back-to-back accesses
// folded into one record with a count, so a long polling loop costs constant memory. Besides the
// accesses it holds events: free-text notes, the start of each course step and the waits (stall
// services and busy-wait loops) with their start and end. Every record carries the course step
// and the module it happened in.
#pragma once
#include <stdint.h>

#include <functional>
#include <iosfwd>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/fields.h"
#include "sim/source_lines.h"

namespace sim {

// Cpu: processor state (address 0 is the interrupt flag). Note: events, told apart by Event.
enum class Space : uint8_t { Io = 0, Mem = 1, Cpu = 2, Note = 3 };
enum class Dir : uint8_t { Read = 0, Write = 1 };
// What a record of Space::Note is.
enum class Event : uint8_t { Note = 0, Step = 1, Stall = 2, BusyWait = 3, Warning = 4 };

struct TraceRecord {
  uint64_t firstPs;  // simulated time of the first access of the run; a wait's start
  uint64_t lastPs;   // and of the last one; a wait's end
  uint64_t address;  // for events: index into the event texts
  uint64_t value;    // stalls: microseconds; busy-waits: loop iterations
  uint64_t count;    // identical accesses folded into this record
  uint16_t device;   // device id (0: nothing claimed the address)
  uint16_t context;  // index of the (step, module) the record belongs to
  Space space;
  Dir dir;
  uint8_t width;  // bytes
  Event event;
  bool hasBefore = false;  // writes: whether before is known
  uint32_t site = 0;       // accesses: SourceSites id of the firmware line (0: none)
  uint64_t before = 0;     // writes: what the register held just before
  const RegisterFields* fields = nullptr;  // the register's fields, where it has some
};

// Which records a trace file keeps. Terms of the same key keep a record when any of them
// matches; terms of different keys must all match. Step records pass the device terms, so a
// filtered file still shows where each step begins.
struct TraceFilter {
  std::set<std::string> steps;      // step=NAME: only records of these course steps
  std::set<std::string> modules;    // module=NAME: only records of these modules
  std::set<std::string> kinds;      // kind=KIND: only records of these kinds
  std::set<std::string> devices;    // device=NAME: only accesses of these devices
  std::set<std::string> noDevices;  // no-device=NAME, no-pm-timer: without these accesses
  bool Empty() const {
    return steps.empty() && modules.empty() && kinds.empty() && devices.empty() &&
           noDevices.empty();
  }
};

// Reads a --trace-filter value: comma-separated terms step=NAME, module=NAME, kind=KIND,
// device=NAME, no-device=NAME and no-pm-timer. knownSteps, knownModules and knownDevices, when
// not empty, are the names step=, module= and device=/no-device= may take. Throws
// std::invalid_argument naming the term it cannot read.
TraceFilter ParseTraceFilter(const std::string& text,
                             const std::vector<std::string>& knownSteps = {},
                             const std::vector<std::string>& knownModules = {},
                             const std::vector<std::string>& knownDevices = {});
// The record kinds of trace.jsonl, in the order the README lists them.
const std::vector<std::string>& TraceKinds();

class Trace {
 public:
  // Device ids are handed out by the bus; the trace keeps their names and a way to name
  // registers lazily, at output time.
  using Namer = std::function<std::string(Space, uint64_t offset, unsigned width)>;
  uint16_t RegisterDevice(std::string name, uint64_t base, Namer namer);

  // True when the access starts a new record (false: folded into the last one, or tracing is
  // off); SetFields then describes the register it reached.
  bool Access(uint64_t ps, Space space, Dir dir, unsigned width, uint64_t address, uint64_t value,
              uint16_t device);
  void SetFields(const RegisterFields* fields, bool hasBefore = false, uint64_t before = 0);
  // The write just recorded at address lost the bits of mask: a lock or another owner kept them
  // (why names it). Ignored when the last record is not a write there (an untraced write).
  void Dropped(uint64_t address, uint64_t mask, std::string why);
  // What a write lost, if anything: the bits and what kept them.
  struct Drop {
    uint64_t mask;
    std::string why;
  };
  const Drop* DropOf(const TraceRecord& r) const;
  // A free-text event (module entry, firmware-core call, sleep entry) at the given time.
  void Note(uint64_t ps, std::string text);
  // A warning of the running step (work skipped because an input said so), for the module
  // currently set, shown at the given time; recorded when the step ends.
  void Warn(uint64_t ps, std::string text);
  // The start of a course step; the step's records follow it.
  void Step(uint64_t ps, const std::string& name, std::string module);
  // A wait from startPs to endPs: a stall service (amount in microseconds) or a busy-wait loop
  // (amount in iterations).
  void Wait(Event kind, uint64_t startPs, uint64_t endPs, uint64_t amount, std::string text);

  // The module the next records belong to; returns the previous one.
  std::string SetModule(std::string module);
  const std::string& module() const { return contexts_[context_].second; }
  const std::string& step() const { return contexts_[context_].first; }
  // Sets the module for a scope and restores the previous one after it.
  class ModuleScope {
   public:
    ModuleScope(Trace& trace, std::string module)
        : trace_(trace), previous_(trace.SetModule(std::move(module))) {}
    ~ModuleScope() { trace_.SetModule(std::move(previous_)); }
    ModuleScope(const ModuleScope&) = delete;
    ModuleScope& operator=(const ModuleScope&) = delete;

   private:
    Trace& trace_;
    std::string previous_;
  };

  // Called every 64 Ki accesses while set (a progress display of a long run).
  void SetProgress(std::function<void()> progress) { progress_ = std::move(progress); }

  // Source lines of firmware accesses: while sources are on, an access made inside a
  // FirmwareAccess scope (the host build's access backend, the image runner's port, device and
  // interrupt-flag hooks) that starts a record takes its call chain from the scope's capture. A
  // folded run keeps the line of its first access.
  using SiteCapture = std::function<uint32_t(SourceSites&)>;
  void SetSources(bool on) { sourcesOn_ = on; }
  bool sourcesOn() const { return sourcesOn_; }
  class FirmwareAccess {
   public:
    FirmwareAccess(Trace& trace, const SiteCapture& capture)
        : trace_(trace), previous_(trace.capture_) {
      trace_.capture_ = &capture;
    }
    ~FirmwareAccess() { trace_.capture_ = previous_; }
    FirmwareAccess(const FirmwareAccess&) = delete;
    FirmwareAccess& operator=(const FirmwareAccess&) = delete;

   private:
    Trace& trace_;
    const SiteCapture* previous_;
  };
  // The firmware line of an access and the chipset library line it went through (empty frames
  // when not captured or not found).
  const SourceLocation& SourceOf(const TraceRecord& r) const { return sources_.Location(r.site); }
  SourceSites& sources() const { return sources_; }

  void SetEnabled(bool enabled) { enabled_ = enabled; }
  bool enabled() const { return enabled_; }
  void Clear();

  const std::vector<TraceRecord>& records() const { return records_; }
  const std::string& NoteText(const TraceRecord& r) const { return notes_[r.address]; }
  const std::string& StepOf(const TraceRecord& r) const { return contexts_[r.context].first; }
  const std::string& ModuleOf(const TraceRecord& r) const { return contexts_[r.context].second; }
  // "access", "interrupt_flag", "note", "step", "stall", "busy_wait" or "warning".
  static const char* KindOf(const TraceRecord& r);
  std::string DeviceName(uint16_t device) const;
  // Every device name, in the order the bus registered them.
  std::vector<std::string> DeviceNames() const;
  std::string RegisterName(const TraceRecord& r) const;
  // Total accesses, folded ones included.
  uint64_t AccessCount() const { return accessCount_; }
  size_t MemoryBytes() const;
  bool Keeps(const TraceRecord& r, const TraceFilter& filter) const;

  void WriteText(std::ostream& out, const TraceFilter& filter = {}) const;
  void WriteJsonLines(std::ostream& out, const TraceFilter& filter = {}) const;
  // One-line readable form of a record, as in the text sink (without its source line).
  std::string Format(const TraceRecord& r) const;
  // The fields part of an access's line: for a write the fields it changed from what the
  // register held (all fields when that is not known), for a read the fields that are not 0;
  // "" for a register without fields.
  // A write that lost bits shows the change it made and, after "dropped:", the fields it meant
  // to change but could not, and why.
  static std::string FieldsText(const TraceRecord& r, const Drop* drop = nullptr);
  // The fields text of a record of this trace, with what its write lost: the one decoding every
  // surface (trace.txt, trace.jsonl, report.html) shows.
  std::string Decoded(const TraceRecord& r) const { return FieldsText(r, DropOf(r)); }
  // What the register holds after the access: the value read, or the value written less the bits
  // a lock or another owner kept.
  uint64_t ValueAfter(const TraceRecord& r) const;
  // "  @ firmware/x.cpp:12 in F via firmware/chipset/y.cpp:34 in G", as trace.txt ends an
  // access's line (after Format's text); "" without a firmware frame.
  static std::string SourceText(const SourceLocation& at);
  // One JSON object, as a line of the JSON Lines sink (without the newline).
  std::string Json(const TraceRecord& r) const;

 private:
  struct DeviceInfo {
    std::string name;
    uint64_t base;
    Namer namer;
  };
  void Context(std::string step, std::string module);
  void AddEvent(Event event, uint64_t startPs, uint64_t endPs, uint64_t value, std::string text);

  std::vector<DeviceInfo> devices_{DeviceInfo{"-", 0, nullptr}};
  std::vector<TraceRecord> records_;
  std::vector<std::string> notes_;
  std::map<size_t, Drop> drops_;  // record index -> what that write lost
  // (step, module) pairs; records refer to them by index.
  std::vector<std::pair<std::string, std::string>> contexts_{{"", ""}};
  std::map<std::pair<std::string, std::string>, uint16_t> contextIds_{{{"", ""}, 0}};
  uint16_t context_ = 0;
  uint64_t accessCount_ = 0;
  bool enabled_ = true;
  std::function<void()> progress_;
  const SiteCapture* capture_ = nullptr;  // of the innermost FirmwareAccess scope
  bool sourcesOn_ = false;
  mutable SourceSites sources_;
};

// "12.345678 ms" style rendering of simulated picoseconds.
std::string FormatTime(uint64_t ps);

}  // namespace sim
