/*
 * Turns scenario JSON into a Scenario by reading it over the built-in scenario, which is itself
 * parsed once with every field required. ParseScenario copies that default, renames it after the
 * source, and hands it to ReadOver. ReadOver reads the top-level fields and then each section
 * through its own reader, in the fixed order of kSections. Each section's ObjectReader is finished
 * before the next one starts, so the first unknown or misspelt field stops the read. Name tables
 * map between step and SPI-status names and their enum values in both directions. ReadScenarioFile
 * fetches a file's text under a size cap before it is parsed.
 */
#include "sim/course/scenario.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "platform/handoff.h"
#include "platform/setup_variables.h"
#include "sim/course/scenario_reader.h"
#include "sim/devices/gpio_communities.h"
#include "sim/text.h"

namespace boardsim {

namespace {

// A value of the scenario that is written by name; each table is the one list of those names.
template <typename T>
struct Named {
  T value;
  const char* name;
};

// Lists the steps in the enumeration's order, so StepNames and the choices a course may name come
// out in that order too.
constexpr Named<Step> kSteps[] = {
    {Step::PeiSio, "pei.sio"},
    {Step::PeiGpio, "pei.gpio"},
    {Step::SmmWake, "smm.wake"},
    {Step::DxeBoard, "dxe.board"},
    {Step::ReadyToBoot, "ready_to_boot"},
    {Step::S3, "s3"},
    {Step::Resume, "resume"},
    {Step::S4, "s4"},
    {Step::S5, "s5"},
    {Step::PowerButton, "power_button"},
};

// The only status names a scenario may give; "status" is checked against these with Choice before
// ValueOf converts it.
constexpr Named<sim::SpiStatusBehaviour> kSpiStatuses[] = {
    {sim::SpiStatusBehaviour::Healthy, "healthy"},
    {sim::SpiStatusBehaviour::Stuck0x10, "stuck_0x10"},
    {sim::SpiStatusBehaviour::Stuck0x18, "stuck_0x18"},
};

// Copies the names in table order; the result serves both as the allowed choices for the reader
// and as the public name lists.
template <typename T, size_t N>
std::vector<std::string> NamesOf(const Named<T> (&table)[N]) {
  std::vector<std::string> names;
  for (const Named<T>& entry : table) names.push_back(entry.name);
  return names;
}

// Returns "?" for a value that has no entry, so a caller always gets a printable string.
template <typename T, size_t N>
const char* NameOf(const Named<T> (&table)[N], T value) {
  for (const Named<T>& entry : table) {
    if (entry.value == value) return entry.name;
  }
  return "?";
}

// The value of a name the reader has already checked against the table.
template <typename T, size_t N>
T ValueOf(const Named<T> (&table)[N], const std::string& name) {
  for (const Named<T>& entry : table) {
    if (name == entry.name) return entry.value;
  }
  // Only reachable if a caller passes a name the reader did not first check against the same
  // table, which is a programming error rather than bad input, hence logic_error rather than
  // ScenarioError.
  throw std::logic_error("no such name: " + name);
}

// A byte offset as a key of a variable's "bytes".
std::string Quoted(uint32_t number) { return "\"" + std::to_string(number) + "\""; }

// The built-in scenario names every field the reader knows (ParseDefault checks that it does); a
// scenario file is read over it, so a field the file leaves out keeps this value. The variables'
// sizes and the offsets of the options it sets (all four wake options among them) are the
// firmware's own (platform/setup_variables.h).
static_assert(fw::WakeOptionsCount == 4);
// JSON has neither hex literals nor numeric object keys, so registers are written as "0x..."
// strings and byte offsets as quoted decimals through Quoted. ParseUnsigned and Key accept both
// forms. The offsets and sizes are pasted in from the firmware constants at compile time rather
// than repeated as literals.
const std::string kDefaultScenario = R"({
  "description": "A healthy board: one boot, one S3 sleep and resume, a second S3 entry, then S4, S5 and the power button",
  "course": ["pei.sio", "pei.gpio", "smm.wake", "dxe.board", "ready_to_boot",
             "s3", "resume", "s3", "resume", "s4", "s5", "power_button"],
  "sleep_ms": 1000,
  "images": { "enabled": false, "pei_stack_bytes": 65536, "instruction_budget": 20000000000 },
  "cpu": { "interrupts_enabled": true, "spin_iteration_ps": 556 },
  "variables": {
    "Setup": { "present": true, "size": )" +
                                     std::to_string(fw::SetupVariableSize) + R"(,
               "bytes": { )" + Quoted(fw::PadPulseEnableOffset) +
                                     ": 1, " + Quoted(fw::WakeOptionsOffset) + ": 1, " +
                                     Quoted(fw::WakeOptionsOffset + 1) + ": 1, " +
                                     Quoted(fw::WakeOptionsOffset + 2) + ": 1, " +
                                     Quoted(fw::WakeOptionsOffset + 3) + R"(: 1 } },
    "PchSetup": { "present": true, "size": )" +
                                     std::to_string(fw::PchSetupSize) + R"(,
                  "bytes": { )" + Quoted(fw::PchSetupWatchdogEnable) +
                                     ": 1, " + Quoted(fw::PchSetupWatchdogHalt) + ": 0, " +
                                     Quoted(fw::PchSetupWatchdogTimeout) + R"(: "0x2C", )" +
                                     Quoted(fw::PchSetupWatchdogTimeout + 1) + R"(: "0x01" } },
    "reads_fail": false
  },
  "pm_timer": { "start": "0xFFF000", "ticks_per_read": 1 },
  "spi": { "present": true, "identifier": "0x4B2B", "control0": 0, "clock": "0x00640003",
           "status": "healthy", "status_busy_reads": 0, "status_fifo_full_reads": 0,
           "register_48_never_zero": false, "register_48_busy_reads": 0,
           "register_0c_busy_reads": 0 },
  "gpe0": { "status": "0xFFFFFFFF", "enable": 0 },
  "onboard_pci": { "present": true, "bar0": "0xFE010000", "bar1": "0xFE011000", "command": 0 },
  "pei": { "variable_ppi": true, "stall_ppi": true, "create_hob_fails": false,
           "lpc_range_hob": null },
  "gpio": {
    "ownership": {},
    "pad_config": { "0x0B0E0015": ["0x00000201"] },
    "pad_config_lock": {},
    "output_lock": {},
    "host_ownership": {}
  },
  "sideband": { "present": true, "busy_reads": 2, "busy_before_start": false,
                "busy_after_start": false, "responses": [] },
  "lpc": { "cf8": 0, "target0_slots": [], "enables": 0, "enables_stuck": false },
  "super_io": { "present": true, "entry_keys": ["0x67"], "vendor_id": "0x1934" },
  "dispatch": { "ignore_depex": [] },
  "platform": { "lock_step": true, "record_misses": [] },
  "dxe": { "stall": true, "create_event_fails": false, "s3_save_state": true,
           "boot_script_write_fails": false, "variable_arch": true, "metronome_arch": true },
  "smm": { "base2": true, "in_smm": true, "get_smst_fails": false, "sx_dispatch": true,
           "power_button_dispatch": true, "s3_smm_save_state": true, "required_protocol": true,
           "register_fails": false },
  "smbios": { "installed": true, "present_structures": 0, "add_fails": false },
  "watchdog": { "present": true, "timer_value": 0, "control": 0 }
}
)";
// The pads named in the gpio section must be pads of the board.
uint32_t PadKey(const std::string& text, const std::string& path) {
  // The key text is wrapped as a JSON string, so ParseUnsigned takes either its hex branch
  // ("0x0B0E0015") or its decimal branch. The board check follows, so a well-formed number naming
  // no pad is still refused with the field's path.
  const uint32_t pad = uint32_t(ParseUnsigned(nlohmann::json(text), path, Register(0xFFFFFFFF)));
  if (!sim::GpioModelHasPad(pad)) throw ScenarioError(path + ": the board has no such pad");
  return pad;
}

uint64_t Key(const std::string& text, const std::string& path, Limit limit) {
  // Parses an object key the same way PadKey does, but only against a limit, for offsets and group
  // indices.
  return ParseUnsigned(nlohmann::json(text), path, limit);
}

// A variable over its base: a smaller size cuts off the base's bytes beyond it, while a byte the
// scenario itself gives beyond the size is an error.
VariableSetting ReadVariable(ObjectReader reader, VariableSetting setting) {
  // Fields are read in this order on purpose: size is applied before any byte, so the bytes given
  // here are checked against the new size. For example, with a base of size 100 holding a byte at
  // 99, "size": 64 drops offset 99 silently, while "bytes": {"70": 1} in the same object is an
  // error.
  setting.present = reader.Bool("present", setting.present);
  if (reader.Has("size")) {
    setting.size = uint32_t(reader.Unsigned("size", setting.size, Quantity(0x100000, "bytes")));
    // Only the base's bytes are cut here; the scenario's own bytes have not been read yet and are
    // checked in the loop below.
    std::erase_if(setting.bytes, [&](const auto& byte) { return byte.first >= setting.size; });
  }
  for (const auto& [key, value] : reader.Entries("bytes")) {
    std::string path = reader.FieldPath("bytes") + "." + key;
    uint32_t offset = uint32_t(Key(key, path, Quantity(0xFFFFF)));
    if (offset >= setting.size)
      throw ScenarioError(path + ": offset " + std::to_string(offset) +
                          " lies beyond the variable's size of " + std::to_string(setting.size));
    setting.bytes[offset] = uint8_t(ParseUnsigned(*value, path, Register(0xFF)));
  }
  // The reader was taken by value from variables.Object, so nothing else finishes it; this call is
  // what rejects an unknown field inside Setup or PchSetup.
  reader.Finish();
  return setting;
}

// Group index -> register value; the scenario's groups replace the same groups of the base.
void ReadGroupWords(ObjectReader& reader, const std::string& key,
                    std::map<uint32_t, uint32_t>& words) {
  for (const auto& [group, value] : reader.Entries(key)) {
    std::string path = reader.FieldPath(key) + "." + group;
    // Group indices run from 0 to 19. Groups the scenario leaves out keep the base's word, because
    // this only assigns the keys it is given.
    words[uint32_t(Key(group, path, Quantity(19)))] =
        uint32_t(ParseUnsigned(*value, path, Register(0xFFFFFFFF)));
  }
}

// ---- The fields at the top and one reader per section ------------------------------------------

void ReadTop(ObjectReader& root, Scenario& s) {
  s.description = root.String("description", s.description);
  // A course that is given replaces the base list outright; one that is left out leaves the list
  // unchanged, because the loop below then sees an empty list.
  if (root.Has("course")) s.course.clear();
  for (const std::string& name : root.StringList("course", NamesOf(kSteps)))
    s.course.push_back(ValueOf(kSteps, name));
  if (root.Has("course") && s.course.empty())
    root.Fail("course", "lists no step; give at least one");
  // At most 3600000 ms, one hour in S3 before each resume.
  s.sleepMs = uint32_t(root.Unsigned("sleep_ms", s.sleepMs, Quantity(3600000, "ms")));
}

void ReadImages(ObjectReader& images, Scenario& s) {
  s.images.enabled = images.Bool("enabled", s.images.enabled);
  s.images.peiStackBytes =
      images.Unsigned("pei_stack_bytes", s.images.peiStackBytes, Quantity(0x100000, "bytes"));
  // A value of 0 passes the modulus test, so the lower bound is what refuses it. For example,
  // 65536 passes, while 6000 and 0 are both refused.
  if (s.images.peiStackBytes < 0x100 || s.images.peiStackBytes % 0x1000 != 0)
    images.Fail("pei_stack_bytes", "must be a multiple of 4096");
  s.images.instructionBudget = images.Unsigned("instruction_budget", s.images.instructionBudget,
                                               Quantity(~uint64_t(0), "instructions"));
  if (s.images.instructionBudget == 0) images.Fail("instruction_budget", "must be at least 1");
}

void ReadCpu(ObjectReader& cpu, Scenario& s) {
  // Both CPU fields fall back to the base when absent. A zero iteration time is refused, so each
  // spin iteration takes a nonzero time.
  s.interruptsEnabled = cpu.Bool("interrupts_enabled", s.interruptsEnabled);
  s.spinIterationPs = cpu.Unsigned("spin_iteration_ps", s.spinIterationPs, Quantity(1000000, "ps"));
  if (s.spinIterationPs == 0) cpu.Fail("spin_iteration_ps", "must be at least 1");
}

void ReadVariables(ObjectReader& variables, Scenario& s) {
  // Each variable is read over its own current setting, so a scenario can change one byte of Setup
  // and keep the rest of the built-in bytes.
  s.setup = ReadVariable(variables.Object("Setup"), s.setup);
  s.pchSetup = ReadVariable(variables.Object("PchSetup"), s.pchSetup);
  s.variableReadsFail = variables.Bool("reads_fail", s.variableReadsFail);
}

void ReadPmTimer(ObjectReader& timer, Scenario& s) {
  // Any start value above 0xFFFFFF is refused. ticks_per_read must be at least 1.
  s.pmTimer.startValue =
      uint32_t(timer.Unsigned("start", s.pmTimer.startValue, Register(0xFFFFFF)));
  s.pmTimer.ticksPerRead = uint32_t(
      timer.Unsigned("ticks_per_read", s.pmTimer.ticksPerRead, Quantity(0x100000, "ticks")));
  if (s.pmTimer.ticksPerRead == 0) timer.Fail("ticks_per_read", "must be at least 1");
}

void ReadSpi(ObjectReader& spi, Scenario& s) {
  s.spi.present = spi.Bool("present", s.spi.present);
  s.spi.identifier = uint16_t(spi.Unsigned("identifier", s.spi.identifier, Register(0xFFFF)));
  s.spi.control0Initial =
      uint32_t(spi.Unsigned("control0", s.spi.control0Initial, Register(0xFFFFFFFF)));
  s.spi.clockInitial = uint32_t(spi.Unsigned("clock", s.spi.clockInitial, Register(0xFFFFFFFF)));
  // The fallback is the base's own name, so an absent field keeps the current status. Choice
  // validates the name, and ValueOf then maps it back to the enum.
  s.spi.status = ValueOf(kSpiStatuses, spi.Choice("status", NameOf(kSpiStatuses, s.spi.status),
                                                  NamesOf(kSpiStatuses)));
  // Counts of reads after each write to the controller for which a register still reads busy.
  auto reads = [&spi](const char* key, uint32_t fallback) {
    return uint32_t(spi.Unsigned(key, fallback, Quantity(0xFFFFFFFF, "reads")));
  };
  s.spi.statusBusyReads = reads("status_busy_reads", s.spi.statusBusyReads);
  s.spi.statusFifoFullReads = reads("status_fifo_full_reads", s.spi.statusFifoFullReads);
  s.spi.idleNeverZero = spi.Bool("register_48_never_zero", s.spi.idleNeverZero);
  s.spi.idleBusyReads = reads("register_48_busy_reads", s.spi.idleBusyReads);
  s.spi.busyReads = reads("register_0c_busy_reads", s.spi.busyReads);
}

void ReadGpe0(ObjectReader& gpe, Scenario& s) {
  s.gpe0.status96Initial =
      uint32_t(gpe.Unsigned("status", s.gpe0.status96Initial, Register(0xFFFFFFFF)));
  s.gpe0.enable96Initial =
      uint32_t(gpe.Unsigned("enable", s.gpe0.enable96Initial, Register(0xFFFFFFFF)));
}

void ReadOnboardPci(ObjectReader& pci, Scenario& s) {
  s.onboardPci.present = pci.Bool("present", s.onboardPci.present);
  s.onboardPci.bar0 = uint32_t(pci.Unsigned("bar0", s.onboardPci.bar0, Register(0xFFFFFFFF)));
  s.onboardPci.bar1 = uint32_t(pci.Unsigned("bar1", s.onboardPci.bar1, Register(0xFFFFFFFF)));
  s.onboardPci.command = uint16_t(pci.Unsigned("command", s.onboardPci.command, Register(0xFFFF)));
}

void ReadPei(ObjectReader& pei, Scenario& s) {
  s.pei.variablePpi = pei.Bool("variable_ppi", s.pei.variablePpi);
  s.pei.stallPpi = pei.Bool("stall_ppi", s.pei.stallPpi);
  s.pei.failCreateHob = pei.Bool("create_hob_fails", s.pei.failCreateHob);
  // null: no LpcRangeHob in the list; a list: the HOB is there holding these records.
  if (pei.IsNull("lpc_range_hob")) {
    s.lpcRangeHobExists = false;
    s.lpcRangeHob.clear();
    return;
  }
  // A given list replaces the base records and marks the HOB as present. If the field is absent,
  // Objects yields no records and both the list and the existence flag stay as they were.
  if (pei.Has("lpc_range_hob")) {
    s.lpcRangeHobExists = true;
    s.lpcRangeHob.clear();
  }
  std::vector<ObjectReader> records = pei.Objects("lpc_range_hob");
  if (records.size() > fw::LpcRangeRecordCount)
    pei.Fail("lpc_range_hob",
             "the HOB holds at most " + std::to_string(fw::LpcRangeRecordCount) + " records");
  for (ObjectReader& record : records) {
    LpcRangeSetting range;
    // Fields missing from a record read as 0.
    range.prevStart = uint16_t(record.Unsigned("prev_start", 0, Register(0xFFFF)));
    range.start = uint16_t(record.Unsigned("start", 0, Register(0xFFFF)));
    range.end = uint16_t(record.Unsigned("end", 0, Register(0xFFFF)));
    // Both ends must share their high byte and run forward. For example, start 0x2E with end 0x2F
    // passes, while start 0x2F0 with end 0x300 fails because 0x02 and 0x03 differ.
    if (range.end < range.start || (range.end & 0xFF00) != (range.start & 0xFF00))
      record.Fail("end", "a record's range must lie inside one 256-byte block, start to end");
    record.Finish();
    s.lpcRangeHob.push_back(range);
  }
}

void ReadGpio(ObjectReader& gpio, Scenario& s) {
  for (const auto& [pad, value] : gpio.Entries("ownership")) {
    std::string path = gpio.FieldPath("ownership") + "." + pad;
    // Only the pads given are written, so pads set in the base keep their value. Each ownership
    // value ranges from 0 to 3.
    s.gpio.ownership[PadKey(pad, path)] = uint8_t(ParseUnsigned(*value, path, Quantity(3)));
  }
  for (const auto& [pad, value] : gpio.Entries("pad_config")) {
    std::string path = gpio.FieldPath("pad_config") + "." + pad;
    if (!value->is_array() || value->empty() || value->size() > 4)
      throw ScenarioError(path + ": expected a list of one to four dwords");
    // Dwords the list leaves out stay 0. For example, ["0x00000201"] becomes {0x201, 0, 0, 0}, and
    // the whole entry for that pad replaces the base's entry.
    std::array<uint32_t, 4> dwords = {};
    for (size_t i = 0; i < value->size(); ++i)
      dwords[i] = uint32_t(
          ParseUnsigned((*value)[i], path + "[" + std::to_string(i) + "]", Register(0xFFFFFFFF)));
    s.gpio.padConfig[PadKey(pad, path)] = dwords;
  }
  ReadGroupWords(gpio, "pad_config_lock", s.gpio.padConfigLock);
  ReadGroupWords(gpio, "output_lock", s.gpio.outputLock);
  ReadGroupWords(gpio, "host_ownership", s.gpio.hostOwnership);
}

void ReadSideband(ObjectReader& sideband, Scenario& s) {
  s.sideband.present = sideband.Bool("present", s.sideband.present);
  s.sideband.busyReads = uint32_t(
      sideband.Unsigned("busy_reads", s.sideband.busyReads, Quantity(0xFFFFFFFF, "reads")));
  s.sideband.busyBeforeStart = sideband.Bool("busy_before_start", s.sideband.busyBeforeStart);
  s.sideband.busyAfterStart = sideband.Bool("busy_after_start", s.sideband.busyAfterStart);
  // A given responses list replaces the base list, and each response ranges from 0 to 3.
  if (sideband.Has("responses")) s.sideband.responses.clear();
  for (uint64_t r : sideband.UnsignedList("responses", Quantity(3)))
    s.sideband.responses.push_back(uint8_t(r));
}

void ReadLpc(ObjectReader& lpc, Scenario& s) {
  s.pciConfigPorts.initialIndex =
      uint32_t(lpc.Unsigned("cf8", s.pciConfigPorts.initialIndex, Register(0xFFFFFFFF)));
  if (lpc.Has("target0_slots")) {
    // A shorter list is padded with zeros to four slots, so [0x12] clears slots 1 to 3 rather than
    // keeping the base's values. Bridge and mirror receive the same four values, so the two stay
    // equal.
    std::vector<uint64_t> slots = lpc.UnsignedList("target0_slots", Register(0xFFFFFFFF));
    if (slots.size() > 4) lpc.Fail("target0_slots", "at most four slots");
    slots.resize(4, 0);
    for (size_t i = 0; i < slots.size(); ++i) {
      s.lpcBridge.targetZeroRanges[i] = uint32_t(slots[i]);
      s.lpcMirror.targetZeroRanges[i] = uint32_t(slots[i]);
    }
  } else {
    // Called only so that a missing field fails in complete mode and the key is marked as seen;
    // the result is not needed.
    lpc.UnsignedList("target0_slots", Register(0xFFFFFFFF));
  }
  s.lpcBridge.enables[0] =
      uint16_t(lpc.Unsigned("enables", s.lpcBridge.enables[0], Register(0xFFFF)));
  // Copied even when "enables" is absent, so the mirror always matches the bridge's first enables
  // word after a read.
  s.lpcMirror.enables = s.lpcBridge.enables[0];
  s.lpcBridge.enablesStuck = lpc.Bool("enables_stuck", s.lpcBridge.enablesStuck);
}

void ReadSuperIo(ObjectReader& sio, Scenario& s) {
  s.superIo.present = sio.Bool("present", s.superIo.present);
  // A given key list replaces the base list, and each key must fit in one byte.
  if (sio.Has("entry_keys")) s.superIo.entryKeys.clear();
  for (uint64_t key : sio.UnsignedList("entry_keys", Register(0xFF)))
    s.superIo.entryKeys.push_back(uint8_t(key));
  s.superIo.vendorId = uint16_t(sio.Unsigned("vendor_id", s.superIo.vendorId, Register(0xFFFF)));
}

void ReadDispatch(ObjectReader& dispatch, Scenario& s) {
  // ignore_depex may name only these modules; any other name fails in StringList, which also lists
  // the allowed ones.
  static const std::vector<std::string> kModules = {"BoardSioPei", "BoardGpioPei", "BoardWakeSmm",
                                                    "BoardDxe"};
  if (dispatch.Has("ignore_depex")) s.ignoreDepex.clear();
  for (const std::string& module : dispatch.StringList("ignore_depex", kModules))
    s.ignoreDepex.push_back(module);
}

void ReadPlatform(ObjectReader& platform, Scenario& s) {
  s.platformLockStep = platform.Bool("lock_step", s.platformLockStep);
  if (platform.Has("record_misses")) s.recordMisses.clear();
  // Each pad is checked against the board's pad list, and the error prints it as eight hex digits.
  for (uint64_t pad : platform.UnsignedList("record_misses", Register(0xFFFFFFFF))) {
    if (!sim::GpioModelHasPad(uint32_t(pad)))
      platform.Fail("record_misses", sim::Hex(pad, 8) + ": the board has no such pad");
    s.recordMisses.push_back(uint32_t(pad));
  }
}

void ReadDxe(ObjectReader& dxe, Scenario& s) {
  // Every field here is a plain flag with the base value as its fallback.
  s.dxe.stallPresent = dxe.Bool("stall", s.dxe.stallPresent);
  s.dxe.variableArchPresent = dxe.Bool("variable_arch", s.dxe.variableArchPresent);
  s.dxe.metronomeArchPresent = dxe.Bool("metronome_arch", s.dxe.metronomeArchPresent);
  s.dxe.createEventFails = dxe.Bool("create_event_fails", s.dxe.createEventFails);
  s.s3SaveStatePresent = dxe.Bool("s3_save_state", s.s3SaveStatePresent);
  s.bootScript.writeFails = dxe.Bool("boot_script_write_fails", s.bootScript.writeFails);
}

void ReadSmm(ObjectReader& smm, Scenario& s) {
  s.smm.base2Present = smm.Bool("base2", s.smm.base2Present);
  s.smm.inSmm = smm.Bool("in_smm", s.smm.inSmm);
  s.smm.getSmstFails = smm.Bool("get_smst_fails", s.smm.getSmstFails);
  s.smm.sxDispatchPresent = smm.Bool("sx_dispatch", s.smm.sxDispatchPresent);
  s.smm.powerButtonDispatchPresent =
      smm.Bool("power_button_dispatch", s.smm.powerButtonDispatchPresent);
  s.smm.s3SmmSaveStatePresent = smm.Bool("s3_smm_save_state", s.smm.s3SmmSaveStatePresent);
  s.smm.requiredProtocolPresent = smm.Bool("required_protocol", s.smm.requiredProtocolPresent);
  s.smm.registerFails = smm.Bool("register_fails", s.smm.registerFails);
}

void ReadSmbios(ObjectReader& smbios, Scenario& s) {
  s.smbios.installed = smbios.Bool("installed", s.smbios.installed);
  // Values above 0xFEFE are refused.
  s.smbios.presentStructures = uint32_t(smbios.Unsigned(
      "present_structures", s.smbios.presentStructures, Quantity(0xFEFE, "structures")));
  s.smbios.failAdd = smbios.Bool("add_fails", s.smbios.failAdd);
}

void ReadWatchdog(ObjectReader& watchdog, Scenario& s) {
  s.watchdog.present = watchdog.Bool("present", s.watchdog.present);
  s.watchdog.timerValue =
      uint16_t(watchdog.Unsigned("timer_value", s.watchdog.timerValue, Register(0xFFFF)));
  s.watchdog.control = uint16_t(watchdog.Unsigned("control", s.watchdog.control, Register(0xFFFF)));
}

// The sections in the order they are read (and an error is found).
struct Section {
  const char* name;
  void (*read)(ObjectReader&, Scenario&);
};
// ReadTop runs before these, and root.Finish runs after them. So an error inside a section is
// found before an unknown top-level field, and of two bad sections the one earlier in this table
// is reported.
constexpr Section kSections[] = {
    {"images", ReadImages},
    {"cpu", ReadCpu},
    {"variables", ReadVariables},
    {"pm_timer", ReadPmTimer},
    {"spi", ReadSpi},
    {"gpe0", ReadGpe0},
    {"onboard_pci", ReadOnboardPci},
    {"pei", ReadPei},
    {"gpio", ReadGpio},
    {"sideband", ReadSideband},
    {"lpc", ReadLpc},
    {"super_io", ReadSuperIo},
    {"dispatch", ReadDispatch},
    {"platform", ReadPlatform},
    {"dxe", ReadDxe},
    {"smm", ReadSmm},
    {"smbios", ReadSmbios},
    {"watchdog", ReadWatchdog},
};

// Reads document over base: each field given replaces that field of the base, maps keyed by
// offset, pad or group replace only the keys they give, lists replace the whole list. complete
// requires every field to be given (the built-in scenario).
Scenario ReadOver(const nlohmann::json& document, Scenario s, bool complete) {
  // The root path is empty, so error paths start directly at the field name, for example
  // "spi.status".
  ObjectReader root(document, "", complete);
  ReadTop(root, s);
  for (const Section& section : kSections) {
    ObjectReader reader = root.Object(section.name);
    section.read(reader, s);
    // Finishing each section straight after reading it means an unknown field is reported for the
    // first section that has one, in table order.
    reader.Finish();
  }
  root.Finish();
  return s;
}

// The built-in scenario, read once; every field must be in it.
const Scenario& DefaultScenario() {
  // A function-local static is initialised once, on first use. If the initialiser throws, a later
  // call tries again. The Scenario{} base together with complete=true means every value comes from
  // the built-in text, not from the struct's member initialisers.
  static const Scenario scenario = [] {
    try {
      return ReadOver(ParseDocument(kDefaultScenario, "built-in scenario"), Scenario{}, true);
    } catch (const ScenarioError& error) {
      // A fault in the built-in text is the program's own doing, not the user's input, so it
      // leaves as logic_error and is not mistaken for a bad scenario file.
      throw std::logic_error(std::string("built-in scenario: ") + error.what());
    }
  }();
  return scenario;
}

}  // namespace

// Yields "?" for a value that is not in kSteps.
const char* StepName(Step step) { return NameOf(kSteps, step); }

std::vector<std::string> StepNames() { return NamesOf(kSteps); }

std::vector<std::string> RecordedStepNames() {
  // The plain step names come first, followed by the five recorded-only names in this fixed order.
  std::vector<std::string> names = StepNames();
  for (const char* name : {"platform.lock", "resume.sleep", "resume.pei.sio", "resume.pei.gpio",
                           "resume.platform.lock"})
    names.push_back(name);
  return names;
}

const std::string& DefaultScenarioJson() { return kDefaultScenario; }

std::vector<uint8_t> VariableBytes(const VariableSetting& setting) {
  // Unset bytes read as 0. For example, size 4 with {1: 7} gives 0, 7, 0, 0. For settings built by
  // ReadVariable, every offset lies below size, so indexing stays in range.
  std::vector<uint8_t> bytes(setting.size, 0);
  for (const auto& [offset, value] : setting.bytes) bytes[offset] = value;
  return bytes;
}

std::string ReadScenarioFile(const std::string& path) {
  auto cannotRead = [&] {
    // errno is read when the lambda is called, which is always right after the failing call, so
    // the message reports that call's error.
    return ScenarioError("cannot read scenario file '" + path + "': " + std::strerror(errno));
  };
  // Looked at through the descriptor it is read from, so what is checked is what is read; not
  // blocking, so that opening a FIFO does not wait for a writer before it is refused.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw cannotRead();
  // Closes the descriptor on every exit from this function, the throws included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw cannotRead();
  if (!S_ISREG(info.st_mode)) {
    throw ScenarioError("scenario file '" + path + "' is not a regular file");
  }
  auto tooLarge = [&] {
    return ScenarioError("scenario file '" + path + "' is larger than " +
                         std::to_string(kScenarioMaxBytes) + " bytes");
  };
  // Refused from the size fstat reports, before any buffer is allocated.
  if (uint64_t(info.st_size) > kScenarioMaxBytes) throw tooLarge();
  // Read at most one byte beyond the cap, in case the file grew since it was looked at.
  std::string text(kScenarioMaxBytes + 1, '\0');
  size_t used = 0;
  while (used < text.size()) {
    const ssize_t got = ::read(fd, text.data() + used, text.size() - used);
    // A read interrupted by a signal is retried instead of being treated as a failure.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw cannotRead();
    // The end of the file; a file shorter than the buffer stops here.
    if (got == 0) break;
    used += size_t(got);
  }
  text.resize(used);
  // For example, with a 1 MiB cap, a file that grew to 2 MiB after fstat fills all 1048577 bytes
  // and is refused here.
  if (text.size() > kScenarioMaxBytes) throw tooLarge();
  return text;
}

Scenario ParseScenario(const std::string& json, const std::string& source) {
  // Kept outside the try block because ParseDocument's errors already begin with the source.
  const nlohmann::json document = ParseDocument(json, source);
  try {
    Scenario base = DefaultScenario();
    // A scenario without a description is called after where it came from.
    base.description = source;
    return ReadOver(document, std::move(base), false);
  } catch (const ScenarioError& error) {
    // Errors from the field readers name only the field path, so the source is prefixed here.
    throw ScenarioError(source + ": " + error.what());
  }
}

}  // namespace boardsim
