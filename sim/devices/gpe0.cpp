/*
 * Models the GPE0 block as eight dwords on the I/O bus: offsets 0x00-0x0F are the status registers
 * and 0x10-0x1F the enable registers, each reachable by any byte width. Read and Holds take the
 * accessed bytes out of the dword. Write clears the status bits written as 1 and merges enable
 * bits under the width mask.
 */
#include "sim/devices/gpe0.h"

namespace sim {

// Only the GPE 96-127 dwords take initial values from the config; the others start at zero. The
// mapping sends every access to the 0x20 ports at kBase here, with an offset relative to kBase.
Gpe0::Gpe0(Board& board, Gpe0Config config) {
  status[3] = config.status96Initial;
  enable[3] = config.enable96Initial;
  board.bus.Map(Space::Io, kBase, 0x20, this, "gpe0");
}

uint64_t Gpe0::Read(Space, uint64_t offset, unsigned width) {
  const uint32_t* bank = offset < 0x10 ? status : enable;
  uint32_t reg = bank[(offset & 0xF) / 4];
  // Example: a 1-byte read at offset 0x1D takes enable[3], shifts it right by 8 and masks it to
  // 0xFF.
  return (reg >> (8 * (offset & 3))) & AllOnes(width);
}

void Gpe0::Write(Space, uint64_t offset, unsigned width, uint64_t value) {
  uint32_t shift = 8 * (offset & 3);
  uint32_t bits = uint32_t((value & AllOnes(width)) << shift);
  uint32_t mask = uint32_t(AllOnes(width) << shift);
  uint32_t index = uint32_t(offset & 0xF) / 4;
  if (offset < 0x10) {
    // Only the bits written as 1 clear, so no width mask is needed here.
    status[index] &= ~bits;
  } else {
    enable[index] = (enable[index] & ~mask) | bits;
  }
}

const RegisterFields* Gpe0::Fields(Space, uint64_t offset, unsigned width) const {
  static const RegisterFields kBanks[8] = {
      BitFields("GPE", 0, 32, true),  BitFields("GPE", 32, 32, true),
      BitFields("GPE", 64, 32, true), BitFields("GPE", 96, 32, true),
      BitFields("GPE", 0, 32),        BitFields("GPE", 32, 32),
      BitFields("GPE", 64, 32),       BitFields("GPE", 96, 32)};
  // Only aligned dword accesses get field tables; the first four tables mark status bits as
  // cleared by writing 1.
  return offset % 4 == 0 && width == 4 && offset < 0x20 ? &kBanks[offset / 4] : nullptr;
}

bool Gpe0::Holds(Space, uint64_t offset, unsigned width, uint64_t& value) const {
  const uint32_t* bank = offset < 0x10 ? status : enable;
  value = (bank[(offset & 0xF) / 4] >> (8 * (offset & 3))) & AllOnes(width);
  return true;
}

std::string Gpe0::RegisterName(Space, uint64_t offset, unsigned) const {
  static const char* const kNames[8] = {"GPE0_STS_31_0",   "GPE0_STS_63_32", "GPE0_STS_95_64",
                                        "GPE0_STS_127_96", "GPE0_EN_31_0",   "GPE0_EN_63_32",
                                        "GPE0_EN_95_64",   "GPE0_EN_127_96"};
  // An unaligned offset gets no name.
  return offset % 4 == 0 ? kNames[offset / 4] : "";
}

}  // namespace sim
