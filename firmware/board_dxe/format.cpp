/*
 * Expands a small printf-style format into a byte buffer. FormatText and FormatTextBounded collect
 * their arguments and pass them to FormatTextV, which walks the format and sends literal text and
 * each directive's output through an Output cursor that stops one byte short of the bound. Numbers
 * come from IntegerToText and are reversed into order, and widths come from TextToInteger. For
 * '%r', StatusName picks a fixed-width name slot by three high bits of the status. GUID and status
 * text are written by nested bounded calls and then counted into the cursor.
 */
#include "board_dxe/format.h"

#include "uefi/base.h"

namespace fw::inline FW_PHASE {

namespace {

constexpr uint64_t kStatusBit63 = 1ull << 63;
constexpr uint64_t kStatusBit62 = 1ull << 62;
constexpr uint64_t kStatusBit61 = 1ull << 61;
// The low 61 bits are the code once bits 63, 62 and 61 have chosen the name class.
constexpr uint64_t kStatusCodeMask = 0x1FFFFFFFFFFFFFFFull;

constexpr char kSuccessName[] = "EFI_SUCCESS";
constexpr char kGuidTemplate[] = "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x";
constexpr char kStatusFallbackFormat[] = "%s(%X)";
constexpr char kStatusFallbackLabel[] = "Status Code";
constexpr char kStatusNameFormat[] = "%s";

// Each class is a run of fixed-width slots indexed by the code; unnamed codes stay empty.
constexpr char kWarningNames[5][26] = {"", "EFI_WARN_UNKNOWN_GLYPH", "EFI_WARN_DELETE_FAILURE",
                                       "EFI_WARN_WRITE_FAILURE", "EFI_WARN_BUFFER_TOO_SMALL"};
constexpr char kInterruptSourceWarningNames[2][35] = {"EFI_WARN_INTERRUPT_SOURCE_PENDING",
                                                      "EFI_WARN_INTERRUPT_SOURCE_QUIESCED"};
constexpr char kPendingAndUnloadNames[3][25] = {"EFI_INTERRUPT_PENDING", "EFI_REQUEST_UNLOAD_IMAGE",
                                                "EFI_NOT_AVAILABLE_YET"};
constexpr char kSecondErrorNames[3][25] = {"", "EFI_DBE_EOF", "EFI_DBE_BOF"};
constexpr char kErrorNames[31][25] = {"",
                                      "EFI_LOAD_ERROR",
                                      "EFI_INVALID_PARAMETER",
                                      "EFI_UNSUPPORTED",
                                      "EFI_BAD_BUFFER_SIZE",
                                      "EFI_BUFFER_TOO_SMALL",
                                      "EFI_NOT_READY",
                                      "EFI_DEVICE_ERROR",
                                      "EFI_WRITE_PROTECTED",
                                      "EFI_OUT_OF_RESOURCES",
                                      "EFI_VOLUME_CORRUPTED",
                                      "EFI_VOLUME_FULL",
                                      "EFI_NO_MEDIA",
                                      "EFI_MEDIA_CHANGED",
                                      "EFI_NOT_FOUND",
                                      "EFI_ACCESS_DENIED",
                                      "EFI_NO_RESPONSE",
                                      "EFI_NO_MAPPING",
                                      "EFI_TIMEOUT",
                                      "EFI_NOT_STARTED",
                                      "EFI_ALREADY_STARTED",
                                      "EFI_ABORTED",
                                      "EFI_ICMP_ERROR",
                                      "EFI_TFTP_ERROR",
                                      "EFI_PROTOCOL_ERROR",
                                      "EFI_INCOMPATIBLE_VERSION",
                                      "EFI_SECURITY_VIOLATION",
                                      "EFI_CRC_ERROR",
                                      "EFI_END_OF_MEDIA",
                                      "EFI_UNDEFINED_29",
                                      "EFI_UNDEFINED_30"};

// One name class: slot i starts at Slots + i * SlotWidth, and only codes from First to Last have a
// name.
struct StatusNameClass {
  const char* Slots;
  uint32_t SlotWidth;
  uint64_t First;
  uint64_t Last;
};

enum StatusClassIndex : uint32_t {
  kWarnings,
  kInterruptSourceWarnings,
  kPendingAndUnload,
  kSecondErrors,
  kErrors,
};

// Rows follow StatusClassIndex order, which StatusName uses to pick the row.
constexpr StatusNameClass kStatusNameClasses[] = {
    {kWarningNames[0], sizeof kWarningNames[0], 1, 4},
    {kInterruptSourceWarningNames[0], sizeof kInterruptSourceWarningNames[0], 0, 1},
    {kPendingAndUnloadNames[0], sizeof kPendingAndUnloadNames[0], 0, 2},
    {kSecondErrorNames[0], sizeof kSecondErrorNames[0], 1, 2},
    {kErrorNames[0], sizeof kErrorNames[0], 1, 30},
};

// Where the walk writes next and how many bytes of the bound are left (1: only the terminator).
struct Output {
  char* Next;
  uint64_t Remaining;
};

// At 1 only the terminator that FormatTextV writes at the end still fits, so every writer stops
// here.
bool Full(const Output& out) { return out.Remaining == 1; }

void Put(Output& out, char c) {
  if (Full(out)) return;
  *out.Next++ = c;
  --out.Remaining;
}

void PutText(Output& out, const char* text) {
  if (text == nullptr) return;
  while (*text != 0 && !Full(out)) Put(out, *text++);
}

// Each UTF-16 unit keeps only its low byte, so characters above 0xFF lose their high byte.
void PutWideText(Output& out, const char16_t* text) {
  if (text == nullptr) return;
  while (*text != 0 && !Full(out)) Put(out, static_cast<char>(static_cast<uint8_t>(*text++)));
}

// Counts a nested bounded format that wrote straight into the output.
void Advance(Output& out, uint64_t written) {
  // The nested call was bounded by Remaining, so when a bound is set it wrote at most Remaining -
  // 1 characters and the terminator slot stays free.
  out.Next += written;
  out.Remaining -= written;
}

char UpperCase(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

void UpperCaseRun(char* text, uint64_t length) {
  for (uint64_t i = 0; i < length; ++i) text[i] = UpperCase(text[i]);
}

// The nested call writes lowercase hex. For 'G' only the characters it wrote are raised, so Data1
// 0x1234abcd becomes 1234ABCD.
void PutGuid(Output& out, const uefi::EFI_GUID* guid, bool upper) {
  if (guid == nullptr) return;
  char* start = out.Next;
  uint64_t written =
      FormatTextBounded(start, out.Remaining, kGuidTemplate, guid->Data1, guid->Data2, guid->Data3,
                        guid->Data4[0], guid->Data4[1], guid->Data4[2], guid->Data4[3],
                        guid->Data4[4], guid->Data4[5], guid->Data4[6], guid->Data4[7]);
  if (upper) UpperCaseRun(start, written);
  Advance(out, written);
}

// A status without a name prints its low 32 bits in hex. For example, 0x8000000000000040 is error
// index 64, which is above 30, so it reads Status Code(40).
void PutStatus(Output& out, uint64_t status) {
  const char* name = StatusName(status);
  uint64_t written = name != nullptr
                         ? FormatTextBounded(out.Next, out.Remaining, kStatusNameFormat, name)
                         : FormatTextBounded(out.Next, out.Remaining, kStatusFallbackFormat,
                                             kStatusFallbackLabel, static_cast<uint32_t>(status));
  Advance(out, written);
}

void PutNumber(Output& out, int64_t value, uint32_t base, bool wide, bool upper, int32_t width,
               char fill) {
  char scratch[22];  // 20 digits, a sign and the terminator
  char* last = IntegerToText(value, scratch, base, wide);
  // IntegerToText leaves the characters least significant first and returns the last one. The
  // length counts them, including any '-', and the swap below puts them in reading order: -42
  // arrives as "24-" and becomes "-42".
  uint64_t length = static_cast<uint64_t>(last - scratch) + 1;
  for (char *low = scratch, *high = last; low < high; ++low, --high) {
    char c = *low;
    *low = *high;
    *high = c;
  }
  if (upper) UpperCaseRun(scratch, length);
  // No left-justify flag exists: a negative width pads nothing.
  if (width > 0) {
    // The fill goes before the number, width minus length times: %05d of 42 puts three '0' and
    // then "42".
    for (uint64_t pad = static_cast<uint64_t>(width); pad > length && !Full(out); --pad) {
      Put(out, fill);
    }
  }
  for (uint64_t i = 0; i < length && !Full(out); ++i) Put(out, scratch[i]);
}

}  // namespace

// Status 0 is success. With bits 63 and 61 clear the whole value is the warning index; otherwise
// the low 61 bits index the class that bits 63, 62 and 61 choose. For example, 0x8000000000000005
// has only bit 63 set, so kErrors slot 5 gives EFI_BUFFER_TOO_SMALL.
const char* StatusName(uint64_t Status) {
  if (Status == 0) return kSuccessName;
  const bool bit63 = (Status & kStatusBit63) != 0;
  const bool bit62 = (Status & kStatusBit62) != 0;
  const bool bit61 = (Status & kStatusBit61) != 0;
  uint64_t index = Status & kStatusCodeMask;
  StatusClassIndex statusClass;
  if (!bit63 && !bit61) {
    statusClass = kWarnings;
    // A warning keeps bit 62 in its index, so a warning with bit 62 set is past Last and has no
    // name.
    index = Status;
  } else if (!bit63) {
    statusClass = kInterruptSourceWarnings;
  } else if (bit61) {
    statusClass = kPendingAndUnload;
  } else if (bit62) {
    statusClass = kSecondErrors;
  } else {
    statusClass = kErrors;
  }
  const StatusNameClass& names = kStatusNameClasses[statusClass];
  // Every empty slot is slot 0, and each class that has one starts at First 1, so an empty string
  // is never returned. An index past Last, such as 5 among the warnings, gives null.
  if (index < names.First || index > names.Last) return nullptr;
  return names.Slots + index * names.SlotWidth;
}

// Digits come from repeated division, least significant first, in lowercase; zero still yields a
// single '0'.
char* IntegerToText(int64_t Value, char* Out, uint32_t Base, bool Wide) {
  uint64_t magnitude;
  if (Value >= 0) {
    magnitude = static_cast<uint64_t>(Value);
  } else if (Base == 10) {
    // Unsigned negation gives the magnitude even for INT64_MIN, whose absolute value has no int64
    // form.
    magnitude = 0 - static_cast<uint64_t>(Value);
  } else if (Wide) {
    magnitude = static_cast<uint64_t>(Value);
  } else {
    // A negative 32-bit hex argument arrives sign-extended, and its low 32 bits restore it: -1
    // prints ffffffff, or ffffffffffffffff with Wide.
    magnitude = static_cast<uint32_t>(Value);
  }
  char* p = Out;
  if (magnitude == 0) *p++ = '0';
  while (magnitude != 0) {
    uint32_t digit = static_cast<uint32_t>(magnitude % Base);
    *p++ = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
    magnitude /= Base;
  }
  if (Base == 10 && Value < 0) *p++ = '-';
  *p = 0;
  // This points at the last character written, so a caller's length is this minus Out, plus one.
  return p - 1;
}

int32_t TextToInteger(const char* Text, const char** End) {
  const char* p = Text;
  while (*p == ' ' || *p == '\t') ++p;
  // Empty or all-blank text consumes only the blanks and reads as 0.
  if (*p == 0) {
    *End = p;
    return 0;
  }
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  if (*p == '+') ++p;
  // The negative limit is one larger, so -2147483648 reads exactly while 2147483648 saturates.
  const uint64_t limit = negative ? 0x80000000u : 0x7FFFFFFFu;
  uint32_t value = 0;
  bool overflow = false;
  while (*p >= '0' && *p <= '9') {
    // Judged before the 32-bit wrap, so 10000000000 saturates instead of reading as 1410065408.
    uint64_t next = static_cast<uint64_t>(value) * 10 + static_cast<uint32_t>(*p - '0');
    // Digits are still consumed after an overflow, so End lands after the whole number.
    if (next > limit) overflow = true;
    value = static_cast<uint32_t>(next);
    ++p;
  }
  *End = p;
  if (overflow) return negative ? INT32_MIN : INT32_MAX;
  // Text with no digits, such as "-x", returns 0 with End just after the sign.
  return negative ? static_cast<int32_t>(-static_cast<int64_t>(value))
                  : static_cast<int32_t>(value);
}

uint64_t FormatTextV(char* Buffer, uint64_t Bound, const char* Format, FormatArgs Args) {
  if (Buffer == nullptr || Format == nullptr) return UINT64_MAX;
  // A bound of 1 has room only for the terminator, so the call returns 0 at once.
  if (Bound == 1) {
    Buffer[0] = 0;
    return 0;
  }
  // With Bound 0, Remaining starts at 0 and the first Put wraps it to the 64-bit maximum. Full
  // then never trips, so Buffer must hold the whole expansion.
  Output out = {Buffer, Bound};
  const char* f = Format;
  while (*f != 0 && !Full(out)) {
    if (*f != '%') {
      Put(out, *f++);
      continue;
    }
    ++f;
    if (*f == '%') {
      Put(out, '%');
      ++f;
      continue;
    }
    // A directive is '%', an optional '0' that switches the fill, a width from '*' or from digits,
    // an optional 'l', and then the conversion.
    char fill = ' ';
    if (*f == '0') {
      fill = '0';
      ++f;
    }
    int32_t width;
    if (*f == '*') {
      width = __builtin_va_arg(Args, int32_t);
      ++f;
    } else {
      // Without digits the width is 0.
      width = TextToInteger(f, &f);
    }
    bool wide = false;
    if (*f == 'l') {
      wide = true;
      ++f;
    }
    const char conversion = *f;
    const bool integer =
        conversion == 'd' || conversion == 'i' || conversion == 'x' || conversion == 'X';
    // An 'l' on any other conversion, such as %ls, sends the switch to default, so no argument is
    // read for it.
    bool known = !wide || integer;  // only the integer conversions take 'l'
    switch (known ? conversion : 0) {
      case 's':
      case 'a':
        PutText(out, __builtin_va_arg(Args, const char*));
        break;
      case 'S':
        PutWideText(out, __builtin_va_arg(Args, const char16_t*));
        break;
      case 'c':
        // Character arguments are promoted to int, so 32 bits are read and only the low byte is
        // kept.
        Put(out, static_cast<char>(__builtin_va_arg(Args, uint32_t)));
        break;
      case 'g':
      case 'G':
        PutGuid(out, __builtin_va_arg(Args, const uefi::EFI_GUID*), conversion == 'G');
        break;
      case 'r':
        PutStatus(out, __builtin_va_arg(Args, uint64_t));
        break;
      case 'd':
      case 'i':
      case 'x':
      case 'X': {
        int64_t value = wide ? __builtin_va_arg(Args, int64_t)
                             : static_cast<int32_t>(__builtin_va_arg(Args, uint32_t));
        PutNumber(out, value, conversion == 'd' || conversion == 'i' ? 10 : 16, wide,
                  conversion == 'X', width, fill);
        break;
      }
      case 'p':
        // %p always reads 64 bits and prints uppercase hex, using width and fill as the integer
        // conversions do.
        PutNumber(out, static_cast<int64_t>(__builtin_va_arg(Args, uint64_t)), 16, true, true,
                  width, fill);
        break;
      default:
        known = false;
        break;
    }
    // An unknown conversion character produces nothing itself and is then ordinary text.
    if (known) {
      ++f;
    } else if (conversion != 0) {
      Put(out, conversion);
      ++f;
    }
  }
  *out.Next = 0;
  // A format that ends right after '%', the fill, the width or 'l' leaves conversion 0. That puts
  // nothing, and the loop then ends on the format's terminator.
  return static_cast<uint64_t>(out.Next - Buffer);
}

uint64_t FormatText(char* Buffer, const char* Format, ...) {
  FormatArgs args;
  __builtin_va_start(args, Format);
  // Passes Bound 0, so the output is unlimited and the caller must size Buffer for the result and
  // its terminator.
  uint64_t written = FormatTextV(Buffer, 0, Format, args);
  __builtin_va_end(args);
  return written;
}

uint64_t FormatTextBounded(char* Buffer, uint64_t Bound, const char* Format, ...) {
  FormatArgs args;
  __builtin_va_start(args, Format);
  uint64_t written = FormatTextV(Buffer, Bound, Format, args);
  __builtin_va_end(args);
  return written;
}

}  // namespace fw::inline FW_PHASE
