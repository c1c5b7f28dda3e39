// Value Change Dump (IEEE 1364) output of one-bit signals over simulated time, readable by
// waveform viewers such as GTKWave and sigrok.
#pragma once
#include <stdint.h>

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace sim {

struct VcdSignal {
  std::string name;  // blanks become underscores in the dump
  uint8_t initial = 0;
  std::vector<std::pair<uint64_t, uint8_t>> changes;  // (picoseconds, level), in time order
};

// Writes the signals in one scope with a 1 ns time scale (times in picoseconds are rounded
// down to it), which viewers and logic-analyser tools take as a 1 GHz sample rate. Several
// changes of one signal within one nanosecond collapse into its last level. endPs, when later
// than the last change, adds a final time stamp so viewers show the levels up to that instant.
void WriteVcd(std::ostream& out, const std::vector<VcdSignal>& signals,
              const std::string& scope = "board", uint64_t endPs = 0);

}  // namespace sim
