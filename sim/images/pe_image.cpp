/*
 * Parses a PE file's headers into an image description, lays the image out in memory with base
 * relocations applied, and reads a linker map into symbols sorted by RVA. Parse checks bounds as
 * it reads: every field goes through Get, and each section must lie inside both the file and the
 * image. Load relies on those checks when it copies headers and sections into a zeroed buffer of
 * sizeOfImage bytes and hands it to Relocate. Symbol names from the map are shortened from their
 * decorated form.
 */
#include "sim/images/pe_image.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "sim/text.h"

namespace sim {

namespace {

// Throws when fewer than sizeof(T) bytes remain; the check subtracts rather than adds, so a huge
// offset can't wrap the sum.
template <typename T>
T Get(const std::vector<uint8_t>& bytes, size_t offset, const std::string& what) {
  if (offset > bytes.size() || sizeof(T) > bytes.size() - offset)
    throw std::runtime_error(what + ": truncated PE header");
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

}  // namespace

PeImage PeImage::Parse(std::string name, std::vector<uint8_t> file) {
  PeImage image;
  image.name = std::move(name);
  image.file = std::move(file);
  const auto& f = image.file;
  const std::string& n = image.name;
  if (Get<uint16_t>(f, 0, n) != 0x5A4D) throw std::runtime_error(n + ": no MZ header");
  uint32_t pe = Get<uint32_t>(f, 0x3C, n);
  if (Get<uint32_t>(f, pe, n) != 0x00004550) throw std::runtime_error(n + ": no PE signature");
  image.machine = Get<uint16_t>(f, pe + 4, n);
  uint16_t sectionCount = Get<uint16_t>(f, pe + 6, n);
  uint16_t optionalSize = Get<uint16_t>(f, pe + 20, n);
  // The optional header follows the 4-byte signature and the 20-byte file header; its magic tells
  // PE32 (0x10B) from PE32+ (0x20B).
  size_t opt = pe + 24;
  uint16_t magic = Get<uint16_t>(f, opt, n);
  if (magic != 0x10B && magic != 0x20B) throw std::runtime_error(n + ": unknown optional header");
  image.pe32Plus = magic == 0x20B;
  image.entryRva = Get<uint32_t>(f, opt + 16, n);
  image.imageBase = image.pe32Plus ? Get<uint64_t>(f, opt + 24, n) : Get<uint32_t>(f, opt + 28, n);
  image.sizeOfImage = Get<uint32_t>(f, opt + 56, n);
  image.sizeOfHeaders = Get<uint32_t>(f, opt + 60, n);
  // The data directories are 8 bytes each (RVA, size) and start after NumberOfRvaAndSizes; index
  // 5, the base relocation table, exists only when more than five are declared.
  size_t directories = opt + (image.pe32Plus ? 112 : 96);
  uint32_t directoryCount = Get<uint32_t>(f, directories - 4, n);
  if (directoryCount > 5) {
    image.relocRva = Get<uint32_t>(f, directories + 5 * 8, n);
    image.relocSize = Get<uint32_t>(f, directories + 5 * 8 + 4, n);
  }
  size_t table = opt + optionalSize;
  for (unsigned i = 0; i < sectionCount; ++i) {
    size_t s = table + i * 40;
    // The 8-byte name needn't end in a null, so it goes into 9 zeroed bytes; the clamps let an
    // entry past the file's end copy nothing before Get rejects it.
    char raw[9] = {};
    std::memcpy(raw, f.data() + std::min(s, f.size()),
                std::min<size_t>(8, f.size() - std::min(s, f.size())));
    PeSection section{raw,
                      Get<uint32_t>(f, s + 12, n),
                      Get<uint32_t>(f, s + 8, n),
                      Get<uint32_t>(f, s + 20, n),
                      Get<uint32_t>(f, s + 16, n),
                      Get<uint32_t>(f, s + 36, n)};
    // A section without raw data can carry any file offset; otherwise its bytes must lie in the
    // file.
    if (section.rawSize != 0 &&
        (section.fileOffset > f.size() || section.rawSize > f.size() - section.fileOffset))
      throw std::runtime_error(n + ": section " + section.name + " lies beyond the file");
    // Widened to 64 bits so rva plus size can't wrap.
    if (uint64_t(section.rva) + std::max(section.virtualSize, section.rawSize) > image.sizeOfImage)
      throw std::runtime_error(n + ": section " + section.name + " lies beyond the image");
    image.sections.push_back(section);
  }
  if (image.sizeOfHeaders > f.size() || image.sizeOfHeaders > image.sizeOfImage)
    throw std::runtime_error(n + ": headers larger than the file");
  return image;
}

// Each section must start on a 4 KiB page past the headers and be not both writable and
// executable, so each page holds one kind of section. Example: .text at RVA 0x1000 with 0x400
// bytes of headers passes; at 0x1200 it fails.
bool PeImage::PageProtectable() const {
  constexpr uint32_t kPage = 0x1000;
  for (const PeSection& s : sections) {
    if (s.rva % kPage != 0 || s.rva < sizeOfHeaders || (s.Writable() && s.Executable()))
      return false;
  }
  return true;
}

PeImage PeImage::Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read image " + path);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  // "/fw/BoardGpioPei.efi" gives "BoardGpioPei"; with no slash, npos + 1 wraps to 0 and the whole
  // path is kept.
  std::string name = path.substr(path.find_last_of('/') + 1);
  name = name.substr(0, name.find('.'));
  PeImage image = Parse(name, std::move(bytes));
  image.path = path;
  return image;
}

std::vector<uint8_t> PeImage::Load(uint64_t base) const {
  std::vector<uint8_t> out(sizeOfImage, 0);
  std::memcpy(out.data(), file.data(), sizeOfHeaders);
  for (const PeSection& s : sections) {
    // Copies at most the raw size, less when the virtual size is smaller; a zero virtual size
    // means the raw size is used, and bytes beyond it stay zero.
    uint32_t n = std::min(s.rawSize, s.virtualSize ? s.virtualSize : s.rawSize);
    std::memcpy(out.data() + s.rva, file.data() + s.fileOffset, n);
  }
  // Relocation blocks are read at their RVA in the laid-out bytes, not at a file offset.
  Relocate(out, base);
  return out;
}

void PeImage::Relocate(std::vector<uint8_t>& laidOut, uint64_t base) const {
  // When base lies below imageBase the subtraction wraps, and adding the wrapped delta still
  // yields the right value in 4 or 8 bytes.
  const uint64_t delta = base - imageBase;
  uint32_t at = relocRva;
  const uint32_t end = relocRva + relocSize;
  if (end > laidOut.size()) throw std::runtime_error(name + ": relocations beyond the image");
  // Each block is a page RVA and a block size, both 32-bit, then 16-bit entries (type in the top 4
  // bits, page offset in the low 12). Example: entry 0xA123 in the block for page 0x2000 is type
  // 10 at RVA 0x2123, an 8-byte value.
  while (at + 8 <= end) {
    uint32_t page, blockSize;
    std::memcpy(&page, laidOut.data() + at, 4);
    std::memcpy(&blockSize, laidOut.data() + at + 4, 4);
    // A size below 8 would leave at unchanged and loop forever; one past end would read beyond the
    // table.
    if (blockSize < 8 || blockSize > end - at)
      throw std::runtime_error(name + ": bad relocation block");
    for (uint32_t e = at + 8; e + 2 <= at + blockSize; e += 2) {
      uint16_t entry;
      std::memcpy(&entry, laidOut.data() + e, 2);
      uint32_t type = entry >> 12, target = page + (entry & 0xFFF);
      if (type == 0) continue;  // padding
      unsigned width = type == 3 ? 4 : type == 10 ? 8 : 0;
      if (width == 0)
        throw std::runtime_error(name + ": relocation type " + std::to_string(type) +
                                 " not supported");
      if (uint64_t(target) + width > laidOut.size())
        throw std::runtime_error(name + ": relocation beyond the image");
      uint64_t value = 0;
      std::memcpy(&value, laidOut.data() + target, width);
      value += delta;
      std::memcpy(laidOut.data() + target, &value, width);
    }
    at += blockSize;
  }
}

// Decorated names list their parts innermost first up to "@@", so they are joined in reverse:
// "?Init@Gpio@@QEAAXXZ" gives "Gpio::Init". Other shapes, and parts starting with '?' or '$',
// return the name unchanged.
std::string ReadableSymbolName(const std::string& name) {
  // A function template's instance: "??$Name@<arguments>@<scope>@@<type>"; its arguments and
  // scope need a full demangler, its name alone tells the function.
  if (name.rfind("??$", 0) == 0) {
    const size_t end = name.find('@', 3);
    return end == std::string::npos ? name : name.substr(3, end - 3) + "<...>";
  }
  const size_t end = name.find("@@");
  if (name.size() < 2 || name[0] != '?' || name[1] == '?' || name[1] == '$' ||
      end == std::string::npos) {
    return name;
  }
  std::string qualified;
  size_t at = 1;
  while (at < end) {
    size_t next = name.find('@', at);
    if (next == std::string::npos || next > end) next = end;
    std::string part = name.substr(at, next - at);
    // "?A0x2549C190": the anonymous namespace of one translation unit.
    if (part.rfind("?A0x", 0) == 0) part = "(anonymous namespace)";
    if (part.empty() || part[0] == '?' || part[0] == '$') return name;
    qualified = qualified.empty() ? part : part + "::" + qualified;
    at = next + 1;
  }
  return qualified;
}

// Keeps lines whose first field is a 13-character section:offset pair, followed by the name and a
// hex address; addresses below preferredBase are skipped, and a non-hex address is dropped by the
// catch. An unreadable file gives no symbols.
ImageSymbols ImageSymbols::ReadMap(const std::string& path, uint64_t preferredBase) {
  ImageSymbols symbols;
  std::ifstream in(path);
  std::string line;
  // lld-link: " 0001:00000000       ?Name@@... 0000000000400220     object.obj"
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string section, name, va;
    if (!(fields >> section >> name >> va) || section.size() != 13 || section[4] != ':') continue;
    try {
      uint64_t address = std::stoull(va, nullptr, 16);
      if (address < preferredBase) continue;
      symbols.byRva.emplace_back(uint32_t(address - preferredBase), ReadableSymbolName(name));
    } catch (const std::exception&) {
    }
  }
  // Sorted by RVA, then by name, for the binary search in Nearest.
  std::sort(symbols.byRva.begin(), symbols.byRva.end());
  return symbols;
}

std::string ImageSymbols::Nearest(uint32_t rva) const {
  // "\x7f" sorts after names that begin with printable ASCII, so the search passes every such
  // symbol at rva. With a symbol at 0x1200, rva 0x1234 gives its name plus 0x34; an rva below
  // every symbol gives "".
  auto it = std::upper_bound(byRva.begin(), byRva.end(), std::make_pair(rva, std::string("\x7f")));
  if (it == byRva.begin()) return "";
  --it;
  return it->second + (rva == it->first ? "" : "+" + Hex(rva - it->first, 1));
}

}  // namespace sim
