// The fault matrix: the whole course of the default scenario, once for every fault the scenario
// format can express (one at a time) and once for each of a chosen set of pairs. Each run must
// finish, give each module the status its behaviour gives for that fault, and write nothing the
// fault forbids. The matrix (fault x module -> status, and the accesses that differ from the
// healthy run) goes to fault_matrix.md in the build tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "sim/dxe/dxe_core.h"
#include "tools/boardsim/course.h"
#include "tools/boardsim/scenario.h"

namespace boardsim {
namespace {

constexpr uint64_t kPeiUnsupported = 0x80000003;
constexpr uint64_t kDxeUnsupported = 0x8000000000000003;
constexpr uint64_t kDxeNotFound = 0x800000000000000E;

const char* const kModules[] = {"BoardSioPei", "BoardGpioPei", "BoardWakeSmm", "BoardDxe"};

// A write the fault forbids: its description and the test on one access of one step.
struct Rule {
  std::string what;
  std::function<bool(const std::string& step, const std::string& access)> forbidden;
};

bool IsWrite(const std::string& access) { return access.rfind("W", 0) == 0; }

uint64_t WrittenValue(const std::string& access) {
  const size_t at = access.find("<- 0x");
  return at == std::string::npos ? 0 : std::stoull(access.substr(at + 5), nullptr, 16);
}

Rule NoWriteIn(const std::string& step) {
  return {"no write in " + step,
          [step](const std::string& s, const std::string& a) { return s == step && IsWrite(a); }};
}

// No write whose text holds name (a device or a register), in any step or in one step.
Rule NoWriteTo(const std::string& name, const std::string& step = "") {
  return {"no write to " + name + (step.empty() ? "" : " in " + step),
          [name, step](const std::string& s, const std::string& a) {
            return (step.empty() || s == step) && IsWrite(a) && a.find(name) != std::string::npos;
          }};
}

// With no wake option set, no sleep entry sets a wake enable (GPE 105, 107, 109, 111, 112).
Rule NoWakeEnableSet() {
  return {"no wake enable set", [](const std::string&, const std::string& a) {
            return IsWrite(a) && a.find("GPE0_EN_127_96") != std::string::npos &&
                   (WrittenValue(a) & 0x0001AA00) != 0;
          }};
}

// The reset pulse of pad 0x0B0E0015 (group 14, pad 21) is asked for by "Setup" alone.
Rule NoResetPulse() { return NoWriteTo("grp14 pad21 DW0", "pei.gpio"); }

// Without the SMM handlers, sleep entries and the power button reach no hardware.
std::vector<Rule> NoSmmHandlers() {
  return {NoWriteIn("s3"), NoWriteIn("s4"), NoWriteIn("s5"), NoWriteIn("power_button"),
          NoWriteTo("pci-0:29.6", "resume")};
}

struct Fault {
  std::string name;
  std::string patch;                       // JSON merged into the default scenario
  std::map<std::string, uint64_t> status;  // modules that do not return EFI_SUCCESS
  std::vector<Rule> rules;
};

std::vector<Fault> SingleFaults() {
  // Larger than the modules' buffers (2703 and 2207 bytes), or ending before the option bytes
  // (the reset byte 1801 of "Setup" stays, its wake bytes 2698-2701 and "PchSetup" bytes 18-20
  // are cut off).
  const std::string big = R"({"size": 4000})";
  const std::string shortSetup =
      R"({"size": 2000, "bytes": {"2698": null, "2699": null, "2700": null, "2701": null}})";
  const std::string shortPchSetup =
      R"({"size": 18, "bytes": {"18": null, "19": null, "20": null}})";
  return {
      // Variables: absent, shorter than the module's buffer, larger than it, failing reads.
      {"Setup absent",
       R"({"variables": {"Setup": {"present": false}}})",
       {},
       {NoResetPulse(), NoWakeEnableSet()}},
      {"Setup short", R"({"variables": {"Setup": )" + shortSetup + "}}", {}, {NoWakeEnableSet()}},
      {"Setup too large",
       R"({"variables": {"Setup": )" + big + "}}",
       {},
       {NoResetPulse(), NoWakeEnableSet()}},
      {"PchSetup absent", R"({"variables": {"PchSetup": {"present": false}}})", {}, {}},
      {"PchSetup short", R"({"variables": {"PchSetup": )" + shortPchSetup + "}}", {}, {}},
      {"PchSetup too large", R"({"variables": {"PchSetup": )" + big + "}}", {}, {}},
      {"variable reads fail",
       R"({"variables": {"reads_fail": true}})",
       {},
       {NoResetPulse(), NoWakeEnableSet()}},
      // PEI services and PPIs.
      {"PEI variable PPI absent", R"({"pei": {"variable_ppi": false}})", {}, {NoResetPulse()}},
      {"PEI stall PPI absent", R"({"pei": {"stall_ppi": false}})", {}, {}},
      {"PEI CreateHob fails",
       R"({"pei": {"create_hob_fails": true}})",
       {{"BoardSioPei", kPeiUnsupported}},
       {NoWriteTo("super-io", "pei.sio"), NoWriteTo("MIRROR_GEN_RANGE")}},
      {"LpcRangeHob full of other blocks",
       R"({"pei": {"lpc_range_hob": [{"start": "0x1000", "end": "0x100F"},
            {"start": "0x1100", "end": "0x110F"}, {"start": "0x1200", "end": "0x120F"},
            {"start": "0x1300", "end": "0x130F"}]}})",
       {},
       {NoWriteTo("MIRROR_GEN_RANGE")}},
      // DXE services and protocols.
      {"DXE Stall absent", R"({"dxe": {"stall": false}})", {}, {}},
      {"DXE CreateEventEx fails",
       R"({"dxe": {"create_event_fails": true}})",
       {},
       {NoWriteIn("ready_to_boot")}},
      {"S3 save state absent",
       R"({"dxe": {"s3_save_state": false}})",
       {},
       {NoWriteTo("gpio-", "resume")}},
      {"boot-script Write fails",
       R"({"dxe": {"boot_script_write_fails": true}})",
       {},
       {NoWriteIn("resume")}},
      {"SMBIOS protocol absent", R"({"smbios": {"installed": false}})", {}, {}},
      {"SMBIOS Add fails", R"({"smbios": {"add_fails": true}})", {}, {}},
      // SMM services and protocols.
      {"SMM base protocol absent",
       R"({"smm": {"base2": false}})",
       {{"BoardWakeSmm", kDxeNotFound}},
       NoSmmHandlers()},
      {"not in SMM", R"({"smm": {"in_smm": false}})", {}, NoSmmHandlers()},
      {"GetSmstLocation fails",
       R"({"smm": {"get_smst_fails": true}})",
       {{"BoardWakeSmm", kDxeUnsupported}},
       NoSmmHandlers()},
      {"required SMM protocol absent",
       R"({"smm": {"required_protocol": false}})",
       {{"BoardWakeSmm", kDxeNotFound}},
       NoSmmHandlers()},
      {"Sx dispatch absent",
       R"({"smm": {"sx_dispatch": false}})",
       {},
       {NoWriteIn("s3"), NoWriteIn("s4"), NoWriteIn("s5"), NoWriteTo("pci-0:29.6", "resume")}},
      {"power-button dispatch absent",
       R"({"smm": {"power_button_dispatch": false}})",
       {},
       {NoWriteIn("power_button")}},
      {"SMM S3 save state absent",
       R"({"smm": {"s3_smm_save_state": false}})",
       {},
       {NoWriteTo("pci-0:29.6", "resume")}},
      {"SMM Register fails",
       R"({"smm": {"register_fails": true}})",
       {},
       {NoWriteIn("s3"), NoWriteIn("s4"), NoWriteIn("s5"), NoWriteIn("power_button")}},
      // Devices: absent, stuck, failing.
      {"SPI controller absent", R"({"spi": {"present": false}})", {}, {NoWriteTo("spi ")}},
      {"SPI status stuck at 0x10", R"({"spi": {"status": "stuck_0x10"}})", {}, {}},
      {"SPI status stuck at 0x18", R"({"spi": {"status": "stuck_0x18"}})", {}, {}},
      {"SPI register 0x48 never zero", R"({"spi": {"register_48_never_zero": true}})", {}, {}},
      {"SPI register 0x0C busy", R"({"spi": {"register_0c_busy_reads": 100000}})", {}, {}},
      {"sideband bridge absent", R"({"sideband": {"present": false}})", {}, {}},
      {"sideband messages fail",
       R"({"sideband": {"responses": [1, 2, 3, 1, 2, 3, 1, 2, 3]}})",
       {},
       {}},
      {"sideband slow", R"({"sideband": {"busy_reads": 1000}})", {}, {}},
      {"board pads not the host's",
       R"({"gpio": {"ownership": {"0x0B050012": 1, "0x0B120006": 2, "0x0B08000B": 3,
            "0x0B100009": 1, "0x0B010008": 1}}})",
       {},
       // Neither configured nor parked; their boot-script entries are written all the same, so
       // resume does touch the parked ones.
       {NoWriteTo("grp5 pad18 DW", "pei.gpio"), NoWriteTo("grp18 pad6 DW", "pei.gpio"),
        NoWriteTo("grp16 pad9 DW", "pei.gpio"), NoWriteTo("grp5 pad18 DW", "dxe.board"),
        NoWriteTo("grp18 pad6 DW", "dxe.board")}},
      {"pads locked",
       R"({"gpio": {"pad_config_lock": {"1": "0xFFFFFFFF", "5": "0xFFFFFFFF"},
                          "output_lock": {"14": "0xFFFFFFFF", "18": "0xFFFFFFFF"}}})",
       {},
       {}},
      {"host ownership cleared", R"({"gpio": {"host_ownership": {"5": 0, "18": 0}}})", {}, {}},
      {"generic range slots all taken",
       R"({"lpc": {"target0_slots": ["0x00041001", "0x00041101", "0x00041201", "0x00041301"]}})",
       {},
       {NoWriteTo("MIRROR_GEN_RANGE")}},
      {"port 0xCF8 left set", R"({"lpc": {"cf8": "0x8000F8FC"}})", {}, {}},
      {"Super I/O absent", R"({"super_io": {"present": false}})", {}, {}},
      {"Super I/O of another vendor", R"({"super_io": {"vendor_id": "0x1234"}})", {}, {}},
      {"Super I/O entry key differs", R"({"super_io": {"entry_keys": ["0x55"]}})", {}, {}},
      {"on-board PCI function absent", R"({"onboard_pci": {"present": false}})", {}, {}},
      {"watchdog absent", R"({"watchdog": {"present": false}})", {}, {}},
      {"interrupts disabled", R"({"cpu": {"interrupts_enabled": false}})", {}, {}},
  };
}

// Pairs chosen where two faults meet in one module or one step.
const std::pair<const char*, const char*> kPairs[] = {
    {"PEI CreateHob fails", "generic range slots all taken"},
    {"PEI variable PPI absent", "PEI stall PPI absent"},
    {"Setup absent", "PchSetup absent"},
    {"SPI controller absent", "sideband bridge absent"},
    {"sideband messages fail", "pads locked"},
    {"board pads not the host's", "PEI CreateHob fails"},
    {"SMM base protocol absent", "S3 save state absent"},
    {"Sx dispatch absent", "power-button dispatch absent"},
    {"DXE CreateEventEx fails", "boot-script Write fails"},
    {"SMBIOS Add fails", "watchdog absent"},
    {"Super I/O absent", "LpcRangeHob full of other blocks"},
    {"variable reads fail", "SMM S3 save state absent"},
};

struct CourseRun {
  std::string name;
  CourseResult result;
  std::vector<std::string> added, removed;  // accesses only in this run, only in the healthy one
};

CourseResult RunScenario(const std::string& patch, const std::string& outDir) {
  nlohmann::json scenario = nlohmann::json::parse(DefaultScenarioJson());
  scenario.merge_patch(nlohmann::json::parse(patch));
  std::ostringstream summary;
  return RunCourse(ParseScenario(scenario.dump(), "fault"), summary, outDir);
}

// Every access but the PM timer's reads, whose values only tell the time.
std::vector<std::string> Flatten(const CourseResult& r) {
  std::vector<std::string> all;
  for (const StepAccesses& s : r.steps) {
    for (const std::string& a : s.accesses) {
      if (a.find(" pm-timer") == std::string::npos) all.push_back(s.step + ": " + a);
    }
  }
  return all;
}

// Accesses of a that b does not have, counted as multisets.
std::vector<std::string> Minus(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::vector<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// The simulator's status names; a PEI status is 32-bit, its error bit is bit 31.
std::string StatusText(uint64_t status) {
  if (status >> 32 == 0 && (status & 0x80000000u)) status = (status & 0x7FFFFFFFu) | (1ull << 63);
  return sim::StatusText(status);
}

void WriteMatrix(const std::vector<CourseRun>& runs, size_t faults, size_t pairs) {
  std::ofstream md(FAULT_MATRIX_FILE);
  size_t moduleRuns = 0;
  for (const CourseRun& r : runs) moduleRuns += r.result.statuses.size();
  md << "# Fault matrix\n\n"
     << "Written by the test FaultMatrix.WholeCourseOncePerFault: the default scenario's whole "
        "course once healthy, once for each of "
     << faults << " faults and once for each of " << pairs << " pairs of them (" << runs.size()
     << " courses, " << moduleRuns
     << " module runs). Status: what each module's entry returned. Accesses: how many register "
        "accesses the run has that the healthy one has not (+) and the other way round (-), "
        "counted over the whole course regardless of order and time, the PM timer's reads left "
        "out.\n\n"
     << "| fault | BoardSioPei | BoardGpioPei | BoardWakeSmm | BoardDxe | accesses |\n"
     << "|---|---|---|---|---|---|\n";
  for (const CourseRun& r : runs) {
    std::map<std::string, std::string> status;
    for (const auto& [module, s] : r.result.statuses) status[module] = StatusText(s);
    md << "| " << r.name;
    for (const char* m : kModules) md << " | " << (status.count(m) ? status[m] : "-");
    md << " | +" << r.added.size() << " -" << r.removed.size() << " |\n";
  }
  md << "\n## Accesses that differ from the healthy run\n\nAt most 12 of each kind per fault; "
        "each access is prefixed with its step.\n";
  for (const CourseRun& r : runs) {
    if (r.added.empty() && r.removed.empty()) continue;
    md << "\n### " << r.name << "\n\n```\n";
    for (size_t i = 0; i < std::min<size_t>(12, r.added.size()); ++i)
      md << "+ " << r.added[i] << "\n";
    if (r.added.size() > 12) md << "+ ... " << r.added.size() - 12 << " more\n";
    for (size_t i = 0; i < std::min<size_t>(12, r.removed.size()); ++i)
      md << "- " << r.removed[i] << "\n";
    if (r.removed.size() > 12) md << "- ... " << r.removed.size() - 12 << " more\n";
    md << "```\n";
  }
}

void Check(const std::string& name, const CourseResult& result,
           const std::map<std::string, uint64_t>& expected, const std::vector<Rule>& rules) {
  ASSERT_EQ(result.statuses.size(), 4u) << name;
  for (const auto& [module, status] : result.statuses) {
    const auto it = expected.find(module);
    EXPECT_EQ(status, it == expected.end() ? 0u : it->second) << name << ": " << module;
  }
  for (const Rule& rule : rules) {
    for (const StepAccesses& step : result.steps) {
      for (const std::string& access : step.accesses) {
        EXPECT_FALSE(rule.forbidden(step.step, access))
            << name << ": " << rule.what << ", but " << step.step << " did " << access;
      }
    }
  }
}

TEST(FaultMatrix, WholeCourseOncePerFault) {
  const std::string outDir = ::testing::TempDir() + "fault_matrix_out";
  const std::vector<Fault> faults = SingleFaults();
  std::vector<CourseRun> runs;
  runs.push_back({"(healthy)", RunScenario("{}", outDir), {}, {}});
  Check("healthy", runs[0].result, {}, {});
  const std::vector<std::string> healthy = Flatten(runs[0].result);

  auto add = [&](const std::string& name, const CourseResult& result) {
    const std::vector<std::string> all = Flatten(result);
    runs.push_back({name, result, Minus(all, healthy), Minus(healthy, all)});
  };
  for (const Fault& f : faults) {
    const CourseResult result = RunScenario(f.patch, outDir);
    Check(f.name, result, f.status, f.rules);
    add(f.name, result);
  }
  for (const auto& [first, second] : kPairs) {
    auto find = [&](const char* name) {
      auto it = std::find_if(faults.begin(), faults.end(),
                             [&](const Fault& f) { return f.name == name; });
      EXPECT_NE(it, faults.end()) << name;
      return it;
    };
    const auto a = find(first), b = find(second);
    if (a == faults.end() || b == faults.end()) continue;
    nlohmann::json patch = nlohmann::json::parse(a->patch);
    patch.merge_patch(nlohmann::json::parse(b->patch));
    const std::string name = a->name + " + " + b->name;
    const CourseResult result = RunScenario(patch.dump(), outDir);
    std::map<std::string, uint64_t> status = a->status;
    status.insert(b->status.begin(), b->status.end());
    std::vector<Rule> rules = a->rules;
    rules.insert(rules.end(), b->rules.begin(), b->rules.end());
    Check(name, result, status, rules);
    add(name, result);
  }
  WriteMatrix(runs, faults.size(), std::size(kPairs));
}

}  // namespace
}  // namespace boardsim
