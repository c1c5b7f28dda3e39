// 64-bit division for the IA32 build of the test application. For a 64-bit quotient clang calls
// the helper __aulldiv of the Microsoft convention (dividend and divisor on the stack, quotient in
// EDX:EAX, the callee pops the 16 bytes); the image carries no C runtime that would supply it.
#if defined(__i386__)
#include <stdint.h>

// Shift and subtract, one quotient bit per round: nothing here needs a 64-bit divide itself.
extern "C" __attribute__((used)) uint64_t BoardUnsignedDivide64(uint64_t dividend,
                                                                uint64_t divisor) {
  uint64_t quotient = 0;
  uint64_t remainder = 0;
  for (int bit = 63; bit >= 0; --bit) {
    remainder = remainder << 1 | (dividend >> bit & 1);
    if (remainder >= divisor) {
      remainder -= divisor;
      quotient |= uint64_t{1} << bit;
    }
  }
  return quotient;
}

// The four argument slots are pushed again for the cdecl call, then popped on return.
asm(R"(
  .text
  .globl __aulldiv
__aulldiv:
  pushl 16(%esp)
  pushl 16(%esp)
  pushl 16(%esp)
  pushl 16(%esp)
  calll _BoardUnsignedDivide64
  addl $16, %esp
  retl $16
)");
#endif
