/*
 * Models the SPI controller as two decoders: the register window, handled by Read and Write, and
 * the configuration window, a ConfigSpace reading the same config_. Reads of status, 0x0C, 0x48
 * and data are computed per read from scripted queues and counts, which every register-window
 * write resets. Other offsets live in the registers map as written.
 */
#include "sim/devices/spi_controller.h"

namespace sim {

namespace {
uint64_t Slice(uint64_t value, uint64_t offset, unsigned width) {
  // Picks width bytes starting at the byte offset within the dword. For example, value 0x12345678
  // at offset 2 with width 2 gives 0x1234.
  return (value >> (8 * (offset & 3))) & AllOnes(width);
}
}  // namespace

SpiController::SpiController(Board& board, SpiControllerConfig config)
    : receiveQueue(config.receive.begin(), config.receive.end()),
      busyQueue(config.busyValues.begin(), config.busyValues.end()),
      idleQueue(config.idleValues.begin(), config.idleValues.end()),
      config_(std::move(config)) {
  registers[kControl0] = config_.control0Initial;
  registers[kClock] = config_.clockInitial;
  // An absent controller keeps its register file but maps neither window, so no bus access reaches
  // it.
  if (!config_.present) return;
  board.bus.Map(Space::Mem, kRegisterWindow, 0x1000, this, "spi");
  board.bus.Map(Space::Mem, kConfigWindow, 0x1000, &configSpace_, "spi-cfg");
}

void SpiController::ResetToPowerOn() {
  // Clearing drops every written register before the two power-on values are put back. Queues and
  // frames are left as they are.
  registers.clear();
  registers[kControl0] = config_.control0Initial;
  registers[kClock] = config_.clockInitial;
  statusReadsSinceWrite = busyReadsSinceWrite = idleReadsSinceWrite = 0;
}

uint64_t SpiController::Read(Space, uint64_t offset, unsigned width) {
  uint64_t reg = offset & ~uint64_t(3);
  switch (reg) {
    case kStatus: {
      uint32_t value = uint32_t(config_.status);
      // The post-increment counts this read. With statusBusyReads 2, the first two reads after a
      // write show bit 4 set.
      const uint64_t read = statusReadsSinceWrite++;
      if (read < config_.statusBusyReads) value |= 0x10;
      // statusFifoFullReads clears bit 2 the same way, over whatever status behaviour is
      // configured.
      if (read < config_.statusFifoFullReads) value &= ~uint32_t(0x04);
      return Slice(value, offset, width);
    }
    case kBusyRegister: {
      const uint64_t read = busyReadsSinceWrite++;
      // Queued values take precedence over the count, which still advances while the queue drains.
      if (!busyQueue.empty()) {
        uint32_t value = busyQueue.front();
        busyQueue.pop_front();
        return Slice(value, offset, width);
      }
      // After busyReads reads, the register reads 0 at any width.
      return read < config_.busyReads ? Slice(0xE0, offset, width) : 0;
    }
    case kIdle: {
      const uint64_t read = idleReadsSinceWrite++;
      if (!idleQueue.empty()) {
        uint32_t value = idleQueue.front();
        idleQueue.pop_front();
        return Slice(value, offset, width);
      }
      const bool busy = config_.idleNeverZero || read < config_.idleBusyReads;
      return Slice(busy ? 1 : 0, offset, width);
    }
    case kData: {
      uint32_t word = 0;
      if (!receiveQueue.empty()) {
        word = receiveQueue.front();
        receiveQueue.pop_front();
      }
      return Slice(word, offset, width);
    }
    default: {
      auto it = registers.find(reg);
      return it == registers.end() ? 0 : Slice(it->second, offset, width);
    }
  }
}

void SpiController::Write(Space, uint64_t offset, unsigned width, uint64_t value) {
  uint64_t reg = offset & ~uint64_t(3);
  // A write to any register in the window restarts all three read counts.
  statusReadsSinceWrite = busyReadsSinceWrite = idleReadsSinceWrite = 0;
  if (reg == kData) {
    // The data register keeps no value: only the low 16 bits of the written value are recorded,
    // whatever the width.
    frames.push_back(uint16_t(value));
    return;
  }
  uint32_t shift = 8 * (offset & 3);
  uint32_t mask = uint32_t(AllOnes(width) << shift);
  uint32_t& stored = registers[reg];
  // A byte or word write merges into the stored dword. For example, a 1-byte write of 0xAB at
  // offset 0x201 replaces bits 8-15 of the clock register.
  stored = (stored & ~mask) | (uint32_t(value << shift) & mask);
}

namespace {
// Control register 0: frame size, format, port enable, serial clock rate and the receive and
// transmit FIFO interrupt masks.
const RegisterFields kSpiControl0Fields = {"",
                                           {{"DSS", 0, 4, 0, {{0x7, "8-bit"}, {0xF, "16-bit"}}},
                                            {"FRF", 4, 2, 0, {{0, "SPI"}}},
                                            {"SSE", 7, 1},
                                            {"SCR", 8, 12},
                                            {"RIM", 22, 1},
                                            {"TIM", 23, 1}}};
// Status: transmit FIFO not full, receive FIFO not empty, busy.
const RegisterFields kSpiStatusFields = {"", {{"TNF", 2, 1}, {"RNE", 3, 1}, {"BSY", 4, 1}}};
const RegisterFields kSpiBusyFields = {"", {{"Busy", 5, 3}}};
// A frame goes out in the low 16 bits of the data register, read as a high and a low byte.
const RegisterFields kSpiDataFields = {"", {{"FrameHigh", 8, 8}, {"FrameLow", 0, 8}}};
// Clock: enable, the M and N divider values, and the update bit that takes them.
const RegisterFields kSpiClockFields = {
    "", {{"ClkEn", 0, 1}, {"M", 1, 15}, {"N", 16, 15}, {"Update", 31, 1}}};
}  // namespace

const RegisterFields* SpiController::Fields(Space, uint64_t offset, unsigned width) const {
  if (width != 4) return nullptr;
  switch (offset) {
    case kControl0:
      return &kSpiControl0Fields;
    case kStatus:
      return &kSpiStatusFields;
    case kBusyRegister:
      return &kSpiBusyFields;
    case kClock:
      return &kSpiClockFields;
    case kData:
      return &kSpiDataFields;
    default:
      return nullptr;
  }
}

bool SpiController::Holds(Space, uint64_t offset, unsigned width, uint64_t& value) const {
  const uint64_t reg = offset & ~uint64_t(3);
  // Registers whose reads are computed or consume a queue hold nothing.
  if (reg == kStatus || reg == kBusyRegister || reg == kIdle || reg == kData) return false;
  auto it = registers.find(reg);
  value = it == registers.end() ? 0 : Slice(it->second, offset, width);
  return true;
}

std::string SpiController::RegisterName(Space, uint64_t offset, unsigned) const {
  return RegisterNameAt(offset);
}

std::string SpiController::RegisterNameAt(uint64_t offset) {
  switch (offset) {
    case kControl0:
      return "CTRL0";
    case kControl1:
      return "CTRL1";
    case kStatus:
      return "STATUS";
    case kBusyRegister:
      return "BUSY";
    case kData:
      return "DATA";
    case kIdle:
      return "IDLE";
    case kClock:
      return "CLOCK";
    default:
      return "";
  }
}

uint64_t SpiController::ConfigSpace::Read(Space, uint64_t offset, unsigned width) {
  uint32_t dword0 = uint32_t(config_.identifier) << 16;
  // Only the first dword decodes, with the identifier in its upper half; every other offset reads
  // 0.
  return (offset & ~uint64_t(3)) == 0 ? Slice(dword0, offset, width) : 0;
}

std::string SpiController::ConfigSpace::RegisterName(Space, uint64_t offset, unsigned) const {
  return offset == 2 ? "DEVID" : "";
}

}  // namespace sim
