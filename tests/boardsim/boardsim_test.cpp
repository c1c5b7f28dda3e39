#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "tools/boardsim/course.h"
#include "tools/boardsim/scenario.h"

namespace boardsim {
namespace {

struct BadScenario {
  const char* json;
  const char* message;
};

TEST(Scenario, BadInputNamesTheField) {
  const BadScenario cases[] = {
      {R"({"spi": {"stauts": "healthy"}})", "spi.stauts: unknown field"},
      {R"({"spi": {"present": "yes"}})", "spi.present: expected true or false, got string"},
      {R"({"spi": {"status": "stuck"}})", "spi.status: \"stuck\" is not one of healthy"},
      {R"({"pm_timer": {"start": "0x1000000"}})", "pm_timer.start: value 16777216 is out of range"},
      {R"({"pm_timer": {"ticks_per_read": -1}})", "pm_timer.ticks_per_read: must not be negative"},
      {R"({"gpe0": {"enable": "0xZZ"}})", "gpe0.enable: \"0xZZ\" is not a number"},
      {R"({"course": ["pei.sio", "s6"]})", "course[1]: \"s6\" is not one of"},
      {R"({"variables": {"Setup": {"size": 10, "bytes": {"12": 1}}}})",
       "variables.Setup.bytes.12: offset 12 lies beyond the variable's size of 10"},
      {R"({"gpio": {"output_lock": {"20": 1}}})", "gpio.output_lock.20: value 20 is out of range"},
      {R"({"pei": {"lpc_range_hob": [{"start": "0x2F0", "end": "0x310"}]}})",
       "pei.lpc_range_hob[0].end: a record's range must lie inside one 256-byte block"},
      {R"({"smm": {"base2": true}, "extra": 1})", "extra: unknown field"},
      {R"([1, 2])", "scenario: expected an object, got array"},
      {R"({"spi": )", "not valid JSON"},
  };
  for (const BadScenario& c : cases) {
    try {
      ParseScenario(c.json, "test.json");
      ADD_FAILURE() << "accepted: " << c.json;
    } catch (const ScenarioError& error) {
      std::string what = error.what();
      EXPECT_EQ(what.rfind("test.json: ", 0), 0u) << what;
      EXPECT_NE(what.find(c.message), std::string::npos) << "got: " << what;
    }
  }
}

TEST(Scenario, NumbersAsHexStringsAndDefaults) {
  Scenario s = ParseScenario(
      R"({"spi": {"identifier": "0x1234", "clock": 6553603}, "course": ["smm.wake", "s3"]})",
      "test");
  EXPECT_EQ(s.spi.identifier, 0x1234);
  EXPECT_EQ(s.spi.clockInitial, 6553603u);
  EXPECT_TRUE(s.spi.present);
  ASSERT_EQ(s.course.size(), 2u);
  EXPECT_EQ(s.course[1], Step::S3);
  EXPECT_EQ(s.setup.size, 2703u);
}

std::string RunToText(const Scenario& scenario, CourseResult* result = nullptr) {
  std::ostringstream out;
  auto dir = std::filesystem::temp_directory_path() /
             ("boardsim_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  CourseResult r = RunCourse(scenario, out, dir.string());
  if (result) *result = r;
  return out.str();
}

TEST(Course, DefaultScenarioRunsTheWholeCourse) {
  CourseResult result;
  std::string text = RunToText(ParseScenario(DefaultScenarioJson(), "default"), &result);
  for (const auto& [module, status] : result.statuses) EXPECT_EQ(status, 0u) << module;
  const char* expected[] = {
      "slot 0 (register 0x84) = 0x001C0A01",
      "slot 1 (register 0x88) = 0x00FC0201",
      "slot 2 (register 0x8C) = 0x00FC0301",
      "0x0B0E0015: low at 0.105965 ms (low for 100.000000 ms)",
      "(low for 20.000000 ms)",
      "group 1: 0x00000000 0x00000940",
      "group 18: 0x00000000 0x000000C0",
      "MEM_READ_WRITE Uint32 0xFD6D0AA0 data 0x0 mask 0xFFFFFFFE",
      "MEM_READ_WRITE Uint32 0xFD690770 data 0x0 mask 0xFFFFFFFE",
      "SMBIOS Add: F0 06 00 00 01 02 54 34 57 31 38 32 30 32 00 4E 2F 41 00 00",
      "in the table: 0x0000 type 240: F0 06 00 00 01 02 \"T4W18202\" \"N/A\"",
      "mem W8  0xC00EE004 <- 0x06",
      "io  W32 0x187C <- 0x0001AA00",
      "PCI_CONFIG_WRITE Uint32 0x001D0614 <- 0xFE011000 (SMM)",
      "PCI_CONFIG_WRITE Uint8 0x001D0604 <- 0x06 (SMM)",
      "PCI 0:29.6: BAR0 = 0xFE010000, BAR1 = 0xFE011000, command = 0x0006",
  };
  for (const char* line : expected) EXPECT_NE(text.find(line), std::string::npos) << line;
  // The second S3 entry records nothing more.
  EXPECT_NE(text.find("boot-script entries recorded: none"), std::string::npos);
  ASSERT_EQ(result.files.size(), 4u);
  for (const auto& [what, path] : result.files) EXPECT_TRUE(std::filesystem::exists(path)) << what;
}

TEST(Course, WithoutTheSmmBaseProtocolNothingIsRegistered) {
  Scenario s = ParseScenario(R"({"course": ["smm.wake", "s3"], "smm": {"base2": false}})", "t");
  CourseResult result;
  std::string text = RunToText(s, &result);
  ASSERT_EQ(result.statuses.size(), 1u);
  EXPECT_EQ(result.statuses[0].second, 0x800000000000000Eull);
  EXPECT_NE(text.find("handlers registered: none"), std::string::npos);
  EXPECT_NE(text.find("Sx handlers run: 0"), std::string::npos);
}

}  // namespace
}  // namespace boardsim
