// The course on simulated time as a picture (SVG): the steps, the waits (stall services and
// busy-wait loops), the sleeps and the output levels of the pulsed and parked pads.
#pragma once
#include <stdint.h>

#include <iosfwd>
#include <string>
#include <vector>

#include "sim/vcd.h"

namespace boardsim {

struct TimelineSpan {
  std::string label;  // "pei.gpio", "Stall 100000 us", "S3 sleep"
  uint64_t startPs;
  uint64_t endPs;
  bool busyWait = false;  // waits: a busy-wait loop rather than a stall service
};

struct Timeline {
  std::vector<TimelineSpan> steps;  // in course order
  std::vector<TimelineSpan> waits;
  std::vector<TimelineSpan> sleeps;
  std::vector<sim::VcdSignal> pads;   // levels over time, as for the VCD file
  std::vector<std::string> padRoles;  // "pulsed", "parked": one per pad
  uint64_t endPs = 0;
};

void WriteTimelineSvg(std::ostream& out, const Timeline& timeline);

// "12.5 ms", "0.105965 ms", "1.2 s": a readable duration or instant.
std::string ReadableTime(uint64_t ps);

}  // namespace boardsim
