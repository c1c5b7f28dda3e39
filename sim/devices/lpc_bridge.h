// The PCH's LPC/eSPI bridge at bus 0, device 31, function 0 (its I/O decode registers) and the
// decode mirror in the private configuration space of PCR port 0x88 (0xFD880000).
#pragma once
#include <stdint.h>

#include <string>

#include "sim/board.h"

namespace sim {

// Where each decode register lives: bridge configuration offset and mirror offset.
struct LpcDecodeRegister {
  const char* name;
  uint16_t bridge;
  uint16_t mirror;
  unsigned width;
};
// IO_DECODE_RANGES, IO_ENABLES, GEN_RANGE0..3 (target 0), GEN_RANGE_T1..T3; the enables of
// targets 1 to 3 have no mirror of their own (the one enables mirror serves every target).
extern const LpcDecodeRegister kLpcDecodeRegisters[9];

// The fields of the decode registers, on the bridge and in the mirror alike: the bases chosen
// for the legacy devices, the decode enables (of every target), and a generic range (enable,
// window base, size mask).
extern const RegisterFields kLpcIoDecodeRangesFields;
extern const RegisterFields kLpcEnablesFields;
extern const RegisterFields kLpcGenericRangeFields;

struct LpcBridgeConfig {
  bool present = true;  // absent: the function reads all ones and ignores writes
  uint16_t vendorId = 0x8086;
  uint16_t deviceId = 0x4B00;
  uint16_t ioDecodeRanges = 0;         // 0x80
  uint16_t enables[4] = {};            // targets 0-3: 0x82, 0xA0, 0x200, 0x240
  uint32_t targetZeroRanges[4] = {};   // 0x84, 0x88, 0x8C, 0x90
  uint32_t otherTargetRanges[3] = {};  // targets 1-3: 0xA4, 0x204, 0x244
  // Misbehaviour: target 0's enables register (0x82) keeps its power-on value, writes do not
  // reach it, so no fixed decode the firmware asks for opens.
  bool enablesStuck = false;
};

class LpcBridge : public PciFunction {
 public:
  static constexpr uint32_t kDevice = 31;
  static constexpr uint32_t kFunction = 0;

  explicit LpcBridge(const LpcBridgeConfig& config = {});

  static uint16_t EnablesOffset(unsigned target);
  // Slot i of a target (target 0: 0-3, others: 0 only).
  static uint16_t RangeOffset(unsigned target, unsigned slot);

  uint16_t IoDecodeRanges() const { return uint16_t(Get(0x80, 2)); }
  uint16_t Enables(unsigned target) const { return uint16_t(Get(EnablesOffset(target), 2)); }
  uint32_t Range(unsigned target, unsigned slot) const {
    return uint32_t(Get(RangeOffset(target, slot), 4));
  }
  // Whether the bridge forwards an I/O cycle to port to the LPC/eSPI side: the fixed decode of
  // the configuration ports 0x2E/0x2F and 0x4E/0x4F (enables 0x82 bits 12 and 13), or an open
  // generic range of target 0 (its base matched above its size mask). The other fixed decodes
  // (serial, parallel, floppy, keyboard, game port, 0x62-0x66) have no device behind them on
  // this board and are not modelled.
  bool DecodesIo(uint16_t port) const;

 private:
  bool enablesStuck_;

 protected:
  void ConfigWrite(uint64_t offset, unsigned width, uint64_t value) override;
  std::string ConfigRegisterName(uint64_t offset, unsigned width) const override;
  const RegisterFields* ConfigFields(uint64_t offset, unsigned width) const override;
};

struct LpcDecodeMirrorConfig {
  bool present = true;                 // absent: the window is not decoded (reads all ones)
  uint16_t ioDecodeRanges = 0;         // 0x2770
  uint16_t enables = 0;                // 0x2774
  uint32_t targetZeroRanges[4] = {};   // 0x2730-0x273C
  uint32_t otherTargetRanges[3] = {};  // 0x27BC, 0x27CC, 0x27D4
};

class LpcDecodeMirror : public Device {
 public:
  static constexpr uint64_t kBase = fw::PcrAddress(0x88, 0);
  static constexpr uint64_t kSize = 0x10000;

  explicit LpcDecodeMirror(const LpcDecodeMirrorConfig& config = {});
  uint64_t Read(Space space, uint64_t offset, unsigned width) override;
  void Write(Space space, uint64_t offset, unsigned width, uint64_t value) override;
  std::string RegisterName(Space space, uint64_t offset, unsigned width) const override;
  const RegisterFields* Fields(Space space, uint64_t offset, unsigned width) const override;
  bool Holds(Space space, uint64_t offset, unsigned width, uint64_t& value) const override;

  static uint16_t RangeOffset(unsigned target, unsigned slot);
  // The mirror is PCH core-well state: S3 puts every register back to its power-on value.
  void ResetToPowerOn();
  uint64_t Get(uint64_t offset, unsigned width) const;
  void Set(uint64_t offset, unsigned width, uint64_t value);

  uint16_t IoDecodeRanges() const { return uint16_t(Get(0x2770, 2)); }
  uint16_t Enables() const { return uint16_t(Get(0x2774, 2)); }
  uint32_t Range(unsigned target, unsigned slot) const {
    return uint32_t(Get(RangeOffset(target, slot), 4));
  }

 private:
  void Apply(const LpcDecodeMirrorConfig& config);
  LpcDecodeMirrorConfig powerOn_;
  uint8_t regs_[kSize] = {};
};

// The bridge, mapped into ECAM at 0:31.0, and the mirror, mapped at PCR port 0x88 (when
// present); both owned by the board.
struct LpcModels {
  LpcBridge* bridge;
  LpcDecodeMirror* mirror;
};
LpcModels AddLpcBridge(Board& board, const LpcBridgeConfig& bridge = {},
                       const LpcDecodeMirrorConfig& mirror = {});

}  // namespace sim
