/*
 * Checks the firmware's bounded text formatter and its helpers: FormatTextBounded's printf-like
 * conversions, including %g and %G GUIDs and %r status names, StatusName's table lookup,
 * IntegerToText's reversed digits and TextToInteger's saturating parse. Fmt formats into a
 * sentinel-filled 256-byte buffer and records whether any byte at or past the bound changed.
 * ExpectCases then requires the text, a returned count equal to its length, and an untouched tail.
 * A bound of 0 gives the full text, and Fmt skips the tail check for it.
 */
#include "board_dxe/format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "uefi/guids.h"

namespace {

// The top bit marks an error status; bits 62 and 61 select the further classes that StatusName and
// %r tell apart.
constexpr uint64_t kErr = 1ull << 63;
constexpr uint64_t kBit62 = 1ull << 62;
constexpr uint64_t kBit61 = 1ull << 61;
constexpr char kSentinel = '\x5A';

struct Formatted {
  std::string text;
  uint64_t count;
  bool wroteBeyondBound;  // a byte at or after the bound changed
};

// Formats into a sentinel-filled buffer and reports what came out and whether the bound held.
template <typename... Args>
Formatted Fmt(uint64_t bound, const char* format, Args... args) {
  // Large enough for every case below; the tail check runs to the end of the buffer.
  char buffer[256];
  std::memset(buffer, kSentinel, sizeof buffer);
  uint64_t count = fw::FormatTextBounded(buffer, bound, format, args...);
  bool beyond = false;
  // With bound 0 the loop never runs, since there is no bound to test.
  for (uint64_t i = bound; bound != 0 && i < sizeof buffer; ++i) beyond |= buffer[i] != kSentinel;
  // The text is taken up to the NUL the formatter wrote, and ExpectCases compares the count with
  // the expected text's length.
  return {std::string(buffer), count, beyond};
}

struct Case {
  const char* what;
  Formatted got;
  std::string text;
};

void ExpectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got.text, c.text);
    EXPECT_EQ(c.got.count, c.text.size());
    EXPECT_FALSE(c.got.wroteBeyondBound);
  }
}

const uefi::EFI_GUID& kGuid = uefi::kPchSetupVariableGuid;
// 0x0141 does not fit in 8 bits, and %S keeps its low byte 0x41, which prints as "A".
const char16_t kWide[] = {u'w', u'i', 0x0141, u'e', 0};

TEST(FormatText, IntegersWidthsFillAndSign) {
  // The fill goes before the sign, so %05d of -42 gives "00-42". 32-bit conversions truncate, so
  // %x of 0x123456789 keeps 23456789; the '+' and ' ' flags print no sign, and a negative or '-'
  // width pads nothing.
  ExpectCases({
      {"version text", Fmt(0, "%s%d%02d", "T4W18", 2, 2), "T4W18202"},
      {"zero fill hex", Fmt(0, "%08x", 0x1A), "0000001a"},
      {"upper hex", Fmt(0, "%X", 0x2F), "2F"},
      {"upper case only inside the number", Fmt(0, "ab%Xcd%pef", 0xFA, uint64_t{0xBC}),
       "abFAcdBCef"},
      {"blank fill before sign", Fmt(0, "%5d", -42), "  -42"},
      {"zero fill before sign", Fmt(0, "%05d", -42), "00-42"},
      {"32-bit sign extension", Fmt(0, "%d", 0x80000000u), "-2147483648"},
      {"%i", Fmt(0, "%i|%i", 0, 2147483647), "0|2147483647"},
      {"64-bit minimum", Fmt(0, "%ld", INT64_MIN), "-9223372036854775808"},
      {"64-bit upper hex", Fmt(0, "%lX", 0xDEADBEEFCAFEull), "DEADBEEFCAFE"},
      {"32-bit hex of -1", Fmt(0, "%x", -1), "ffffffff"},
      {"64-bit hex of -1", Fmt(0, "%lx", int64_t{-1}), "ffffffffffffffff"},
      {"32-bit conversion takes the low half", Fmt(0, "%x", 0x123456789ull), "23456789"},
      {"pointer", Fmt(0, "%p", uint64_t{0xABC}), "ABC"},
      {"pointer is 64-bit and padded", Fmt(0, "%018p", 0xFFFFFFFF00000001ull),
       "00FFFFFFFF00000001"},
      {"star width", Fmt(0, "%*d", 6, 42), "    42"},
      {"star width with zero fill", Fmt(0, "%0*x", 4, 0xA), "000a"},
      {"plus before width", Fmt(0, "%+5d", 42), "   42"},
      {"blank before width", Fmt(0, "% 5d", 42), "   42"},
      {"negative width pads nothing", Fmt(0, "%-5d|%*d", 42, -3, 7), "42|7"},
      {"text shorter than width only", Fmt(0, "%2d", 12345), "12345"},
  });
}

// Width applies to numbers only, so %5s pads nothing. Null text and GUID pointers print nothing
// but still consume their argument, which is why the %d after two null GUIDs reads 5.
TEST(FormatText, TextsCharactersAndNullArguments) {
  ExpectCases({
      {"no fill for strings", Fmt(0, "%5s", "ab"), "ab"},
      {"%a", Fmt(0, "<%a>", "ascii"), "<ascii>"},
      {"wide text keeps the low byte", Fmt(0, "%S", kWide), "wiAe"},
      {"character", Fmt(0, "%c%c", 'o', 0x14B), "oK"},
      {"null 8-bit texts",
       Fmt(0, "[%s][%a]", static_cast<const char*>(nullptr), static_cast<const char*>(nullptr)),
       "[][]"},
      {"null 16-bit text", Fmt(0, "[%S]", static_cast<const char16_t*>(nullptr)), "[]"},
      {"null GUIDs",
       Fmt(0, "[%g][%G]%d", static_cast<const uefi::EFI_GUID*>(nullptr),
           static_cast<const uefi::EFI_GUID*>(nullptr), 5),
       "[][]5"},
  });
}

// %g ignores width. %r prints a known name, or else "Status Code(" with the low 32 bits in hex and
// ")": kErr | 99 prints 63, and kErr | 0x1234567800000000 | 99 prints the same.
TEST(FormatText, GuidsAndStatusValues) {
  ExpectCases({
      {"guid", Fmt(0, "%g", &kGuid), "4570b7f1-ade8-4943-8dc3-406472842384"},
      {"upper guid", Fmt(0, "%G", &kGuid), "4570B7F1-ADE8-4943-8DC3-406472842384"},
      {"guid ignores width", Fmt(0, "%040g.", &kGuid), "4570b7f1-ade8-4943-8dc3-406472842384."},
      {"upper guid after lower-case text", Fmt(0, "id=%G;", &kGuid),
       "id=4570B7F1-ADE8-4943-8DC3-406472842384;"},
      {"status after text", Fmt(0, "rc=%r;", kErr | 14), "rc=EFI_NOT_FOUND;"},
      {"success", Fmt(0, "%r", uint64_t{0}), "EFI_SUCCESS"},
      {"error 2", Fmt(0, "%r", kErr | 2), "EFI_INVALID_PARAMETER"},
      {"error 30", Fmt(0, "%r", kErr | 30), "EFI_UNDEFINED_30"},
      {"error 31", Fmt(0, "%r", kErr | 31), "Status Code(1F)"},
      {"error 34", Fmt(0, "%r", kErr | 34), "Status Code(22)"},
      {"error 0", Fmt(0, "%r", kErr), "Status Code(0)"},
      {"warning 5", Fmt(0, "%r", uint64_t{5}), "Status Code(5)"},
      {"unload", Fmt(0, "%r", kErr | kBit61 | 1), "EFI_REQUEST_UNLOAD_IMAGE"},
      {"second error class", Fmt(0, "%r", kErr | kBit62 | 2), "EFI_DBE_BOF"},
      {"interrupt source", Fmt(0, "%r", kBit61 | 1), "EFI_WARN_INTERRUPT_SOURCE_QUIESCED"},
      {"fallback prints the low 32 bits", Fmt(0, "%r", kErr | 0x1234567800000000ull | 99),
       "Status Code(63)"},
  });
}

// At most bound - 1 characters plus the NUL are written, and the count is what was written, never
// the full length. Bound 5 with %05d of 42 yields "0004", because fill counts toward the limit.
TEST(FormatText, BoundTruncatesSilently) {
  ExpectCases({
      {"bound 1", Fmt(1, "%s%d", "abc", 5), ""},
      {"bound 3 text", Fmt(3, "abcd"), "ab"},
      {"bound 4 string", Fmt(4, "%s", "abcdef"), "abc"},
      {"ends after the string", Fmt(3, "%sX", "ab"), "ab"},
      {"characters", Fmt(3, "%c%c%c", 'x', 'y', 'z'), "xy"},
      {"fill counts", Fmt(5, "%05d", 42), "0004"},
      {"digits cut", Fmt(4, "%d", -12345), "-12"},
      {"upper guid cut", Fmt(10, "%G", &kGuid), "4570B7F1-"},
      {"guid after text", Fmt(6, "id=%g", &kGuid), "id=45"},
      {"status name cut", Fmt(6, "%r", kErr | 14), "EFI_N"},
      {"status fallback cut", Fmt(14, "%r", kErr | 40), "Status Code(2"},
      {"exact fit", Fmt(9, "%s", "T4W18202"), "T4W18202"},
      {"percent counts", Fmt(3, "%%%%%%"), "%%"},
  });
}

TEST(FormatText, UnknownConversionsAreText) {
  // The % and any flag, width or 'l' it understood vanish, and the rest prints as text, so "%.2d"
  // gives ".2d". An unknown letter takes no argument, but a '*' width still consumes one: "%*q%d"
  // with 7 and 9 gives "q9".
  ExpectCases({
      {"double percent", Fmt(0, "%d%%", 5), "5%"},
      {"unknown", Fmt(0, "%q"), "q"},
      {"unknown after l", Fmt(0, "%lq"), "q"},
      {"l on a string", Fmt(0, "%ls"), "s"},
      {"precision is not known", Fmt(0, "%.2d"), ".2d"},
      {"trailing percent", Fmt(0, "abc%"), "abc"},
      {"trailing fill flag", Fmt(0, "abc%0"), "abc"},
      {"star takes its argument even then", Fmt(0, "%*q%d", 7, 9), "q9"},
      {"no argument taken by an unknown one", Fmt(0, "%y%d", 3), "y3"},
  });
}

// A null buffer or a null format returns UINT64_MAX and leaves every byte as it was.
TEST(FormatText, NullBufferOrFormatWritesNothing) {
  char buffer[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
  EXPECT_EQ(fw::FormatText(nullptr, "%d", 1), UINT64_MAX);
  EXPECT_EQ(fw::FormatTextBounded(buffer, 4, nullptr), UINT64_MAX);
  EXPECT_EQ(fw::FormatText(buffer, nullptr), UINT64_MAX);
  EXPECT_EQ(std::string(buffer, 4), std::string(4, kSentinel));
}

// Each class has its own table and range: errors and plain warnings index by their low bits, and
// the bit-61 classes with or without bit 62 have short tables of their own. kErr | 31 is past the
// last error name and yields null, and so does kErr | 0x100000001, whose high bits are not
// ignored.
TEST(StatusName, EveryClassAndItsRange) {
  struct Row {
    uint64_t status;
    const char* name;  // null: none
  };
  const Row rows[] = {
      {0, "EFI_SUCCESS"},
      {1, "EFI_WARN_UNKNOWN_GLYPH"},
      {4, "EFI_WARN_BUFFER_TOO_SMALL"},
      {5, nullptr},
      {kBit62 | 1, nullptr},  // a warning's index is the whole status
      {kBit61, "EFI_WARN_INTERRUPT_SOURCE_PENDING"},
      {kBit61 | kBit62 | 1, "EFI_WARN_INTERRUPT_SOURCE_QUIESCED"},
      {kBit61 | 2, nullptr},
      {kErr | kBit61, "EFI_INTERRUPT_PENDING"},
      {kErr | kBit62 | kBit61 | 2, "EFI_NOT_AVAILABLE_YET"},
      {kErr | kBit61 | 3, nullptr},
      {kErr | kBit62, nullptr},
      {kErr | kBit62 | 1, "EFI_DBE_EOF"},
      {kErr | kBit62 | 2, "EFI_DBE_BOF"},
      {kErr | kBit62 | 3, nullptr},
      {kErr, nullptr},
      {kErr | 1, "EFI_LOAD_ERROR"},
      {kErr | 14, "EFI_NOT_FOUND"},
      {kErr | 25, "EFI_INCOMPATIBLE_VERSION"},
      {kErr | 29, "EFI_UNDEFINED_29"},
      {kErr | 30, "EFI_UNDEFINED_30"},
      {kErr | 31, nullptr},
      {kErr | 0x100000001ull, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    const char* name = fw::StatusName(row.status);
    if (row.name == nullptr) {
      EXPECT_EQ(name, nullptr) << name;
    } else {
      ASSERT_NE(name, nullptr);
      EXPECT_STREQ(name, row.name);
    }
  }
  // Names sit in fixed-width slots indexed by the code.
  EXPECT_EQ(fw::StatusName(kErr | 2) - fw::StatusName(kErr | 1), 25);
  EXPECT_EQ(fw::StatusName(2) - fw::StatusName(1), 26);
  EXPECT_EQ(fw::StatusName(kBit61 | 1) - fw::StatusName(kBit61), 35);
}

// Digits come out in reverse, so -42 gives "24-", and the returned pointer is the last character
// written. Without wide, -1 in hex is cut to 32 bits, giving ffffffff.
TEST(IntegerToText, DigitsComeLeastSignificantFirst) {
  struct Row {
    int64_t value;
    uint32_t base;
    bool wide;
    const char* text;
  };
  const Row rows[] = {
      {0, 10, false, "0"},
      {-42, 10, false, "24-"},
      {1234567890, 10, false, "0987654321"},
      {0x1Aull, 16, false, "a1"},
      {-1, 16, false, "ffffffff"},
      {-1, 16, true, "ffffffffffffffff"},
      {INT64_MIN, 10, true, "8085774586302733229-"},
  };
  for (const Row& row : rows) {
    char out[24];
    char* last = fw::IntegerToText(row.value, out, row.base, row.wide);
    EXPECT_STREQ(out, row.text);
    EXPECT_EQ(last, out + std::strlen(row.text) - 1);
  }
}

// Leading blanks are skipped, and a '-' may be followed by '+', so "-+5" reads -5, while "+-5"
// stops after the '+' with 0. Overflow saturates at INT32_MAX or INT32_MIN.
TEST(TextToInteger, SignsLimitsAndEnd) {
  struct Row {
    const char* text;
    int32_t value;
    size_t end;
  };
  const Row rows[] = {
      {"  -12x", -12, 5},
      {"\t+7 ", 7, 3},
      {"2147483647", INT32_MAX, 10},
      {"2147483648", INT32_MAX, 10},
      {"-2147483648", INT32_MIN, 11},
      {"-2147483649", INT32_MIN, 11},
      {"-+5", -5, 3},
      {"+-5", 0, 1},
      {"", 0, 0},
      {"abc", 0, 0},
      {"  ", 0, 2},
      {"007d", 7, 3},
      // Past 2^32 the 32-bit accumulator wraps back below the limit; still saturated.
      {"4294967296", INT32_MAX, 10},
      {"10000000000", INT32_MAX, 11},
      {"-4294967297", INT32_MIN, 11},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const char* end = nullptr;
    EXPECT_EQ(fw::TextToInteger(row.text, &end), row.value);
    // end marks where parsing stopped and counts skipped blanks: "  " gives 0 with end 2, and
    // "007d" stops at 'd', offset 3.
    EXPECT_EQ(end - row.text, static_cast<ptrdiff_t>(row.end));
  }
}

}  // namespace
