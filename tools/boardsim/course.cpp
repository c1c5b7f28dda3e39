#include "tools/boardsim/course.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <span>

#include "sim/board.h"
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

std::string Bytes(const std::vector<uint8_t>& bytes) {
  std::string text;
  for (uint8_t b : bytes) {
    char item[4];
    std::snprintf(item, sizeof item, "%02X", b);
    text += (text.empty() ? "" : " ") + std::string(item);
  }
  return text;
}

// PEI statuses are 32-bit: their error bit is bit 31.
std::string StatusName(uint64_t status, bool pei) {
  if (pei && (status & 0x80000000u)) status = (status & 0x7FFFFFFFu) | (1ull << 63);
  return sim::StatusText(status);
}

bool IsPeiModule(const std::string& module) {
  return module == "BoardSioPei" || module == "BoardGpioPei";
}

std::string BootScriptOpcodeName(uint16_t opcode) {
  if (opcode == uefi::EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE) return "MEM_READ_WRITE";
  if (opcode == uefi::EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE) return "PCI_CONFIG_WRITE";
  return "opcode " + std::to_string(opcode);
}

const char* SxName(uint32_t type) {
  static const char* const names[] = {"S0", "S1", "S2", "S3", "S4", "S5"};
  return type < 6 ? names[type] : "S?";
}

// Pads whose output level the VCD file shows: the two pulsed pads and the three parked ones.
constexpr uint32_t kPulsedPads[] = {0x0B0E0015, 0x0B08000B};
constexpr uint32_t kParkedPads[] = {0x0B050012, 0x0B120006, 0x0B120007};

// Everything one run simulates.
struct World {
  explicit World(const Scenario& s) : scenario(s) {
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
    if (s.lpcRangeHobExists) {
      std::vector<uint8_t> data(56, 0);
      for (size_t i = 0; i < s.lpcRangeHob.size(); ++i) {
        const LpcRangeSetting& r = s.lpcRangeHob[i];
        const uint16_t fields[6] = {r.prevStart,
                                    r.start,
                                    r.end,
                                    uint16_t(r.start & 0xFF00),
                                    uint16_t(r.start | 0xFF),
                                    uint16_t(r.end - r.start + 1)};
        std::memcpy(&data[i * 14], fields, sizeof fields);
        data[i * 14 + 12] = 1;  // InUse
      }
      pei->AddGuidHob(uefi::kLpcRangeHobGuid, data);
    }

    dxe = std::make_unique<sim::DxeCore>(board, variables, s.dxe);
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
};

// Prints the summary of each step, looking at what the step did to the models and the trace.
class Reporter {
 public:
  Reporter(World& world, std::ostream& out, CourseResult& result)
      : w_(world), out_(out), result_(result) {}

  // The steps and sleeps so far, for the timeline.
  Timeline& timeline() { return timeline_; }

  void Run(Step step) {
    sim::Board& board = w_.board;
    board.trace.Step(board.clock.Picoseconds(), StepName(step), CoreOf(step));
    out_ << "\n== " << StepName(step) << " at " << sim::FormatTime(board.clock.Picoseconds())
         << " ==\n";
    firstRecord_ = board.trace.records().size();
    stepStartPs_ = board.clock.Picoseconds();
    framesBefore_ = w_.spi->frames.size();
    scriptBefore_ = w_.bootScript->entries.size();
    size_t dxeRunsBefore = w_.dxeImages ? w_.dxeImages->runs.size() : 0;
    struct Report {
      Reporter& r;
      size_t before;
      ~Report() { r.MeasuredDxe(before); }
    } report{*this, dxeRunsBefore};
    // Entered before it runs, so a step a guard stops still shows.
    timeline_.steps.push_back({StepName(step), stepStartPs_, stepStartPs_});
    const LogSizes before = Logs();
    Dispatch(step);
    Failures(step, before);
    timeline_.steps.back().endPs = board.clock.Picoseconds();
    StepAccesses accesses{StepName(step), {}};
    const auto& records = board.trace.records();
    for (size_t i = firstRecord_; i < records.size(); ++i) {
      if (records[i].space != Space::Note) accesses.accesses.push_back(AccessText(records[i]));
    }
    result_.steps.push_back(std::move(accesses));
  }

 private:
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

  // How far each log of the core models and devices had got when a step began.
  struct LogSizes {
    size_t statuses, peiCalls, variableReads, dxeLocates, stalls, events, smmLocates, registrations,
        dispatches, scriptWrites, smbiosAdds;
    uint32_t createEventCalls, registerCalls;
  };
  LogSizes Logs() const {
    const sim::SmmCore& smm = *w_.smm;
    return LogSizes{
        result_.statuses.size(),   w_.pei->calls.size(),
        w_.variables.reads.size(), w_.dxe->locateLog.size(),
        w_.dxe->stallLog.size(),   w_.dxe->events.size(),
        smm.locateLog.size(),      smm.sxRegistrations.size() + smm.powerButtonRegistrations.size(),
        smm.dispatchLog.size(),    w_.bootScript->calls.size(),
        w_.smbios->adds.size(),    w_.dxe->createEventCalls,
        smm.registerCalls};
  }

  // Every failure and time-out of the step: the waits that ran out and the sideband messages
  // that did not go through (from the trace), every core service that failed (from the core
  // models' logs) and every module or handler that did not return EFI_SUCCESS.
  void Failures(Step step, const LogSizes& before) {
    std::vector<Finding> found =
        SpiWaitTimeOuts(std::span(w_.board.trace.records()).subspan(firstRecord_), SpiPollLimit());
    for (Finding& f : SidebandFailures(std::span(w_.board.trace.records()).subspan(firstRecord_),
                                       SbiPollLimit()))
      found.push_back(std::move(f));
    std::vector<std::string> failed;
    for (const Finding& f : found) failed.push_back(f.text + " at " + sim::FormatTime(f.ps));

    const bool pei = step == Step::PeiSio || step == Step::PeiGpio;
    const auto& calls = w_.pei->calls;
    for (size_t i = before.peiCalls; i < calls.size(); ++i) {
      if (calls[i].status != 0)
        failed.push_back("PEI service " + calls[i].service + " (" + calls[i].detail +
                         "): " + StatusName(calls[i].status, true));
    }
    // The PEI core logs its GetVariable calls itself.
    const auto& reads = w_.variables.reads;
    for (size_t i = before.variableReads; !pei && i < reads.size(); ++i) {
      if (reads[i].result != sim::VariableStore::Result::Success)
        failed.push_back("GetVariable \"" + reads[i].name + "\" with size " +
                         std::to_string(reads[i].sizeIn) + ": " + sim::ResultName(reads[i].result));
    }
    const auto& locates = w_.dxe->locateLog;
    for (size_t i = before.dxeLocates; i < locates.size(); ++i) {
      if (!locates[i].found)
        failed.push_back("LocateProtocol " + sim::GuidName(locates[i].guid) + ": EFI_NOT_FOUND");
    }
    const auto& smmLocates = w_.smm->locateLog;
    for (size_t i = before.smmLocates; i < smmLocates.size(); ++i) {
      if (!smmLocates[i].found)
        failed.push_back("SmmLocateProtocol " + sim::GuidName(smmLocates[i].guid) +
                         ": EFI_NOT_FOUND");
    }
    const auto& stalls = w_.dxe->stallLog;
    for (size_t i = before.stalls; !w_.dxe->config.stallPresent && i < stalls.size(); ++i)
      failed.push_back("Stall " + std::to_string(stalls[i]) + " us: EFI_UNSUPPORTED");
    const size_t eventsFailed = (w_.dxe->createEventCalls - before.createEventCalls) -
                                (w_.dxe->events.size() - before.events);
    if (eventsFailed)
      failed.push_back("CreateEvent/CreateEventEx failed " + std::to_string(eventsFailed) +
                       (eventsFailed == 1 ? " time" : " times"));
    const size_t registered =
        w_.smm->sxRegistrations.size() + w_.smm->powerButtonRegistrations.size();
    const size_t registerFailed =
        (w_.smm->registerCalls - before.registerCalls) - (registered - before.registrations);
    if (registerFailed)
      failed.push_back("SMM dispatcher Register failed " + std::to_string(registerFailed) +
                       (registerFailed == 1 ? " time" : " times"));
    const auto& writes = w_.bootScript->calls;
    for (size_t i = before.scriptWrites; i < writes.size(); ++i) {
      if (writes[i].status != 0)
        failed.push_back(std::string("S3 boot-script Write (") +
                         (writes[i].via == sim::SaveStateVia::Smm ? "SMM" : "DXE") + " " +
                         BootScriptOpcodeName(writes[i].opcode) +
                         "): " + sim::StatusText(writes[i].status));
    }
    const auto& adds = w_.smbios->adds;
    for (size_t i = before.smbiosAdds; i < adds.size(); ++i) {
      if (adds[i].status != 0) failed.push_back("SMBIOS Add: " + sim::StatusText(adds[i].status));
    }
    const auto& dispatches = w_.smm->dispatchLog;
    for (size_t i = before.dispatches; i < dispatches.size(); ++i) {
      if (dispatches[i].status != 0)
        failed.push_back(dispatches[i].event + " handler returned " +
                         sim::StatusText(dispatches[i].status));
    }
    for (size_t i = before.statuses; i < result_.statuses.size(); ++i) {
      const auto& [module, status] = result_.statuses[i];
      if (status != 0)
        failed.push_back(module + " returned " + StatusName(status, IsPeiModule(module)));
    }

    if (failed.empty()) return;
    out_ << "  failures and time-outs:\n";
    for (const std::string& f : failed) {
      out_ << "    " << f << "\n";
      result_.failures.emplace_back(StepName(step), f);
    }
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

 private:
  void Status(const std::string& module, uint64_t status) {
    result_.statuses.emplace_back(module, status);
    out_ << "  " << module << " returned " << StatusName(status, IsPeiModule(module)) << "\n";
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
    result_.measurements.push_back({what, stats.instructions, stats.peakStackBytes});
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
    Status("BoardSioPei", RunPei("BoardSioPei"));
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
      for (size_t i = 0; i + 14 <= hob->dataSize && i < 56; i += 14) {
        uint16_t f[6];
        std::memcpy(f, hob->data + i, sizeof f);
        out_ << "    " << i / 14 << ": (" << Hex(f[0], 4) << ", " << Hex(f[1], 4) << ", "
             << Hex(f[2], 4) << ", " << Hex(f[3], 4) << ", " << Hex(f[4], 4) << ", " << Hex(f[5], 4)
             << ", " << int(hob->data[i + 12]) << ", " << int(hob->data[i + 13]) << ")\n";
      }
    }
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

  void PeiGpio() {
    size_t messagesBefore = w_.sideband->messages().size();
    Status("BoardGpioPei", RunPei("BoardGpioPei"));
    SpiFrames("");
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

  void SmmWake() {
    size_t readsBefore = w_.variables.reads.size();
    Status("BoardWakeSmm", RunDxe("BoardWakeSmm"));
    SpiFrames(" (library start-up, in SMM)");
    for (size_t i = readsBefore; i < w_.variables.reads.size(); ++i) {
      const auto& read = w_.variables.reads[i];
      out_ << "  variable \"" << read.name << "\" read with size " << read.sizeIn << ": "
           << sim::ResultName(read.result) << "\n";
    }
    out_ << "  handlers registered:";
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
    size_t smbiosAdds = w_.smbios->adds.size();
    size_t events = w_.dxe->events.size();
    Status("BoardDxe", RunDxe("BoardDxe"));
    SpiFrames("");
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
      if (const auto* added = w_.smbios->Find(add.handleOut); added && add.status == 0)
        out_ << "    in the table: " << sim::SmbiosTable::Describe(*added) << "\n";
    }
    if (smbiosAdds == w_.smbios->adds.size()) out_ << "  SMBIOS: no structure added\n";
  }

  void ReadyToBoot() {
    size_t ran = w_.dxe->SignalEventGroup(uefi::kEfiEventReadyToBootGuid);
    out_ << "  ready-to-boot notifications run: " << ran << "\n";
    PrintAccesses("writes", Accesses(Space::Mem, 0, ~0ull, true));
    out_ << "  PCI 0:29.6 command register = " << Hex(w_.onboardPci->Get(0x04, 2), 4) << "\n";
  }

  void SleepEntry(uint32_t type) {
    size_t ran = w_.smm->EnterSx(type);
    out_ << "  Sx handlers run: " << ran << "\n";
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
    timeline_.sleeps.push_back({"S3 sleep", asleep, w_.board.clock.Picoseconds()});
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
    out_ << "  power-button handlers run: " << w_.smm->PressPowerButton() << "\n";
  }

  World& w_;
  std::ostream& out_;
  CourseResult& result_;
  Timeline timeline_;  // steps and sleeps as they happen
  size_t firstRecord_ = 0;
  uint64_t stepStartPs_ = 0;
  size_t framesBefore_ = 0;
  size_t scriptBefore_ = 0;
};

template <typename Writer>
std::string WriteFile(const std::filesystem::path& path, Writer writer) {
  std::ofstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot write " + path.string());
  writer(file);
  if (!file) throw std::runtime_error("error writing " + path.string());
  return path.string();
}

}  // namespace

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
  CourseResult result;
  World world(scenario);
  out << "boardsim: " << scenario.description << "\ncourse:";
  for (Step step : scenario.course) out << " " << StepName(step);
  out << "\n";

  // Quiet: the steps' details go nowhere.
  std::ostream discard(nullptr);
  Reporter reporter(world, quiet ? discard : out, result);
  try {
    for (Step step : scenario.course) reporter.Run(step);
  } catch (const sim::GuardStop& stop) {
    // The image did something the board or its phase does not allow: the course ends here.
    result.guard = stop.kind;
    out << "  stopped by the " << stop.kind << " guard: " << stop.what() << "\n";
  }
  if (world.pei) {
    for (const sim::PeiGuidHob& hob : world.pei->GuidHobs()) {
      const uint8_t* bytes = reinterpret_cast<const uint8_t*>(hob.hob);
      result.guidHobs.emplace_back(bytes, bytes + hob.hob->Header.HobLength);
    }
  }

  const sim::Trace& trace = world.board.trace;
  out << "\n== end at " << sim::FormatTime(world.board.clock.Picoseconds()) << " ==\n  "
      << trace.AccessCount() << " accesses in " << trace.records().size() << " trace records\n";
  if (scenario.images.enabled) out << "  (run on the images)\n";
  for (const auto& [module, status] : result.statuses)
    out << "  " << module << " returned " << StatusName(status, IsPeiModule(module)) << "\n";
  if (result.failures.empty()) {
    out << "  failures and time-outs: none\n";
  } else {
    out << "  failures and time-outs: " << result.failures.size() << "\n";
    for (const auto& [step, what] : result.failures) out << "    " << step << ": " << what << "\n";
  }

  std::filesystem::path dir(outDir);
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) throw std::runtime_error("cannot create " + outDir + ": " + error.message());
  result.files.emplace_back("trace (text)", WriteFile(dir / "trace.txt", [&](std::ostream& f) {
                              trace.WriteText(f, traceFilter);
                            }));
  result.files.emplace_back("trace (JSON Lines)",
                            WriteFile(dir / "trace.jsonl", [&](std::ostream& f) {
                              trace.WriteJsonLines(f, traceFilter);
                            }));
  std::vector<uint32_t> pads(std::begin(kPulsedPads), std::end(kPulsedPads));
  pads.insert(pads.end(), std::begin(kParkedPads), std::end(kParkedPads));
  Timeline& timeline = reporter.timeline();
  timeline.pads = world.gpio->OutputSignals(pads);
  result.files.emplace_back(
      "pad output levels (VCD)", WriteFile(dir / "pads.vcd", [&](std::ostream& f) {
        sim::WriteVcd(f, timeline.pads, "board", world.board.clock.Picoseconds());
      }));
  timeline.endPs = world.board.clock.Picoseconds();
  for (const TraceRecord& r : trace.records()) {
    if (r.space == Space::Note && (r.event == sim::Event::Stall || r.event == sim::Event::BusyWait))
      timeline.waits.push_back(
          {trace.NoteText(r), r.firstPs, r.lastPs, r.event == sim::Event::BusyWait});
  }
  for (size_t i = 0; i < pads.size(); ++i)
    timeline.padRoles.push_back(i < std::size(kPulsedPads) ? "pulsed" : "parked");
  result.files.emplace_back("timeline (SVG)", WriteFile(dir / "timeline.svg", [&](std::ostream& f) {
                              WriteTimelineSvg(f, timeline);
                            }));
  if (scenario.smbios.installed) {
    std::string path = (dir / "smbios.bin").string();
    world.smbios->WriteDump(path);
    result.files.emplace_back("SMBIOS table (dmidecode --from-dump)", path);
  }
  return result;
}

}  // namespace boardsim
