// Short readable access lists from the trace: "W32 CTRL0 <- 0x00C0008F", a folded run gets
// " x3", and a run of PM-timer reads becomes one "PM1_TMR xN" line.
#pragma once
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/trace.h"

namespace testing_support {

inline std::string AccessText(const sim::Trace& trace, const sim::TraceRecord& r) {
  char value[24];
  std::snprintf(value, sizeof value, "0x%0*" PRIX64, int(r.width * 2), r.value);
  std::string reg = trace.RegisterName(r);
  if (reg.empty()) {
    char address[24];
    std::snprintf(address, sizeof address, "0x%" PRIX64, r.address);
    reg = address;  // nothing decodes it
  }
  std::string text = std::string(r.dir == sim::Dir::Read ? "R" : "W") +
                     std::to_string(r.width * 8) + " " + reg +
                     (r.dir == sim::Dir::Read ? " -> " : " <- ") + value;
  if (r.count > 1) text += " x" + std::to_string(r.count);
  return text;
}

// Every bus access, notes left out.
inline std::vector<std::string> AccessList(const sim::Trace& trace) {
  std::vector<std::string> out;
  uint64_t timerReads = 0;
  auto flushTimer = [&] {
    if (timerReads > 0) out.push_back("PM1_TMR x" + std::to_string(timerReads));
    timerReads = 0;
  };
  for (const sim::TraceRecord& r : trace.records()) {
    if (r.space == sim::Space::Note) continue;
    if (trace.RegisterName(r) == "PM1_TMR") {
      timerReads += r.count;
      continue;
    }
    flushTimer();
    out.push_back(AccessText(trace, r));
  }
  flushTimer();
  return out;
}

// Accesses (folded ones counted) to a named register in one direction.
inline uint64_t CountAccesses(const sim::Trace& trace, const std::string& reg, sim::Dir dir) {
  uint64_t n = 0;
  for (const sim::TraceRecord& r : trace.records()) {
    if (r.space != sim::Space::Note && r.dir == dir && trace.RegisterName(r) == reg) n += r.count;
  }
  return n;
}

// Values returned by the PM-timer reads, in order.
inline std::vector<uint32_t> TimerReadings(const sim::Trace& trace) {
  std::vector<uint32_t> out;
  for (const sim::TraceRecord& r : trace.records()) {
    if (r.space == sim::Space::Io && r.address == 0x1808 && r.dir == sim::Dir::Read) {
      for (uint64_t i = 0; i < r.count; ++i) out.push_back(uint32_t(r.value));
    }
  }
  return out;
}

}  // namespace testing_support
