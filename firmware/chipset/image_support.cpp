// The compiler may emit calls to these for structure copies and zeroing; the images carry no
// C library, so they are provided here (images only).
#include <stddef.h>
#include <stdint.h>

extern "C" {
void* memset(void* destination, int value, size_t length) {
  volatile uint8_t* d = static_cast<uint8_t*>(destination);
  for (size_t i = 0; i < length; ++i) d[i] = uint8_t(value);
  return destination;
}

void* memcpy(void* destination, const void* source, size_t length) {
  volatile uint8_t* d = static_cast<uint8_t*>(destination);
  const uint8_t* s = static_cast<const uint8_t*>(source);
  for (size_t i = 0; i < length; ++i) d[i] = s[i];
  return destination;
}

void* memmove(void* destination, const void* source, size_t length) {
  volatile uint8_t* d = static_cast<uint8_t*>(destination);
  const uint8_t* s = static_cast<const uint8_t*>(source);
  if (d < s) {
    for (size_t i = 0; i < length; ++i) d[i] = s[i];
  } else {
    for (size_t i = length; i > 0; --i) d[i - 1] = s[i - 1];
  }
  return destination;
}

int memcmp(const void* a, const void* b, size_t length) {
  const uint8_t* x = static_cast<const uint8_t*>(a);
  const uint8_t* y = static_cast<const uint8_t*>(b);
  for (size_t i = 0; i < length; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}
}
