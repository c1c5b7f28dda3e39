// A PE32 or PE32+ image file read far enough to load it as a firmware core's loader does: the
// headers and sections laid out at their RVAs, base relocations applied for the load address.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

namespace sim {

struct PeSection {
  std::string name;
  uint32_t rva;
  uint32_t virtualSize;
  uint32_t fileOffset;
  uint32_t rawSize;
  uint32_t characteristics;
  bool Writable() const { return (characteristics & 0x80000000u) != 0; }
  bool Executable() const { return (characteristics & 0x20000000u) != 0; }
};

struct PeImage {
  std::string name;
  std::string path;  // the file it was read from (Read), "" otherwise
  std::vector<uint8_t> file;
  uint16_t machine = 0;  // 0x014C IA32, 0x8664 x86-64
  bool pe32Plus = false;
  uint64_t imageBase = 0;
  uint32_t sizeOfImage = 0;
  uint32_t sizeOfHeaders = 0;
  uint32_t entryRva = 0;
  uint32_t relocRva = 0;
  uint32_t relocSize = 0;
  std::vector<PeSection> sections;

  // Every section on a 4 KiB page of its own and none both writable and executable: a core
  // that protects memory page by page can keep code read-only and data not executable.
  bool PageProtectable() const;

  // Throws std::runtime_error naming the file when it is not a PE image this runner loads.
  static PeImage Parse(std::string name, std::vector<uint8_t> file);
  static PeImage Read(const std::string& path);

  // sizeOfImage bytes: headers and sections at their RVAs, relocated for `base`.
  std::vector<uint8_t> Load(uint64_t base) const;
  // Applies the base relocations to bytes laid out at RVAs (for `base`).
  void Relocate(std::vector<uint8_t>& laidOut, uint64_t base) const;
};

// "?OnS3Entry@smm@fw@@YA_K..." -> "fw::smm::OnS3Entry": the qualified name of an MSVC-mangled
// name, its anonymous namespaces as "(anonymous namespace)"; a function template's instance as
// "SpiPoll<...>"; other names (C names) as they are.
std::string ReadableSymbolName(const std::string& name);

// Symbols of an image from the linker's map file: RVA and name (readable), sorted by RVA.
struct ImageSymbols {
  std::vector<std::pair<uint32_t, std::string>> byRva;
  // Reads an lld-link map; a missing file gives no symbols.
  static ImageSymbols ReadMap(const std::string& path, uint64_t preferredBase);
  // "name+0x12" of the nearest symbol at or below rva, or "" when there is none.
  std::string Nearest(uint32_t rva) const;
};

}  // namespace sim
