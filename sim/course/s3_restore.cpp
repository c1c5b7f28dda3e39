/*
 * Keeps, for the S3 restore check, the last value the firmware wrote to each register and the
 * registers the resume path writes again. Follow takes in only the trace records, sideband
 * messages and Super I/O writes added since its previous call, passing bus writes through Wrote.
 * ResumePathBegins turns on resuming_ and seeds the owned ranges from the boot script, so later
 * writes also land in resumeWrites_. AtSleep must run while the board still holds its pre-sleep
 * values, since each register's meant bits come from what it holds then. CheckRestored later reads
 * each register again and compares only the meant bits.
 */
#include "sim/course/s3_restore.h"

#include <cstdio>

#include "platform/memory_map.h"
#include "sim/board.h"
#include "sim/devices/pci_config_ports.h"
#include "sim/devices/sideband_bridge.h"
#include "sim/text.h"
#include "uefi/dxe.h"

namespace boardsim {

namespace {

using sim::Space;

// Only sideband messages with one of these two opcodes count as register writes in Follow.
constexpr uint8_t kSbiPrivateWrite = 0x07;
constexpr uint8_t kSbiGpioLockUnlock = 0x13;

// The sideband mailbox (address, data, status, routing, extended address) passes messages on;
// what it holds afterwards is the last message's, not a setting of the board.
bool IsSidebandMailbox(Space space, uint64_t address) {
  // The function's ECAM base on bus 0: device shifted by 15, function by 12. The range runs from
  // the address register to the end of the extended-address dword.
  const uint64_t function = sim::kEcamBase + (uint64_t(sim::SidebandBridge::kDevice) << 15) +
                            (uint64_t(sim::SidebandBridge::kFunction) << 12);
  return space == Space::Mem && address >= function + sim::SidebandBridge::kAddress &&
         address < function + sim::SidebandBridge::kExtAddress + 4;
}

// "grp5 pad18 DW0" is the firmware's pad 0x0B050012.
std::string PadRegisterName(const std::string& reg) {
  unsigned group = 0, pad = 0, dword = 0;
  char tail = 0;
  // With text after the DW number, sscanf also fills tail and returns 4, so only an exact match is
  // renamed.
  if (std::sscanf(reg.c_str(), "grp%u pad%u DW%u%c", &group, &pad, &dword, &tail) != 3) return "";
  return "pad " + sim::Hex(0x0B000000u | group << 16 | pad, 8) + " DW" + std::to_string(dword);
}

std::string FieldNumber(uint64_t value) {
  // Fields below 10 print in decimal, so "1 after the resume" reads naturally; larger values print
  // in hex.
  return value < 10 ? std::to_string(value) : sim::Hex(value, 0);
}

}  // namespace

void ProgrammedState::Wrote(Space space, uint64_t address, unsigned width, Written written) {
  if (resuming_) resumeWrites_.push_back({space, address, width});
  // The key includes the width, so the same address written at two widths gives two entries; a
  // later write of the same key replaces the earlier one.
  bus_written_[{space, address, width}] = std::move(written);
}

void ProgrammedState::Follow(const sim::Trace& trace,
                             std::span<const sim::SidebandMessage> messages,
                             const std::string& step) {
  const auto& records = trace.records();
  std::string sioWriter;  // the module that wrote the Super I/O's data port last
  for (size_t i = recordsSeen_; i < records.size(); ++i) {
    const sim::TraceRecord& r = records[i];
    if (r.dir != sim::Dir::Write || (r.space != Space::Io && r.space != Space::Mem)) continue;
    // Only a 4-byte write to the index port selects a configuration register; narrower writes are
    // ignored.
    if (r.space == Space::Io && r.address == sim::PciConfigPorts::kIndexPort && r.width == 4) {
      cf8_ = uint32_t(r.value);
      continue;
    }
    if (r.space == Space::Io && r.address >= sim::PciConfigPorts::kDataPort &&
        r.address < sim::PciConfigPorts::kDataPort + 4) {
      // Configuration mechanism #1: 0xCF8 names bus, device, function and dword.
      if ((cf8_ & 0x80000000u) == 0) continue;
      // Bits 8-23 of CF8 (bus, device, function) shifted left by 4 fall on ECAM's bus<<20,
      // dev<<15, fn<<12. For example, CF8 0x8000EE04 with a write at 0xCFE gives kEcamBase +
      // 0xEE000 + 0x04 + 2.
      const uint64_t ecam = sim::kEcamBase + (uint64_t(cf8_ & 0x00FFFF00u) << 4) + (cf8_ & 0xFC) +
                            (r.address - sim::PciConfigPorts::kDataPort);
      Wrote(Space::Mem, ecam, r.width, {r.value, r.device, trace.ModuleOf(r), step});
      continue;
    }
    // The Super I/O's registers are followed through its own log below.
    if (r.space == Space::Io && r.address >= sim::SuperIo::kIndexPort &&
        r.address <= sim::SuperIo::kIndexPort + 1) {
      // sioWriter is local, so Super I/O writes in a call with no index or data port write get an
      // empty module, reported as "the firmware".
      sioWriter = trace.ModuleOf(r);
      continue;
    }
    // Records with no device, and the sideband mailbox's traffic, are not board settings.
    if (r.device == 0 || IsSidebandMailbox(r.space, r.address)) continue;
    Wrote(r.space, r.address, r.width, {r.value, r.device, trace.ModuleOf(r), step});
  }
  recordsSeen_ = records.size();
  for (size_t i = messagesSeen_; i < messages.size(); ++i) {
    const sim::SidebandMessage& m = messages[i];
    // Failed or unanswered messages changed nothing. The offset must fit the 16 bits PcrAddress
    // takes.
    if (!m.completed || m.response != 0) continue;
    if (m.opcode != kSbiPrivateWrite && m.opcode != kSbiGpioLockUnlock) continue;
    if (m.offset > 0xFFFF) continue;
    Wrote(Space::Mem, fw::PcrAddress(m.port, uint16_t(m.offset)), 4, {m.data, 0, m.module, step});
  }
  messagesSeen_ = messages.size();
  for (size_t i = sioWritesSeen_; i < superIo_.writes.size(); ++i) {
    const sim::SuperIoWrite& w = superIo_.writes[i];
    if (resuming_) resumeSioWrites_.insert({w.device, w.reg});
    sio_written_[{w.device, w.reg}] = {w.value, 0, sioWriter, step};
  }
  sioWritesSeen_ = superIo_.writes.size();
}

void ProgrammedState::ResumePathBegins(const std::vector<sim::BootScriptEntry>& script) {
  resuming_ = true;
  resumeWrites_.clear();
  resumeSioWrites_.clear();
  for (const sim::BootScriptEntry& e : script) {
    // The low two width bits give 1, 2, 4 or 8 bytes.
    const unsigned bytes = 1u << (e.width & 3);
    if (e.opcode == uefi::EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE) {
      resumeWrites_.push_back({Space::Mem, e.address, bytes});
      continue;
    }
    // Other entries are taken as configuration writes of consecutive values, each one width apart
    // from the entry's ECAM address.
    const uint64_t ecam = sim::BootScript::EcamAddress(e.address);
    for (uint64_t i = 0; i < e.values.size(); ++i)
      resumeWrites_.push_back({Space::Mem, ecam + i * bytes, bytes});
  }
}

bool ProgrammedState::ResumeOwns(const ProgrammedRegister& r) const {
  // The boot script does not reach the Super I/O, so only writes seen since the sleep own its
  // registers.
  if (r.superIo) return resumeSioWrites_.count({r.sioDevice, r.sioRegister}) != 0;
  for (const Range& w : resumeWrites_) {
    // Half-open ranges overlap, so a 4-byte write at 0x100 owns a 1-byte register at 0x102.
    if (w.space == r.space && w.address < r.address + r.width && r.address < w.address + w.width)
      return true;
  }
  return false;
}

std::vector<ProgrammedRegister> ProgrammedState::AtSleep() const {
  std::vector<ProgrammedRegister> out;
  for (const auto& [key, written] : bus_written_) {
    const auto& [space, address, width] = key;
    uint64_t held = 0;
    if (!bus_.Holds(space, address, width, held)) continue;
    const sim::Bus* bus = &bus_;
    ProgrammedRegister p;
    const std::string reg = bus_.RegisterNameAt(space, address, width);
    p.name = PadRegisterName(reg);
    if (p.name.empty())
      p.name = bus_.DeviceNameAt(space, address) + " " + (reg.empty() ? sim::Hex(address, 8) : reg);
    p.width = width;
    p.written = written.value;
    // Bits where held equals written. For written 0x0F and held 0x0D at width 1: 0x0F xor 0x0D =
    // 0x02, so meant = 0xFD.
    p.meant = ~(written.value ^ held) & sim::AllOnes(width);
    p.fields = bus_.FieldsAt(space, address, width);
    // Write-one-to-clear registers are left out whole.
    if (p.fields && p.fields->writeOneToClear) continue;
    // The bus pointer and key are captured by value, so the reader outlives this call; a register
    // no longer held reads as all ones.
    p.now = [bus, space = space, address = address, width = width] {
      uint64_t value = 0;
      return bus->Holds(space, address, width, value) ? value : sim::AllOnes(width);
    };
    p.module = written.module;
    p.step = written.step;
    p.space = space;
    p.address = address;
    out.push_back(std::move(p));
  }
  const sim::SuperIo* sio = &superIo_;
  for (const auto& [key, written] : sio_written_) {
    const auto [device, reg] = key;
    auto read = [sio, device = device, reg = reg]() -> uint64_t {
      return device < 0 ? sio->Global(reg) : sio->DeviceRegister(uint8_t(device), reg);
    };
    ProgrammedRegister p;
    p.name = "super-io " + (device < 0 ? std::string("global") : "LD " + std::to_string(device)) +
             " register " + sim::Hex(reg, 2);
    p.width = 1;
    p.written = written.value;
    p.meant = ~(written.value ^ read()) & 0xFF;
    p.fields = nullptr;
    p.now = read;
    p.module = written.module;
    p.step = written.step;
    p.superIo = true;
    p.sioDevice = device;
    p.sioRegister = reg;
    out.push_back(std::move(p));
  }
  return out;
}

RestoreCheck CheckRestored(const std::vector<ProgrammedRegister>& atSleep,
                           const ProgrammedState& state) {
  RestoreCheck check;
  check.compared = atSleep.size();
  for (const ProgrammedRegister& p : atSleep) {
    const bool owned = state.ResumeOwns(p);
    check.owned += owned;
    const uint64_t now = p.now();
    // For written 0xFD, now 0xF5 and meant 0xFD, differs is 0x08.
    const uint64_t differs = (now ^ p.written) & p.meant;
    if (differs == 0) continue;
    auto say = [&](const std::string& what, uint64_t after, uint64_t before) {
      const std::string text = what + " " + FieldNumber(after) + " after the resume, " +
                               FieldNumber(before) + " before the sleep: ";
      if (owned) {
        check.failures.push_back(text + "nothing restored it");
        return;
      }
      const std::string module = p.module.empty() ? "the firmware" : p.module;
      check.warnings.emplace_back(
          module, text + module + " programmed it" + (p.step.empty() ? "" : " (" + p.step + ")") +
                      " and no boot-script entry writes it; nothing on the resume path restores "
                      "it");
    };
    uint64_t told = 0;  // the bits the fields named
    if (p.fields) {
      for (const sim::Field& f : p.fields->fields) {
        // The width-64 case avoids an undefined full shift. A field of width 2 at low 4 gives
        // 0x30.
        const uint64_t ones = (f.width >= 64 ? ~0ull : (1ull << f.width) - 1) << f.low;
        if ((differs & ones) == 0) continue;
        told |= ones;
        say(p.name + " " + f.name, f.Of(now), f.Of(p.written));
      }
    }
    // Differing bits no field covers are reported once under the register's own name.
    if (differs & ~told) say(p.name, now & p.meant & ~told, p.written & p.meant & ~told);
  }
  return check;
}

}  // namespace boardsim
