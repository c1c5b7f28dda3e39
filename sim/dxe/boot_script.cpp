/*
 * Records S3 boot-script entries written through two protocol blocks and replays them on the bus.
 * Both blocks use BootScriptWriter::Write as their Write member. The protocol is each Block's
 * first member, so the This pointer leads back to the Block, its owner and which protocol was
 * used. Record checks and copies the variadic arguments into an entry, records every call on the
 * active board and keeps only successful entries. Replay later performs them in order.
 */
#include "sim/dxe/boot_script.h"

#include <cinttypes>
#include <cstdio>

#include "sim/dxe/dxe_core.h"

namespace sim {

namespace {
// Widths count from 0 for one byte, so Uint8 through Uint64 give 1, 2, 4 and 8 bytes.
unsigned WidthBytes(uint32_t width) { return 1u << width; }

const char* WidthName(uint32_t width) {
  static const char* const kNames[] = {"Uint8", "Uint16", "Uint32", "Uint64"};
  return width < 4 ? kNames[width] : "?";
}

std::string OpcodeName(uint16_t opcode) {
  if (opcode == uefi::EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE) return "MEM_READ_WRITE";
  if (opcode == uefi::EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE) return "PCI_CONFIG_WRITE";
  return "opcode " + std::to_string(opcode);
}

// Reads element index of the given size, least significant byte first; bytes 0x34 0x12 at size 2
// give 0x1234.
uint64_t Load(const void* buffer, unsigned bytes, uint64_t index) {
  const auto* p = static_cast<const uint8_t*>(buffer) + index * bytes;
  uint64_t value = 0;
  for (unsigned i = 0; i < bytes; ++i) value |= uint64_t(p[i]) << (8 * i);
  return value;
}
}  // namespace

struct BootScriptWriter {
  static uefi::DxeStatus Record(const uefi::EFI_S3_SAVE_STATE_PROTOCOL* self, uefi::UINTN op,
                                __builtin_ms_va_list& args) {
    const auto* block = reinterpret_cast<const BootScript::Block*>(self);
    BootScript& script = *block->owner;
    uint16_t opcode = uint16_t(op);
    uefi::DxeStatus status = DxeCodes::Success;
    BootScriptEntry entry{block->via, opcode, 0, 0, 0, {}};
    // With writeFails set no argument is read and nothing is kept, but the call is still recorded
    // below.
    if (script.config.writeFails) {
      status = DxeCodes::OutOfResources;
    } else if (opcode == uefi::EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE ||
               opcode == uefi::EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE) {
      // The width is a 32-bit enum; the upper half of its slot is undefined.
      entry.width = uint32_t(__builtin_va_arg(args, uefi::UINTN));
      entry.address = __builtin_va_arg(args, uint64_t);
      if (opcode == uefi::EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE) {
        // Data and mask are read through the caller's pointers now, so later changes to those
        // buffers do not reach the entry.
        const void* data = __builtin_va_arg(args, const void*);
        const void* mask = __builtin_va_arg(args, const void*);
        if (entry.width > uefi::EfiBootScriptWidthUint64 || data == nullptr || mask == nullptr) {
          status = DxeCodes::InvalidParameter;
        } else {
          // A MEM_READ_WRITE entry always holds one element.
          entry.count = 1;
          entry.data = Load(data, WidthBytes(entry.width), 0);
          entry.mask = Load(mask, WidthBytes(entry.width), 0);
        }
      } else {
        // PCI_CONFIG_WRITE takes width, address, count and buffer in that order; every value is
        // copied out during this call.
        entry.count = __builtin_va_arg(args, uefi::UINTN);
        const void* buffer = __builtin_va_arg(args, const void*);
        if (entry.width > uefi::EfiBootScriptWidthUint64 || buffer == nullptr || entry.count == 0) {
          status = DxeCodes::InvalidParameter;
        } else {
          for (uint64_t i = 0; i < entry.count; ++i) {
            entry.values.push_back(Load(buffer, WidthBytes(entry.width), i));
          }
        }
      }
    } else {
      // Other opcodes read no arguments after the opcode.
      status = DxeCodes::Unsupported;
    }
    const bool smm = block->via == SaveStateVia::Smm;
    Board::Active().RecordCall(
        smm ? "SMM" : "DXE",
        smm ? "EFI_S3_SMM_SAVE_STATE_PROTOCOL.Write" : "EFI_S3_SAVE_STATE_PROTOCOL.Write",
        status == DxeCodes::Success ? BootScript::Describe(entry) : OpcodeName(opcode), status);
    if (status == DxeCodes::Success) script.entries.push_back(std::move(entry));
    return status;
  }

  static uefi::DxeStatus EFIAPI Write(const uefi::EFI_S3_SAVE_STATE_PROTOCOL* self,
                                      uefi::UINTN opcode, ...) {
    // Firmware callers pass variadic arguments in the EFIAPI (Microsoft x64) convention, which the
    // ms_va builtins read.
    __builtin_ms_va_list args;
    __builtin_ms_va_start(args, opcode);
    uefi::DxeStatus status = Record(self, opcode, args);
    __builtin_ms_va_end(args);
    return status;
  }
};

BootScript::BootScript(BootScriptConfig config) : config(config) {
  dxe_ = ArenaNew<Block>(arena_);
  smm_ = ArenaNew<Block>(arena_);
  // Both blocks get the same function table; only via, set below, tells them apart.
  for (Block* block : {dxe_, smm_}) {
    block->protocol.Write = &BootScriptWriter::Write;
    SetUnsupported(block->protocol.Insert);
    SetUnsupported(block->protocol.Label);
    SetUnsupported(block->protocol.Compare);
    block->owner = this;
  }
  dxe_->via = SaveStateVia::Dxe;
  smm_->via = SaveStateVia::Smm;
}

void BootScript::BindServices(const ServiceBinder& bind) {
  // Binds four slots from offset 0 of each protocol: Write and the three members set to
  // unsupported in the constructor.
  BindSlots(&dxe_->protocol, 0, 4, "S3SaveState", bind);
  BindSlots(&smm_->protocol, 0, 4, "S3SmmSaveState", bind);
}

uint64_t BootScript::EcamAddress(uint64_t a) {
  uint64_t bus = (a >> 24) & 0xFF;
  uint64_t device = (a >> 16) & 0x1F;
  uint64_t function = (a >> 8) & 0x7;
  // A nonzero upper half supplies the register from bits 32-43, otherwise bits 0-7 do; 0x001D0614
  // gives bus 0, device 0x1D, function 6, register 0x14.
  uint64_t reg = (a >> 32) != 0 ? (a >> 32) & 0xFFF : a & 0xFF;
  return kEcamBase +
         fw::PciRegAddress(uint32_t(bus), uint32_t(device), uint32_t(function), uint32_t(reg));
}

std::string BootScript::Describe(const BootScriptEntry& e) {
  // snprintf cuts text that does not fit the 160-byte buffer.
  char text[160];
  const char* via = e.via == SaveStateVia::Smm ? "SMM" : "DXE";
  if (e.opcode == uefi::EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE) {
    std::snprintf(text, sizeof text,
                  "MEM_READ_WRITE %s 0x%08" PRIX64 " data 0x%" PRIX64 " mask 0x%" PRIX64 " (%s)",
                  WidthName(e.width), e.address, e.data, e.mask, via);
    return text;
  }
  std::string values;
  for (uint64_t v : e.values) {
    char one[24];
    // Each value is zero-padded to two hex digits per byte of width and separated by one space.
    std::snprintf(one, sizeof one, "%s0x%0*" PRIX64, values.empty() ? "" : " ",
                  int(2 * WidthBytes(e.width)), v);
    values += one;
  }
  std::snprintf(text, sizeof text, "PCI_CONFIG_WRITE %s 0x%08" PRIX64 " <- %s (%s)",
                WidthName(e.width), e.address, values.c_str(), via);
  return text;
}

void BootScript::Replay(Board& board) const {
  board.trace.Note(board.clock.Picoseconds(),
                   "S3 resume: boot script, " + std::to_string(entries.size()) + " entries");
  for (const BootScriptEntry& e : entries) {
    unsigned bytes = WidthBytes(e.width);
    if (e.opcode == uefi::EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE) {
      // The read goes through the bus like any other access before the merged value is written
      // back.
      uint64_t value = board.bus.Read(Space::Mem, e.address, bytes);
      board.bus.Write(Space::Mem, e.address, bytes, (value & e.mask) | e.data);
    } else {
      // The address is converted once and consecutive values go to consecutive width-sized
      // offsets: three Uint32 values land at +0, +4 and +8.
      uint64_t address = EcamAddress(e.address);
      for (uint64_t i = 0; i < e.values.size(); ++i) {
        board.bus.Write(Space::Mem, address + i * bytes, bytes, e.values[i]);
      }
    }
  }
}

}  // namespace sim
