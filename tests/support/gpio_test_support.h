// Shared pieces of the GPIO tests: a board with the sideband bridge and the GPIO communities,
// and short readable access lists taken from the trace.
#pragma once
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/devices/gpio_communities.h"
#include "sim/devices/sideband_bridge.h"
#include "sim/text.h"

namespace gpio_test {

struct GpioBoard {
  explicit GpioBoard(const sim::SidebandConfig& sideband = {},
                     const sim::GpioModelConfig& pads = {})
      : bridge(sim::AddSidebandBridge(board, sideband)),
        gpio(sim::AddGpioCommunities(board, pads, &bridge)) {}
  sim::Board board;
  sim::SidebandBridge& bridge;
  sim::GpioCommunities& gpio;
};

using sim::Hex;

// "R16 SBI_STAT -> 0x1301 x2", "W32 grp5 pad18 DW0 <- 0x00000001"; unnamed registers show the
// address.
inline std::string AccessText(const sim::Trace& trace, const sim::TraceRecord& r) {
  std::string reg = trace.RegisterName(r);
  if (reg.empty() || reg[0] == '+') reg = Hex(r.address, 8);
  std::string text = std::string(r.dir == sim::Dir::Read ? "R" : "W") +
                     std::to_string(r.width * 8) + " " + reg +
                     (r.dir == sim::Dir::Read ? " -> " : " <- ") + Hex(r.value, r.width * 2);
  if (r.count > 1) text += " x" + std::to_string(r.count);
  return text;
}

inline std::vector<std::string> AccessList(const sim::Trace& trace) {
  std::vector<std::string> out;
  for (const sim::TraceRecord& r : trace.records()) {
    if (r.space != sim::Space::Note) out.push_back(AccessText(trace, r));
  }
  return out;
}

// Only the accesses whose register name starts with prefix ("grp5", "SBI_").
inline std::vector<std::string> AccessList(const sim::Trace& trace, const std::string& prefix) {
  std::vector<std::string> out;
  for (const sim::TraceRecord& r : trace.records()) {
    if (r.space != sim::Space::Note && trace.RegisterName(r).rfind(prefix, 0) == 0) {
      out.push_back(AccessText(trace, r));
    }
  }
  return out;
}

// A sideband message as "GpioLockUnlock 0x6D:0x90 <- 0x00000108 -> 0".
inline std::string MessageText(const sim::SidebandMessage& m) {
  return std::string(sim::SidebandOpcodeName(m.opcode)) + " " + Hex(m.port, 2) + ":" +
         Hex(m.offset, 1) + " <- " + Hex(m.data, 8) + " -> " + std::to_string(m.response);
}

inline std::vector<std::string> Messages(const sim::SidebandBridge& bridge) {
  std::vector<std::string> out;
  for (const sim::SidebandMessage& m : bridge.messages()) out.push_back(MessageText(m));
  return out;
}

// GPIO register accesses in program order with each sideband message as one line
// ("SBI GpioLockUnlock 0x6D:0x90 <- 0x00000108 -> 0"); the mailbox accesses are left out.
inline std::vector<std::string> GpioAccessList(const GpioBoard& hw) {
  const sim::Trace& trace = hw.board.trace;
  std::vector<std::string> out;
  size_t message = 0;
  for (const sim::TraceRecord& r : trace.records()) {
    if (r.space == sim::Space::Note) continue;
    if (trace.DeviceName(r.device) == "sbi-0:31.1") {
      if (r.dir == sim::Dir::Write && trace.RegisterName(r) == "SBI_STAT" && (r.value & 1) &&
          message < hw.bridge.messages().size()) {
        out.push_back("SBI " + MessageText(hw.bridge.messages()[message++]));
      }
      continue;
    }
    out.push_back(AccessText(trace, r));
  }
  return out;
}

}  // namespace gpio_test
