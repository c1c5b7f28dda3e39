// The image runner's instruction classifier: which instructions no phase of this firmware may
// use, found by their encoding.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace sim {

// The instruction no phase may use that starts at code[0] (after its prefixes), or null. sidt
// stays allowed: the PEI modules find their services pointer with it.
const char* ForbiddenInstruction(const uint8_t* code, size_t n, bool x64);

}  // namespace sim
