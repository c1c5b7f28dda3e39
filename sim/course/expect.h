// An expected-findings baseline: the failures and warnings a known board is known to show, so
// that a CI run fails only on new ones. Written by `boardsim --write-expect FILE`, read by
// `--expect FILE`; an entry is a finding's step, module and text (its time is left out).
#pragma once
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/course/record.h"

namespace boardsim {

struct ExpectError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The baseline of the record's failures and warnings, as a JSON document.
std::string ExpectJson(const CourseRecord& record);

struct ExpectCheck {
  std::vector<const Finding*> unexpectedFindings;  // not in the baseline
  std::vector<const Warning*> unexpectedWarnings;
  std::vector<std::string> gone;  // baseline entries the run no longer shows: "failure ..."
};

// Compares the record with a baseline document (source names it in errors). Each baseline
// entry covers every occurrence of its step, module and text. Throws ExpectError when the
// document is not a baseline.
ExpectCheck CheckExpected(const CourseRecord& record, const std::string& json,
                          const std::string& source);

}  // namespace boardsim
