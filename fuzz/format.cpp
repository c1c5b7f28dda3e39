// The formatter with the format string, the bound and the arguments all drawn from the input;
// string and GUID arguments point at copies of pieces of the input. What must hold:
// - nothing is written beyond the bound (the buffer is exactly Bound bytes) nor after the
//   terminator, and the count is the position of the terminator, at most Bound - 1;
// - a bounded text is the start of the same text formatted without the bound, and with bound 0
//   the text is the whole unbounded one;
// - a null buffer or format gives all ones and writes nothing.
#include "board_dxe/format.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kSlots = 12;
constexpr uint64_t kLargeBound = 1 << 12;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "format fuzz: %s\n", what);
    std::abort();
  }
}

enum class Arg { Integer, Text, WideText, Guid };

// The arguments the format takes, in order, as the directive grammar documents them: '%', an
// optional '0', '*' (one integer argument) or a width read like TextToInteger reads it, an
// optional 'l', then the conversion character. Returns the length of the format prefix whose
// directives take at most kSlots arguments.
size_t PlanArguments(const std::string& format, std::vector<Arg>& plan) {
  size_t i = 0;
  const size_t n = format.size();
  while (i < n) {
    if (format[i] != '%') {
      ++i;
      continue;
    }
    const size_t start = i++;
    if (i < n && format[i] == '%') {
      ++i;
      continue;
    }
    std::vector<Arg> taken;
    if (i < n && format[i] == '0') ++i;
    if (i < n && format[i] == '*') {
      taken.push_back(Arg::Integer);
      ++i;
    } else {
      while (i < n && (format[i] == ' ' || format[i] == '\t')) ++i;
      if (i < n && format[i] == '-') ++i;
      if (i < n && format[i] == '+') ++i;
      while (i < n && format[i] >= '0' && format[i] <= '9') ++i;
    }
    bool wide = false;
    if (i < n && format[i] == 'l') {
      wide = true;
      ++i;
    }
    const char c = i < n ? format[i] : 0;
    if (!wide && (c == 's' || c == 'a')) taken.push_back(Arg::Text);
    if (!wide && c == 'S') taken.push_back(Arg::WideText);
    if (!wide && (c == 'g' || c == 'G')) taken.push_back(Arg::Guid);
    if ((!wide && (c == 'c' || c == 'r' || c == 'p')) || c == 'd' || c == 'i' || c == 'x' ||
        c == 'X')
      taken.push_back(Arg::Integer);
    if (plan.size() + taken.size() > kSlots) return start;
    plan.insert(plan.end(), taken.begin(), taken.end());
    // Known or not, the conversion character is not read again as the start of a directive:
    // an unknown one is ordinary text.
    if (i < n) ++i;
  }
  return n;
}

// The buffers of the three runs, kept from input to input (ASan still sees any write past
// their ends); the bounded run's lies at the end of its buffer, so it has exactly Bound bytes.
struct Formatted {
  char* text;
  uint64_t count;
};
char gBounded[kLargeBound];
char gLarge[kLargeBound];
char gWhole[kLargeBound];
char gUnwritten[kLargeBound];

Formatted Run(char* buffer, uint64_t bound, size_t bufferBytes, const char* format,
              const uint64_t (&a)[kSlots]) {
  std::memset(buffer, 0xA5, bufferBytes);
  // Integers and pointers travel alike in the native variable-argument convention: each slot is
  // read as whatever the directive takes.
  const uint64_t count = fw::FormatTextBounded(buffer, bound, format, a[0], a[1], a[2], a[3], a[4],
                                               a[5], a[6], a[7], a[8], a[9], a[10], a[11]);
  Check(count < bufferBytes, "count beyond the buffer");
  Check(buffer[count] == 0, "no terminator at the count");
  Check(std::memcmp(buffer + count + 1, gUnwritten, bufferBytes - count - 1) == 0,
        "written after the terminator");
  return {buffer, count};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint64_t bound = in.ConsumeIntegralInRange<uint64_t>(1, 300);
  uint64_t raw[kSlots];
  for (uint64_t& v : raw) v = in.ConsumeIntegral<uint64_t>();
  const std::string text1 = in.ConsumeRandomLengthString(64);
  const std::string text2 = in.ConsumeRandomLengthString(64);
  std::u16string wide;
  for (char c : in.ConsumeRandomLengthString(64)) wide.push_back(char16_t(uint8_t(c) * 0x0101));
  uint8_t guid[16] = {};
  in.ConsumeData(guid, sizeof guid);
  std::string format = in.ConsumeRemainingBytesAsString();

  std::vector<Arg> plan;
  format.resize(PlanArguments(format, plan));
  uint64_t args[kSlots];
  size_t texts = 0;
  for (size_t i = 0; i < kSlots; ++i) {
    const Arg kind = i < plan.size() ? plan[i] : Arg::Integer;
    const bool null = (raw[i] & 0xF) == 0;
    const void* pointer = nullptr;
    if (kind == Arg::Text) pointer = (texts++ % 2 ? text2 : text1).c_str();
    if (kind == Arg::WideText) pointer = wide.c_str();
    if (kind == Arg::Guid) pointer = guid;
    args[i] = kind == Arg::Integer ? raw[i] : null ? 0 : reinterpret_cast<uintptr_t>(pointer);
  }

  if (gUnwritten[0] == 0) std::memset(gUnwritten, 0xA5, sizeof gUnwritten);
  const Formatted bounded =
      Run(gBounded + kLargeBound - bound, bound, size_t(bound), format.c_str(), args);
  Check(bounded.count <= bound - 1, "count passes the bound");
  const Formatted large = Run(gLarge, kLargeBound, size_t(kLargeBound), format.c_str(), args);
  Check(std::min<uint64_t>(large.count, bound - 1) == bounded.count,
        "bounded count is not the shorter of the bound and the whole text");
  Check(std::memcmp(large.text, bounded.text, bounded.count) == 0,
        "bounded text is not the start of the whole text");
  if (large.count < kLargeBound - 1) {
    // The whole text fitted: without a bound it comes out the same.
    const Formatted unbounded = Run(gWhole, 0, size_t(kLargeBound), format.c_str(), args);
    Check(
        unbounded.count == large.count && std::memcmp(unbounded.text, large.text, large.count) == 0,
        "bound 0 differs from the unbounded text");
  }

  std::vector<char> untouched(8, char(0x5A));
  Check(fw::FormatTextBounded(nullptr, bound, format.c_str()) == UINT64_MAX, "null buffer");
  Check(fw::FormatTextBounded(untouched.data(), bound, nullptr) == UINT64_MAX, "null format");
  Check(untouched == std::vector<char>(8, char(0x5A)), "null format wrote");
  return 0;
}
