// summary.json: the course record (record.h) as one JSON document, for scripts and for
// `boardsim compare`, which reads it back beside trace.jsonl. Its fields are listed in
// docs/outputs.md; names and types stay stable from version to version (a field is only added).
#pragma once
#include <iosfwd>

#include "sim/course/record.h"
#include "sim/trace.h"

namespace boardsim {

// The format's name and version, as the document carries them.
inline constexpr const char* kSummaryFormat = "boardsim-summary";
inline constexpr int kSummaryVersion = 1;

// Writes the record; traceFilter is what trace.jsonl beside it was written with (the step's
// record ranges count the whole trace: with a filter they are not line numbers of the file).
void WriteSummaryJson(std::ostream& out, const CourseRecord& record,
                      const sim::TraceFilter& traceFilter = {});

}  // namespace boardsim
