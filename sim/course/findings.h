// Failures and time-outs of one step that no core call shows: the SPI start-up's waits that ran
// out (read off the access trace), and the sideband messages that failed (the bridge's message
// log), timed out or could not be sent (the trace). The firmware reports none of them itself:
// its polling loops end quietly.
#pragma once
#include <stdint.h>

#include <span>
#include <string>
#include <vector>

#include "sim/devices/sideband_bridge.h"
#include "sim/trace.h"

namespace boardsim {

struct TraceFinding {
  uint64_t ps;  // simulated time of the access that shows it
  std::string text;
  const sim::TraceRecord* record = nullptr;  // that access; null for a message of the log
  std::string module = {};                   // what ran, for a message of the log
  const sim::TraceRecord* before = nullptr;  // a message not sent: the access before it
  // What the firmware got from it, in the 64-bit form: the status SbiExecute returns for a
  // sideband message; 0 for a wait that reports nothing (the SPI start-up's).
  uint64_t status = 0;
};

// Follows each SPI peripheral start-up in the records (from its write of CTRL0) wait by wait,
// each through the chipset library's own loop of that wait, and names every wait that ran out
// with its register. Stops following a start-up at an access the start-up does not make.
std::vector<TraceFinding> SpiWaitTimeOuts(std::span<const sim::TraceRecord> records);

// The reads each wait of an SPI start-up took, in the order the start-up made them.
struct SpiWaitReads {
  enum Part { BeforeFrames, AfterFrame, AfterFrames } part;
  std::string label;  // the chipset library's description of the wait
  uint32_t reads;     // every read of the wait, the dropped ones of the IDLE wait included
  bool ranOut;
};
// One list for each start-up in the records that went through to its last wait, as the chipset
// library's poll limit allows.
std::vector<std::vector<SpiWaitReads>> SpiStartupWaitReads(
    std::span<const sim::TraceRecord> records);

// Sideband messages that did not go through: each message of the bridge's log that completed
// with a response other than 0, named with the status the chipset library returns for it; and
// from the trace, the bridge absent (its vendor id reads all ones: the message never reaches
// it), the mailbox still busy before a start, or a started message not completed, each wait
// polling the status register at most pollLimit times. Each carries the status the chipset
// library returns for it (EFI_TIMEOUT for a wait that ran out). In program order.
std::vector<TraceFinding> SidebandFailures(std::span<const sim::TraceRecord> records,
                                           std::span<const sim::SidebandMessage> messages,
                                           uint64_t pollLimit);

}  // namespace boardsim
