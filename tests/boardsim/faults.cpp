/*
 * Lists the faults the scenario format can express and runs and checks a course for each.
 * SingleFaults gives each fault as a JSON merge patch on the default scenario, with the module
 * statuses it should cause and the rules naming writes it forbids. Pair joins two faults into one,
 * or refuses when their patches set the same field or disagree on dispatching a module.
 * RunScenario runs a patched default course on either build, and Problems turns its result into
 * failure messages. Flatten, Minus and Row compare a run's accesses with the healthy run's, and
 * WriteRows renders the rows as Markdown, so callers run the healthy course first and pass its
 * flattened accesses to every Row.
 */
#include "tests/boardsim/faults.h"

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>

#include "sim/course/scenario.h"
#include "sim/dxe/dxe_core.h"

namespace boardsim::faults {
namespace {

// The PEI status is 32 bits wide with its high bit at bit 31, the DXE ones are 64 bits wide with
// it at bit 63; StatusText widens the 32-bit form so both kinds print under the same names.
constexpr uint64_t kPeiUnsupported = 0x80000003;
constexpr uint64_t kDxeUnsupported = 0x8000000000000003;
constexpr uint64_t kDxeNotFound = 0x800000000000000E;

// rfind from position 0 matches only a prefix, so only an access text whose first character is W
// counts as a write.
bool IsWrite(const std::string& access) { return access.rfind("W", 0) == 0; }

// Gives the hex value after the first "<- 0x", or 0 for a read or any text without it, so bit
// tests on the result never fire for those; stoull stops at the first non-hex character, so "<-
// 0x0001AA00 x3" yields 0x1AA00 and the " x3" is ignored.
uint64_t WrittenValue(const std::string& access) {
  const size_t at = access.find("<- 0x");
  return at == std::string::npos ? 0 : std::stoull(access.substr(at + 5), nullptr, 16);
}

// A rule is a description plus a predicate over (step, access). The step is captured by value, so
// the rule outlives its argument, and it is compared whole: NoWriteIn("s3") forbids writes in the
// step named exactly "s3" and in no other.
Rule NoWriteIn(const std::string& step) {
  return {"no write in " + step,
          [step](const std::string& s, const std::string& a) { return s == step && IsWrite(a); }};
}

// No write whose text holds name (a device or a register), in any step or in one step.
Rule NoWriteTo(const std::string& name, const std::string& step = "") {
  // An empty step matches every step, and only a given step is named in the description. The name
  // is matched as a substring, so "gpio-" covers every access whose text contains it.
  return {"no write to " + name + (step.empty() ? "" : " in " + step),
          [name, step](const std::string& s, const std::string& a) {
            return (step.empty() || s == step) && IsWrite(a) && a.find(name) != std::string::npos;
          }};
}

// With no wake option set, no sleep entry sets a wake enable (GPE 105, 107, 109, 111, 112).
Rule NoWakeEnableSet() {
  // Only writes to GPE0_EN_127_96 that set at least one bit of the mask break the rule; writes
  // that clear those bits, or set only others, pass. For example, 0x00000200 & 0x0001AA00 = 0x200
  // fails, while 0x00000100 & 0x0001AA00 = 0 passes.
  return {"no wake enable set", [](const std::string&, const std::string& a) {
            return IsWrite(a) && a.find("GPE0_EN_127_96") != std::string::npos &&
                   (WrittenValue(a) & 0x0001AA00) != 0;
          }};
}

// The reset pulse of pad 0x0B0E0015 (group 14, pad 21) is asked for by "Setup" alone.
Rule NoResetPulse() { return NoWriteTo("grp14 pad21 DW0", "pei.gpio"); }

// Without the SMM handlers, sleep entries and the power button reach no hardware.
std::vector<Rule> NoSmmHandlers() {
  // Forbids every write in the three sleep steps and the power-button step, plus the resume's
  // writes to pci-0:29.6; the faults that dispatch BoardWakeSmm regardless expect only parts of
  // this list.
  return {NoWriteIn("s3"), NoWriteIn("s4"), NoWriteIn("s5"), NoWriteIn("power_button"),
          NoWriteTo("pci-0:29.6", "resume")};
}

}  // namespace

// Each fault holds a name, a merge patch, the non-zero status expected per module (a module left
// out must return 0) and its rules. Order matters: the campaign numbers courses by position
// (healthy 0, the singles 1 to N, then the pairs in list order), and ChosenPairs finds faults by
// name, so renaming one makes the matrix test's lookup fail.
std::vector<Fault> SingleFaults() {
  // Larger than the modules' buffers (2703 and 2207 bytes), or ending before the option bytes
  // (the reset byte 1801 of "Setup" stays, its wake bytes 2698-2701 and "PchSetup" bytes 18-20
  // are cut off).
  const std::string big = R"({"size": 4000})";
  // In a merge patch a null removes that key, so these entries drop the listed bytes from the
  // default variable while "size" replaces its length.
  const std::string shortSetup =
      R"({"size": 2000, "bytes": {"2698": null, "2699": null, "2700": null, "2701": null}})";
  // Same form: the bytes 18 to 20 are removed and the size is cut to 18.
  const std::string shortPchSetup =
      R"({"size": 18, "bytes": {"18": null, "19": null, "20": null}})";
  // A status of kNotDispatched means the core must refuse the module on its depex: Problems then
  // also wants a failure message saying so, and expects fewer status entries.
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
      // BoardGpioPei's depex names the variable PPI: a PI core does not dispatch it without.
      {"PEI variable PPI absent",
       R"({"pei": {"variable_ppi": false}})",
       {{"BoardGpioPei", kNotDispatched}},
       {NoWriteIn("pei.gpio")}},
      {"PEI variable PPI absent, BoardGpioPei dispatched regardless",
       R"({"pei": {"variable_ppi": false}, "dispatch": {"ignore_depex": ["BoardGpioPei"]}})",
       {},
       {NoResetPulse()}},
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
       {{"BoardDxe", kNotDispatched}},
       {NoWriteIn("dxe.board"), NoWriteIn("ready_to_boot"), NoWriteTo("gpio-", "resume")}},
      {"S3 save state absent, BoardDxe dispatched regardless",
       R"({"dxe": {"s3_save_state": false}, "dispatch": {"ignore_depex": ["BoardDxe"]}})",
       {},
       {NoWriteTo("gpio-", "resume")}},
      {"variable architectural protocol absent",
       R"({"dxe": {"variable_arch": false}})",
       {{"BoardDxe", kNotDispatched}},
       {NoWriteIn("dxe.board"), NoWriteIn("ready_to_boot")}},
      {"metronome architectural protocol absent",
       R"({"dxe": {"metronome_arch": false}})",
       {{"BoardDxe", kNotDispatched}},
       {NoWriteIn("dxe.board"), NoWriteIn("ready_to_boot")}},
      {"boot-script Write fails",
       R"({"dxe": {"boot_script_write_fails": true}})",
       {},
       {NoWriteIn("resume")}},
      {"SMBIOS protocol absent",
       R"({"smbios": {"installed": false}})",
       {{"BoardDxe", kNotDispatched}},
       {NoWriteIn("dxe.board"), NoWriteIn("ready_to_boot")}},
      {"SMBIOS protocol absent, BoardDxe dispatched regardless",
       R"({"smbios": {"installed": false}, "dispatch": {"ignore_depex": ["BoardDxe"]}})",
       {},
       {}},
      {"SMBIOS Add fails", R"({"smbios": {"add_fails": true}})", {}, {}},
      // SMM services and protocols.
      {"SMM base protocol absent",
       R"({"smm": {"base2": false}})",
       {{"BoardWakeSmm", kDxeNotFound}},
       NoSmmHandlers()},
      {"not in SMM", R"({"smm": {"in_smm": false}})", {{"BoardWakeSmm", 0}}, NoSmmHandlers()},
      {"GetSmstLocation fails",
       R"({"smm": {"get_smst_fails": true}})",
       {{"BoardWakeSmm", kDxeUnsupported}},
       NoSmmHandlers()},
      // BoardWakeSmm's depex names these four.
      {"required SMM protocol absent",
       R"({"smm": {"required_protocol": false}})",
       {{"BoardWakeSmm", kNotDispatched}},
       NoSmmHandlers()},
      {"required SMM protocol absent, BoardWakeSmm dispatched regardless",
       R"({"smm": {"required_protocol": false}, "dispatch": {"ignore_depex": ["BoardWakeSmm"]}})",
       {{"BoardWakeSmm", kDxeNotFound}},
       NoSmmHandlers()},
      {"Sx dispatch absent",
       R"({"smm": {"sx_dispatch": false}})",
       {{"BoardWakeSmm", kNotDispatched}},
       NoSmmHandlers()},
      {"Sx dispatch absent, BoardWakeSmm dispatched regardless",
       R"({"smm": {"sx_dispatch": false}, "dispatch": {"ignore_depex": ["BoardWakeSmm"]}})",
       {},
       {NoWriteIn("s3"), NoWriteIn("s4"), NoWriteIn("s5"), NoWriteTo("pci-0:29.6", "resume")}},
      {"power-button dispatch absent",
       R"({"smm": {"power_button_dispatch": false}})",
       {{"BoardWakeSmm", kNotDispatched}},
       NoSmmHandlers()},
      {"power-button dispatch absent, BoardWakeSmm dispatched regardless",
       R"({"smm": {"power_button_dispatch": false},
            "dispatch": {"ignore_depex": ["BoardWakeSmm"]}})",
       {},
       {NoWriteIn("power_button")}},
      {"SMM S3 save state absent",
       R"({"smm": {"s3_smm_save_state": false}})",
       {{"BoardWakeSmm", kNotDispatched}},
       NoSmmHandlers()},
      {"SMM S3 save state absent, BoardWakeSmm dispatched regardless",
       R"({"smm": {"s3_smm_save_state": false}, "dispatch": {"ignore_depex": ["BoardWakeSmm"]}})",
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
      {"sideband bridge absent",
       R"({"gpio": {"output_lock": {"5": "0x00040000"}}, "sideband": {"present": false}})",
       {},
       {}},
      // The pad that powers up output-locked is what makes BoardGpioPei send lock messages.
      {"sideband messages fail",
       R"({"gpio": {"output_lock": {"5": "0x00040000"}},
           "sideband": {"responses": [1, 2, 3, 1, 2, 3, 1, 2, 3]}})",
       {},
       {}},
      {"sideband slow",
       R"({"gpio": {"output_lock": {"5": "0x00040000"}}, "sideband": {"busy_reads": 1000}})",
       {},
       {}},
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
      // Pad 18 locked before our firmware ran, or left out of the record the lock step reads:
      // the resume's park of it is dropped, nothing else changes.
      {"pad 18 output-locked at power-on",
       R"({"gpio": {"output_lock": {"5": "0x00040000"}}})",
       {},
       {}},
      {"GpioUnlockRecord without pad 18",
       R"({"platform": {"record_misses": ["0x0B050012"]}})",
       {},
       {}},
      {"platform lock step off", R"({"platform": {"lock_step": false}})", {}, {}},
      {"generic range slots all taken",
       R"({"lpc": {"target0_slots": ["0x00041001", "0x00041101", "0x00041201", "0x00041301"]}})",
       {},
       {NoWriteTo("MIRROR_GEN_RANGE")}},
      {"port 0xCF8 left set", R"({"lpc": {"cf8": "0x8000F8FC"}})", {}, {}},
      {"Super I/O absent", R"({"super_io": {"present": false}})", {}, {}},
      // The fixed decode of 0x4E never opens: the probe and the script reach no device.
      {"LPC enables stuck", R"({"lpc": {"enables_stuck": true}})", {}, {NoWriteTo("super-io")}},
      {"Super I/O of another vendor", R"({"super_io": {"vendor_id": "0x1234"}})", {}, {}},
      {"Super I/O entry key differs", R"({"super_io": {"entry_keys": ["0x55"]}})", {}, {}},
      {"on-board PCI function absent", R"({"onboard_pci": {"present": false}})", {}, {}},
      {"watchdog absent", R"({"watchdog": {"present": false}})", {}, {}},
      {"interrupts disabled", R"({"cpu": {"interrupts_enabled": false}})", {}, {}},
  };
}

// Pairs the matrix test runs on the host build, by fault name; each name must exist in
// SingleFaults and Pair must accept each pair, or the test fails.
std::vector<std::pair<std::string, std::string>> ChosenPairs() {
  return {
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
      {"LPC enables stuck", "Super I/O absent"},
      {"pad 18 output-locked at power-on", "platform lock step off"},
      {"GpioUnlockRecord without pad 18", "PEI CreateHob fails"},
      {"variable reads fail", "SMM S3 save state absent"},
  };
}

namespace {

// The fields a patch sets, as JSON pointers to its leaves (a list counts as one leaf).
void Leaves(const nlohmann::json& j, const std::string& at, std::vector<std::string>& out) {
  // A leaf is any value that is not an object, or an empty object, so arrays and nulls count as
  // one field. {"pei": {"variable_ppi": false}} yields "/pei/variable_ppi", and the patch "{}"
  // yields the root path "".
  if (!j.is_object() || j.empty()) {
    out.push_back(at);
    return;
  }
  for (const auto& [key, value] : j.items()) Leaves(value, at + "/" + key, out);
}

// Objects present in both are merged key by key; any other value from b replaces a's. Pair calls
// this only after ruling out overlapping leaves, so no field of a is lost, and nulls are kept so
// they still delete fields when the patch is applied.
nlohmann::json Union(nlohmann::json a, const nlohmann::json& b) {
  for (const auto& [key, value] : b.items()) {
    if (a.contains(key) && a[key].is_object() && value.is_object()) {
      a[key] = Union(a[key], value);
    } else {
      a[key] = value;
    }
  }
  return a;
}

// Faults that take another's effect away. With an LpcRangeHob already in the list BoardSioPei
// creates none, so a failing CreateHob changes nothing.
bool Masks(const Fault& a, const Fault& b) {
  // Each entry is (masking, masked): in a pair holding both, the masked fault's statuses and rules
  // are left out, since its effect never shows.
  static const std::pair<const char*, const char*> kMasked[] = {
      {"LpcRangeHob full of other blocks", "PEI CreateHob fails"}};
  for (const auto& [masking, masked] : kMasked) {
    if (a.name == masking && b.name == masked) return true;
  }
  return false;
}

// Two paths overlap when they are equal or one is an ancestor of the other. The '/' check keeps
// "/smm/sx" apart from "/smm/sx_dispatch", while "/gpio" and "/gpio/output_lock" overlap. The root
// path "" overlaps every path, so a "{}" patch pairs with nothing.
bool Overlap(const std::string& a, const std::string& b) {
  const std::string& shorter = a.size() < b.size() ? a : b;
  const std::string& longer = a.size() < b.size() ? b : a;
  return longer.compare(0, shorter.size(), shorter) == 0 &&
         (longer.size() == shorter.size() || longer[shorter.size()] == '/');
}

}  // namespace

// Returns nullopt when the patches share a field, or when one fault expects a module not to be
// dispatched while the joined patch dispatches that module regardless. Otherwise the result is
// named "a + b", with both faults' statuses and rules except the masked ones.
std::optional<Fault> Pair(const Fault& a, const Fault& b) {
  const nlohmann::json pa = nlohmann::json::parse(a.patch), pb = nlohmann::json::parse(b.patch);
  std::vector<std::string> la, lb;
  Leaves(pa, "", la);
  Leaves(pb, "", lb);
  for (const std::string& x : la) {
    for (const std::string& y : lb) {
      if (Overlap(x, y)) return std::nullopt;
    }
  }
  // Both patches' fields, nulls (which remove a field of the scenario) kept.
  nlohmann::json patch = Union(pa, pb);
  // A fault that keeps a module from being dispatched and one that dispatches it regardless
  // describe two different integrations: not a pair.
  const nlohmann::json ignored = patch.contains("dispatch")
                                     ? patch["dispatch"].value("ignore_depex", nlohmann::json())
                                     : nlohmann::json();
  // The ignore list comes from the joined patch, so each fault is checked against the other's. For
  // example, "S3 save state absent" (BoardDxe not dispatched) with "SMBIOS protocol absent,
  // BoardDxe dispatched regardless" sets no common field but is refused here.
  for (const Fault* f : {&a, &b}) {
    for (const auto& [module, s] : f->status) {
      if (s == kNotDispatched && ignored.is_array() &&
          std::find(ignored.begin(), ignored.end(), module) != ignored.end())
        return std::nullopt;
    }
  }
  Fault pair{a.name + " + " + b.name, patch.dump(), {}, {}};
  // map::insert keeps the first value for a module already present, so on a clash a's status wins
  // over b's, until the loop below forces kNotDispatched over either.
  for (const Fault* f : {&a, &b}) {
    const Fault& other = f == &a ? b : a;
    if (Masks(other, *f)) continue;
    pair.status.insert(f->status.begin(), f->status.end());
    pair.rules.insert(pair.rules.end(), f->rules.begin(), f->rules.end());
  }
  // A core that does not dispatch a module never runs it, whatever the other fault would do.
  for (const Fault* f : {&a, &b}) {
    // For example, "SMM base protocol absent" with "Sx dispatch absent": BoardWakeSmm first gets
    // kDxeNotFound from a, b's kNotDispatched is not inserted, and this loop sets it to
    // kNotDispatched.
    for (const auto& [module, s] : f->status) {
      if (s == kNotDispatched) pair.status[module] = kNotDispatched;
    }
  }
  return pair;
}

// Applies the patch to the default scenario as an RFC 7386 merge patch, parses it under the name
// "fault", chooses the build and runs the whole course, discarding the printed summary. A patch
// that is not valid JSON makes parse throw, which the campaign records as a failing row.
CourseResult RunScenario(const std::string& patch, const std::string& outDir, bool images) {
  nlohmann::json scenario = nlohmann::json::parse(DefaultScenarioJson());
  scenario.merge_patch(nlohmann::json::parse(patch));
  Scenario s = ParseScenario(scenario.dump(), "fault");
  s.images.enabled = images;
  std::ostringstream summary;
  return RunCourse(s, summary, outDir, true);
}

// Returns messages rather than asserting, so the gtest matrix and the campaign share the same
// checks; an empty result means the course passed.
std::vector<std::string> Problems(const std::string& name, const CourseResult& result,
                                  const std::map<std::string, uint64_t>& status,
                                  const std::vector<Rule>& rules) {
  std::vector<std::string> problems;
  if (!result.guard.empty()) problems.push_back(name + ": stopped by the guard " + result.guard);
  // The four entries of the boot, and the PEI modules again at each of the two resumes.
  size_t dispatched = 4, peiDispatched = 2;
  // The expected number of statuses drops by one for each module not dispatched, and a PEI module
  // also drops its run at each of the two resumes. With all dispatched, 4 + 2*2 = 8; without
  // BoardGpioPei, 3 + 2*1 = 5; without BoardDxe, 3 + 2*2 = 7.
  for (const auto& [module, s] : status) {
    if (s != kNotDispatched) continue;
    --dispatched;
    if (module == "BoardSioPei" || module == "BoardGpioPei") --peiDispatched;
    // A module not dispatched must also appear among the course's failures with a message starting
    // with this text; only the prefix is matched, so the depex details after it can change.
    const std::string said = module + " not dispatched: its depex needs ";
    const bool listed = std::any_of(result.failures.begin(), result.failures.end(),
                                    [&](const auto& f) { return f.second.rfind(said, 0) == 0; });
    if (!listed) problems.push_back(name + ": no failure says \"" + said + "...\"");
  }
  const size_t statuses = dispatched + 2 * peiDispatched;
  if (result.statuses.size() != statuses)
    problems.push_back(name + ": " + std::to_string(result.statuses.size()) +
                       " module statuses, not " + std::to_string(statuses));
  // Each recorded status is checked against the expected one, which is 0 when the fault names none
  // for that module; a module expected not to be dispatched that still has a status is reported as
  // having run.
  for (const auto& [module, s] : result.statuses) {
    const auto it = status.find(module);
    const uint64_t expected = it == status.end() ? 0 : it->second;
    if (expected == kNotDispatched) {
      problems.push_back(name + ": " + module + " ran (returned " + StatusText(s) +
                         "), though its core must not dispatch it");
    } else if (s != expected) {
      problems.push_back(name + ": " + module + " returned " + StatusText(s) + ", not " +
                         StatusText(expected));
    }
  }
  // Every rule is tested on every access of every step, so one rule can report many problems in
  // one course.
  for (const Rule& rule : rules) {
    for (const StepAccesses& step : result.steps) {
      for (const std::string& access : step.accesses) {
        if (rule.forbidden(step.step, access))
          problems.push_back(name + ": " + rule.what + ", but " + step.step + " did " + access);
      }
    }
  }
  return problems;
}

// Prefixes each access with its step and drops accesses whose text contains " pm-timer", giving
// the course-wide list that Row compares.
std::vector<std::string> Flatten(const CourseResult& r) {
  std::vector<std::string> all;
  for (const StepAccesses& s : r.steps) {
    for (const std::string& a : s.accesses) {
      if (a.find(" pm-timer") == std::string::npos) all.push_back(s.step + ": " + a);
    }
  }
  return all;
}

// A multiset difference: both copies are sorted, so order does not count, and set_difference
// counts duplicates. An access done three times in a run and twice in the healthy one appears once
// in the result.
std::vector<std::string> Minus(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::vector<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// added is what the run has beyond the healthy run, and removed the reverse; the healthy run
// compared with itself gives two empty lists.
MatrixRow Row(const std::string& name, const CourseResult& result,
              const std::vector<std::string>& healthy, std::vector<std::string> problems) {
  const std::vector<std::string> all = Flatten(result);
  return {name, result.statuses, Minus(all, healthy), Minus(healthy, all), std::move(problems)};
}

// A 32-bit value with bit 31 set gets that bit moved to bit 63, e.g. 0x80000003 becomes
// 0x8000000000000003. Values with upper bits set, or with bit 31 clear, pass unchanged.
std::string StatusText(uint64_t status) {
  if (status >> 32 == 0 && (status & 0x80000000u)) status = (status & 0x7FFFFFFFu) | (1ull << 63);
  return sim::StatusText(status);
}

// Writes one table line per row, then one section per row that differs from the healthy run or has
// problems.
void WriteRows(std::ostream& md, const std::vector<MatrixRow>& rows) {
  static const char* const kModules[] = {"BoardSioPei", "BoardGpioPei", "BoardWakeSmm", "BoardDxe"};
  md << "| fault | BoardSioPei | BoardGpioPei | BoardWakeSmm | BoardDxe | accesses |\n"
     << "|---|---|---|---|---|---|\n";
  for (const MatrixRow& r : rows) {
    std::map<std::string, std::string> status;
    // A module with no status in the row shows as "not dispatched".
    for (const char* m : kModules) status[m] = "not dispatched";
    for (const auto& [module, s] : r.statuses) status[module] = StatusText(s);
    // A row with any problem is marked after its name; the last column shows only counts, e.g. "+3
    // -1".
    md << "| " << r.name << (r.problems.empty() ? "" : " **(fails)**");
    for (const char* m : kModules) md << " | " << (status.count(m) ? status[m] : "-");
    md << " | +" << r.added.size() << " -" << r.removed.size() << " |\n";
  }
  // The limit of 12 matches kListed in the campaign, which keeps only the first 12 and pads the
  // lists back to their full counts with empty strings when merging, so the "... more" lines still
  // give true totals.
  md << "\n## Accesses that differ from the healthy run\n\nAt most 12 of each kind per fault; "
        "each access is prefixed with its step.\n";
  for (const MatrixRow& r : rows) {
    // Rows with no difference and no problem get no section; a row with problems but no difference
    // in accesses gets its problems but no code block.
    if (r.added.empty() && r.removed.empty() && r.problems.empty()) continue;
    md << "\n### " << r.name << "\n\n";
    for (const std::string& p : r.problems) md << "- **" << p << "**\n";
    if (!r.problems.empty()) md << "\n";
    if (r.added.empty() && r.removed.empty()) continue;
    md << "```\n";
    for (size_t i = 0; i < std::min<size_t>(12, r.added.size()); ++i)
      md << "+ " << r.added[i] << "\n";
    if (r.added.size() > 12) md << "+ ... " << r.added.size() - 12 << " more\n";
    for (size_t i = 0; i < std::min<size_t>(12, r.removed.size()); ++i)
      md << "- " << r.removed[i] << "\n";
    if (r.removed.size() > 12) md << "- ... " << r.removed.size() - 12 << " more\n";
    md << "```\n";
  }
}

}  // namespace boardsim::faults
