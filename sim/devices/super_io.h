// The board's Super I/O controller at the configuration ports 0x4E (index) and 0x4F (data).
// It enters configuration mode when one of its entry keys is written to the index port twice
// back to back and leaves it on 0xAA. Outside configuration mode the data port reads 0xFF and
// ignores writes. Registers 0x00-0x2F are global (0x07 selects the logical device, 0x23/0x24
// hold the vendor id); 0x30-0xFF belong to the selected logical device.
#pragma once
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "platform/memory_map.h"
#include "sim/board.h"

namespace sim {

struct SuperIoConfig {
  bool present = true;                      // absent: nothing answers at 0x4E/0x4F
  std::vector<uint8_t> entryKeys = {0x67};  // keys that open configuration mode
  uint16_t vendorId = 0x1934;               // registers 0x23 (high) and 0x24 (low)
  std::map<uint8_t, uint8_t> globals;       // initial global registers, e.g. {0x25, 0x03}
  // Initial logical-device registers: device -> (register -> value).
  std::map<uint8_t, std::map<uint8_t, uint8_t>> devices;
};

// One write that reached a register, for the summary.
struct SuperIoWrite {
  int device;  // -1 for a global register
  uint8_t reg;
  uint8_t value;
};

class SuperIo : public Device {
 public:
  static constexpr uint16_t kIndexPort = fw::SioIndexPort;
  static constexpr uint8_t kExitKey = 0xAA;

  explicit SuperIo(const SuperIoConfig& config = {});
  uint64_t Read(Space space, uint64_t offset, unsigned width) override;
  void Write(Space space, uint64_t offset, unsigned width, uint64_t value) override;
  std::string RegisterName(Space space, uint64_t offset, unsigned width) const override;
  // A data-port access in configuration mode has the fields of the register the index selects,
  // labelled with it ("0x28", "device 2 0x30").
  const RegisterFields* Fields(Space space, uint64_t offset, unsigned width) const override;
  bool Holds(Space space, uint64_t offset, unsigned width, uint64_t& value) const override;

  bool InConfigMode() const { return configMode_; }
  uint8_t SelectedDevice() const { return global_[0x07]; }
  uint8_t Global(uint8_t reg) const { return reg < sizeof global_ ? global_[reg] : 0; }
  uint8_t DeviceRegister(uint8_t device, uint8_t reg) const;
  // The chip loses its power in S3 (it runs from the main rails): every register returns to its
  // power-on value and configuration mode is left. The counts and the write log are kept.
  void ResetToPowerOn();
  // Registers of every logical device that was configured or written.
  const std::map<uint8_t, std::map<uint8_t, uint8_t>>& Devices() const { return devices_; }

  unsigned entries = 0;  // times configuration mode was entered
  unsigned exits = 0;    // and left with 0xAA
  std::vector<SuperIoWrite> writes;

 private:
  SuperIoConfig config_;
  bool configMode_ = false;
  bool havePreviousKey_ = false;
  uint8_t previousKey_ = 0;
  uint8_t index_ = 0;
  uint8_t global_[0x30] = {};
  std::map<uint8_t, std::map<uint8_t, uint8_t>> devices_;
};

// Creates the controller (owned by the board) and maps it at 0x4E/0x4F when present.
SuperIo& AddSuperIo(Board& board, const SuperIoConfig& config = {});

}  // namespace sim
