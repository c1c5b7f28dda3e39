// TextToInteger against the documented conversion, on any text: the same value and the same end
// position; the end never lies beyond the terminator.
#include <stddef.h>
#include <stdint.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "board_dxe/format.h"

namespace {

struct Expected {
  int32_t value;
  size_t end;
};

Expected Reference(const std::string& text) {
  size_t i = 0;
  while (text[i] == ' ' || text[i] == '\t') ++i;
  if (text[i] == 0) return {0, i};
  bool negative = false;
  if (text[i] == '-') {
    negative = true;
    ++i;
  }
  if (text[i] == '+') ++i;
  // The accumulator wraps modulo 2^32, but the overflow mark is judged on the value before the
  // wrap: the implementation saturates "4294967296" where a mark taken after the wrap would
  // read 0.
  uint32_t value = 0;
  bool overflow = false;
  while (text[i] >= '0' && text[i] <= '9') {
    const uint64_t next = uint64_t(value) * 10u + uint32_t(text[i] - '0');
    if (negative ? next > 0x80000000u : next >= 0x80000000u) overflow = true;
    value = uint32_t(next);
    ++i;
  }
  if (overflow) return {negative ? INT32_MIN : INT32_MAX, i};
  return {negative ? int32_t(-int64_t(value)) : int32_t(value), i};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // c_str() ends it
  const char* end = nullptr;
  const int32_t value = fw::TextToInteger(text.c_str(), &end);
  const Expected expected = Reference(text);
  if (end < text.c_str() || end > text.c_str() + size || value != expected.value ||
      size_t(end - text.c_str()) != expected.end) {
    std::fprintf(stderr, "TextToInteger gave %d, end %td; expected %d, end %zu\n", value,
                 end - text.c_str(), expected.value, expected.end);
    std::abort();
  }
  return 0;
}
