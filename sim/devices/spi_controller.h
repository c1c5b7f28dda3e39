// The PCH SPI controller behind which the board peripheral sits: a configuration window at
// 0xFE033000 (16-bit identifier at +2) and a register window at 0xFE032000.
#pragma once
#include <stdint.h>

#include <deque>
#include <map>
#include <vector>

#include "platform/memory_map.h"
#include "sim/board.h"

namespace sim {

// Each behaviour is the value the status register reads once the controller is ready (the
// configuration's counts of busy reads after a write set bit 4 and clear bit 2 over it).
enum class SpiStatusBehaviour : uint32_t {
  Healthy = 0x04,    // every status wait succeeds at once
  Stuck0x10 = 0x10,  // bit 4 stays set: the bit-4 and bit-2 waits run out
  Stuck0x18 = 0x18,  // bits 3 and 4 stay set: the end-of-sequence wait runs out as well
  Stuck0x00 = 0x00,  // bit 2 never comes up: only the bit-2 wait runs out
  Stuck0x14 = 0x14,  // bit 2 comes up but bit 4 stays set: as Stuck0x10
  Stuck0x0C = 0x0C,  // bit 3 alone does not hold the end-of-sequence wait: all succeed at once
};

// A controller that is still at work after a write: each write to the register window (control,
// clock or a frame into the data register) starts the counts of its reads again, and a register
// reads busy for as many of its reads after the write as its count says. All counts 0: every
// register reads ready at once.
struct SpiControllerConfig {
  bool present = true;  // absent: neither window is decoded (the identifier reads 0xFFFF)
  uint16_t identifier = 0x4B2B;
  uint32_t control0Initial = 0;  // 0xFFFFFFFF makes the start-up stop before any write
  uint32_t clockInitial = 0x00640003;
  SpiStatusBehaviour status = SpiStatusBehaviour::Healthy;
  uint32_t statusBusyReads = 0;           // STATUS reads bit 4 (busy) set for this many reads
  uint32_t statusFifoFullReads = 0;       // STATUS reads bit 2 (transmit FIFO not full) clear
  bool idleNeverZero = false;             // register 0x48 never reads 0
  uint32_t idleBusyReads = 0;             // register 0x48 reads 1 for this many reads
  uint32_t busyReads = 0;                 // register 0x0C reads bits 5-7 set for this many reads
  std::vector<uint32_t> busyValues = {};  // values register 0x0C reads first, in order
  std::vector<uint32_t> idleValues = {};  // values register 0x48 reads first, in order
  std::vector<uint32_t> receive = {};     // words the data register hands out, in order (then 0)
};

class SpiController : public Device {
 public:
  static constexpr uint32_t kRegisterWindow = fw::SerialWindowBase + 2 * fw::SerialWindowSize;
  static constexpr uint32_t kConfigWindow = fw::SerialWindowBase + 3 * fw::SerialWindowSize;
  // Registers of the register window, by offset.
  static constexpr uint64_t kControl0 = 0x00;
  static constexpr uint64_t kControl1 = 0x04;
  static constexpr uint64_t kStatus = 0x08;
  static constexpr uint64_t kBusyRegister = 0x0C;
  static constexpr uint64_t kData = 0x10;
  static constexpr uint64_t kIdle = 0x48;
  static constexpr uint64_t kClock = 0x200;
  // The name of the register at offset ("" for none).
  static std::string RegisterNameAt(uint64_t offset);

  SpiController(Board& board, SpiControllerConfig config = {});
  uint64_t Read(Space space, uint64_t offset, unsigned width) override;
  void Write(Space space, uint64_t offset, unsigned width, uint64_t value) override;
  std::string RegisterName(Space space, uint64_t offset, unsigned width) const override;
  // Control register 0, the status register, the busy bits of 0x0C, the data register's frame
  // and the clock register.
  const RegisterFields* Fields(Space space, uint64_t offset, unsigned width) const override;
  // Registers kept as written (not the status, queue and data registers).
  bool Holds(Space space, uint64_t offset, unsigned width, uint64_t& value) const override;

  // Frames received: the low 16 bits of every write to the data register.
  std::vector<uint16_t> frames;
  std::deque<uint32_t> receiveQueue;
  std::deque<uint32_t> busyQueue;
  std::deque<uint32_t> idleQueue;
  // Register file of the register window (offset -> value), data register excepted.
  std::map<uint64_t, uint32_t> registers;
  // Reads of STATUS, 0x0C and 0x48 since the last write to the register window.
  uint64_t statusReadsSinceWrite = 0;
  uint64_t busyReadsSinceWrite = 0;
  uint64_t idleReadsSinceWrite = 0;
  // The controller is in the core well: S3 puts its register file back to the power-on values.
  // How it misbehaves (the scenario's queues and counts) is the part's, not its state: kept.
  void ResetToPowerOn();

 private:
  // The configuration window is a second decoder of the same controller.
  class ConfigSpace : public Device {
   public:
    explicit ConfigSpace(const SpiControllerConfig& config) : config_(config) {}
    uint64_t Read(Space space, uint64_t offset, unsigned width) override;
    void Write(Space, uint64_t, unsigned, uint64_t) override {}
    std::string RegisterName(Space space, uint64_t offset, unsigned width) const override;

   private:
    const SpiControllerConfig& config_;
  };

  SpiControllerConfig config_;
  ConfigSpace configSpace_{config_};
};

}  // namespace sim
