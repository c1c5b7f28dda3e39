/*
 * Writes one-bit signals as a Value Change Dump. The header declares one wire per signal under a
 * short identifier code. The $dumpvars block gives each signal's level at time 0. After that, each
 * later nanosecond that changes at least one level gets a timestamp line followed by those
 * changes. The dump ends with a timestamp at endPs. Picosecond times are divided down to whole
 * nanoseconds.
 */
#include "sim/vcd.h"

#include <map>
#include <ostream>

namespace sim {

namespace {

// Identifier codes are short strings over the printable characters '!' to '~'.
std::string IdentifierCode(size_t index) {
  // Base-94 digits, least significant first: index 0 gives "!", 93 gives "~", and 94 gives '!'
  // followed by '"'.
  std::string code;
  do {
    code += char('!' + index % 94);
    index /= 94;
  } while (index != 0);
  return code;
}

std::string VcdName(const std::string& name) {
  std::string out = name.empty() ? "signal" : name;
  for (char& c : out) {
    // Whitespace would split the name into separate tokens, and '$' starts a keyword.
    if (c == ' ' || c == '\t' || c == '\n' || c == '$') c = '_';
  }
  return out;
}

}  // namespace

void WriteVcd(std::ostream& out, const std::vector<VcdSignal>& signals, const std::string& scope,
              uint64_t endPs) {
  out << "$version boardsim $end\n";
  out << "$timescale 1ns $end\n";
  out << "$scope module " << VcdName(scope) << " $end\n";
  for (size_t i = 0; i < signals.size(); ++i) {
    out << "$var wire 1 " << IdentifierCode(i) << ' ' << VcdName(signals[i].name) << " $end\n";
  }
  out << "$upscope $end\n";
  out << "$enddefinitions $end\n";

  // time in ns -> signal -> level; the map keeps the last level of a signal at one instant.
  std::map<uint64_t, std::map<size_t, uint8_t>> changes;
  for (size_t i = 0; i < signals.size(); ++i) {
    // Example: changes at 1500 ps and 1999 ps both land on 1 ns, and the later one in the signal's
    // list wins.
    for (const auto& [ps, level] : signals[i].changes) changes[ps / 1000][i] = level ? 1 : 0;
  }

  std::vector<uint8_t> levels;
  out << "#0\n$dumpvars\n";
  for (size_t i = 0; i < signals.size(); ++i) {
    levels.push_back(signals[i].initial ? 1 : 0);
    auto at0 = changes.find(0);
    if (at0 != changes.end() && at0->second.count(i)) levels[i] = at0->second[i];
    out << int(levels[i]) << IdentifierCode(i) << '\n';
  }
  out << "$end\n";

  uint64_t last = 0;
  for (const auto& [ns, values] : changes) {
    if (ns == 0) continue;
    bool stamped = false;
    for (const auto& [i, level] : values) {
      // A change to the level a signal already has is dropped, and an instant with no real change
      // gets no timestamp.
      if (levels[i] == level) continue;
      if (!stamped) out << '#' << ns << '\n';
      stamped = true;
      levels[i] = level;
      out << int(level) << IdentifierCode(i) << '\n';
    }
    if (stamped) last = ns;
  }
  // The closing timestamp makes the dump reach endPs. It is skipped when endPs does not lie past
  // the last change.
  if (endPs / 1000 > last) out << '#' << endPs / 1000 << '\n';
}

}  // namespace sim
