// Every bus access of a course as short readable lines, from its trace.jsonl, and the check
// against a committed list: "s5 BoardWakeSmm: W32 GPE0_EN_127_96 <- 0x0001AA00", a folded run
// with " x3", a run of PM-timer reads as one "PM1_TMR xN" line. The host build's course test and
// the images' differential test both compare the default course with the same list, so a stray
// access fails on either.
#pragma once
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace boardsim::testing_support {

inline std::vector<std::string> CourseAccesses(const std::vector<nlohmann::json>& trace) {
  std::vector<std::string> out;
  std::string timerPlace;
  uint64_t timerReads = 0;
  auto flushTimer = [&] {
    if (timerReads > 0) out.push_back(timerPlace + "PM1_TMR x" + std::to_string(timerReads));
    timerReads = 0;
  };
  for (const nlohmann::json& r : trace) {
    if (r.value("kind", "") != "access") continue;
    const std::string place = r.value("step", "") + " " + r.value("module", "") + ": ";
    const std::string reg = r.value("register", "");
    const uint64_t count = r.value("count", uint64_t(1));
    if (reg == "PM1_TMR") {
      if (timerReads > 0 && place != timerPlace) flushTimer();
      timerPlace = place;
      timerReads += count;
      continue;
    }
    flushTimer();
    const bool read = r.value("op", "") == "read";
    const unsigned width = r.value("width", 0u);
    char value[24], address[24];
    std::snprintf(value, sizeof value, "0x%0*" PRIX64, int(width / 4),
                  r.value("value", uint64_t(0)));
    std::snprintf(address, sizeof address, "0x%" PRIX64, r.value("address", uint64_t(0)));
    std::string line = place + (read ? "R" : "W") + std::to_string(width) + " " +
                       (reg.empty() ? std::string(address) : reg) + (read ? " -> " : " <- ") +
                       value;
    if (count > 1) line += " x" + std::to_string(count);
    out.push_back(line);
  }
  flushTimer();
  return out;
}

// The default course's accesses against the committed list (BOARD_DEFAULT_COURSE_ACCESSES). On a
// difference the whole list as run goes to a file named in the failure, to compare (and, for an
// intended change, to copy over the committed one).
inline void ExpectDefaultCourseAccesses(const std::vector<nlohmann::json>& trace,
                                        const std::string& build) {
  const std::vector<std::string> actual = CourseAccesses(trace);
  std::vector<std::string> expected;
  std::ifstream file(BOARD_DEFAULT_COURSE_ACCESSES);
  for (std::string line; std::getline(file, line);) {
    if (!line.empty() && line[0] != '#') expected.push_back(line);
  }
  ASSERT_FALSE(expected.empty()) << "cannot read " << BOARD_DEFAULT_COURSE_ACCESSES;
  if (actual == expected) return;
  size_t i = 0;
  while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) ++i;
  const std::filesystem::path written =
      std::filesystem::temp_directory_path() / ("default_course_" + build + ".accesses");
  std::ofstream out(written);
  for (const std::string& line : actual) out << line << "\n";
  ADD_FAILURE() << "the default course's accesses (" << build << ") differ from "
                << BOARD_DEFAULT_COURSE_ACCESSES << " at access line " << i + 1
                << "\n  expected: " << (i < expected.size() ? expected[i] : "(end)")
                << "\n  ran:      " << (i < actual.size() ? actual[i] : "(end)") << "\n("
                << actual.size() << " lines against " << expected.size()
                << " expected; the whole list as run is in " << written.string() << ")";
}

}  // namespace boardsim::testing_support
