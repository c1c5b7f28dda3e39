// Small memory and arithmetic helpers carried by every module (no C library in firmware).
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "uefi/phase.h"

namespace fw::inline FW_PHASE {
void ZeroMem(void* buffer, size_t length);
void SetMem8(void* buffer, size_t length, uint8_t value);
void SetMem32(void* buffer, size_t count, uint32_t value);
void SetMem64(void* buffer, size_t count, uint64_t value);
void CopyMem(void* destination, const void* source, size_t length);  // overlap-safe
void CopyGuid(void* destination, const void* source);
bool CompareGuid(const void* a, const void* b);
uint64_t MultU64x32(uint64_t multiplicand, uint32_t multiplier);
// Truncating 64-by-32 division done by shift and subtract, so IA32 images need no helpers.
uint64_t DivU64x32Remainder(uint64_t dividend, uint32_t divisor, uint32_t* remainder);
}  // namespace fw::inline FW_PHASE
