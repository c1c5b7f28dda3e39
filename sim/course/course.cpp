#include "sim/course/course.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <sstream>
#include <string_view>

#include "platform/handoff.h"
#include "platform/memory_map.h"
#include "sim/board.h"
#include "sim/course/findings.h"
#include "sim/course/lock_step.h"
#include "sim/course/modules.h"
#include "sim/course/s3_restore.h"
#include "sim/course/timeline.h"
#include "sim/depex.h"
#include "sim/images/dxe_images.h"
#include "sim/images/pei_images.h"
#include "sim/text.h"
#include "sim/variables.h"
#include "sim/vcd.h"
#include "uefi/dxe.h"
#include "uefi/guids.h"

namespace boardsim {

namespace {

using sim::Space;
using sim::TraceRecord;

using sim::Hex;

// What runs the lock step: the platform's own firmware, none of the board's modules.
constexpr const char* kPlatform = "platform";

// The board's four modules, in course order.
constexpr std::string_view kBoardModules[] = {"BoardSioPei", "BoardGpioPei", "BoardWakeSmm",
                                              "BoardDxe"};

std::string Bytes(const std::vector<uint8_t>& bytes) {
  std::string text;
  for (uint8_t b : bytes) {
    char item[4];
    std::snprintf(item, sizeof item, "%02X", b);
    text += (text.empty() ? "" : " ") + std::string(item);
  }
  return text;
}

// A decode register of the LPC/eSPI bridge model by its name: its bridge and mirror offsets.
const sim::LpcDecodeRegister& LpcRegister(const std::string& name) {
  for (const sim::LpcDecodeRegister& r : sim::kLpcDecodeRegisters) {
    if (name == r.name) return r;
  }
  throw std::logic_error("no LPC decode register " + name);
}

// Pads whose output level the VCD file shows: the two pulsed pads and the three parked ones.
const std::vector<uint32_t> kPulsedPads = BoardPulsedPads();
const std::vector<uint32_t> kParkedPads = BoardParkedPads();

// Everything one run simulates.
struct World {
  explicit World(const Scenario& s) : scenario(s) {
    board.trace.SetSources(s.sources);  // before the image runner, which then keeps exact PCs
    board.interruptsEnabled = s.interruptsEnabled;
    board.spinIterationPs = s.spinIterationPs;
    if (s.setup.present) variables.Set(u"Setup", uefi::kSetupVariableGuid, VariableBytes(s.setup));
    if (s.pchSetup.present)
      variables.Set(u"PchSetup", uefi::kPchSetupVariableGuid, VariableBytes(s.pchSetup));
    variables.failReads = s.variableReadsFail;

    pmTimer = &board.Own<sim::PmTimer>(board, s.pmTimer);
    spi = &board.Own<sim::SpiController>(board, s.spi);
    gpe0 = &board.Own<sim::Gpe0>(board, s.gpe0);
    onboardPci = &sim::AddOnboardPciFunction(board, s.onboardPci);
    sideband = &sim::AddSidebandBridge(board, s.sideband);
    gpio = &board.Own<sim::GpioCommunities>(board, s.gpio);
    gpio->AttachTo(*sideband);
    pciConfigPorts = &board.Own<sim::PciConfigPorts>(board, s.pciConfigPorts);
    lpc = sim::AddLpcBridge(board, s.lpcBridge, s.lpcMirror);
    superIo = &sim::AddSuperIo(board, s.superIo);
    // The Super I/O sits behind the LPC/eSPI bridge: only the cycles the bridge decodes reach it.
    if (s.superIo.present) {
      board.bus.Gate(Space::Io, sim::SuperIo::kIndexPort, [bridge = lpc.bridge](uint64_t port) {
        return bridge->DecodesIo(uint16_t(port));
      });
    }
    watchdog = &board.Own<sim::Watchdog>(board, s.watchdog);

    if (s.images.enabled) {
      peiImages = std::make_unique<sim::PeiImages>(
          board, sim::ImageFiles::Default(),
          sim::PeiImageConfig{s.images.peiStackBytes, s.images.instructionBudget});
    }
    pei = std::make_unique<sim::PeiCore>(board, variables, s.pei,
                                         peiImages ? peiImages->Layout() : sim::CoreLayout{});
    if (peiImages) peiImages->Attach(*pei);
    AddScenarioHobs();

    dxe = std::make_unique<sim::DxeCore>(board, variables, s.dxe);
    // The architectural protocols the platform's own drivers install (no interface of theirs
    // is called by the board's modules).
    if (s.dxe.variableArchPresent)
      dxe->InstallProtocol(uefi::kEfiVariableArchProtocolGuid, &archProtocol);
    if (s.dxe.metronomeArchPresent)
      dxe->InstallProtocol(uefi::kEfiMetronomeArchProtocolGuid, &archProtocol);
    bootScript = std::make_unique<sim::BootScript>(s.bootScript);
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
      depex = sim::VolumeDepex(sim::ImageFiles::Default());
    } else {
      for (const ModuleDepex& d : BoardDepex()) depex[d.module] = d.code;
    }
    // What S3 takes the core well back to: the board as the scenario powers it on.
    gpio->Registers(gpioPowerOn);
    lpcBridgePowerOn.assign(std::begin(lpc.bridge->config), std::end(lpc.bridge->config));
    sidebandPowerOn.assign(std::begin(SidebandSpace()), std::end(SidebandSpace()));
  }

  // The sideband bridge's configuration space (its own config member is the scenario's).
  uint8_t (&SidebandSpace())[4096] { return static_cast<sim::PciFunction&>(*sideband).config; }

  // The HOBs the scenario has an earlier module of the platform leave in the list, on every
  // pass through PEI.
  void AddScenarioHobs() {
    const Scenario& s = scenario;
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
      const auto* bytes = reinterpret_cast<const uint8_t*>(records);
      pei->AddGuidHob(uefi::kLpcRangeHobGuid, std::vector<uint8_t>(bytes, bytes + sizeof records));
    }
  }

  // The S3 sleep, device by device, as the power-well table of the README gives it: what lives
  // in the core well goes back to its power-on state; the GPE0 block (resume well), the PM timer
  // and the pads whose reset configuration spares them keep theirs. Returns the pads reset.
  std::vector<uint32_t> EnterS3() {
    // The on-board function's BARs and command came from the enumeration of the boot (the
    // scenario's values): after the reset they read as the hardware's defaults.
    onboardPci->Set(sim::kPciBar0Register, 4, 0);
    onboardPci->Set(sim::kPciBar1Register, 4, 0);
    onboardPci->Set(sim::kPciCommandRegister, 2, 0);
    std::copy(lpcBridgePowerOn.begin(), lpcBridgePowerOn.end(), std::begin(lpc.bridge->config));
    std::copy(sidebandPowerOn.begin(), sidebandPowerOn.end(), std::begin(SidebandSpace()));
    lpc.mirror->ResetToPowerOn();
    pciConfigPorts->ResetToPowerOn();
    spi->ResetToPowerOn();
    superIo->ResetToPowerOn();
    watchdog->ResetToPowerOn();
    return gpio->EnterS3(gpioPowerOn);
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
  sim::PciConfigPorts* pciConfigPorts;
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
  std::vector<sim::GpioCommunities::RegisterValue> gpioPowerOn;
  std::vector<uint8_t> lpcBridgePowerOn;
  std::vector<uint8_t> sidebandPowerOn;
  std::map<std::string, std::vector<uint8_t>> depex;  // module -> dependency section code
  uint64_t archProtocol = 0;
};

// Runs the steps on the world and records what each did: its details as the summary prints
// them, its core calls, its failures and time-outs, its time span and its accesses.
class Recorder {
 public:
  Recorder(World& world, CourseRecord& record)
      : w_(world), record_(record), programmed_(world.board.bus, *world.superIo) {}

  void Run(Step step, const std::function<void(const StepRecord&)>& done) {
    // The end of DXE comes before ready to boot and before the operating system can sleep.
    if (w_.scenario.platformLockStep && !lockedThisBoot_ && step != Step::PeiSio &&
        step != Step::PeiGpio && step != Step::SmmWake && step != Step::DxeBoard) {
      lockedThisBoot_ = true;
      RunStep(
          "platform.lock", StepKind::Dxe, kPlatform, [&] { LockStep(); }, done);
    }
    if (step == Step::Resume) return ResumeFromS3(done);
    if ((step == Step::PeiSio || step == Step::PeiGpio) &&
        std::find(peiSteps_.begin(), peiSteps_.end(), step) == peiSteps_.end())
      peiSteps_.push_back(step);
    RunStep(
        StepName(step), KindOf(step), CoreOf(step), [&] { Dispatch(step); }, done);
  }

 private:
  // The resume as the board goes through it: the sleep takes what the core well held, the PEI
  // core dispatches the PEI modules of the boot again (S3 boot mode, fresh HOB list; they do
  // not look at the boot mode, so they run as on a normal boot), the resume path replays the
  // boot script and wakes the operating system. Then what the firmware had programmed before
  // the sleep is compared with the board.
  void ResumeFromS3(const std::function<void(const StepRecord&)>& done) {
    RunStep(
        "resume.sleep", StepKind::Resume, "S3 resume", [&] { Sleep(); }, done);
    bool first = true;
    for (Step pei : peiSteps_) {
      auto body = [&] {
        if (first) {
          w_.pei->StartAgain(uefi::BOOT_ON_S3_RESUME);
          w_.AddScenarioHobs();
          first = false;
        }
        Dispatch(pei);
      };
      RunStep(std::string("resume.") + StepName(pei), StepKind::Pei, "PEI core", body, done);
    }
    // The lock registers do not survive S3 (the platform reset clears them): the platform's
    // silicon code locks the pads again before the boot script runs.
    if (w_.scenario.platformLockStep)
      RunStep(
          "resume.platform.lock", StepKind::Pei, kPlatform, [&] { LockStep(); }, done);
    RunStep(
        "resume", StepKind::Resume, "S3 resume", [&] { Resume(); }, done);
  }

  void RunStep(const std::string& name, StepKind kind, const char* core,
               const std::function<void()>& body,
               const std::function<void(const StepRecord&)>& done) {
    sim::Board& board = w_.board;
    board.trace.Step(board.clock.Picoseconds(), name, core);
    firstRecord_ = board.trace.records().size();
    firstCall_ = board.calls.size();
    firstStatus_ = record_.statuses.size();
    stepStartPs_ = board.clock.Picoseconds();
    framesBefore_ = w_.spi->frames.size();
    scriptBefore_ = w_.bootScript->entries.size();
    messagesBefore_ = w_.sideband->messages().size();
    notRestored_.clear();
    restoreWarnings_.clear();
    droppedBefore_ = w_.gpio->droppedWrites().size();
    notDispatched_.clear();
    out_.str("");
    stepFindings_.clear();
    // Entered before it runs, so a step a guard stops still shows.
    StepRecord started;
    started.name = name;
    started.kind = kind;
    started.startPs = started.endPs = stepStartPs_;
    record_.steps.push_back(std::move(started));
    const size_t dxeRunsBefore = w_.dxeImages ? w_.dxeImages->runs.size() : 0;
    try {
      body();
    } catch (const sim::GuardStop&) {
      record_.steps.back().stoppedByGuard = true;
      Finish(dxeRunsBefore);
      if (done) done(record_.steps.back());
      throw;
    }
    Finish(dxeRunsBefore);
    if (done) done(record_.steps.back());
  }

  void Finish(size_t dxeRunsBefore) {
    StepRecord& s = record_.steps.back();
    MeasuredDxe(dxeRunsBefore);
    s.endPs = w_.board.clock.Picoseconds();
    s.calls.assign(w_.board.calls.begin() + std::ptrdiff_t(firstCall_), w_.board.calls.end());
    programmed_.Follow(w_.board.trace, w_.sideband->messages(), s.name);
    Warnings(s);
    for (const Warning& warning : s.warnings) {
      sim::Trace::ModuleScope module(w_.board.trace, warning.module);
      w_.board.trace.Warn(warning.ps, warning.text);
    }
    Findings(s);
    std::istringstream lines(out_.str());
    for (std::string line; std::getline(lines, line);) s.lines.push_back(line);
    const auto& records = w_.board.trace.records();
    for (size_t i = firstRecord_; i < records.size(); ++i) {
      if (records[i].space != Space::Note) s.accesses.push_back(AccessText(records[i]));
    }
  }

  std::string AccessText(const TraceRecord& r) const {
    const sim::Trace& trace = w_.board.trace;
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
  // core call with the error bit (the board's record of core calls), every decode window the
  // step left missing (the bridge's slots) and every module that did not return EFI_SUCCESS, in
  // program order.
  void Findings(StepRecord& s) {
    const sim::Trace& trace = w_.board.trace;
    const std::span<const TraceRecord> records = std::span(trace.records()).subspan(firstRecord_);
    std::vector<Finding> found;
    auto fromTrace = [&](const TraceFinding& f, bool timeOut) {
      // A message that never reached the bridge: the register of the access before it.
      std::string text = f.text;
      if (f.before) {
        const std::string reg = trace.RegisterName(*f.before);
        text += " (" + trace.DeviceName(f.before->device) + (reg.empty() ? "" : " " + reg) + ")";
      }
      found.push_back(Finding{f.ps, s.name, f.record ? trace.ModuleOf(*f.record) : f.module, text,
                              timeOut, IndexOf(f.record)});
    };
    for (const TraceFinding& f : SpiWaitTimeOuts(records)) fromTrace(f, true);
    for (const TraceFinding& f : SidebandFailures(
             records, std::span(w_.sideband->messages()).subspan(messagesBefore_), SbiPollLimit()))
      fromTrace(f, f.status == uefi::EfiStatusCodes<uefi::DxeStatus>::Timeout);
    for (Finding& f : LocksLeft(s.name)) found.push_back(std::move(f));
    for (const sim::CoreCall& c : s.calls) {
      if (c.Failed() && !CallWarning(c))
        found.push_back(Finding{c.ps, s.name, c.module,
                                c.core + " " + c.service +
                                    (c.details.empty() ? "" : " (" + c.details + ")") + ": " +
                                    sim::StatusText(c.status),
                                false});
    }
    found.insert(found.end(), stepFindings_.begin(), stepFindings_.end());
    for (Finding& f : Undecoded(records, s.name)) found.push_back(std::move(f));
    for (const Finding& f : notDispatched_) found.push_back(f);
    // Writes a lock or another owner kept bits of: the board's pad keeps its state.
    const auto& dropped = w_.gpio->droppedWrites();
    for (size_t i = droppedBefore_; i < dropped.size(); ++i) {
      const sim::GpioDroppedWrite& d = dropped[i];
      const std::string pad =
          d.pad != 0 ? "pad " + Hex(d.pad, 8) + " register " + d.reg.substr(d.reg.rfind(' ') + 1)
                     : "register";
      found.push_back(Finding{d.ps, s.name, d.module,
                              std::string(d.sideband ? "sideband write" : "write") + " to " + pad +
                                  " (" + d.reg + ", port " + Hex(d.port, 2) + " offset " +
                                  Hex(d.offset, 4) + ") dropped bits " + Hex(d.dropped, 8) + " (" +
                                  d.fields + "): " + d.lock + " kept them; it meant " +
                                  Hex(d.meant, 8) + ", the register holds " + Hex(d.kept, 8),
                              false, DroppedWriteRecord(d)});
    }
    for (size_t i = firstStatus_; i < record_.statuses.size(); ++i) {
      const ModuleStatus& m = record_.statuses[i];
      if (sim::IsErrorStatus(m.status) || m.status != 0)
        found.push_back(Finding{s.endPs, s.name, m.module,
                                m.module + " returned " + sim::StatusText(m.status), false});
    }
    for (const std::string& text : notRestored_)
      found.push_back(Finding{s.endPs, s.name, "S3 resume", text, false});
    std::stable_sort(found.begin(), found.end(),
                     [](const Finding& a, const Finding& b) { return a.ps < b.ps; });
    s.findings = std::move(found);
  }

  // Accesses of a board module to the Super I/O that the LPC/eSPI bridge did not decode: they
  // reached no device (a read found all ones, a write went nowhere). One failure per module.
  std::vector<Finding> Undecoded(std::span<const TraceRecord> records, const std::string& step) {
    std::vector<Finding> found;
    if (!w_.scenario.superIo.present) return found;
    const sim::Trace& trace = w_.board.trace;
    std::map<std::string, std::pair<const TraceRecord*, uint64_t>> reached;
    std::vector<std::string> order;
    for (const TraceRecord& r : records) {
      if (r.space != Space::Io || r.device != 0 || r.address < sim::SuperIo::kIndexPort ||
          r.address > sim::SuperIo::kIndexPort + 1)
        continue;
      const std::string& module = trace.ModuleOf(r);
      if (std::find(std::begin(kBoardModules), std::end(kBoardModules), module) ==
          std::end(kBoardModules))
        continue;
      auto [it, added] = reached.emplace(module, std::make_pair(&r, uint64_t(0)));
      if (added) order.push_back(module);
      it->second.second += r.count;
    }
    for (const std::string& module : order) {
      const auto& [first, count] = reached[module];
      found.push_back(Finding{
          first->firstPs, step, module,
          std::to_string(count) + (count == 1 ? " access" : " accesses") +
              " to the Super I/O at 0x4E/0x4F reached no device: the LPC/eSPI bridge did not "
              "decode " +
              (count == 1 ? "it" : "them") +
              " (enables register 0x82 bit 13 clear and no open "
              "generic range of target 0 covering the port)",
          false});
    }
    return found;
  }

  size_t IndexOf(const TraceRecord* r) const {
    const auto& records = w_.board.trace.records();
    return r == nullptr ? Finding::kNoRecord : size_t(r - records.data());
  }

  // The write of the step that a lock or another owner cut short, as the GPIO model recorded it.
  size_t DroppedWriteRecord(const sim::GpioDroppedWrite& d) const {
    const sim::Trace& trace = w_.board.trace;
    const auto& records = trace.records();
    const uint64_t address = fw::PcrBase + (uint64_t(d.port) << 16) + d.offset;
    for (size_t i = firstRecord_; i < records.size(); ++i) {
      const TraceRecord& r = records[i];
      if (r.firstPs == d.ps && r.dir == sim::Dir::Write && r.address == address &&
          trace.DropOf(r) != nullptr)
        return i;
    }
    return Finding::kNoRecord;
  }

  // What a refused GpioLockUnlock message left behind when it was the step's last word on its
  // lock register: each lock bit that the message meant to set or clear and that the register,
  // at the end of the step, holds the other way (a refused relock leaves the pad's lock open).
  std::vector<Finding> LocksLeft(const std::string& step) const {
    std::vector<Finding> found;
    const auto& messages = w_.sideband->messages();
    auto lockMessage = [](const sim::SidebandMessage& m) {
      return m.opcode == kGpioLockUnlockOpcode;
    };
    for (size_t i = messagesBefore_; i < messages.size(); ++i) {
      const sim::SidebandMessage& m = messages[i];
      if (!m.completed || m.response == 0 || !lockMessage(m)) continue;
      const bool later =
          std::any_of(messages.begin() + std::ptrdiff_t(i) + 1, messages.end(),
                      [&](const sim::SidebandMessage& n) {
                        return lockMessage(n) && n.port == m.port && n.offset == m.offset;
                      });
      if (later) continue;
      for (size_t g = 0; g < sim::kGpioGroupLayout.size(); ++g) {
        const sim::GpioGroupLayout& layout = sim::kGpioGroupLayout[g];
        const bool output = layout.outputLock == m.offset;
        if (layout.port != m.port || (!output && layout.padConfigLock != m.offset)) continue;
        const uint32_t holds = w_.gpio->Register(m.port, uint16_t(m.offset));
        const uint32_t differ = (holds ^ m.data) & ((1ull << layout.padCount) - 1);
        for (unsigned bit = 0; bit < layout.padCount; ++bit) {
          if (!(differ >> bit & 1)) continue;
          const uint32_t pad = 0x0B000000u | uint32_t(g) << 16 | bit;
          found.push_back(Finding{
              m.endPs, step, m.module,
              std::string(output ? "output-state lock (PADCFGLOCKTX)"
                                 : "pad-configuration lock (PADCFGLOCK)") +
                  " of pad " + Hex(pad, 8) + " (" + sim::GpioCommunities::PadName(pad) + ") left " +
                  ((m.data >> bit & 1) ? "open" : "closed") +
                  ": the GpioLockUnlock message that was to " +
                  ((m.data >> bit & 1) ? "close" : "open") +
                  " it was refused, and at the end of the step the register holds " + Hex(holds, 8),
              false});
        }
      }
    }
    return found;
  }
  static constexpr uint8_t kGpioLockUnlockOpcode = 0x13;

  // The warning a core call gives: a variable the module reads that is absent, too large,
  // unreadable or too short for the bytes it acts on, or a PPI or protocol it locates that is
  // not there; each with what the module does without it. Read from the call's values.
  static std::optional<std::string> CallWarning(const sim::CoreCall& c) {
    constexpr uint64_t kCode = 0xFF, kNotFound = 14, kBufferTooSmall = 5;
    if (c.service == "GetVariable") {
      for (const VariableUse& use : VariableUses()) {
        if (use.module != c.module || use.variable != c.object) continue;
        const std::string name = "\"" + use.variable + "\"";
        if (c.Failed() && (c.status & kCode) == kNotFound)
          return name + " absent: " + use.consequence;
        if (c.Failed() && (c.status & kCode) == kBufferTooSmall && c.sizeReturned && c.sizeAsked)
          return name + " has " + std::to_string(*c.sizeReturned) + " bytes, more than the " +
                 std::to_string(*c.sizeAsked) + " asked for: " + use.consequence;
        if (c.Failed())
          return name + " unreadable (" + sim::StatusText(c.status) + "): " + use.consequence;
        if (!c.sizeReturned || *c.sizeReturned > use.last) return std::nullopt;
        const std::string bytes = use.first == use.last ? "byte " + std::to_string(use.first)
                                                        : "bytes " + std::to_string(use.first) +
                                                              "-" + std::to_string(use.last);
        const bool none = *c.sizeReturned <= use.first;
        return name + " has " + std::to_string(*c.sizeReturned) + " bytes, " + bytes +
               (none ? (use.first == use.last ? " lies beyond" : " lie beyond") : " reach beyond") +
               ": " + use.consequence;
      }
      return std::nullopt;
    }
    if ((c.service == "LocatePpi" || c.service == "LocateProtocol" ||
         c.service == "SmmLocateProtocol") &&
        c.Failed() && (c.status & kCode) == kNotFound) {
      for (const ServiceUse& use : ServiceUses()) {
        if (use.module == c.module && use.service == c.object)
          return use.service + " absent: " + use.consequence;
      }
    }
    return std::nullopt;
  }

  // A device of the board that is not there, and what the accesses of a module to it mean.
  struct AbsentDevice {
    Space space;
    uint64_t first, last;
    std::string what;         // "no Super I/O controller at 0x4E/0x4F"
    std::string consequence;  // what the module's accesses to it did
  };

  std::vector<AbsentDevice> AbsentDevices() const {
    const Scenario& s = w_.scenario;
    std::vector<AbsentDevice> absent;
    if (!s.superIo.present)
      absent.push_back({Space::Io, sim::SuperIo::kIndexPort, sim::SuperIo::kIndexPort + 1,
                        "no Super I/O controller at 0x4E/0x4F",
                        "the probe found none and the register script wrote to nothing"});
    if (!s.spi.present)
      absent.push_back({Space::Mem, sim::SpiController::kConfigWindow,
                        sim::SpiController::kConfigWindow + 0xFFF,
                        "no SPI controller (its device id reads all ones)",
                        "the SPI peripheral start-up was skipped"});
    if (!s.watchdog.present)
      absent.push_back({Space::Io, sim::Watchdog::kBase, sim::Watchdog::kTimerValuePort + 1,
                        "no watchdog timer at 0x400-0x413", "its watchdog accesses went nowhere"});
    if (!s.onboardPci.present) {
      const uint64_t base = fw::PciEcamBase + fw::PciRegAddress(0, sim::kOnboardPciDevice,
                                                                sim::kOnboardPciFunction, 0);
      absent.push_back({Space::Mem, base, base + 0xFFF, "PCI function 0:29.6 absent",
                        "its reads of the function returned all ones, its writes went nowhere"});
    }
    return absent;
  }

  // Every warning of the step: from its core calls (variables, PPIs and protocols) and from its
  // accesses to a device that is not there, in program order.
  void Warnings(StepRecord& s) {
    std::vector<Warning> found;
    for (const sim::CoreCall& c : s.calls) {
      if (auto text = CallWarning(c))
        found.push_back(Warning{c.ps, s.name, c.module, *text, false});
    }
    const sim::Trace& trace = w_.board.trace;
    const auto& records = trace.records();
    for (const AbsentDevice& d : AbsentDevices()) {
      // One warning per module that reached it.
      std::map<std::string, std::pair<const TraceRecord*, uint64_t>> reached;
      std::vector<std::string> order;
      for (size_t i = firstRecord_; i < records.size(); ++i) {
        const TraceRecord& r = records[i];
        if (r.space != d.space || r.address < d.first || r.address > d.last) continue;
        auto [it, added] = reached.emplace(trace.ModuleOf(r), std::make_pair(&r, uint64_t(0)));
        if (added) order.push_back(it->first);
        it->second.second += r.count;
      }
      for (const std::string& module : order) {
        const auto& [first, count] = reached[module];
        found.push_back(Warning{first->firstPs, s.name, module,
                                d.what + ": " + d.consequence + " (" + std::to_string(count) +
                                    (count == 1 ? " access)" : " accesses)"),
                                false});
      }
    }
    for (const auto& [module, text] : restoreWarnings_)
      found.push_back(Warning{s.endPs, s.name, module, text, false});
    std::stable_sort(found.begin(), found.end(),
                     [](const Warning& a, const Warning& b) { return a.ps < b.ps; });
    s.warnings = std::move(found);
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
    const uint64_t status = pei ? sim::WidenPeiStatus(uint32_t(returned)) : returned;
    record_.statuses.push_back({module, record_.steps.back().name, status, returned});
    out_ << "  " << module << " returned " << sim::StatusText(status) << "\n";
  }

  void SpiFrames(const std::string& where) {
    const auto& frames = w_.spi->frames;
    if (frames.size() == framesBefore_) {
      out_ << "  SPI peripheral: no frame sent" << where << "\n";
      return;
    }
    out_ << "  SPI peripheral: " << frames.size() - framesBefore_ << " frames sent" << where << ":";
    for (size_t i = framesBefore_; i < frames.size(); ++i) out_ << " " << Hex(frames[i], 4);
    // Frames are sent even when the waits around them run out.
    const size_t timedOut =
        SpiWaitTimeOuts(std::span(w_.board.trace.records()).subspan(firstRecord_)).size();
    if (timedOut)
      out_ << " (" << timedOut << (timedOut == 1 ? " wait" : " waits") << " timed out, see below)";
    out_ << "\n";
    SpiWaitReadLines();
  }

  // How many reads each wait of the step's start-ups took, so that a slow controller shows:
  // the waits before the frames, the one after each frame, the waits after the frames.
  void SpiWaitReadLines() {
    const std::span<const TraceRecord> records =
        std::span(w_.board.trace.records()).subspan(firstRecord_);
    for (const std::vector<SpiWaitReads>& waits : SpiStartupWaitReads(records)) {
      const char* titles[] = {"before the frames", "after each frame", "after the frames"};
      for (SpiWaitReads::Part part :
           {SpiWaitReads::BeforeFrames, SpiWaitReads::AfterFrame, SpiWaitReads::AfterFrames}) {
        std::string line;
        for (const SpiWaitReads& wait : waits) {
          if (wait.part != part) continue;
          // The wait after each frame is named once, before its counts.
          if (part != SpiWaitReads::AfterFrame || line.empty())
            line += (line.empty() ? "" : "; ") + wait.label + ": ";
          else
            line += ", ";
          line += std::to_string(wait.reads) + (wait.ranOut ? " (ran out)" : "");
        }
        if (!line.empty()) out_ << "    waits " << titles[part] << ", reads each: " << line << "\n";
      }
    }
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

  // Whether the core of the step dispatches the module: the core's own decision by the PI rules
  // on its database as the step begins (none of the board's modules installs what another one's
  // names, so the order of the course is the order a core's passes would take). A module of
  // dispatch.ignore_depex runs whatever the core decided.
  bool Dispatches(const std::string& module) {
    auto it = w_.depex.find(module);
    if (it == w_.depex.end()) throw std::logic_error("no dependency expression for " + module);
    // No dependency section at all (the volume's file carries none): the core's rule for that.
    const std::vector<uint8_t>* depex = it->second.empty() ? nullptr : &it->second;
    const StepKind kind = record_.steps.back().kind;
    const sim::DispatchDecision decision = kind == StepKind::Pei   ? w_.pei->Decide(depex)
                                           : kind == StepKind::Smm ? w_.smm->Decide(depex, nullptr)
                                                                   : w_.dxe->Decide(depex, nullptr);
    if (decision.dispatch) return true;
    const std::string& reason = decision.reason;
    const auto& ignore = w_.scenario.ignoreDepex;
    const uint64_t ps = w_.board.clock.Picoseconds();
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
    notDispatched_.push_back(
        Finding{ps, record_.steps.back().name, w_.board.trace.module(), text, false});
    return false;
  }

  // A PEI module's entry: the image in the emulator, or the host build.
  uint64_t RunPei(const std::string& module) {
    sim::Trace::ModuleScope running(w_.board.trace, module);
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
    const sim::LpcDecodeRegister& ranges = LpcRegister("IO_DECODE_RANGES");
    const sim::LpcDecodeRegister& enables = LpcRegister("IO_ENABLES");
    out_ << "  fixed decode: register " << Hex(ranges.bridge, 2) << " = "
         << Hex(bridge.IoDecodeRanges(), 4) << ", enables " << Hex(enables.bridge, 2) << " = "
         << Hex(bridge.Enables(0), 4);
    if (mirror)
      out_ << " (mirror " << Hex(ranges.mirror, 4) << " = " << Hex(mirror->IoDecodeRanges(), 4)
           << ", " << Hex(enables.mirror, 4) << " = " << Hex(mirror->Enables(), 4) << ")";
    out_ << "\n  generic ranges of target 0:\n";
    for (unsigned slot = 0; slot < 4; ++slot) {
      uint32_t value = bridge.Range(0, slot);
      const sim::LpcDecodeRegister& range = LpcRegister("GEN_RANGE" + std::to_string(slot));
      out_ << "    slot " << slot << " (register " << Hex(range.bridge, 2)
           << ") = " << Hex(value, 8);
      if (mirror)
        out_ << ", mirror " << Hex(range.mirror, 4) << " = " << Hex(mirror->Range(0, slot), 8);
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
      for (size_t i = 0;
           i < fw::LpcRangeRecordCount && (i + 1) * sizeof(fw::LpcRangeRecord) <= hob->dataSize;
           ++i) {
        fw::LpcRangeRecord r;
        std::memcpy(&r, hob->data + i * sizeof r, sizeof r);
        out_ << "    " << i << ": (" << Hex(r.PrevStart, 4) << ", " << Hex(r.Start, 4) << ", "
             << Hex(r.End, 4) << ", " << Hex(r.BlockStart, 4) << ", " << Hex(r.BlockEnd, 4) << ", "
             << Hex(r.Length, 4) << ", " << int(r.InUse) << ", " << int(r.Changed) << ")\n";
      }
    }
    DecodeGaps(hob ? hob->data : nullptr, hob ? hob->dataSize : 0);
    sim::SuperIo& sio = *w_.superIo;
    unsigned matches = 0;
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

  // Whether an open generic range slot of target 0 decodes every port of first..last: the bridge
  // matches the port bits above a window's size mask against its base.
  bool Decoded(uint32_t first, uint32_t last) const {
    for (unsigned slot = 0; slot < 4; ++slot) {
      const uint32_t value = w_.lpc.bridge->Range(0, slot);
      const uint32_t size = ((value >> 16) & 0xFC) + 4;
      const uint32_t base = value & 0xFFFC & ~(size - 1);
      if ((value & 1) && first >= base && last < base + size) return true;
    }
    return false;
  }

  // Tracked ranges of the decode table that no window decodes after the step, and LpcRangeHob
  // records that name ports no window decodes: what later phases would be told is open.
  void DecodeGaps(const uint8_t* records, size_t size) {
    auto gap = [&](const std::string& text) {
      out_ << "  not decoded: " << text << "\n";
      stepFindings_.push_back(Finding{w_.board.clock.Picoseconds(), record_.steps.back().name,
                                      "BoardSioPei", text, false});
    };
    unsigned open = 0;
    for (unsigned slot = 0; slot < 4; ++slot) open += w_.lpc.bridge->Range(0, slot) & 1;
    for (const TrackedDecodeRow& row : BoardTrackedDecodeRows()) {
      if (Decoded(row.first, row.last)) continue;
      gap("decode table row " + std::to_string(row.row) + ", tracked range " + Hex(row.first, 4) +
          "-" + Hex(row.last, 4) + ": no generic range of target 0 decodes it" +
          (open == 4 ? " (all four slots hold other windows)" : ""));
    }
    for (size_t i = 0; i < fw::LpcRangeRecordCount && (i + 1) * sizeof(fw::LpcRangeRecord) <= size;
         ++i) {
      fw::LpcRangeRecord r;
      std::memcpy(&r, records + i * sizeof r, sizeof r);
      if (r.InUse == 0 || Decoded(r.Start, r.End)) continue;
      gap("LpcRangeHob record " + std::to_string(i) + " names " + Hex(r.Start, 4) + "-" +
          Hex(r.End, 4) + ": no generic range of target 0 decodes it");
    }
  }

  void PeiGpio() {
    if (!Dispatches("BoardGpioPei")) return;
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
      for (const auto& c : changes) {
        if (c.ps >= stepStartPs_) mine.push_back(c);
      }
      out_ << "    " << Hex(pad, 8) << ":";
      if (mine.empty()) out_ << " no change of its output level";
      for (size_t i = 0; i < mine.size(); ++i) {
        out_ << (i ? ", " : " ") << (mine[i].level ? "high" : "low") << " at "
             << sim::FormatTime(mine[i].ps);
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
           << sim::SidebandOpcodeName(m.opcode) << " data " << Hex(m.data, 8)
           << (m.completed
                   ? " response " + std::to_string(m.response) + " at " + sim::FormatTime(m.endPs)
                   : " started at " + sim::FormatTime(m.startPs) + ", never completed")
           << "\n";
    }
    auto hob = w_.pei->FindGuidHob(uefi::kGpioUnlockRecordGuid);
    if (!hob) {
      out_ << "  GpioUnlockRecord: not in the HOB list\n";
      return;
    }
    out_ << "  GpioUnlockRecord: HOB length " << hob->hob->Header.HobLength << ", "
         << hob->dataSize / 8 << " entries (PadConfigUnlock, OutputUnlock):\n";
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

  // The step's variable reads with the sizes asked and returned (what the module does with a
  // variable that is absent or short is a warning of the step).
  void VariableReads() {
    const auto& calls = w_.board.calls;
    for (size_t i = firstCall_; i < calls.size(); ++i) {
      const sim::CoreCall& c = calls[i];
      if (c.service != "GetVariable") continue;
      out_ << "  variable " << (c.object.empty() ? "null" : "\"" + c.object + "\"");
      if (c.sizeAsked) out_ << " size " << *c.sizeAsked << " asked";
      if (c.sizeReturned) out_ << ", " << *c.sizeReturned << (c.Failed() ? " needed" : " returned");
      out_ << ": " << sim::StatusText(c.status) << "\n";
    }
  }

  void SmmWake() {
    if (!Dispatches("BoardWakeSmm")) return;
    Status("BoardWakeSmm", RunDxe("BoardWakeSmm"), false);
    SpiFrames(" (library start-up, in SMM)");
    VariableReads();
    // The registrations this step made, from its own calls.
    std::vector<std::string> registered;
    const auto& calls = w_.board.calls;
    for (size_t i = firstCall_; i < calls.size(); ++i) {
      const sim::CoreCall& c = calls[i];
      if (c.Failed()) continue;
      if (c.service == "EFI_SMM_SX_DISPATCH2_PROTOCOL.Register")
        registered.push_back("Sx dispatcher: " + c.object);
      else if (c.service == "EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL.Register")
        registered.push_back("power-button dispatcher: " + c.object);
    }
    out_ << "  handlers registered:" << (registered.empty() ? " none" : "") << "\n";
    for (const std::string& r : registered) out_ << "    " << r << "\n";
  }

  void DxeBoard() {
    if (!Dispatches("BoardDxe")) return;
    size_t smbiosAdds = w_.smbios->adds.size();
    size_t events = w_.dxe->events.size();
    Status("BoardDxe", RunDxe("BoardDxe"), false);
    SpiFrames("");
    VariableReads();
    PrintAccesses("watchdog accesses",
                  Accesses(Space::Io, sim::Watchdog::kBase,
                           sim::Watchdog::kBase + sim::Watchdog::kBlockBytes - 1, false));
    out_ << "  parked pads (output level now):";
    for (uint32_t pad : kParkedPads)
      out_ << " " << Hex(pad, 8) << "=" << int(w_.gpio->OutputLevel(pad));
    out_ << "\n";
    NewBootScriptEntries();
    Waits();
    out_ << "  events created: " << w_.dxe->events.size() - events << "\n";
    for (size_t i = smbiosAdds; i < w_.smbios->adds.size(); ++i) {
      const auto& add = w_.smbios->adds[i];
      out_ << "  SMBIOS Add: " << Bytes(add.record) << "\n    handle passed "
           << Hex(add.handleIn, 4) << ", "
           << (add.status == 0 ? "assigned " + Hex(add.handleOut, 4) : std::string("none assigned"))
           << ", " << sim::StatusText(add.status) << "\n";
      if (const auto* added = w_.smbios->Find(add.handleOut); added && add.status == 0)
        out_ << "    in the table: " << sim::SmbiosTable::Describe(*added) << "\n";
    }
    if (smbiosAdds == w_.smbios->adds.size()) out_ << "  SMBIOS: no structure added\n";
  }

  void ReadyToBoot() {
    size_t ran = w_.dxe->SignalEventGroup(uefi::kEfiEventReadyToBootGuid);
    out_ << "  ready-to-boot notifications run: " << ran << "\n";
    PrintAccesses("writes", Accesses(Space::Mem, 0, ~0ull, true));
    out_ << "  PCI " << sim::OnboardPciName()
         << " command register = " << Hex(w_.onboardPci->Get(sim::kPciCommandRegister, 2), 4)
         << "\n";
  }

  void SleepEntry(uint32_t type) {
    size_t ran = w_.smm->EnterSx(type);
    out_ << "  Sx handlers run: " << ran << "\n";
    // The GPE 96-127 status and enable registers the handlers program.
    PrintAccesses("GPE0 accesses", Accesses(Space::Io, sim::Gpe0::kStatus96Port,
                                            sim::Gpe0::kEnable96Port + 3, false));
    NewBootScriptEntries();
  }

  // The board goes to sleep: what the firmware programmed is taken in as it stands, then the
  // core well loses its state and the board sleeps.
  void Sleep() {
    programmed_.Follow(w_.board.trace, w_.sideband->messages(), record_.steps.back().name);
    atSleep_ = programmed_.AtSleep();
    programmed_.ResumePathBegins(w_.bootScript->entries);
    const uint64_t asleep = w_.board.clock.Picoseconds();
    const std::vector<uint32_t> reset = w_.EnterS3();
    std::string pads = std::to_string(reset.size()) + (reset.size() == 1 ? " pad" : " pads");
    w_.board.trace.Note(asleep,
                        "S3: the core well loses its state (PCI 0:29.6, LPC/eSPI bridge and "
                        "decode mirror, sideband bridge, 0xCF8, SPI controller, Super I/O, "
                        "watchdog; GPIO: the lock registers, and " +
                            pads + " by their reset configuration)");
    out_ << "  state lost: PCI 0:29.6 BARs and command, LPC/eSPI bridge and its decode mirror, "
            "sideband bridge, port 0xCF8, SPI controller, Super I/O, watchdog, GPIO lock "
            "registers (back to power-on)\n";
    out_ << "  GPIO: " << pads << " back to power-on by their reset configuration (PadRstCfg)";
    for (uint32_t pad : reset) out_ << " " << Hex(pad, 8);
    out_ << "\n  kept: GPE0 status and enables, PM timer, GPIO pad ownership and GPE registers, "
            "pads reset only with the suspend well\n";
    w_.board.trace.Note(asleep,
                        "S3: the board sleeps " + std::to_string(w_.scenario.sleepMs) + " ms");
    w_.board.clock.AdvanceUs(uint64_t(w_.scenario.sleepMs) * 1000);
    record_.sleeps.push_back({"S3 sleep", asleep, w_.board.clock.Picoseconds(), false});
    out_ << "  the board sleeps " << w_.scenario.sleepMs << " ms and wakes\n";
  }

  // The resume path after the PEI phase: the boot-script replay, the wake, the restore check.
  void Resume() {
    sim::PciFunction& pci = *w_.onboardPci;
    out_ << "  replaying " << w_.bootScript->entries.size() << " boot-script entries\n";
    w_.bootScript->Replay(w_.board);
    PrintAccesses("replayed writes", Accesses(Space::Mem, 0, ~0ull, true));
    out_ << "  parked pads (output level now):";
    for (uint32_t pad : kParkedPads)
      out_ << " " << Hex(pad, 8) << "=" << int(w_.gpio->OutputLevel(pad));
    out_ << "\n  PCI " << sim::OnboardPciName()
         << ": BAR0 = " << Hex(pci.Get(sim::kPciBar0Register, 4), 8)
         << ", BAR1 = " << Hex(pci.Get(sim::kPciBar1Register, 4), 8)
         << ", command = " << Hex(pci.Get(sim::kPciCommandRegister, 2), 4) << "\n";
    w_.board.trace.Note(w_.board.clock.Picoseconds(),
                        "S3: the resume path hands over to the operating system's waking vector");
    programmed_.Follow(w_.board.trace, w_.sideband->messages(), record_.steps.back().name);
    const RestoreCheck check = CheckRestored(atSleep_, programmed_);
    notRestored_ = check.failures;
    restoreWarnings_ = check.warnings;
    const size_t others = check.compared - check.owned;
    out_ << "  restore check: " << check.compared
         << " registers the firmware programmed before the sleep, compared with what they hold "
            "now; "
         << check.owned << " the resume path writes (boot-script entries, modules run again): "
         << (notRestored_.empty()
                 ? std::string("each holds what it held")
                 : std::to_string(notRestored_.size()) + " not restored (failures below)")
         << "; " << others << " nothing on the resume path writes: "
         << (restoreWarnings_.empty()
                 ? std::string("each holds what it held")
                 : std::to_string(restoreWarnings_.size()) + " lost (warnings below)")
         << "\n";
  }

  // The platform's lock step, from the GpioUnlockRecord of the HOB list as it stands.
  void LockStep() {
    auto hob = w_.pei->FindGuidHob(uefi::kGpioUnlockRecordGuid);
    std::vector<uint8_t> record;
    if (hob) record.assign(hob->data, hob->data + hob->dataSize);
    const std::vector<uint32_t>& misses = w_.scenario.recordMisses;
    if (hob && !misses.empty()) {
      MissFromRecord(record, misses);
      out_ << "  GpioUnlockRecord as the lock step finds it: without";
      for (uint32_t pad : misses) out_ << " " << Hex(pad, 8);
      out_ << " (platform.record_misses)\n";
    }
    const LockStepOutcome outcome =
        PlatformLockStep(*w_.gpio, hob ? record.data() : nullptr, record.size());
    const std::string text = LockStepText(outcome);
    w_.board.trace.Note(w_.board.clock.Picoseconds(), text);
    out_ << "  " << text << "\n";
  }

  void PowerButton() {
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
  std::vector<Finding> stepFindings_;  // failures the running step left in the board's state
  std::vector<Step> peiSteps_;  // the PEI steps of the boot, in course order: run again at resume
  ProgrammedState programmed_;
  std::vector<ProgrammedRegister> atSleep_;  // at the last sleep
  std::vector<std::string> notRestored_;     // the running step's restore check: failures
  std::vector<std::pair<std::string, std::string>> restoreWarnings_;  // and warnings
  bool lockedThisBoot_ = false;  // the platform lock step of the boot has run
};

}  // namespace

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

namespace {

// Findings or warnings with the same text, as one group each, in the order they first came.
std::vector<FindingGroup> GroupByText(const std::vector<const Finding*>& all) {
  std::vector<FindingGroup> groups;
  std::map<std::string, size_t> index;
  for (const Finding* f : all) {
    auto [it, added] = index.emplace(f->text, groups.size());
    if (added) groups.push_back(FindingGroup{f->text, {}});
    groups[it->second].occurrences.push_back(f);
  }
  return groups;
}

}  // namespace

std::vector<const Finding*> CourseRecord::Findings() const {
  std::vector<const Finding*> all;
  for (const StepRecord& s : steps) {
    for (const Finding& f : s.findings) all.push_back(&f);
  }
  return all;
}

std::vector<FindingGroup> CourseRecord::GroupedFindings() const { return GroupByText(Findings()); }

std::vector<const Warning*> CourseRecord::Warnings() const {
  std::vector<const Warning*> all;
  for (const StepRecord& s : steps) {
    for (const Warning& w : s.warnings) all.push_back(&w);
  }
  return all;
}

std::vector<FindingGroup> CourseRecord::GroupedWarnings() const { return GroupByText(Warnings()); }

CourseRecord RecordCourse(const Scenario& scenario, const CourseObserver& observer) {
  auto world = std::make_shared<World>(scenario);
  CourseRecord record;
  record.description = scenario.description;
  record.scenarioText = scenario.text.empty() ? scenario.description : scenario.text;
  for (Step step : scenario.course) record.course.push_back(StepName(step));
  record.images = scenario.images.enabled;
  record.trace = &world->board.trace;
  record.world = world;
  if (world->dxeImages) record.writeXorExecute = world->dxeImages->WriteXorExecute();
  if (world->peiImages) world->peiImages->emulator().recordExecuted = scenario.recordExecuted;
  if (world->dxeImages) world->dxeImages->emulator().recordExecuted = scenario.recordExecuted;
  if (observer.started) observer.started(record);
  if (observer.progress) world->board.trace.SetProgress(observer.progress);

  Recorder recorder(*world, record);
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
  world->board.trace.SetProgress(nullptr);
  if (scenario.recordExecuted) {
    for (sim::Emulator* e : {world->peiImages ? &world->peiImages->emulator() : nullptr,
                             world->dxeImages ? &world->dxeImages->emulator() : nullptr}) {
      if (e == nullptr) continue;
      for (sim::Emulator::Executed& x : e->ExecutedCode())
        record.executed.emplace_back(std::move(x.module), std::move(x.blocks));
    }
  }
  if (world->pei) {
    for (const sim::PeiGuidHob& hob : world->pei->GuidHobs()) {
      const uint8_t* bytes = reinterpret_cast<const uint8_t*>(hob.hob);
      record.guidHobs.emplace_back(bytes, bytes + hob.hob->Header.HobLength);
    }
  }
  const sim::Trace& trace = world->board.trace;
  record.endPs = world->board.clock.Picoseconds();
  for (const TraceRecord& r : trace.records()) {
    if (r.space == Space::Io || r.space == Space::Mem) record.accesses += r.count;
    if (r.space == Space::Cpu) record.interruptFlagRecords += r.count;
    if (r.space == Space::Note && (r.event == sim::Event::Stall || r.event == sim::Event::BusyWait))
      record.waits.push_back(
          {trace.NoteText(r), r.firstPs, r.lastPs, r.event == sim::Event::BusyWait});
  }
  std::vector<uint32_t> pads(std::begin(kPulsedPads), std::end(kPulsedPads));
  pads.insert(pads.end(), std::begin(kParkedPads), std::end(kParkedPads));
  record.pads = world->gpio->OutputSignals(pads);
  for (size_t i = 0; i < pads.size(); ++i)
    record.padRoles.push_back(i < std::size(kPulsedPads) ? "pulsed" : "parked");
  if (scenario.smbios.installed) record.smbiosDump = world->smbios->DumpBytes();
  return record;
}

std::vector<std::string> ModuleNames() {
  std::vector<std::string> names(std::begin(kBoardModules), std::end(kBoardModules));
  names.insert(names.end(), {"PEI core", "DXE core", "SMM core", "S3 resume", kPlatform});
  return names;
}

std::vector<std::string> DeviceNames() {
  // The default board has every device; "-" is what no device claims.
  const Scenario scenario = ParseScenario(DefaultScenarioJson(), "built-in scenario");
  const World world(scenario);
  std::vector<std::string> names = world.board.trace.DeviceNames();
  names.push_back("-");
  return names;
}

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
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) throw std::runtime_error("cannot write into " + outDir + ": " + std::strerror(errno));
  ::close(fd);
  ::unlink(probe.c_str());
}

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
  for (const Finding* f : record.Findings()) result.failures.emplace_back(f->step, f->text);
  for (const Warning* w : record.Warnings())
    result.warnings.emplace_back(w->step, w->module + ": " + w->text);
  return result;
}

}  // namespace boardsim
