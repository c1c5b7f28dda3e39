/*
 * Memory fill, copy and GUID comparison, plus 64-bit multiply and divide, all written as plain
 * loops over bytes, words or bits.
 */
#include "chipset/base_lib.h"

namespace fw::inline FW_PHASE {

void ZeroMem(void* buffer, size_t length) { SetMem8(buffer, length, 0); }

void SetMem8(void* buffer, size_t length, uint8_t value) {
  volatile uint8_t* p = static_cast<uint8_t*>(buffer);  // keeps the compiler from calling memset
  for (size_t i = 0; i < length; ++i) p[i] = value;
}

void SetMem32(void* buffer, size_t count, uint32_t value) {
  uint32_t* p = static_cast<uint32_t*>(buffer);
  for (size_t i = 0; i < count; ++i) p[i] = value;
}

void SetMem64(void* buffer, size_t count, uint64_t value) {
  uint64_t* p = static_cast<uint64_t*>(buffer);
  for (size_t i = 0; i < count; ++i) p[i] = value;
}

void CopyMem(void* destination, const void* source, size_t length) {
  volatile uint8_t* d = static_cast<uint8_t*>(destination);
  const uint8_t* s = static_cast<const uint8_t*>(source);
  // Copying forward when the destination lies below the source, and backward otherwise, keeps
  // overlapping ranges intact. Moving 4 bytes from p to p+1 copies the last byte first.
  if (d < s) {
    for (size_t i = 0; i < length; ++i) d[i] = s[i];
  } else {
    for (size_t i = length; i > 0; --i) d[i - 1] = s[i - 1];
  }
}

void CopyGuid(void* destination, const void* source) { CopyMem(destination, source, 16); }

bool CompareGuid(const void* a, const void* b) {
  const uint8_t* x = static_cast<const uint8_t*>(a);
  const uint8_t* y = static_cast<const uint8_t*>(b);
  for (size_t i = 0; i < 16; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

uint64_t MultU64x32(uint64_t multiplicand, uint32_t multiplier) {
  // The product wraps modulo 2^64.
  return multiplicand * multiplier;
}

uint64_t DivU64x32Remainder(uint64_t dividend, uint32_t divisor, uint32_t* remainder) {
  uint64_t quotient = 0;
  uint64_t rest = 0;
  // Restoring division keeps rest below the divisor, so after each shift it fits in 33 bits. For
  // example, 100 / 7 gives quotient 14 and remainder 2. A divisor of 0 sets every quotient bit and
  // leaves the dividend's low 32 bits as the remainder.
  for (int bit = 63; bit >= 0; --bit) {
    rest = rest << 1 | ((dividend >> bit) & 1);
    if (rest >= divisor) {
      rest -= divisor;
      quotient |= uint64_t(1) << bit;
    }
  }
  if (remainder != nullptr) *remainder = uint32_t(rest);
  return quotient;
}

}  // namespace fw::inline FW_PHASE
