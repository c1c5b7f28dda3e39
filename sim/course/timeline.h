// The course on simulated time as a picture (SVG), rendered from the course record: one lane
// each for the steps, the failures and time-outs, the warnings, the waits (stall services and
// busy-wait loops), the sleeps and the output levels of the pulsed and parked pads.
#pragma once
#include <stdint.h>

#include <iosfwd>
#include <string>

#include "sim/course/record.h"

namespace boardsim {

void WriteTimelineSvg(std::ostream& out, const CourseRecord& record);

// "12.5 ms", "0.105965 ms", "1.2 s": the short form of the axis ticks and of the lengths
// written on bars; every instant of a record is written with sim::FormatTime.
std::string ReadableTime(uint64_t ps);

}  // namespace boardsim
