// The PCH's GPE0 block at I/O 0x1860-0x187F: four 32-bit status registers (GPE 0-127, a bit
// is cleared by writing 1 to it) followed by the four matching enable registers.
#pragma once
#include <stdint.h>

#include "platform/memory_map.h"
#include "sim/board.h"

namespace sim {

struct Gpe0Config {
  uint32_t status96Initial = 0;  // port 0x186C, GPE 96-127
  uint32_t enable96Initial = 0;  // port 0x187C, GPE 96-127
};

class Gpe0 : public Device {
 public:
  static constexpr uint16_t kBase = 0x1860;
  static constexpr uint16_t kStatus96Port = fw::Gpe0Status96Port;
  static constexpr uint16_t kEnable96Port = fw::Gpe0Enable96Port;

  Gpe0(Board& board, Gpe0Config config = {});
  uint64_t Read(Space space, uint64_t offset, unsigned width) override;
  void Write(Space space, uint64_t offset, unsigned width, uint64_t value) override;
  std::string RegisterName(Space space, uint64_t offset, unsigned width) const override;
  // Each bit: the GPE it stands for (GPE96 .. GPE127 in the registers at 0x186C and 0x187C).
  const RegisterFields* Fields(Space space, uint64_t offset, unsigned width) const override;
  bool Holds(Space space, uint64_t offset, unsigned width, uint64_t& value) const override;

  // status[i] covers GPE 32*i .. 32*i+31; enable[i] likewise.
  uint32_t status[4] = {};
  uint32_t enable[4] = {};
  uint32_t Status96() const { return status[3]; }
  uint32_t Enable96() const { return enable[3]; }
};

}  // namespace sim
