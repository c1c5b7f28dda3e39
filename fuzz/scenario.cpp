// The scenario reader on any text. What must hold: the text is either read into a scenario or
// refused with a ScenarioError that names the source; no other exception, no crash. A scenario
// that is read names only pads the board has.
#include "sim/course/scenario.h"

#include <stddef.h>
#include <stdint.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/devices/gpio_communities.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const boardsim::Scenario s = boardsim::ParseScenario(text, "fuzz.json");
    bool padsKnown = s.lpcRangeHob.size() <= 4;
    for (const auto& [pad, owner] : s.gpio.ownership)
      padsKnown = padsKnown && sim::GpioModelHasPad(pad);
    for (const auto& [pad, dwords] : s.gpio.padConfig)
      padsKnown = padsKnown && sim::GpioModelHasPad(pad);
    if (!padsKnown) {
      std::fprintf(stderr, "a scenario with a pad the board does not have was read\n");
      std::abort();
    }
  } catch (const boardsim::ScenarioError& error) {
    if (std::string(error.what()).rfind("fuzz.json: ", 0) != 0) {
      std::fprintf(stderr, "error without its source: %s\n", error.what());
      std::abort();
    }
  }
  return 0;
}
