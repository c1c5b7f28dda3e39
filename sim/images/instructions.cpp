/*
 * Names an instruction by its leading bytes: prefixes are skipped, then software-interrupt and
 * iret opcodes and a set of 0F system opcodes are matched, and anything else gives null.
 */
#include "sim/images/instructions.h"

namespace sim {

namespace {

// Legacy prefixes (segment, size, lock, rep); in 64-bit mode bytes 40 to 4F are REX prefixes too.
bool IsPrefix(uint8_t b, bool x64) {
  switch (b) {
    case 0x26:
    case 0x2E:
    case 0x36:
    case 0x3E:
    case 0x64:
    case 0x65:
    case 0x66:
    case 0x67:
    case 0xF0:
    case 0xF2:
    case 0xF3:
      return true;
    default:
      return x64 && (b & 0xF0) == 0x40;  // REX
  }
}

}  // namespace

// At most 14 prefix bytes are skipped, within the 15-byte instruction limit; if prefixes fill all
// n bytes the result is null.
const char* ForbiddenInstruction(const uint8_t* code, size_t n, bool x64) {
  size_t i = 0;
  while (i < n && i < 14 && IsPrefix(code[i], x64)) ++i;
  if (i >= n) return nullptr;
  switch (code[i]) {
    case 0xCC:
      return "int3";
    case 0xCD:
      return "int n";
    case 0xCE:
      return x64 ? nullptr : "into";
    case 0xF1:
      return "int1";
    case 0xCF:
      return "iret";
    case 0x0F:
      break;
    default:
      return nullptr;
  }
  if (i + 1 >= n) return nullptr;
  // ModRM follows the 0F opcode and counts as 0 when n ends first. Example: 0F 01 D1 has mod 3 (a
  // register form) and reg 2, and matches xsetbv below.
  const uint8_t modrm = i + 2 < n ? code[i + 2] : 0;
  const unsigned reg = (modrm >> 3) & 7;
  const bool memory = (modrm >> 6) != 3;
  switch (code[i + 1]) {
    case 0x05:
      return "syscall";
    case 0x06:
      return "clts";
    case 0x07:
      return "sysret";
    case 0x08:
      return "invd";
    case 0x09:
      return "wbinvd";
    case 0x30:
      return "wrmsr";
    case 0x32:
      return "rdmsr";
    case 0x33:
      return "rdpmc";
    case 0x34:
      return "sysenter";
    case 0x35:
      return "sysexit";
    case 0xAA:
      return "rsm";
    case 0x20:
      return "mov from a control register";
    case 0x22:
      return "mov to a control register";
    case 0x21:
      return "mov from a debug register";
    case 0x23:
      return "mov to a debug register";
    case 0x00:
      return reg == 2 ? "lldt" : reg == 3 ? "ltr" : nullptr;
    case 0x01:
      // Group 7 with a memory operand: reg 2, 3, 6 and 7 are flagged, while reg 0 and 1 (sgdt,
      // sidt) stay allowed.
      if (memory) {
        return reg == 2   ? "lgdt"
               : reg == 3 ? "lidt"
               : reg == 6 ? "lmsw"
               : reg == 7 ? "invlpg"
                          : nullptr;
      }
      if (modrm == 0xF8) return x64 ? "swapgs" : nullptr;
      if (modrm == 0xD1) return "xsetbv";
      return reg == 6 ? "lmsw" : nullptr;
    default:
      return nullptr;
  }
}

}  // namespace sim
