// A simulated board with the LPC/eSPI bridge, its decode mirror, the port configuration
// mechanism, the Super I/O and a PEI core, plus short readable access lists of the trace.
#pragma once
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/devices/lpc_bridge.h"
#include "sim/devices/pci_config_ports.h"
#include "sim/devices/pm_timer.h"
#include "sim/devices/spi_controller.h"
#include "sim/devices/super_io.h"
#include "sim/pei/pei_core.h"
#include "sim/text.h"
#include "sim/trace.h"
#include "sio_pei/lpc_decode.h"

namespace sio_test {

// Each simulated device takes its own config; SPI is absent by default, so only tests that turn it
// on see SPI frames.
struct SioBoardConfig {
  sim::LpcBridgeConfig bridge;
  sim::LpcDecodeMirrorConfig mirror;
  sim::PciConfigPortsConfig ports;
  sim::SuperIoConfig superIo;
  sim::PeiCoreConfig pei;
  sim::SpiControllerConfig spi{.present = false};
};

// Members are built in declaration order, not initializer order, so board and variables exist
// before any device or the core that uses them.
struct SioBoard {
  explicit SioBoard(const SioBoardConfig& config = {})
      : ports(board, config.ports),
        lpc(sim::AddLpcBridge(board, config.bridge, config.mirror)),
        superIo(sim::AddSuperIo(board, config.superIo)),
        timer(board),
        spi(board, config.spi),
        core(board, variables, config.pei) {}

  // The LpcRangeHob records, or none.
  const fw::LpcRangeRecord* Records() {
    // Points at the data of the first hob with the range GUID, or nullptr; Texts turns nullptr
    // into an empty list.
    auto hob = core.FindGuidHob(uefi::kLpcRangeHobGuid);
    return hob ? reinterpret_cast<const fw::LpcRangeRecord*>(hob->data) : nullptr;
  }
  // Counts every hob whose 16-byte name equals the range GUID, so a second hob created for the
  // same purpose shows up as 2.
  size_t RangeHobCount() {
    size_t n = 0;
    for (const sim::PeiGuidHob& h : core.GuidHobs()) {
      n += std::memcmp(&h.hob->Name, &uefi::kLpcRangeHobGuid, 16) == 0;
    }
    return n;
  }
  // Lays out four records as the module reads them; missing entries stay zeroed.
  void AddRangeHob(const std::vector<fw::LpcRangeRecord>& records) {
    fw::LpcRangeRecord all[4] = {};
    for (size_t i = 0; i < records.size(); ++i) all[i] = records[i];
    core.AddGuidHob(uefi::kLpcRangeHobGuid, {reinterpret_cast<const uint8_t*>(all), sizeof all});
  }

  sim::Board board;
  sim::VariableStore variables;
  sim::PciConfigPorts ports;
  sim::LpcModels lpc;
  sim::SuperIo& superIo;
  sim::PmTimer timer;
  sim::SpiController spi;
  sim::PeiCore core;
};

using sim::Hex;

// Every access, folded runs expanded, notes left out: "W32 CONFIG_ADDRESS <- 0x8000F884".
inline std::vector<std::string> AccessList(const sim::Trace& trace) {
  // Folded runs are expanded: a record with count 3 gives three equal lines, so positions count
  // single accesses.
  std::vector<std::string> out;
  for (const sim::TraceRecord& r : trace.records()) {
    if (r.space == sim::Space::Note) continue;
    std::string reg = trace.RegisterName(r);
    if (reg.empty()) reg = Hex(r.address, 4);
    std::string text = (r.dir == sim::Dir::Read ? "R" : "W") + std::to_string(r.width * 8) + " " +
                       reg + (r.dir == sim::Dir::Read ? " -> " : " <- ") +
                       Hex(r.value, r.width * 2);
    for (uint64_t i = 0; i < r.count; ++i) out.push_back(text);
  }
  return out;
}

// Accesses to the bridge's configuration registers, by way of the port mechanism ("cfg") or ECAM
// ("ecam"), and to the decode mirror ("pcr"), named by register: "cfg GEN_RANGE0 <- 0x001C0A01",
// "ecam IO_ENABLES_T2 -> 0x0000". The index and interrupt-flag accesses are left out.
inline std::vector<std::string> DecodeAccesses(const sim::Trace& trace, bool writesOnly = false) {
  // Tracks the last index written to 0xCF8 and names each 0xCFC to 0xCFF access by it: index
  // 0x8000F884 with a 2-byte access at 0xCFE names offset 0x84 + 2 = 0x86.
  std::vector<std::string> out;
  uint32_t index = 0;
  // A default bridge serves only as a register-name table for offsets.
  sim::LpcBridge names;
  for (const sim::TraceRecord& r : trace.records()) {
    if (r.space != sim::Space::Io && r.space != sim::Space::Mem) continue;
    bool write = r.dir == sim::Dir::Write;
    // The index check runs before the writes-only filter, so index writes are never listed yet are
    // still tracked.
    if (r.space == sim::Space::Io && r.address == 0xCF8) {
      if (write) index = uint32_t(r.value);
      continue;
    }
    if (writesOnly && !write) continue;
    std::string tail = (write ? " <- " : " -> ") + Hex(r.value, r.width * 2);
    std::string line;
    if (r.space == sim::Space::Io && r.address >= 0xCFC && r.address <= 0xCFF) {
      // Named as the register the index selected.
      uint32_t reg = (index & 0xFC) + uint32_t(r.address - 0xCFC);
      line = "cfg " + names.RegisterName(sim::Space::Mem, reg, r.width);
    } else if (r.space == sim::Space::Mem && r.address >= sim::LpcDecodeMirror::kBase &&
               r.address < sim::LpcDecodeMirror::kBase + sim::LpcDecodeMirror::kSize) {
      line = "pcr " + trace.RegisterName(r);
    } else if (r.space == sim::Space::Mem && r.address >= 0xC00F8000 && r.address < 0xC00F9000) {
      line = "ecam " + trace.RegisterName(r);
    } else {
      // Accesses outside the port data window, the mirror and the ECAM window are dropped.
      continue;
    }
    for (uint64_t i = 0; i < r.count; ++i) out.push_back(line + tail);
  }
  return out;
}

inline std::vector<std::string> DecodeWrites(const sim::Trace& trace) {
  return DecodeAccesses(trace, true);
}

// Accesses to the Super I/O ports: "W 4E 67", "R 4F FF".
inline std::vector<std::string> SioAccesses(const sim::Trace& trace) {
  std::vector<std::string> out;
  for (const sim::TraceRecord& r : trace.records()) {
    // Only the two Super I/O ports count; each folded access is listed once per count.
    if (r.space != sim::Space::Io || (r.address != 0x4E && r.address != 0x4F)) continue;
    char text[16];
    std::snprintf(text, sizeof text, "%s %02X %02X", r.dir == sim::Dir::Read ? "R" : "W",
                  unsigned(r.address), unsigned(r.value));
    for (uint64_t i = 0; i < r.count; ++i) out.push_back(text);
  }
  return out;
}

// The block bounds come from start: 0x0A00 gives 0x0A00 to 0x0AFF, and 0x0210 would give 0x0200 to
// 0x02FF; inUse defaults to 1 and changed to 0.
inline fw::LpcRangeRecord Record(uint16_t prev, uint16_t start, uint16_t end, uint16_t length,
                                 uint8_t inUse = 1, uint8_t changed = 0) {
  return fw::LpcRangeRecord{prev,   start, end,    uint16_t(start & 0xFF00), uint16_t(start | 0xFF),
                            length, inUse, changed};
}

// Fields in record order, the form the fresh-boot test compares against.
inline std::string Text(const fw::LpcRangeRecord& r) {
  return "(" + Hex(r.PrevStart, 4) + ", " + Hex(r.Start, 4) + ", " + Hex(r.End, 4) + ", " +
         Hex(r.BlockStart, 4) + ", " + Hex(r.BlockEnd, 4) + ", " + Hex(r.Length, 4) + ", " +
         std::to_string(r.InUse) + ", " + std::to_string(r.Changed) + ")";
}

// Always four lines for a hob, and none for nullptr, so a missing hob fails a comparison instead
// of crashing.
inline std::vector<std::string> Texts(const fw::LpcRangeRecord* records) {
  std::vector<std::string> out;
  if (records == nullptr) return out;
  for (int i = 0; i < 4; ++i) out.push_back(Text(records[i]));
  return out;
}

}  // namespace sio_test
