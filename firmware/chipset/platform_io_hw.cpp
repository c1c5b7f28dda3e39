// Hardware backend of the platform access interface, linked into the firmware images only.
#include "chipset/io_backend.h"

namespace fw {

uint8_t PortRead8(uint16_t port) {
  uint8_t value;
  asm volatile("inb %w1, %b0" : "=a"(value) : "Nd"(port));
  return value;
}
uint16_t PortRead16(uint16_t port) {
  uint16_t value;
  asm volatile("inw %w1, %w0" : "=a"(value) : "Nd"(port));
  return value;
}
uint32_t PortRead32(uint16_t port) {
  uint32_t value;
  asm volatile("inl %w1, %0" : "=a"(value) : "Nd"(port));
  return value;
}
void PortWrite8(uint16_t port, uint8_t value) {
  asm volatile("outb %b0, %w1" : : "a"(value), "Nd"(port));
}
void PortWrite16(uint16_t port, uint16_t value) {
  asm volatile("outw %w0, %w1" : : "a"(value), "Nd"(port));
}
void PortWrite32(uint16_t port, uint32_t value) {
  asm volatile("outl %0, %w1" : : "a"(value), "Nd"(port));
}

uint8_t MmioRead8(uint32_t address) {
  return *reinterpret_cast<volatile uint8_t*>(uintptr_t(address));
}
uint16_t MmioRead16(uint32_t address) {
  return *reinterpret_cast<volatile uint16_t*>(uintptr_t(address));
}
uint32_t MmioRead32(uint32_t address) {
  return *reinterpret_cast<volatile uint32_t*>(uintptr_t(address));
}
void MmioWrite8(uint32_t address, uint8_t value) {
  *reinterpret_cast<volatile uint8_t*>(uintptr_t(address)) = value;
}
void MmioWrite16(uint32_t address, uint16_t value) {
  *reinterpret_cast<volatile uint16_t*>(uintptr_t(address)) = value;
}
void MmioWrite32(uint32_t address, uint32_t value) {
  *reinterpret_cast<volatile uint32_t*>(uintptr_t(address)) = value;
}

void CpuPause() { asm volatile("pause" ::: "memory"); }

// Out of line, so the loop lies once in an image. The count is in ecx at the global label
// CpuSpinLoop: the image runner advances its simulated clock there by the loop's cost.
__attribute__((noinline)) void CpuSpin(uint32_t iterations) {
  asm volatile(
      ".globl CpuSpinLoop\n"
      "CpuSpinLoop:\n\t"
      "test %0, %0\n\t"
      "jz 2f\n"
      "1:\n\t"
      "nop\n\t"
      "dec %0\n\t"
      "jnz 1b\n"
      "2:"
      : "+c"(iterations)
      :
      : "cc");
}

bool InterruptsSaveAndDisable() {
  uintptr_t flags;
  asm volatile("pushf; pop %0; cli" : "=r"(flags) : : "memory");
  return (flags & 0x200) != 0;  // IF
}

void InterruptsRestore(bool enabled) {
  if (enabled) {
    asm volatile("sti" ::: "memory");
  } else {
    asm volatile("cli" ::: "memory");
  }
}

uintptr_t IdtBase() {
  struct __attribute__((packed)) {
    uint16_t Limit;
    uintptr_t Base;
  } idtr;
  asm volatile("sidt %0" : "=m"(idtr));
  return idtr.Base;
}

}  // namespace fw
