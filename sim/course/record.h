// What one course run recorded: the plain structure every view of a run is rendered from (the
// summary on standard output, timeline.svg, pads.vcd, the trace files, smbios.bin). The course
// fills it while the models run; a renderer reads only this, never the models.
#pragma once
#include <stdint.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/board.h"
#include "sim/trace.h"
#include "sim/vcd.h"

namespace boardsim {

// What ran a step: a PEI module, a DXE driver or the DXE core's notifications, SMM (the driver's
// entry, its Sx and power-button handlers) or the S3 resume path replaying the boot script.
enum class StepKind { Pei, Dxe, Smm, Resume };
const char* StepKindName(StepKind kind);  // "pei", "dxe", "smm", "resume"

// One failure or time-out: a wait that ran out or a sideband message that did not go through
// (read off the trace and the bridge's message log), a core call with the error bit, a module
// or handler that did not return EFI_SUCCESS, a GPIO write a lock or another owner dropped bits
// of (the GPIO model's record), or a module its core did not dispatch (its depex).
struct Finding {
  uint64_t ps;         // when it showed
  std::string step;    // course step
  std::string module;  // what was running
  std::string text;    // what failed, with its details; no time in it, so repeats compare equal
  bool timeOut;        // a wait that ran out (the timeline marks these apart from failed calls)
  // The trace record that shows it (an index into the trace's records), where one does: the
  // access of a wait that ran out, the status read of a refused message, a write a lock cut.
  size_t record = kNoRecord;
  static constexpr size_t kNoRecord = ~size_t(0);
};

// One warning: work the firmware skipped as it is meant to because an input said so (a variable
// absent, short, too large or unreadable; a device, PPI or protocol absent), which a reviewer
// must know all the same. Read off the step's own core calls and accesses; text is what was
// missing and its consequence, e.g. ""Setup" has 100 bytes, byte 1801 lies beyond: no reset
// pulses". Same shape as a failure so the lists group and print alike (timeOut is false).
using Warning = Finding;

// One entry of the closing list: a failure (or a warning) with every place it happened.
struct FindingGroup {
  std::string text;
  std::vector<const Finding*> occurrences;  // in course order
};

// A wait of the firmware: a stall service or its busy-wait loop.
struct WaitSpan {
  std::string label;  // "Stall 10000 us", "busy-wait loop"
  uint64_t startPs;
  uint64_t endPs;
  bool busyWait;
};

struct StepRecord {
  std::string name;  // "pei.gpio"
  StepKind kind = StepKind::Pei;
  uint64_t startPs = 0;
  uint64_t endPs = 0;
  // The step's details as the summary prints them under its heading, each line indented as
  // printed ("  BoardGpioPei returned EFI_SUCCESS", "    0x0B0E0015: low at ...").
  std::vector<std::string> lines;
  std::vector<Finding> findings;      // its failures and time-outs, in program order
  std::vector<Warning> warnings;      // its warnings, in program order
  std::vector<sim::CoreCall> calls;   // every core call it made, in program order
  std::vector<std::string> accesses;  // "W32 MEM 0xFD6E0600 <- 0x44000201 GPIO ..." (no times)
  bool stoppedByGuard = false;        // an image guard ended the course inside this step
};

struct ModuleStatus {
  std::string module;
  std::string step;       // the course step its entry ran in
  uint64_t status = 0;    // in the 64-bit form (a PEI status widened)
  uint64_t returned = 0;  // as the entry returned it (32 bits for a PEI module)
};

// Image runs: what each module entry and handler cost.
struct Measurement {
  std::string what;
  uint64_t instructions;
  uint64_t peakStackBytes;
};

struct CourseRecord {
  std::string description;  // the scenario's
  // The build that ran: ("commit", hash), ("tracked files changed", yes/no) and the SHA-256
  // of each shipped file ("Board.fv", hash); set by the program that runs the course.
  std::vector<std::pair<std::string, std::string>> identity;
  std::string scenarioText;         // the scenario as given (file or built-in), for the report
  std::vector<std::string> course;  // the step names, in order
  bool images = false;              // run on the shipped images
  // The x86-64 images and whether each ran under write-xor-execute (only when on the images).
  std::vector<std::pair<std::string, bool>> writeXorExecute;
  std::vector<StepRecord> steps;  // the steps that ran, in course order
  std::vector<ModuleStatus> statuses;
  std::vector<Measurement> measurements;
  std::string guard;                  // the guard that stopped an image run, if any
  std::string guardText;              // and what it said
  uint64_t endPs = 0;                 // simulated time at the end
  uint64_t accesses = 0;              // bus accesses, folded ones counted in full
  uint64_t interruptFlagRecords = 0;  // saves and sets of the interrupt flag, counted in full
  std::vector<WaitSpan> waits;
  std::vector<WaitSpan> sleeps;                    // label "S3 sleep"
  std::vector<sim::VcdSignal> pads;                // output levels of the pulsed and parked pads
  std::vector<std::string> padRoles;               // "pulsed", "parked": one per pad
  std::vector<std::vector<uint8_t>> guidHobs;      // the GUID HOBs of the list, headers included
  std::optional<std::vector<uint8_t>> smbiosDump;  // dmidecode --dump-bin layout; none when
                                                   // no SMBIOS table was installed
  // The access trace. Its records name devices and registers through the simulated board, so
  // the record keeps that board alive as long as it lives.
  const sim::Trace* trace = nullptr;
  std::shared_ptr<const void> world;
  // With Scenario::recordExecuted on the images: per module, the blocks of code it ran (start
  // RVA -> bytes).
  std::vector<std::pair<std::string, std::map<uint32_t, uint32_t>>> executed;

  // Every finding of every step, in course order.
  std::vector<const Finding*> Findings() const;
  // The same grouped: one group per distinct text, in the order each first happened.
  std::vector<FindingGroup> GroupedFindings() const;
  // Every warning of every step, in course order, and the same grouped.
  std::vector<const Warning*> Warnings() const;
  std::vector<FindingGroup> GroupedWarnings() const;
};

}  // namespace boardsim
