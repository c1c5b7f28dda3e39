// A boardsim scenario: how the simulated board and firmware core behave and what happens to
// them. Read from JSON; the built-in default is a healthy board going through the whole course.
#pragma once
#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/course/scenario_error.h"
#include "sim/devices/gpe0.h"
#include "sim/devices/gpio_communities.h"
#include "sim/devices/lpc_bridge.h"
#include "sim/devices/onboard_pci.h"
#include "sim/devices/pci_config_ports.h"
#include "sim/devices/pm_timer.h"
#include "sim/devices/sideband_bridge.h"
#include "sim/devices/spi_controller.h"
#include "sim/devices/super_io.h"
#include "sim/devices/watchdog.h"
#include "sim/dxe/boot_script.h"
#include "sim/dxe/dxe_core.h"
#include "sim/dxe/smbios_table.h"
#include "sim/dxe/smm_core.h"
#include "sim/pei/pei_core.h"

namespace boardsim {

// Steps of the course, in the order the scenario lists them.
enum class Step {
  PeiSio,       // BoardSioPei
  PeiGpio,      // BoardGpioPei
  SmmWake,      // BoardWakeSmm loaded into SMM (library start-up and entry)
  DxeBoard,     // BoardDxe
  ReadyToBoot,  // the boot manager signals the ready-to-boot group
  S3,           // the operating system enters S3 (Sx dispatcher)
  Resume,       // resume from S3: the sleep, the PEI modules again, the boot-script replay
  S4,
  S5,
  PowerButton,
};
const char* StepName(Step step);
// Every step's name, in the order of the enumeration (what a course or a step= filter may name).
std::vector<std::string> StepNames();
// The names of the steps a course records: these, with the platform's lock step
// ("platform.lock") and a resume's own steps ("resume.sleep", "resume.pei.sio",
// "resume.pei.gpio", "resume.platform.lock") among them (what a step= filter may name).
std::vector<std::string> RecordedStepNames();

struct VariableSetting {
  bool present = true;
  uint32_t size = 0;
  std::map<uint32_t, uint8_t> bytes;  // offset -> value; the rest is 0
};

struct LpcRangeSetting {
  uint16_t prevStart = 0;
  uint16_t start = 0;
  uint16_t end = 0;
};

// Running the shipped images in the CPU emulator instead of the host build.
struct ImageSetting {
  bool enabled = false;
  uint64_t peiStackBytes = 0x10000;  // the PEI stack in temporary RAM
  // Per module entry or handler; two sideband time-outs in one entry take over 4e9.
  uint64_t instructionBudget = 20'000'000'000ull;
};

struct Scenario {
  std::string description;
  std::string text;  // the scenario as given (the file, or the built-in one), for the report
  ImageSetting images;
  // The trace names the firmware line of each access (boardsim sets it; not read from files:
  // it costs a stack walk per record and a symbolizer run when the trace is written).
  bool sources = false;
  // On the images: the code each module ran is kept (CourseRecord::executed), for coverage.
  bool recordExecuted = false;
  std::vector<Step> course;
  bool interruptsEnabled = true;
  uint64_t spinIterationPs = sim::Board::kDefaultSpinIterationPs;  // one busy-wait iteration
  uint32_t sleepMs = 1000;  // time the board spends in S3 before each resume

  VariableSetting setup;
  VariableSetting pchSetup;
  bool variableReadsFail = false;

  sim::PmTimerConfig pmTimer;
  sim::SpiControllerConfig spi;
  sim::Gpe0Config gpe0;
  sim::OnboardPciConfig onboardPci;

  sim::PeiCoreConfig pei;
  std::vector<LpcRangeSetting> lpcRangeHob;  // records already in the HOB list (at most four)
  bool lpcRangeHobExists = false;            // the HOB is in the list before the modules run

  sim::GpioModelConfig gpio;
  sim::SidebandConfig sideband;
  sim::PciConfigPortsConfig pciConfigPorts;
  sim::LpcBridgeConfig lpcBridge;
  sim::LpcDecodeMirrorConfig lpcMirror;
  sim::SuperIoConfig superIo;

  // Modules the firmware cores dispatch whatever their dependency expression says, as a core
  // would whose integration built them with another one (their absence paths stay reachable).
  std::vector<std::string> ignoreDepex;
  // The platform's own lock step at the end of DXE and on the S3 resume path: every host-owned
  // pad locked but for what GpioUnlockRecord keeps unlocked.
  bool platformLockStep = true;
  // Pads whose bits the lock step finds clear in GpioUnlockRecord: a record that lost entries
  // between PEI and the lock step (or firmware that recorded the wrong bits).
  std::vector<uint32_t> recordMisses;

  sim::DxeCoreConfig dxe;
  bool s3SaveStatePresent = true;
  sim::BootScriptConfig bootScript;
  sim::SmmCoreConfig smm;
  sim::SmbiosTableConfig smbios;
  sim::WatchdogConfig watchdog;
};

// Scenario files larger than this are refused before they are read.
inline constexpr uint64_t kScenarioMaxBytes = 1 << 20;

// Reads a scenario over the built-in one: what json leaves out keeps the built-in value (see
// ReadOver in scenario.cpp for maps and lists). Throws ScenarioError naming the field for bad
// input.
Scenario ParseScenario(const std::string& json, const std::string& source);
// The text of a scenario file. Throws ScenarioError for a path that is not a regular file, a
// file above kScenarioMaxBytes, or one that cannot be read.
std::string ReadScenarioFile(const std::string& path);
// The built-in scenario: a healthy board through the whole course, every field given.
const std::string& DefaultScenarioJson();
// The bytes a variable setting stands for.
std::vector<uint8_t> VariableBytes(const VariableSetting& setting);

}  // namespace boardsim
