// Failures and time-outs read off the access trace of one step: the SPI start-up's waits that
// ran out, and the sideband messages that timed out or could not be sent. The firmware reports
// none of them itself (its polling loops end quietly), so the trace is where they show.
#pragma once
#include <stdint.h>

#include <span>
#include <string>
#include <vector>

#include "sim/trace.h"

namespace boardsim {

struct Finding {
  uint64_t ps;  // simulated time of the access that shows it
  std::string text;
};

// Follows each SPI peripheral start-up in the records (from its write of CTRL0) wait by wait,
// each wait polling at most pollLimit times, and names every wait that ran out with its
// register. Stops following a start-up at an access the start-up does not make.
std::vector<Finding> SpiWaitTimeOuts(std::span<const sim::TraceRecord> records, uint32_t pollLimit);

// Sideband messages that did not go through: the bridge absent (its vendor id reads all ones),
// the mailbox still busy before a start, or a started message not completed, each wait polling
// the status register at most pollLimit times.
std::vector<Finding> SidebandFailures(std::span<const sim::TraceRecord> records,
                                      uint64_t pollLimit);

}  // namespace boardsim
