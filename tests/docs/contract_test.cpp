// docs/integrating.md states what each module consumes and produces. Its tables are checked here
// against the code's own: the setup variables' layout, the hand-off records, the GUIDs, and the
// dependency expressions and file GUIDs the volume was built with.
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/handoff.h"
#include "platform/memory_map.h"
#include "platform/setup_variables.h"
#include "sim/text.h"
#include "uefi/guids.h"

namespace {

// Returns the file's whole text as one string, read through the stream buffer.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Read once on the first call, then shared by every test in the file. Later calls return the same
// string without reading the file again.
const std::string& Page() {
  static const std::string page = ReadFile(BOARD_DOCS_DIR "/integrating.md");
  return page;
}

// Trims spaces only, not tabs. An empty or all-space cell becomes "", so Rows can treat it as a
// left-out repeat.
std::string Trim(std::string s) {
  const auto first = s.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// Drops the backticks and quotes a cell writes names with.
std::string Plain(std::string s) {
  std::string out;
  for (char c : s) {
    if (c != '`' && c != '"') out += c;
  }
  return out;
}

using Row = std::vector<std::string>;

// Every table of the page whose header row starts with `header`, its rows in order; an empty
// cell takes the value of the cell above it (the page leaves repeats out).
std::vector<Row> Rows(const std::string& header) {
  std::vector<Row> rows;
  std::istringstream lines(Page());
  std::string line;
  // `inTable` is true between a matching header row and the first line that does not start with a
  // bar. `previous` holds the last row after filling, for the fill-down.
  bool inTable = false;
  Row previous;
  while (std::getline(lines, line)) {
    if (!inTable) {
      // Matches by prefix, so a header row with more columns after `header` still matches. Several
      // tables with the same header are all collected, in page order.
      inTable = line.rfind(header, 0) == 0;
      // Cleared here so a new table never fills its first row's empty cells from the table before
      // it.
      previous.clear();
      if (inTable) std::getline(lines, line);  // the separator row
      continue;
    }
    // An empty line or any line not starting with '|' ends the table, and scanning goes back to
    // looking for a header.
    if (line.empty() || line[0] != '|') {
      inTable = false;
      continue;
    }
    // An escaped bar belongs to the cell.
    for (size_t at = line.find("\\|"); at != std::string::npos; at = line.find("\\|", at)) {
      line.replace(at, 2, "\x01");
    }
    Row row;
    // Dropping the leading bar keeps the first cell from being empty. After the trailing bar
    // nothing is left, so no extra cell is made: "| a | b |" gives {"a", "b"}.
    std::stringstream cells(line.substr(1));
    std::string cell;
    while (std::getline(cells, cell, '|')) row.push_back(Trim(cell));
    for (size_t i = 0; i < row.size(); ++i) {
      // Fill-down copies from the row above after that row was itself filled, so one value carries
      // through several blank rows.
      if (row[i].empty() && i < previous.size()) row[i] = previous[i];
    }
    previous = row;
    rows.push_back(row);
  }
  return rows;
}

TEST(IntegratingPage, VariablesAsTheModulesReadThem) {
  const std::string setupGuid = sim::GuidText(uefi::kSetupVariableGuid);
  const std::string pchGuid = sim::GuidText(uefi::kPchSetupVariableGuid);
  // Each expected line is name, GUID, size, "bytes", offset and module, in the order the stated
  // line below is built from the page's columns.
  std::set<std::string> expected = {
      "Setup " + setupGuid + " " + std::to_string(fw::SetupVariableSize) + " bytes " +
          std::to_string(fw::PadPulseEnableOffset) + " BoardGpioPei",
      "PchSetup " + pchGuid + " " + std::to_string(fw::PchSetupSize) + " bytes " +
          std::to_string(fw::PchSetupWatchdogEnable) + " BoardDxe",
      "PchSetup " + pchGuid + " " + std::to_string(fw::PchSetupSize) + " bytes " +
          std::to_string(fw::PchSetupWatchdogHalt) + " BoardDxe",
      "PchSetup " + pchGuid + " " + std::to_string(fw::PchSetupSize) + " bytes " +
          std::to_string(fw::PchSetupWatchdogTimeout) + " BoardDxe"};
  // Each wake option byte is its own page row: offsets WakeOptionsOffset up to WakeOptionsOffset +
  // WakeOptionsCount - 1.
  for (uint32_t i = 0; i < fw::WakeOptionsCount; ++i) {
    expected.insert("Setup " + setupGuid + " " + std::to_string(fw::SetupVariableSize) + " bytes " +
                    std::to_string(fw::WakeOptionsOffset + i) + " BoardWakeSmm");
  }
  std::set<std::string> stated;
  for (const Row& row : Rows("| variable | vendor GUID |")) {
    ASSERT_GE(row.size(), 6u);
    // Column 4 is not compared. A set makes the row order and any repeated rows on the page
    // irrelevant.
    stated.insert(Plain(row[0]) + " " + row[1] + " " + row[2] + " " + row[3] + " " + row[5]);
  }
  EXPECT_EQ(stated, expected);
}

TEST(IntegratingPage, HandOffBlocksAndTheirRecords) {
  std::map<std::string, std::string> hobs;
  for (const Row& row : Rows("| HOB | GUID |")) {
    ASSERT_GE(row.size(), 5u);
    // Keeps the size cell only up to its first colon, e.g. "8 bytes: ..." gives "8 bytes". A cell
    // with no colon is kept whole.
    hobs[Plain(row[0])] = row[1] + " " + row[4].substr(0, row[4].find(':'));
  }
  EXPECT_EQ(
      hobs,
      (std::map<std::string, std::string>{
          {"LpcRangeHob", sim::GuidText(uefi::kLpcRangeHobGuid) + " " +
                              std::to_string(sizeof(fw::LpcRangeHob)) + " bytes"},
          {"GpioUnlockRecord", sim::GuidText(uefi::kGpioUnlockRecordGuid) + " " +
                                   std::to_string(sizeof(fw::GpioUnlockRecord)) + " bytes"}}));

  // Field names from both record types share one map, so the page's offset tables must not repeat
  // a name.
  const std::map<std::string, size_t> fields = {
      {"PrevStart", offsetof(fw::LpcRangeRecord, PrevStart)},
      {"Start", offsetof(fw::LpcRangeRecord, Start)},
      {"End", offsetof(fw::LpcRangeRecord, End)},
      {"BlockStart", offsetof(fw::LpcRangeRecord, BlockStart)},
      {"BlockEnd", offsetof(fw::LpcRangeRecord, BlockEnd)},
      {"Length", offsetof(fw::LpcRangeRecord, Length)},
      {"InUse", offsetof(fw::LpcRangeRecord, InUse)},
      {"Changed", offsetof(fw::LpcRangeRecord, Changed)},
      {"PadConfigUnlock", offsetof(fw::GpioUnlockEntry, PadConfigUnlock)},
      {"OutputUnlock", offsetof(fw::GpioUnlockEntry, OutputUnlock)}};
  std::map<std::string, size_t> stated;
  for (const Row& row : Rows("| offset | field |")) {
    ASSERT_GE(row.size(), 2u);
    // std::stoul throws on a non-numeric offset cell, which fails the test.
    stated[Plain(row[1])] = std::stoul(row[0]);
  }
  EXPECT_EQ(stated, fields);
}

// Every address and port the images are built with, as the one header that sets them lists them.
TEST(IntegratingPage, AddressesAndPortsCompiledIntoTheImages) {
  // A vector, not a set: the page must list the addresses in the same order as
  // fw::PlatformAddresses.
  std::vector<std::string> expected;
  for (const fw::PlatformAddress& a : fw::PlatformAddresses)
    expected.push_back(std::string(a.name) + " " + sim::Hex(a.value, a.io ? 1 : 8) + " " +
                       (a.io ? "I/O" : "memory") + " " + a.modules);
  std::vector<std::string> stated;
  for (const Row& row : Rows("| constant | value | space | modules |")) {
    ASSERT_GE(row.size(), 4u);
    stated.push_back(Plain(row[0]) + " " + row[1] + " " + row[2] + " " + row[3]);
  }
  EXPECT_EQ(stated, expected);
}

TEST(IntegratingPage, TheSmmProtocolTheDriverWaitsFor) {
  EXPECT_NE(Page().find("**Protocol " + sim::GuidText(uefi::kSmmRequiredProtocolGuid) + "**"),
            std::string::npos);
}

TEST(IntegratingPage, FileGuidsAndDependencyExpressionsOfTheVolume) {
  const nlohmann::json layout = nlohmann::json::parse(ReadFile(BOARD_FV_LAYOUT_PATH));
  std::map<std::string, std::string> guids;
  std::map<std::string, std::vector<std::string>> depex;
  for (const auto& file : layout.at("files")) {
    // Entries without a GUID and "(pad)" files are skipped. Only named module files are compared.
    if (!file.contains("guid") || file.at("file").get<std::string>() == "(pad)") continue;
    const std::string name = file.at("file");
    guids[name] = file.at("guid");
    auto& terms = depex[name];
    for (const auto& term : file.at("depex")) terms.push_back(term.at("name"));
    // A file with no dependency terms is expected to show "TRUE" on the page.
    if (terms.empty()) terms.push_back("TRUE");
  }
  ASSERT_EQ(guids.size(), 4u);

  std::map<std::string, std::string> statedGuids;
  for (const Row& row : Rows("| module | FILE_GUID |")) statedGuids[row[0]] = row[1];
  EXPECT_EQ(statedGuids, guids);

  std::map<std::string, std::vector<std::string>> statedDepex;
  for (const Row& row : Rows("| module | term |")) {
    ASSERT_GE(row.size(), 2u);
    // The module cell is cut at its first space, e.g. "BoardDxe (DXE)" gives "BoardDxe". Terms
    // stay in page order and are compared as sequences.
    statedDepex[row[0].substr(0, row[0].find(' '))].push_back(row[1]);
  }
  EXPECT_EQ(statedDepex, depex);
}

}  // namespace
