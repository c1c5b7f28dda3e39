/*
 * Builds a simulated board and its firmware cores from a Scenario (World), then runs the
 * scenario's course one step at a time through Recorder, filling a CourseRecord. Before each step
 * Recorder notes the current length of every log the board keeps (trace, core calls, statuses, SPI
 * frames, boot-script entries, sideband messages, dropped GPIO writes) and reads only what lies
 * past those marks, so a step's details, accesses and findings are the tail of shared, append-only
 * logs. A step runs its module only if that module's dependency expression holds on the core
 * databases. A GuardStop ends the course after the partly run step is recorded. RecordCourse then
 * adds run-wide totals, GUID HOBs, waits and pad signals. RunCourse wraps it with printing and
 * file output, and PrepareOutDir checks the output directory beforehand.
 */
#include "tools/boardsim/course.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <sstream>

#include "platform/handoff.h"
#include "sim/board.h"
#include "sim/depex.h"
#include "sim/images/dxe_images.h"
#include "sim/images/pei_images.h"
#include "sim/text.h"
#include "sim/variables.h"
#include "sim/vcd.h"
#include "tools/boardsim/findings.h"
#include "tools/boardsim/modules.h"
#include "tools/boardsim/timeline.h"
#include "uefi/dxe.h"
#include "uefi/guids.h"

namespace boardsim {

namespace {

using sim::Space;
using sim::TraceRecord;

using sim::Hex;

// The result is space-separated, two upper-case hex digits per byte: {0x01, 0xA2} gives "01 A2",
// and an empty vector gives "".
std::string Bytes(const std::vector<uint8_t>& bytes) {
  std::string text;
  for (uint8_t b : bytes) {
    char item[4];
    std::snprintf(item, sizeof item, "%02X", b);
    text += (text.empty() ? "" : " ") + std::string(item);
  }
  return text;
}

// Sleep types 0 to 5 index the table, so type 3 gives "S3". Anything larger prints as "S?" instead
// of reading past the table.
const char* SxName(uint32_t type) {
  static const char* const names[] = {"S0", "S1", "S2", "S3", "S4", "S5"};
  return type < 6 ? names[type] : "S?";
}

// Pads whose output level the VCD file shows: the two pulsed pads and the three parked ones.
const std::vector<uint32_t> kPulsedPads = BoardPulsedPads();
// RecordCourse labels pads by their position across these two lists, pulsed first and then parked.
const std::vector<uint32_t> kParkedPads = BoardParkedPads();

// Everything one run simulates.
struct World {
  // The order of construction matters. Variables are set before any core reads them. Devices exist
  // before the cores. The GPIO model is attached to the sideband bridge before use. PEI images are
  // built before the PEI core, which takes their layout. The boot script is built before the SMM
  // core, and the SMBIOS table before the DXE images are served.
  explicit World(const Scenario& s) : scenario(s) {
    board.interruptsEnabled = s.interruptsEnabled;
    board.spinIterationPs = s.spinIterationPs;
    if (s.setup.present) variables.Set(u"Setup", uefi::kSetupVariableGuid, VariableBytes(s.setup));
    if (s.pchSetup.present)
      variables.Set(u"PchSetup", uefi::kPchSetupVariableGuid, VariableBytes(s.pchSetup));
    variables.failReads = s.variableReadsFail;

    // The board owns every device it creates. The raw pointers here stay valid as long as board, a
    // member of this World.
    pmTimer = &board.Own<sim::PmTimer>(board, s.pmTimer);
    spi = &board.Own<sim::SpiController>(board, s.spi);
    gpe0 = &board.Own<sim::Gpe0>(board, s.gpe0);
    onboardPci = &sim::AddOnboardPciFunction(board, s.onboardPci);
    sideband = &sim::AddSidebandBridge(board, s.sideband);
    gpio = &board.Own<sim::GpioCommunities>(board, s.gpio);
    gpio->AttachTo(*sideband);
    board.Own<sim::PciConfigPorts>(board, s.pciConfigPorts);
    lpc = sim::AddLpcBridge(board, s.lpcBridge, s.lpcMirror);
    superIo = &sim::AddSuperIo(board, s.superIo);
    watchdog = &board.Own<sim::Watchdog>(board, s.watchdog);

    if (s.images.enabled) {
      peiImages = std::make_unique<sim::PeiImages>(
          board, sim::ImageFiles::Default(),
          sim::PeiImageConfig{s.images.peiStackBytes, s.images.instructionBudget});
    }
    pei = std::make_unique<sim::PeiCore>(board, variables, s.pei,
                                         peiImages ? peiImages->Layout() : sim::CoreLayout{});
    if (peiImages) peiImages->Attach(*pei);
    // Records are filled from the scenario up to LpcRangeRecordCount; extra settings are dropped
    // and unused records stay zero. The derived fields come from start and end: start 0x0A00 and
    // end 0x0A7F give BlockStart 0x0A00, BlockEnd 0x0AFF and Length 0x80.
    if (s.lpcRangeHobExists) {
      fw::LpcRangeRecord records[fw::LpcRangeRecordCount] = {};
      for (size_t i = 0; i < s.lpcRangeHob.size() && i < fw::LpcRangeRecordCount; ++i) {
        const LpcRangeSetting& r = s.lpcRangeHob[i];
        records[i] = {r.prevStart,
                      r.start,
                      r.end,
                      uint16_t(r.start & 0xFF00),
                      uint16_t(r.start | 0xFF),
                      uint16_t(r.end - r.start + 1),
                      /*InUse=*/1,
                      /*Changed=*/0};
      }
      // The whole array, zero records included, becomes the HOB's data, byte for byte in the
      // struct's layout.
      const auto* bytes = reinterpret_cast<const uint8_t*>(records);
      pei->AddGuidHob(uefi::kLpcRangeHobGuid, std::vector<uint8_t>(bytes, bytes + sizeof records));
    }

    dxe = std::make_unique<sim::DxeCore>(board, variables, s.dxe);
    // The architectural protocols the platform's own drivers install (no interface of theirs
    // is called by the board's modules).
    if (s.dxe.variableArchPresent)
      dxe->InstallProtocol(uefi::kEfiVariableArchProtocolGuid, &archProtocol);
    if (s.dxe.metronomeArchPresent)
      dxe->InstallProtocol(uefi::kEfiMetronomeArchProtocolGuid, &archProtocol);
    bootScript = std::make_unique<sim::BootScript>(s.bootScript);
    // The DXE save-state protocol writes into the same BootScript object that the SMM core records
    // into. DXE and SMM entries therefore form one script that Resume replays.
    if (s.s3SaveStatePresent)
      dxe->InstallProtocol(uefi::kEfiS3SaveStateProtocolGuid, bootScript->DxeProtocol());
    smm = std::make_unique<sim::SmmCore>(board, *dxe, *bootScript, s.smm);
    smbios = std::make_unique<sim::SmbiosTable>(s.smbios);
    if (s.smbios.installed) dxe->InstallProtocol(uefi::kEfiSmbiosProtocolGuid, smbios->protocol());
    if (s.images.enabled) {
      dxeImages = std::make_unique<sim::DxeImages>(board, sim::ImageFiles::Default(),
                                                   s.images.instructionBudget);
      dxeImages->Serve(*dxe, *smm, *bootScript, *smbios);
    }
    // The dependency expressions the cores dispatch by: the images' own, read from their FFS
    // files in Board.fv; for the host build, the same bytes as fwpack encoded them.
    if (s.images.enabled) {
      // With images, the depex sections come from Board.fv. Without them, BoardDepex supplies one
      // entry per module. Dispatches throws if a module it is asked about has no entry.
      depex = sim::VolumeDepex(sim::ImageFiles::Default());
    } else {
      for (const ModuleDepex& d : BoardDepex()) depex[d.module] = d.code;
    }
  }

  const Scenario& scenario;
  sim::Board board;
  sim::VariableStore variables;
  sim::PmTimer* pmTimer;
  sim::SpiController* spi;
  sim::Gpe0* gpe0;
  sim::PciFunction* onboardPci;
  sim::SidebandBridge* sideband;
  sim::GpioCommunities* gpio;
  sim::LpcModels lpc;
  sim::SuperIo* superIo;
  sim::Watchdog* watchdog;
  std::unique_ptr<sim::PeiImages> peiImages;  // the PEI images, when the scenario runs images
  std::unique_ptr<sim::PeiCore> pei;
  std::unique_ptr<sim::DxeCore> dxe;
  std::unique_ptr<sim::BootScript> bootScript;
  std::unique_ptr<sim::SmmCore> smm;
  std::unique_ptr<sim::SmbiosTable> smbios;
  std::unique_ptr<sim::DxeImages> dxeImages;  // BoardDxe and BoardWakeSmm, when running images
  std::map<std::string, std::vector<uint8_t>> depex;  // module -> dependency section code
  // This is only an address to install as an interface; its value is never meaningful.
  uint64_t archProtocol = 0;
};

// Runs the steps on the world and records what each did: its details as the summary prints
// them, its core calls, its failures and time-outs, its time span and its accesses.
class Recorder {
 public:
  // Recorder keeps references to the world and the record, so both must outlive it. RecordCourse
  // keeps all three in scope together.
  Recorder(World& world, CourseRecord& record) : w_(world), record_(record) {}

  void Run(Step step, const std::function<void(const StepRecord&)>& done) {
    sim::Board& board = w_.board;
    // The step boundary goes into the trace first, so any record made while the step runs falls
    // after firstRecord_.
    board.trace.Step(board.clock.Picoseconds(), StepName(step), CoreOf(step));
    // Each mark is the length of a log at the step's start. Finish, Findings and the printers read
    // entries from the mark onward as this step's own.
    firstRecord_ = board.trace.records().size();
    firstCall_ = board.calls.size();
    firstStatus_ = record_.statuses.size();
    stepStartPs_ = board.clock.Picoseconds();
    framesBefore_ = w_.spi->frames.size();
    scriptBefore_ = w_.bootScript->entries.size();
    messagesBefore_ = w_.sideband->messages().size();
    droppedBefore_ = w_.gpio->droppedWrites().size();
    notDispatched_.clear();
    out_.str("");
    // Entered before it runs, so a step a guard stops still shows.
    StepRecord started;
    started.name = StepName(step);
    started.kind = KindOf(step);
    started.startPs = started.endPs = stepStartPs_;
    record_.steps.push_back(std::move(started));
    // The number of DXE image runs before the step lets MeasuredDxe report only the runs this step
    // made.
    const size_t dxeRunsBefore = w_.dxeImages ? w_.dxeImages->runs.size() : 0;
    try {
      Dispatch(step);
    } catch (const sim::GuardStop&) {
      record_.steps.back().stoppedByGuard = true;
      Finish(dxeRunsBefore);
      if (done) done(record_.steps.back());
      throw;
    }
    Finish(dxeRunsBefore);
    if (done) done(record_.steps.back());
  }

 private:
  // MeasuredDxe writes to out_ before out_ is split into lines. The calls are copied before
  // Findings, which reads s.calls. Accesses are taken last from the same trace mark.
  void Finish(size_t dxeRunsBefore) {
    StepRecord& s = record_.steps.back();
    MeasuredDxe(dxeRunsBefore);
    s.endPs = w_.board.clock.Picoseconds();
    s.calls.assign(w_.board.calls.begin() + std::ptrdiff_t(firstCall_), w_.board.calls.end());
    Findings(s);
    std::istringstream lines(out_.str());
    for (std::string line; std::getline(lines, line);) s.lines.push_back(line);
    const auto& records = w_.board.trace.records();
    for (size_t i = firstRecord_; i < records.size(); ++i) {
      // Note records (step marks, waits, dispatch notes) are not accesses. The count of an access
      // is kept in its text, not expanded.
      if (records[i].space != Space::Note) s.accesses.push_back(AccessText(records[i]));
    }
  }

  // The text is direction and bit width, space, address in 8 hex digits, arrow, value in
  // twice-width hex digits, device, then the register name if known. For example, a 4-byte read
  // begins "R32 IO" and its value has 8 digits; a merged record with count 3 ends in " x3".
  std::string AccessText(const TraceRecord& r) const {
    const sim::Trace& trace = w_.board.trace;
    // Any space that is neither Io nor Mem is labelled CPU; Note records never reach here because
    // Finish filters them.
    const char* space = r.space == Space::Io ? "IO" : r.space == Space::Mem ? "MEM" : "CPU";
    std::string text = std::string(r.dir == sim::Dir::Read ? "R" : "W") +
                       std::to_string(r.width * 8) + " " + space + " " + Hex(r.address, 8) +
                       (r.dir == sim::Dir::Read ? " -> " : " <- ") + Hex(r.value, r.width * 2) +
                       " " + trace.DeviceName(r.device);
    const std::string reg = trace.RegisterName(r);
    if (!reg.empty()) text += " " + reg;
    if (r.count > 1) text += " x" + std::to_string(r.count);
    return text;
  }

  // Every failure and time-out of the step: the SPI waits that ran out (from the trace), the
  // sideband messages that did not go through (the bridge's message log and the trace), every
  // core call with the error bit (the board's record of core calls) and every module that did
  // not return EFI_SUCCESS, in program order.
  void Findings(StepRecord& s) {
    const sim::Trace& trace = w_.board.trace;
    // Only this step's records are scanned, from the mark taken in Run.
    const std::span<const TraceRecord> records = std::span(trace.records()).subspan(firstRecord_);
    std::vector<Finding> found;
    auto fromTrace = [&](const TraceFinding& f, bool timeOut) {
      // A message that never reached the bridge: the register of the access before it.
      std::string text = f.text;
      if (f.before) {
        const std::string reg = trace.RegisterName(*f.before);
        text += " (" + trace.DeviceName(f.before->device) + (reg.empty() ? "" : " " + reg) + ")";
      }
      found.push_back(
          Finding{f.ps, s.name, f.record ? trace.ModuleOf(*f.record) : f.module, text, timeOut});
    };
    for (const TraceFinding& f : SpiWaitTimeOuts(records, SpiPollLimit())) fromTrace(f, true);
    for (const TraceFinding& f : SidebandFailures(
             records, std::span(w_.sideband->messages()).subspan(messagesBefore_), SbiPollLimit()))
      fromTrace(f, f.text.find("EFI_TIMEOUT") != std::string::npos);
    for (const sim::CoreCall& c : s.calls) {
      if (c.Failed())
        found.push_back(Finding{c.ps, s.name, c.module,
                                c.core + " " + c.service +
                                    (c.details.empty() ? "" : " (" + c.details + ")") + ": " +
                                    sim::StatusText(c.status),
                                false});
    }
    for (const Finding& f : notDispatched_) found.push_back(f);
    // Writes a lock or another owner kept bits of: the board's pad keeps its state.
    const auto& dropped = w_.gpio->droppedWrites();
    for (size_t i = droppedBefore_; i < dropped.size(); ++i) {
      const sim::GpioDroppedWrite& d = dropped[i];
      // With a pad, the register's last word is shown, such as the part after the final space of
      // d.reg. Pad 0 means a community register that belongs to no pad.
      const std::string pad =
          d.pad != 0 ? "pad " + Hex(d.pad, 8) + " register " + d.reg.substr(d.reg.rfind(' ') + 1)
                     : "register";
      found.push_back(Finding{d.ps, s.name, d.module,
                              std::string(d.sideband ? "sideband write" : "write") + " to " + pad +
                                  " (" + d.reg + ", port " + Hex(d.port, 2) + " offset " +
                                  Hex(d.offset, 4) + ") dropped bits " + Hex(d.dropped, 8) + " (" +
                                  d.fields + "): " + d.lock + " kept them; it meant " +
                                  Hex(d.meant, 8) + ", the register holds " + Hex(d.kept, 8),
                              false});
    }
    for (size_t i = firstStatus_; i < record_.statuses.size(); ++i) {
      const ModuleStatus& m = record_.statuses[i];
      // Any status other than zero, warnings included, becomes a finding. It is dated at the
      // step's end, since the module has returned by then.
      if (sim::IsErrorStatus(m.status) || m.status != 0)
        found.push_back(Finding{s.endPs, s.name, m.module,
                                m.module + " returned " + sim::StatusText(m.status), false});
    }
    // The sort is stable, so findings at the same picosecond keep the order they were gathered in:
    // SPI, sideband, core calls, not-dispatched modules, dropped writes, then statuses.
    std::stable_sort(found.begin(), found.end(),
                     [](const Finding& a, const Finding& b) { return a.ps < b.ps; });
    s.findings = std::move(found);
  }

  void Dispatch(Step step) {
    switch (step) {
      case Step::PeiSio:
        return PeiSio();
      case Step::PeiGpio:
        return PeiGpio();
      case Step::SmmWake:
        return SmmWake();
      case Step::DxeBoard:
        return DxeBoard();
      case Step::ReadyToBoot:
        return ReadyToBoot();
      case Step::S3:
        return SleepEntry(3);
      case Step::S4:
        return SleepEntry(4);
      case Step::S5:
        return SleepEntry(5);
      case Step::Resume:
        return Resume();
      case Step::PowerButton:
        return PowerButton();
    }
  }

  // A PEI entry's status is 32-bit: the record keeps it in the 64-bit form as well.
  void Status(const std::string& module, uint64_t returned, bool pei) {
    // A 32-bit PEI status is widened to its 64-bit form for StatusText and findings. The raw value
    // is also kept, as returned, for the result.
    const uint64_t status = pei ? sim::WidenPeiStatus(uint32_t(returned)) : returned;
    record_.statuses.push_back({module, status, returned});
    out_ << "  " << module << " returned " << sim::StatusText(status) << "\n";
  }

  // Frames are counted from framesBefore_. `where` is appended to the line as given, so callers
  // pass it with its own leading space or empty.
  void SpiFrames(const std::string& where) {
    const auto& frames = w_.spi->frames;
    if (frames.size() == framesBefore_) {
      out_ << "  SPI peripheral: no frame sent" << where << "\n";
      return;
    }
    // For example, five new frames print "5 frames sent:" followed by each frame in four hex
    // digits.
    out_ << "  SPI peripheral: " << frames.size() - framesBefore_ << " frames sent" << where << ":";
    for (size_t i = framesBefore_; i < frames.size(); ++i) out_ << " " << Hex(frames[i], 4);
    // Frames are sent even when the waits around them run out.
    const size_t timedOut =
        SpiWaitTimeOuts(std::span(w_.board.trace.records()).subspan(firstRecord_), SpiPollLimit())
            .size();
    if (timedOut)
      out_ << " (" << timedOut << (timedOut == 1 ? " wait" : " waits") << " timed out, see below)";
    out_ << "\n";
  }

  // Accesses of this step in a space and address range, in program order.
  std::vector<const TraceRecord*> Accesses(Space space, uint64_t first, uint64_t last,
                                           bool writesOnly) const {
    std::vector<const TraceRecord*> found;
    const auto& records = w_.board.trace.records();
    for (size_t i = firstRecord_; i < records.size(); ++i) {
      const TraceRecord& r = records[i];
      if (r.space == space && r.address >= first && r.address <= last &&
          (!writesOnly || r.dir == sim::Dir::Write))
        found.push_back(&r);
    }
    return found;
  }

  void PrintAccesses(const std::string& title, const std::vector<const TraceRecord*>& records) {
    out_ << "  " << title << (records.empty() ? ": none\n" : ":\n");
    for (const TraceRecord* r : records) out_ << "    " << w_.board.trace.Format(*r) << "\n";
  }

  void NewBootScriptEntries() {
    const auto& entries = w_.bootScript->entries;
    if (entries.size() == scriptBefore_) {
      out_ << "  boot-script entries recorded: none\n";
      return;
    }
    out_ << "  boot-script entries recorded:\n";
    for (size_t i = scriptBefore_; i < entries.size(); ++i)
      out_ << "    " << sim::BootScript::Describe(entries[i]) << "\n";
  }

  // PEI and DXE steps are listed; every other step, Resume excepted, falls through to SMM.
  static StepKind KindOf(Step step) {
    switch (step) {
      case Step::PeiSio:
      case Step::PeiGpio:
        return StepKind::Pei;
      case Step::DxeBoard:
      case Step::ReadyToBoot:
        return StepKind::Dxe;
      case Step::Resume:
        return StepKind::Resume;
      case Step::SmmWake:
      case Step::S3:
      case Step::S4:
      case Step::S5:
      case Step::PowerButton:
        break;
    }
    return StepKind::Smm;
  }

  // What runs a step when no module of ours does: the firmware core of its phase, or the
  // resume path replaying the boot script.
  static const char* CoreOf(Step step) {
    switch (step) {
      case Step::PeiSio:
      case Step::PeiGpio:
        return "PEI core";
      case Step::DxeBoard:
      case Step::ReadyToBoot:
        return "DXE core";
      case Step::Resume:
        return "S3 resume";
      case Step::SmmWake:
      case Step::S3:
      case Step::S4:
      case Step::S5:
      case Step::PowerButton:
        break;
    }
    return "SMM core";
  }

  // Whether the core of the step dispatches the module: its dependency expression evaluated on
  // the core's database as the step begins, as a real core evaluates it before it starts a
  // module (none of the board's modules installs what another one's names, so the order of the
  // course is the order a core's passes would take). The SMM core finds a protocol in the SMM
  // database or in the DXE one. A module of dispatch.ignore_depex runs whatever it says.
  bool Dispatches(const std::string& module) {
    // A module with no dependency expression throws logic_error. That is not a GuardStop, so it
    // escapes Run and RecordCourse without finishing the step.
    auto it = w_.depex.find(module);
    if (it == w_.depex.end()) throw std::logic_error("no dependency expression for " + module);
    const sim::PeiCore& pei = *w_.pei;
    const sim::DxeCore& dxe = *w_.dxe;
    const sim::SmmCore& smm = *w_.smm;
    // Run pushes the step before Dispatch, so back() is the step being run and its kind selects
    // the database.
    const StepKind kind = record_.steps.back().kind;
    const sim::DepexVerdict verdict =
        sim::EvaluateDepex(it->second, [&](const uefi::EFI_GUID& guid) {
          // PEI steps see only PPIs. SMM steps see the SMM database first and fall back to DXE.
          // Every other kind sees the DXE database.
          if (kind == StepKind::Pei) return pei.HasPpi(guid);
          if (kind == StepKind::Smm && smm.HasProtocol(guid)) return true;
          return dxe.HasProtocol(guid);
        });
    if (verdict.satisfied) return true;
    const std::string reason = sim::NotDispatchedReason(verdict);
    const auto& ignore = w_.scenario.ignoreDepex;
    const uint64_t ps = w_.board.clock.Picoseconds();
    // An unsatisfied module named in the scenario's ignore list still runs; the reason is noted in
    // the trace and the details but is not a finding.
    if (std::find(ignore.begin(), ignore.end(), module) != ignore.end()) {
      const std::string text =
          module + " dispatched regardless of its depex (dispatch.ignore_depex): " + reason;
      w_.board.trace.Note(ps, text);
      out_ << "  " << text << "\n";
      return true;
    }
    const std::string text = module + " not dispatched: " + reason;
    w_.board.trace.Note(ps, text);
    out_ << "  " << text << "\n";
    // The finding is attributed to whatever module the trace names at this moment; no ModuleScope
    // is open yet for the module that did not run.
    notDispatched_.push_back(
        Finding{ps, record_.steps.back().name, w_.board.trace.module(), text, false});
    return false;
  }

  // A PEI module's entry: the image in the emulator, or the host build.
  uint64_t RunPei(const std::string& module) {
    // Everything the module does while this scope lives is attributed to it in the trace.
    sim::Trace::ModuleScope running(w_.board.trace, module);
    // On the host build, any module name other than BoardSioPei runs the GPIO module. Only these
    // two PEI steps call here.
    if (!w_.peiImages)
      return module == "BoardSioPei" ? RunBoardSioPei(*w_.pei) : RunBoardGpioPei(*w_.pei);
    sim::RunStats stats;
    uint64_t status = w_.peiImages->Run(module, &stats);
    Measured(module + " entry", stats);
    return status;
  }

  // BoardDxe or BoardWakeSmm: the image in the emulator, or the host build.
  uint64_t RunDxe(const std::string& module) {
    sim::Trace::ModuleScope running(w_.board.trace, module);
    if (!w_.dxeImages)
      return module == "BoardDxe" ? RunBoardDxe(*w_.dxe) : LoadBoardWakeSmm(*w_.dxe);
    return w_.dxeImages->Run(module, w_.dxe->NewHandle(), w_.dxe->SystemTable());
  }

  void Measured(const std::string& what, const sim::RunStats& stats) {
    record_.measurements.push_back({what, stats.instructions, stats.peakStackBytes});
    out_ << "  image: " << what << ": " << stats.instructions << " instructions, peak stack "
         << stats.peakStackBytes << " bytes\n";
  }

  // What the x86-64 images ran during the step.
  void MeasuredDxe(size_t before) {
    // Only image runs are measured; the host build has nothing to report. Runs are taken from
    // `before`, so earlier steps' runs are not repeated.
    if (!w_.dxeImages) return;
    const auto& runs = w_.dxeImages->runs;
    for (size_t i = before; i < runs.size(); ++i) {
      Measured(runs[i].what, runs[i].stats);
      if (runs[i].outsideSmram.empty()) continue;
      out_ << "  image: " << runs[i].what << ": outside SMRAM";
      for (size_t k = 0; k < runs[i].outsideSmram.size(); ++k)
        out_ << (k == 0 ? ": " : "; ") << runs[i].outsideSmram[k];
      out_ << "\n";
    }
  }

  void PeiSio() {
    if (!Dispatches("BoardSioPei")) return;
    Status("BoardSioPei", RunPei("BoardSioPei"), true);
    SpiFrames("");
    sim::LpcBridge& bridge = *w_.lpc.bridge;
    sim::LpcDecodeMirror* mirror = w_.lpc.mirror;
    out_ << "  fixed decode: register 0x80 = " << Hex(bridge.IoDecodeRanges(), 4)
         << ", enables 0x82 = " << Hex(bridge.Enables(0), 4);
    if (mirror)
      out_ << " (mirror 0x2770 = " << Hex(mirror->IoDecodeRanges(), 4)
           << ", 0x2774 = " << Hex(mirror->Enables(), 4) << ")";
    out_ << "\n  generic ranges of target 0:\n";
    for (unsigned slot = 0; slot < 4; ++slot) {
      uint32_t value = bridge.Range(0, slot);
      out_ << "    slot " << slot << " (register " << Hex(0x84 + 4 * slot, 2)
           << ") = " << Hex(value, 8);
      if (mirror)
        out_ << ", mirror " << Hex(0x2730 + 4 * slot, 4) << " = " << Hex(mirror->Range(0, slot), 8);
      // Bit 0 enables the range, bits 2 to 15 give the base, and bits 18 to 23 plus 4 give the
      // size. For example, 0x000C0A01 is open, with base 0x0A00 and size 0x0C + 4 = 0x10, the
      // window 0x0A00-0x0A0F.
      if (value & 1) {
        uint32_t base = value & 0xFFFC;
        uint32_t size = ((value >> 16) & 0xFC) + 4;
        out_ << "  window " << Hex(base, 4) << "-" << Hex(base + size - 1, 4);
      } else {
        out_ << "  closed";
      }
      out_ << "\n";
    }
    auto hob = w_.pei->FindGuidHob(uefi::kLpcRangeHobGuid);
    if (!hob) {
      out_ << "  LpcRangeHob: not in the HOB list\n";
    } else {
      out_ << "  LpcRangeHob records (PrevStart, Start, End, BlockStart, BlockEnd, Length, InUse, "
              "Changed):\n";
      // The loop ends at the record count, or earlier when the HOB's data is too short for the
      // next whole record.
      for (size_t i = 0;
           i < fw::LpcRangeRecordCount && (i + 1) * sizeof(fw::LpcRangeRecord) <= hob->dataSize;
           ++i) {
        fw::LpcRangeRecord r;
        // The record is copied out of the HOB data instead of being cast in place, so alignment of
        // the data does not matter.
        std::memcpy(&r, hob->data + i * sizeof r, sizeof r);
        out_ << "    " << i << ": (" << Hex(r.PrevStart, 4) << ", " << Hex(r.Start, 4) << ", "
             << Hex(r.End, 4) << ", " << Hex(r.BlockStart, 4) << ", " << Hex(r.BlockEnd, 4) << ", "
             << Hex(r.Length, 4) << ", " << int(r.InUse) << ", " << int(r.Changed) << ")\n";
      }
    }
    sim::SuperIo& sio = *w_.superIo;
    unsigned matches = 0;
    // This counts writes to register 0x27 made with a device value below zero, and prints that
    // count as the times the vendor id was found. It is taken before the presence check but
    // printed only when a controller is present.
    for (const sim::SuperIoWrite& write : sio.writes)
      matches += write.device < 0 && write.reg == 0x27;
    if (!w_.scenario.superIo.present) {
      out_ << "  Super I/O probe: no controller at 0x4E/0x4F\n";
      return;
    }
    out_ << "  Super I/O probe: vendor id 0x1934 found " << matches
         << (matches == 1 ? " time" : " times") << "; register 0x27 = " << Hex(sio.Global(0x27), 2)
         << "; configuration mode entered " << sio.entries << " times, left " << sio.exits
         << " times\n";
    out_ << "  Super I/O registers after the script: 0x25 = " << Hex(sio.Global(0x25), 2)
         << ", 0x27 = " << Hex(sio.Global(0x27), 2) << ", 0x28 = " << Hex(sio.Global(0x28), 2)
         << (sio.InConfigMode() ? " (still in configuration mode)" : "") << "\n";
    for (const auto& [device, registers] : sio.Devices()) {
      out_ << "    logical device " << int(device) << ":";
      for (const auto& [reg, value] : registers) out_ << " " << Hex(reg, 2) << "=" << Hex(value, 2);
      out_ << "\n";
    }
  }

  void PeiGpio() {
    if (!Dispatches("BoardGpioPei")) return;
    // The sideband mark is retaken here, just before the module runs, for the message list printed
    // below.
    size_t messagesBefore = w_.sideband->messages().size();
    Status("BoardGpioPei", RunPei("BoardGpioPei"), true);
    SpiFrames("");
    VariableReads();
    out_ << "  pads configured (pad-configuration dwords 0-2):\n";
    for (uint32_t pad : BoardGpioPads()) {
      out_ << "    " << Hex(pad, 8) << " " << sim::GpioCommunities::PadName(pad) << ": "
           << Hex(w_.gpio->PadDword(pad, 0), 8) << " " << Hex(w_.gpio->PadDword(pad, 1), 8) << " "
           << Hex(w_.gpio->PadDword(pad, 2), 8) << "\n";
    }
    out_ << "  pulses:\n";
    for (uint32_t pad : kPulsedPads) {
      auto changes = w_.gpio->OutputChangesOf(pad);
      std::vector<sim::GpioOutputChange> mine;
      // Changes from earlier steps are dropped by comparing each change's time with the step's
      // start.
      for (const auto& c : changes) {
        if (c.ps >= stepStartPs_) mine.push_back(c);
      }
      out_ << "    " << Hex(pad, 8) << ":";
      if (mine.empty()) out_ << " no change of its output level";
      for (size_t i = 0; i < mine.size(); ++i) {
        out_ << (i ? ", " : " ") << (mine[i].level ? "high" : "low") << " at "
             << sim::FormatTime(mine[i].ps);
        // A low level followed by another change gets its duration. For example, low at 10 µs and
        // high at 15 µs prints "(low for 5 µs)"; a final low has no end and gets none.
        if (!mine[i].level && i + 1 < mine.size())
          out_ << " (low for " << sim::FormatTime(mine[i + 1].ps - mine[i].ps) << ")";
      }
      out_ << "\n";
    }
    Waits();
    const auto& messages = w_.sideband->messages();
    out_ << "  sideband messages: " << messages.size() - messagesBefore << "\n";
    for (size_t i = messagesBefore; i < messages.size(); ++i) {
      const sim::SidebandMessage& m = messages[i];
      out_ << "    port " << Hex(m.port, 2) << " offset " << Hex(m.offset, 4) << " "
           << sim::SidebandOpcodeName(m.opcode) << " data " << Hex(m.data, 8) << " response "
           << int(m.response) << " at " << sim::FormatTime(m.startPs) << "\n";
    }
    auto hob = w_.pei->FindGuidHob(uefi::kGpioUnlockRecordGuid);
    if (!hob) {
      out_ << "  GpioUnlockRecord: not in the HOB list\n";
      return;
    }
    out_ << "  GpioUnlockRecord: HOB length " << hob->hob->Header.HobLength << ", "
         << hob->dataSize / 8 << " entries (PadConfigUnlock, OutputUnlock):\n";
    // The record is read as 8-byte groups of two 32-bit words. A trailing partial group is not
    // printed, though dataSize / 8 above already rounds it down.
    for (size_t i = 0; i + 8 <= hob->dataSize; i += 8) {
      uint32_t words[2];
      std::memcpy(words, hob->data + i, sizeof words);
      out_ << "    group " << i / 8 << ": " << Hex(words[0], 8) << " " << Hex(words[1], 8) << "\n";
    }
  }

  // The step's waits: stall services, or the firmware's busy-wait loop when there is none.
  void Waits() {
    const sim::Trace& trace = w_.board.trace;
    const auto& records = trace.records();
    std::vector<const TraceRecord*> waits;
    for (size_t i = firstRecord_; i < records.size(); ++i) {
      const TraceRecord& r = records[i];
      // Waits are Note records tagged as stall or busy-wait; the step's other notes are skipped.
      if (r.space == Space::Note &&
          (r.event == sim::Event::Stall || r.event == sim::Event::BusyWait))
        waits.push_back(&r);
    }
    out_ << "  waits:" << (waits.empty() ? " none" : "") << "\n";
    for (const TraceRecord* r : waits) {
      out_ << "    " << (r->event == sim::Event::Stall ? "stall service" : "busy-wait loop")
           << " at " << sim::FormatTime(r->firstPs) << " for "
           << sim::FormatTime(r->lastPs - r->firstPs)
           << (r->event == sim::Event::BusyWait ? " (" + std::to_string(r->value) + " iterations)"
                                                : "")
           << "\n";
    }
  }

  // The step's variable reads with the sizes asked and returned; where the module acts on bytes
  // beyond what a successful read returned, says so.
  void VariableReads() {
    const auto& calls = w_.board.calls;
    for (size_t i = firstCall_; i < calls.size(); ++i) {
      const sim::CoreCall& c = calls[i];
      // Only GetVariable calls of this step are reported, and failed ones are printed without the
      // bytes check.
      if (c.service != "GetVariable") continue;
      out_ << "  variable " << c.details << ": " << sim::StatusText(c.status) << "\n";
      if (c.Failed()) continue;
      for (const VariableUse& use : VariableUses()) {
        // rfind at position 0 is a prefix test: the details must begin with the quoted variable
        // name and a space, and the call must come from the module the use belongs to.
        if (use.module != c.module || c.details.rfind("\"" + use.variable + "\" ", 0) != 0)
          continue;
        // The returned size is the number after the first ", " in the call's details; stoull reads
        // its leading digits.
        const size_t at = c.details.find(", ");
        if (at == std::string::npos) continue;
        const uint64_t returned = std::stoull(c.details.substr(at + 2));
        // The note is printed only when the read returned no more than the last byte used. For
        // example, a 2699-byte Setup against bytes 2698-2701 is reported, while 2703 bytes is not.
        if (returned > use.last) continue;
        out_ << "    " << use.module << " acts on "
             << (use.first == use.last
                     ? "byte " + std::to_string(use.first)
                     : "bytes " + std::to_string(use.first) + "-" + std::to_string(use.last))
             << " of \"" << use.variable << "\", beyond the " << returned
             << " bytes returned: it reads zero there (its buffer is zero-filled)\n";
      }
    }
  }

  void SmmWake() {
    if (!Dispatches("BoardWakeSmm")) return;
    Status("BoardWakeSmm", RunDxe("BoardWakeSmm"), false);
    SpiFrames(" (library start-up, in SMM)");
    VariableReads();
    out_ << "  handlers registered:";
    // "none" is printed only when neither dispatcher recorded a registration.
    if (w_.smm->sxRegistrations.empty() && w_.smm->powerButtonRegistrations.empty())
      out_ << " none";
    out_ << "\n";
    for (const auto& r : w_.smm->sxRegistrations)
      out_ << "    Sx dispatcher: " << SxName(r.context.Type) << " "
           << (r.context.Phase == 0 ? "entry" : "exit") << "\n";
    for (const auto& r : w_.smm->powerButtonRegistrations)
      out_ << "    power-button dispatcher: " << (r.context.Phase == 0 ? "entry" : "exit") << "\n";
  }

  void DxeBoard() {
    if (!Dispatches("BoardDxe")) return;
    // The SMBIOS add count and the event count are taken before BoardDxe runs, so only what it
    // added is reported.
    size_t smbiosAdds = w_.smbios->adds.size();
    size_t events = w_.dxe->events.size();
    Status("BoardDxe", RunDxe("BoardDxe"), false);
    SpiFrames("");
    VariableReads();
    PrintAccesses("watchdog accesses", Accesses(Space::Io, 0x400, 0x41F, false));
    out_ << "  parked pads (output level now):";
    for (uint32_t pad : kParkedPads)
      out_ << " " << Hex(pad, 8) << "=" << int(w_.gpio->OutputLevel(pad));
    out_ << "\n";
    NewBootScriptEntries();
    for (uint64_t us : w_.dxe->stallLog) out_ << "  stall: " << us << " us\n";
    out_ << "  events created: " << w_.dxe->events.size() - events << "\n";
    for (size_t i = smbiosAdds; i < w_.smbios->adds.size(); ++i) {
      const auto& add = w_.smbios->adds[i];
      out_ << "  SMBIOS Add: " << Bytes(add.record) << "\n    handle given "
           << Hex(add.handleOut, 4) << ", " << sim::StatusText(add.status) << "\n";
      // Only successful adds are looked up by the handle they returned, to show what the table now
      // holds.
      if (const auto* added = w_.smbios->Find(add.handleOut); added && add.status == 0)
        out_ << "    in the table: " << sim::SmbiosTable::Describe(*added) << "\n";
    }
    if (smbiosAdds == w_.smbios->adds.size()) out_ << "  SMBIOS: no structure added\n";
  }

  void ReadyToBoot() {
    // Signalling the group runs the notifications registered in earlier steps; their memory writes
    // fall in this step's trace.
    size_t ran = w_.dxe->SignalEventGroup(uefi::kEfiEventReadyToBootGuid);
    out_ << "  ready-to-boot notifications run: " << ran << "\n";
    // Every memory write of the step is printed, whatever the device.
    PrintAccesses("writes", Accesses(Space::Mem, 0, ~0ull, true));
    out_ << "  PCI 0:29.6 command register = " << Hex(w_.onboardPci->Get(0x04, 2), 4) << "\n";
  }

  void SleepEntry(uint32_t type) {
    size_t ran = w_.smm->EnterSx(type);
    out_ << "  Sx handlers run: " << ran << "\n";
    // Only I/O accesses in 0x186C-0x187F, the GPE0 block, are shown; the boot-script lines show
    // what an S3 entry recorded.
    PrintAccesses("GPE0 accesses", Accesses(Space::Io, 0x186C, 0x187F, false));
    NewBootScriptEntries();
  }

  void Resume() {
    // The board sleeps; the function loses its configuration in S3 and the firmware's resume
    // path replays the boot script.
    const uint64_t asleep = w_.board.clock.Picoseconds();
    w_.board.trace.Note(asleep,
                        "S3: the board sleeps " + std::to_string(w_.scenario.sleepMs) + " ms");
    w_.board.clock.AdvanceUs(uint64_t(w_.scenario.sleepMs) * 1000);
    record_.sleeps.push_back({"S3 sleep", asleep, w_.board.clock.Picoseconds(), false});
    sim::PciFunction& pci = *w_.onboardPci;
    pci.Set(0x10, 4, 0);
    pci.Set(0x14, 4, 0);
    pci.Set(0x04, 2, 0);
    w_.board.trace.Note(w_.board.clock.Picoseconds(),
                        "S3: PCI 0:29.6 lost its BARs and command register");
    out_ << "  replaying " << w_.bootScript->entries.size() << " boot-script entries\n";
    w_.bootScript->Replay(w_.board);
    PrintAccesses("replayed writes", Accesses(Space::Mem, 0, ~0ull, true));
    out_ << "  parked pads (output level now):";
    for (uint32_t pad : kParkedPads)
      out_ << " " << Hex(pad, 8) << "=" << int(w_.gpio->OutputLevel(pad));
    out_ << "\n  PCI 0:29.6: BAR0 = " << Hex(pci.Get(0x10, 4), 8)
         << ", BAR1 = " << Hex(pci.Get(0x14, 4), 8) << ", command = " << Hex(pci.Get(0x04, 2), 4)
         << "\n";
  }

  void PowerButton() {
    // The count is the number of power-button handlers the SMM core ran for one press.
    out_ << "  power-button handlers run: " << w_.smm->PressPowerButton() << "\n";
  }

  World& w_;
  CourseRecord& record_;
  std::ostringstream out_;  // the running step's details
  size_t firstRecord_ = 0;
  size_t firstCall_ = 0;
  size_t firstStatus_ = 0;
  size_t messagesBefore_ = 0;
  size_t droppedBefore_ = 0;
  std::vector<Finding> notDispatched_;
  uint64_t stepStartPs_ = 0;
  size_t framesBefore_ = 0;
  size_t scriptBefore_ = 0;
};

}  // namespace

// Values outside the enum map to "?" instead of falling off the switch.
const char* StepKindName(StepKind kind) {
  switch (kind) {
    case StepKind::Pei:
      return "pei";
    case StepKind::Dxe:
      return "dxe";
    case StepKind::Smm:
      return "smm";
    case StepKind::Resume:
      return "resume";
  }
  return "?";
}

// The pointers point into steps' findings and stay valid only while this record lives and its
// steps are not changed.
std::vector<const Finding*> CourseRecord::Findings() const {
  std::vector<const Finding*> all;
  for (const StepRecord& s : steps) {
    for (const Finding& f : s.findings) all.push_back(&f);
  }
  return all;
}

// Findings are grouped by exact text. Groups keep the order of each text's first occurrence, and
// each group lists its occurrences in course order.
std::vector<FindingGroup> CourseRecord::GroupedFindings() const {
  std::vector<FindingGroup> groups;
  std::map<std::string, size_t> index;
  for (const Finding* f : Findings()) {
    auto [it, added] = index.emplace(f->text, groups.size());
    if (added) groups.push_back(FindingGroup{f->text, {}});
    groups[it->second].occurrences.push_back(f);
  }
  return groups;
}

CourseRecord RecordCourse(const Scenario& scenario, const CourseObserver& observer) {
  // The world is shared with the record, so record.trace and the devices stay alive after this
  // function returns.
  auto world = std::make_shared<World>(scenario);
  CourseRecord record;
  record.description = scenario.description;
  // When the scenario has no text, its description stands in as the text.
  record.scenarioText = scenario.text.empty() ? scenario.description : scenario.text;
  for (Step step : scenario.course) record.course.push_back(StepName(step));
  record.images = scenario.images.enabled;
  record.trace = &world->board.trace;
  record.world = world;
  // `started` runs before any step and `progress` is attached to the trace, so an observer sees
  // the title and live progress.
  if (observer.started) observer.started(record);
  if (observer.progress) world->board.trace.SetProgress(observer.progress);

  Recorder recorder(*world, record);
  // Only a GuardStop ends the course early here; any other exception leaves RecordCourse.
  try {
    for (Step step : scenario.course) {
      recorder.Run(step, [&](const StepRecord& s) {
        if (observer.stepDone) observer.stepDone(record, s);
      });
    }
  } catch (const sim::GuardStop& stop) {
    // The image did something the board or its phase does not allow: the course ends here.
    record.guard = stop.kind;
    record.guardText = stop.what();
  }
  // Progress is detached so the observer's callback, which may hold references to the caller's
  // locals, is not called again later.
  world->board.trace.SetProgress(nullptr);
  if (world->pei) {
    for (const sim::PeiGuidHob& hob : world->pei->GuidHobs()) {
      const uint8_t* bytes = reinterpret_cast<const uint8_t*>(hob.hob);
      // Each GUID HOB is copied whole, header included, for HobLength bytes.
      record.guidHobs.emplace_back(bytes, bytes + hob.hob->Header.HobLength);
    }
  }
  const sim::Trace& trace = world->board.trace;
  record.endPs = world->board.clock.Picoseconds();
  for (const TraceRecord& r : trace.records()) {
    // Merged records add their count, so repeated accesses are counted one by one. CPU records are
    // counted separately as interrupt-flag records.
    if (r.space == Space::Io || r.space == Space::Mem) record.accesses += r.count;
    if (r.space == Space::Cpu) record.interruptFlagRecords += r.count;
    if (r.space == Space::Note && (r.event == sim::Event::Stall || r.event == sim::Event::BusyWait))
      record.waits.push_back(
          {trace.NoteText(r), r.firstPs, r.lastPs, r.event == sim::Event::BusyWait});
  }
  // Signals are gathered for pulsed pads then parked pads; the role of each index follows from the
  // length of the pulsed list.
  std::vector<uint32_t> pads(std::begin(kPulsedPads), std::end(kPulsedPads));
  pads.insert(pads.end(), std::begin(kParkedPads), std::end(kParkedPads));
  record.pads = world->gpio->OutputSignals(pads);
  for (size_t i = 0; i < pads.size(); ++i)
    record.padRoles.push_back(i < std::size(kPulsedPads) ? "pulsed" : "parked");
  // A dump is taken only when the scenario installed the SMBIOS table.
  if (scenario.smbios.installed) record.smbiosDump = world->smbios->DumpBytes();
  return record;
}

// The four board modules come first, followed by the four names CoreOf gives the steps no module
// runs.
std::vector<std::string> ModuleNames() {
  return {"BoardSioPei", "BoardGpioPei", "BoardWakeSmm", "BoardDxe",
          "PEI core",    "DXE core",     "SMM core",     "S3 resume"};
}

// A whole default World is built just to read the device names its trace knows.
std::vector<std::string> DeviceNames() {
  // The default board has every device; "-" is what no device claims.
  const Scenario scenario = ParseScenario(DefaultScenarioJson(), "built-in scenario");
  const World world(scenario);
  std::vector<std::string> names = world.board.trace.DeviceNames();
  names.push_back("-");
  return names;
}

// The directory is checked or created now, so a bad path fails before the course runs rather than
// after.
void PrepareOutDir(const std::string& outDir) {
  if (outDir.empty()) throw std::runtime_error("no directory given");
  std::filesystem::path dir(outDir);
  std::error_code error;
  if (std::filesystem::exists(dir, error) && !std::filesystem::is_directory(dir, error))
    throw std::runtime_error(outDir + " is not a directory");
  std::filesystem::create_directories(dir, error);
  if (error) throw std::runtime_error("cannot create " + outDir + ": " + error.message());
  // A file made and removed again: what the course writes at its end will go in.
  std::string probe = (dir / "boardsim-XXXXXX").string();
  // mkstemp creates and opens the probe file. Closing and unlinking it leaves the directory as it
  // was.
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) throw std::runtime_error("cannot write into " + outDir + ": " + std::strerror(errno));
  ::close(fd);
  ::unlink(probe.c_str());
}

// The title prints when the course starts and each step as it ends, unless quiet is set. The
// summary prints after the last step, and then the files are written. A guard stop is returned in
// the result, not thrown.
CourseResult RunCourse(const Scenario& scenario, std::ostream& out, const std::string& outDir,
                       bool quiet, const sim::TraceFilter& traceFilter) {
  CourseObserver observer;
  observer.started = [&](const CourseRecord& r) { PrintTitle(out, r); };
  observer.stepDone = [&](const CourseRecord&, const StepRecord& s) {
    if (!quiet) PrintStep(out, s);
  };
  const CourseRecord record = RecordCourse(scenario, observer);
  PrintSummary(out, record);
  CourseResult result;
  result.files = WriteFiles(record, outDir, traceFilter);
  for (const ModuleStatus& m : record.statuses) result.statuses.emplace_back(m.module, m.returned);
  for (const Measurement& m : record.measurements)
    result.measurements.push_back({m.what, m.instructions, m.peakStackBytes});
  result.guidHobs = record.guidHobs;
  result.guard = record.guard;
  for (const StepRecord& s : record.steps) result.steps.push_back({s.name, s.accesses});
  // Failures are flattened in step order, as the step name paired with the finding's text.
  for (const Finding* f : record.Findings()) result.failures.emplace_back(f->step, f->text);
  return result;
}

}  // namespace boardsim
