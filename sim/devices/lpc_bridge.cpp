/*
 * Builds the LPC/eSPI bridge's decode registers at 0:31.0 and the decode mirror at PCR port 0x88,
 * each seeded from its config. The kLpcDecodeRegisters table pairs each register's bridge offset
 * with its mirror offset, so lookups of names and fields on either side use the same field tables.
 * Only the bridge filters writes (the stuck enables) and decides whether it forwards an I/O port;
 * the mirror stores whatever is written to it. AddLpcBridge registers both with the board and maps
 * the mirror only when its config marks it present.
 */
#include "sim/devices/lpc_bridge.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <stdexcept>

namespace sim {

// Each entry covers width bytes from its bridge offset and from its mirror offset; lookups return
// the first entry whose span holds the offset, so spans must not overlap.
const LpcDecodeRegister kLpcDecodeRegisters[9] = {
    {"IO_DECODE_RANGES", 0x80, 0x2770, 2}, {"IO_ENABLES", 0x82, 0x2774, 2},
    {"GEN_RANGE0", 0x84, 0x2730, 4},       {"GEN_RANGE1", 0x88, 0x2734, 4},
    {"GEN_RANGE2", 0x8C, 0x2738, 4},       {"GEN_RANGE3", 0x90, 0x273C, 4},
    {"GEN_RANGE_T1", 0xA4, 0x27BC, 4},     {"GEN_RANGE_T2", 0x204, 0x27CC, 4},
    {"GEN_RANGE_T3", 0x244, 0x27D4, 4},
};

namespace {
// A three-bit field value of 0-7 picks the base shown; Serial0 and Serial1 share the list.
const std::vector<std::pair<uint64_t, std::string>> kSerialBases = {
    {0, "0x3F8"}, {1, "0x2F8"}, {2, "0x220"}, {3, "0x228"},
    {4, "0x238"}, {5, "0x2E8"}, {6, "0x338"}, {7, "0x3E8"}};
}  // namespace

const RegisterFields kLpcIoDecodeRangesFields = {
    "",
    {{"Serial0", 0, 3, 0, kSerialBases},
     {"Serial1", 4, 3, 0, kSerialBases},
     {"Parallel", 8, 2, 0, {{0, "0x378"}, {1, "0x278"}, {2, "0x3BC"}}},
     {"Floppy", 12, 1, 0, {{0, "0x3F0"}, {1, "0x370"}}}}};
const RegisterFields kLpcEnablesFields = {"",
                                          {{"Serial0", 0, 1},
                                           {"Serial1", 1, 1},
                                           {"Parallel", 2, 1},
                                           {"Floppy", 3, 1},
                                           {"Game200", 8, 1},
                                           {"Game208", 9, 1},
                                           {"Keyboard", 10, 1},
                                           {"Ports62_66", 11, 1},
                                           {"Config2E", 12, 1},
                                           {"Config4E", 13, 1}}};
// Enable is bit 0, Base is bits 2-15 and Mask is bits 18-23, the same bits DecodesIo tests.
const RegisterFields kLpcGenericRangeFields = {
    "", {{"Enable", 0, 1}, {"Base", 2, 14, 2}, {"Mask", 18, 6, 2}}};

namespace {
// The fields of the decode register at a bridge offset (the enables of every target).
const RegisterFields* LpcDecodeFieldsAt(uint64_t offset, unsigned width) {
  // Fields exist only for an access of the register's full width at its first byte, so a byte
  // access or an offset inside a register gets nullptr.
  if (width == 2 && offset == 0x80) return &kLpcIoDecodeRangesFields;
  if (width == 2 && (offset == 0x82 || offset == 0xA0 || offset == 0x200 || offset == 0x240))
    return &kLpcEnablesFields;
  if (width == 4 && ((offset >= 0x84 && offset <= 0x90 && offset % 4 == 0) || offset == 0xA4 ||
                     offset == 0x204 || offset == 0x244))
    return &kLpcGenericRangeFields;
  return nullptr;
}

// Examples: GEN_RANGE0 (start 0x84, width 4) read at 0x86 gives "GEN_RANGE0+2"; read at 0x84 with
// width 2 gives "GEN_RANGE0(16)". An access inside the register shows only the byte offset, never
// the width.
std::string Suffixed(const char* name, uint64_t offset, uint64_t start, unsigned width,
                     unsigned regWidth) {
  std::string text = name;
  if (offset != start) text += "+" + std::to_string(offset - start);
  if (width != regWidth && offset == start) text += "(" + std::to_string(width * 8) + ")";
  return text;
}
}  // namespace

uint16_t LpcBridge::EnablesOffset(unsigned target) {
  static constexpr uint16_t kOffsets[4] = {0x82, 0xA0, 0x200, 0x240};
  if (target >= 4) throw std::out_of_range("decode target");
  return kOffsets[target];
}

uint16_t LpcBridge::RangeOffset(unsigned target, unsigned slot) {
  static constexpr uint16_t kOffsets[4] = {0x84, 0xA4, 0x204, 0x244};
  // Target 0 has slots 0-3 (for example, RangeOffset(0, 3) = 0x90) and the other targets have slot
  // 0 only; any other slot throws rather than returning another register's offset.
  if (target >= 4 || slot >= (target == 0 ? 4u : 1u)) throw std::out_of_range("decode slot");
  return uint16_t(kOffsets[target] + 4 * slot);
}

LpcBridge::LpcBridge(const LpcBridgeConfig& config)
    : PciFunction(config.vendorId, config.deviceId), enablesStuck_(config.enablesStuck) {
  hidden = !config.present;
  Set(0x80, 2, config.ioDecodeRanges);
  // The constructor seeds these values through Set, so the stuck-enables check in ConfigWrite does
  // not apply and 0x82 starts at config.enables[0].
  for (unsigned t = 0; t < 4; ++t) Set(EnablesOffset(t), 2, config.enables[t]);
  for (unsigned i = 0; i < 4; ++i) Set(RangeOffset(0, i), 4, config.targetZeroRanges[i]);
  for (unsigned t = 1; t < 4; ++t) Set(RangeOffset(t, 0), 4, config.otherTargetRanges[t - 1]);
}

std::string LpcBridge::ConfigRegisterName(uint64_t offset, unsigned width) const {
  // The enables of targets 1-3 have no entry in the table, so they are named from kEnables below;
  // any other offset falls back to PciFunction's names.
  for (const LpcDecodeRegister& r : kLpcDecodeRegisters) {
    if (offset >= r.bridge && offset < r.bridge + r.width) {
      return Suffixed(r.name, offset, r.bridge, width, r.width);
    }
  }
  static constexpr struct {
    uint16_t offset;
    const char* name;
  } kEnables[] = {{0xA0, "IO_ENABLES_T1"}, {0x200, "IO_ENABLES_T2"}, {0x240, "IO_ENABLES_T3"}};
  for (const auto& e : kEnables) {
    if (offset >= e.offset && offset < e.offset + 2u) {
      return Suffixed(e.name, offset, e.offset, width, 2);
    }
  }
  return PciFunction::ConfigRegisterName(offset, width);
}

const RegisterFields* LpcBridge::ConfigFields(uint64_t offset, unsigned width) const {
  const RegisterFields* fields = LpcDecodeFieldsAt(offset, width);
  return fields ? fields : PciFunction::ConfigFields(offset, width);
}

// powerOn_ keeps the config so that ResetToPowerOn can apply it again.
LpcDecodeMirror::LpcDecodeMirror(const LpcDecodeMirrorConfig& config) : powerOn_(config) {
  Apply(config);
}

void LpcDecodeMirror::ResetToPowerOn() {
  // The whole window is zeroed first, which also clears bytes written at offsets that the config
  // does not set.
  std::fill(std::begin(regs_), std::end(regs_), uint8_t(0));
  Apply(powerOn_);
}

void LpcDecodeMirror::Apply(const LpcDecodeMirrorConfig& config) {
  Set(0x2770, 2, config.ioDecodeRanges);
  Set(0x2774, 2, config.enables);
  for (unsigned i = 0; i < 4; ++i) Set(RangeOffset(0, i), 4, config.targetZeroRanges[i]);
  for (unsigned t = 1; t < 4; ++t) Set(RangeOffset(t, 0), 4, config.otherTargetRanges[t - 1]);
}

uint16_t LpcDecodeMirror::RangeOffset(unsigned target, unsigned slot) {
  static constexpr uint16_t kOffsets[4] = {0x2730, 0x27BC, 0x27CC, 0x27D4};
  if (target >= 4 || slot >= (target == 0 ? 4u : 1u)) throw std::out_of_range("decode slot");
  return uint16_t(kOffsets[target] + 4 * slot);
}

uint64_t LpcDecodeMirror::Get(uint64_t offset, unsigned width) const {
  uint64_t value = 0;
  // Bytes are assembled little-endian, and bytes past kSize are dropped: a 4-byte read at 0xFFFF
  // returns only the byte at 0xFFFF.
  for (unsigned i = 0; i < width && offset + i < kSize; ++i) {
    value |= uint64_t(regs_[offset + i]) << (8 * i);
  }
  return value;
}

void LpcDecodeMirror::Set(uint64_t offset, unsigned width, uint64_t value) {
  for (unsigned i = 0; i < width && offset + i < kSize; ++i)
    regs_[offset + i] = uint8_t(value >> (8 * i));
}

uint64_t LpcDecodeMirror::Read(Space, uint64_t offset, unsigned width) {
  return Get(offset, width);
}

void LpcDecodeMirror::Write(Space, uint64_t offset, unsigned width, uint64_t value) {
  Set(offset, width, value);
}

std::string LpcDecodeMirror::RegisterName(Space, uint64_t offset, unsigned width) const {
  for (const LpcDecodeRegister& r : kLpcDecodeRegisters) {
    if (offset >= r.mirror && offset < r.mirror + r.width) {
      return "MIRROR_" + Suffixed(r.name, offset, r.mirror, width, r.width);
    }
  }
  return "";
}

const RegisterFields* LpcDecodeMirror::Fields(Space, uint64_t offset, unsigned width) const {
  for (const LpcDecodeRegister& r : kLpcDecodeRegisters) {
    // The mirror offset is mapped back to its bridge offset, so that the mirror at 0x2774 gets the
    // same enables fields as 0x82.
    if (offset == r.mirror && width == r.width) return LpcDecodeFieldsAt(r.bridge, width);
  }
  return nullptr;
}

// Every offset in the window holds a value, including offsets the table does not name.
bool LpcDecodeMirror::Holds(Space, uint64_t offset, unsigned width, uint64_t& value) const {
  value = Get(offset, width);
  return true;
}

void LpcBridge::ConfigWrite(uint64_t offset, unsigned width, uint64_t value) {
  for (unsigned i = 0; i < width; ++i) {
    const uint64_t at = offset + i;
    // The check is made byte by byte: a dword write at 0x80 still changes 0x80-0x81 but leaves
    // both bytes of 0x82 as they were.
    if (enablesStuck_ && (at == 0x82 || at == 0x83)) continue;
    if (at < sizeof config) config[at] = uint8_t(value >> (8 * i));
  }
}

bool LpcBridge::DecodesIo(uint16_t port) const {
  // Only target 0's enables and ranges are checked.
  const uint16_t enables = Enables(0);
  // Clearing bit 0 makes both 0x2E and 0x2F match.
  if ((port & 0xFFFE) == 0x2E && (enables & (1u << 12))) return true;
  if ((port & 0xFFFE) == 0x4E && (enables & (1u << 13))) return true;
  for (unsigned slot = 0; slot < 4; ++slot) {
    const uint32_t value = Range(0, slot);
    // Example: the value 0x000C0A01 is enabled, has base 0xA00 and mask 0x0C, so ports 0xA00-0xA0F
    // match. Port bits 0-1 are never compared, so a window always spans at least 4 ports.
    const uint32_t mask = (value >> 16) & 0xFC;  // bits 2-7 of the window's size - 1
    if ((value & 1) && ((port ^ value) & 0xFFFC & ~mask) == 0) return true;
  }
  return false;
}

LpcModels AddLpcBridge(Board& board, const LpcBridgeConfig& bridgeConfig,
                       const LpcDecodeMirrorConfig& mirrorConfig) {
  // The mirror is owned and returned even when absent, so the pointer stays valid; only its bus
  // mapping depends on present.
  LpcBridge& bridge = board.Own<LpcBridge>(bridgeConfig);
  board.AddPciFunction(LpcBridge::kDevice, LpcBridge::kFunction, bridge, "lpc-bridge");
  LpcDecodeMirror& mirror = board.Own<LpcDecodeMirror>(mirrorConfig);
  if (mirrorConfig.present) {
    board.bus.Map(Space::Mem, LpcDecodeMirror::kBase, LpcDecodeMirror::kSize, &mirror,
                  "pcr88-decode-mirror");
  }
  return LpcModels{&bridge, &mirror};
}

}  // namespace sim
