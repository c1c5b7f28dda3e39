// Bounded text formatter of the board DXE driver: '%' directives expanded into an 8-bit buffer,
// UEFI status values printed by name. No allocation, no hardware, no firmware service.
#pragma once
#include <stdint.h>

#include "uefi/phase.h"

namespace fw::inline FW_PHASE {

// The compiler's own variable-argument list (the native convention of the build target).
using FormatArgs = __builtin_va_list;

// Number of characters written, terminator not counted; all ones when Buffer or Format is null.
// Bound counts the bytes that may be written, terminator included; 0 means no bound.
uint64_t FormatTextV(char* Buffer, uint64_t Bound, const char* Format, FormatArgs Args);
uint64_t FormatText(char* Buffer, const char* Format, ...);
uint64_t FormatTextBounded(char* Buffer, uint64_t Bound, const char* Format, ...);

// Name of a 64-bit status value, or null when it has none.
const char* StatusName(uint64_t Status);

// Digits of Value, least significant first, then '-' for a negative decimal value, then the
// terminator. Returns the position of the last character before the terminator. Base is 10 or
// 16; Wide keeps all 64 bits of a negative hexadecimal value (otherwise its low 32 bits).
char* IntegerToText(int64_t Value, char* Out, uint32_t Base, bool Wide);

// Decimal text after optional blanks, tabs and sign; saturates at the 32-bit limits. End
// receives the first character not consumed.
int32_t TextToInteger(const char* Text, const char** End);

}  // namespace fw::inline FW_PHASE
