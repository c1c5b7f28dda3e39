// The S3 boot script: EFI_S3_SAVE_STATE_PROTOCOL and EFI_S3_SMM_SAVE_STATE_PROTOCOL (the same
// layout, one recorder behind both), recording every Write and replaying the entries onto the
// simulated hardware at resume.
//
//   sim::BootScript script;                      // or script({.writeFails = true})
//   dxe.InstallProtocol(uefi::kEfiS3SaveStateProtocolGuid, script.DxeProtocol());
//   ... modules record entries ...
//   script.Replay(board);                        // the resume path
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/core_memory.h"
#include "uefi/smm.h"

namespace sim {

struct BootScriptConfig {
  bool writeFails = false;  // every Write returns EFI_OUT_OF_RESOURCES and records nothing
};

enum class SaveStateVia : uint8_t { Dxe, Smm };

struct BootScriptEntry {
  SaveStateVia via;
  uint16_t opcode;  // EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE or _PCI_CONFIG_WRITE_OPCODE
  uint32_t width;   // EFI_BOOT_SCRIPT_WIDTH
  uint64_t address;
  uint64_t count;                // PCI_CONFIG_WRITE: number of values
  std::vector<uint64_t> values;  // PCI_CONFIG_WRITE: the values, taken at the call
  uint64_t data = 0;             // MEM_READ_WRITE: OR value
  uint64_t mask = 0;             // MEM_READ_WRITE: AND mask
};

class BootScript {
 public:
  explicit BootScript(BootScriptConfig config = {});
  BootScript(const BootScript&) = delete;
  BootScript& operator=(const BootScript&) = delete;

  uefi::EFI_S3_SAVE_STATE_PROTOCOL* DxeProtocol() { return &dxe_->protocol; }
  uefi::EFI_S3_SMM_SAVE_STATE_PROTOCOL* SmmProtocol() { return &smm_->protocol; }
  // The memory the two protocols live in, and their functions turned into what the firmware
  // served is to call.
  const CoreArena& arena() const { return arena_; }
  void BindServices(const ServiceBinder& bind);

  // Performs the entries in order as the resume path does: MEM_READ_WRITE as a traced read and
  // a write of (value & mask) | data; PCI_CONFIG_WRITE through ECAM with the entry's width.
  void Replay(Board& board) const;

  // "PCI_CONFIG_WRITE Uint32 0x001D0614 <- 0xFE011000 (SMM)" style.
  static std::string Describe(const BootScriptEntry& entry);
  // ECAM address of a boot-script PCI address (bus 24-31, device 16-23, function 8-15,
  // register 0-7, or in the upper half when it is 0x100 or more).
  static uint64_t EcamAddress(uint64_t bootScriptPciAddress);

  BootScriptConfig config;
  std::vector<BootScriptEntry> entries;  // every Write that succeeded; the board's core-call
                                         // record has every Write, failed ones included

 private:
  struct Block {
    uefi::EFI_S3_SAVE_STATE_PROTOCOL protocol;  // first: This points here
    BootScript* owner;
    SaveStateVia via;
  };
  friend struct BootScriptWriter;
  CoreArena arena_{0x1000};
  Block* dxe_;
  Block* smm_;
};

}  // namespace sim
