// The platform's lock step: what the platform's own silicon code does to the GPIO locks late in
// the boot (at the end of DXE) and again on the S3 resume path, from the hand-off the board's
// modules leave. It locks the pad-configuration lock and the output-state lock of every pad the
// host owns, except the bits GpioUnlockRecord keeps off; without a record it locks them all.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "sim/devices/gpio_communities.h"

namespace boardsim {

struct LockStepOutcome {
  bool record = false;      // GpioUnlockRecord was in the HOB list
  unsigned padsLocked = 0;  // host-owned pads the step locked (one lock or both)
  // What the record kept unlocked: "0x0B050012 output", "0x0B010006 pad configuration".
  std::vector<std::string> kept;
};

// Sets the lock bits as the platform's sideband messages would; a bit already set stays set, and
// a bit the record keeps off is left as it is. record and size: the HOB's data (its entries), or
// null.
LockStepOutcome PlatformLockStep(sim::GpioCommunities& gpio, const uint8_t* record, size_t size);

// Clears the pads' bits in a record's entries (both locks), as a record that lost them would be.
void MissFromRecord(std::vector<uint8_t>& record, const std::vector<uint32_t>& pads);

// "platform lock step: 164 pads locked; kept unlocked by GpioUnlockRecord: 0x0B050012 output"
std::string LockStepText(const LockStepOutcome& outcome);

}  // namespace boardsim
