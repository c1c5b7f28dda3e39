// GPIO pads of the PCH: how pads and groups are named, where their registers lie, the lock-aware
// writes, and (PEI) pad configuration with the unlock record handed to later phases.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "chipset/platform_io.h"
#include "platform/handoff.h"
#include "uefi/guids.h"
#include "uefi/hob.h"
#include "uefi/phase.h"

namespace fw::inline FW_PHASE {

// ---- Pad model and register access ----------------------------------------------------------

// Bits 24-27 chipset id (0xB), bits 16-20 group index, bits 0-8 pad number.
using GpioPad = uint32_t;
// Chipset id in bits 8-11, group index in bits 0-4: 0x0B00 to 0x0B13.
using GpioGroup = uint32_t;

constexpr uint32_t GpioChipsetId = 0x0B000000;
constexpr uint32_t GpioGroupCount = 20;
constexpr uint16_t GpioNoRegister = 0xFFFF;

struct GpioGroupInfo {
  uint8_t PortId;
  uint16_t OwnershipOffset;
  uint16_t HostOwnershipOffset;
  uint16_t InterruptStatusOffset;
  uint16_t InterruptEnableOffset;
  uint16_t GpeStatusOffset;
  uint16_t GpeEnableOffset;
  uint16_t SmiStatusOffset;
  uint16_t SmiEnableOffset;
  uint16_t NmiStatusOffset;
  uint16_t NmiEnableOffset;
  uint16_t PadConfigLockOffset;
  uint16_t OutputLockOffset;
  uint16_t PadConfigOffset;
  uint16_t PadCount;
};

extern const GpioGroupInfo GpioGroupTable[GpioGroupCount];

enum GpioRegisterKind : uint32_t {
  GpioRegHostOwnership = 0,
  GpioRegGpeEnable = 1,
  GpioRegGpeStatus = 2,
  GpioRegSmiEnable = 3,
  GpioRegSmiStatus = 4,
  GpioRegNmiEnable = 5,
  GpioRegPadConfigLock = 6,
  GpioRegOutputLock = 7,
  GpioRegInterruptStatus = 8,
};

constexpr GpioGroup GpioGroupOf(GpioPad pad) { return (pad >> 16) & 0x0F1F; }
constexpr uint32_t GpioGroupIndex(GpioPad pad) { return (pad >> 16) & 0x1F; }
constexpr uint32_t GpioPadNumber(GpioPad pad) { return pad & 0x1FF; }
constexpr uint32_t GpioDwordIndex(GpioPad pad) { return GpioPadNumber(pad) >> 5; }
constexpr uint32_t GpioBitPosition(GpioPad pad) { return pad & 0x1F; }

bool GpioIsPadValid(GpioPad pad);
bool GpioIsGroupDwordValid(GpioGroup group, uint32_t dwordIndex);
uint32_t GpioGetPadCount(GpioGroup group);

// The register offset field a kind selects in a group's row, or GpioNoRegister when the group
// lacks that register, the kind does not exist or the group index is beyond the table.
uint16_t GpioRegisterField(GpioRegisterKind kind, GpioGroup group);

// EFI_UNSUPPORTED for a kind above 8 or a register the group lacks, EFI_INVALID_PARAMETER for a
// group or dword index GpioIsGroupDwordValid refuses; value untouched then.
EfiStatus GpioReadRegister(GpioRegisterKind kind, GpioGroup group, uint32_t dwordIndex,
                           uint32_t& value);
EfiStatus GpioGetPadOwnership(GpioPad pad, uint32_t& ownership);
bool GpioIsPadHostOwned(GpioPad pad);
// PcrAddress of a pad's configuration dword (0 to 3); 0 for a pad GpioIsPadValid refuses.
uint32_t GpioPadConfigAddress(GpioPad pad, uint32_t dword);

// ---- Lock control and lock-aware writes ------------------------------------------------------

EfiStatus GpioReadPadConfigLock(GpioGroup group, uint32_t dwordIndex, uint32_t& value);
EfiStatus GpioReadOutputLock(GpioGroup group, uint32_t dwordIndex, uint32_t& value);
EfiStatus GpioGetPadConfigLock(GpioPad pad, uint32_t& locked);
EfiStatus GpioGetOutputLock(GpioPad pad, uint32_t& locked);

// Stores (current & andMask) | orMask into a lock register (kind 6 or 7) by sideband message.
EfiStatus GpioWriteLockRegister(GpioRegisterKind kind, GpioGroup group, uint32_t dwordIndex,
                                uint32_t andMask, uint32_t orMask);
EfiStatus GpioUnlockPadConfig(GpioGroup group, uint32_t dwordIndex, uint32_t mask);
EfiStatus GpioLockPadConfig(GpioGroup group, uint32_t dwordIndex, uint32_t mask);
EfiStatus GpioUnlockOutput(GpioGroup group, uint32_t dwordIndex, uint32_t mask);
EfiStatus GpioLockOutput(GpioGroup group, uint32_t dwordIndex, uint32_t mask);
EfiStatus GpioUnlockPad(GpioPad pad);
EfiStatus GpioUnlockPadOutput(GpioPad pad);

// Read-modify-write of a per-group register (not a lock register); the enable registers are
// unlocked around the write when a pad they change is locked, and locked again after it.
EfiStatus GpioWriteRegister(GpioRegisterKind kind, GpioGroup group, uint32_t dwordIndex,
                            uint32_t andMask, uint32_t orMask);
// Read-modify-write of a pad configuration dword, unlocking and relocking the pad's own locks
// where the change needs it. Does nothing for a pad GpioIsPadValid refuses.
void GpioWritePadConfig(GpioPad pad, uint32_t dword, uint32_t andMask, uint32_t orMask);
EfiStatus GpioSetOutput(GpioPad pad, uint32_t level);
// Drives a host-owned pad's output low, keeping its output lock as found. Does nothing for a
// pad GpioIsPadValid refuses.
void GpioParkOutputLow(GpioPad pad);

// ---- Pad configuration and the unlock record (PEI) -------------------------------------------

// Word 0: PadMode 0-4, HostOwnership 5-6, Direction 7-12, OutputState 13-14, InterruptRoute
// 15-19, InterruptTrigger 20-23, ResetConfig 24-31. Word 1: Termination 0-4, LockConfig 9-12,
// InputOverride 13-14. A field that is 0 leaves its hardware bits alone.
struct GpioPadConfig {
  uint32_t Word0;
  uint32_t Word1;
};
static_assert(sizeof(GpioPadConfig) == 8);

// The record's format (GpioUnlockRecord, GpioUnlockEntry) is in platform/handoff.h.
inline constexpr const uefi::EFI_GUID& GpioUnlockRecordGuid = uefi::kGpioUnlockRecordGuid;

EfiStatus GpioMapResetConfig(GpioPad pad, uint8_t code, uint32_t& selector);
// ORs the masks of pad-config dwords 0 to 2 into zeroed arrays: values[i] are the bits to set,
// masks[i] the bits the record replaces.
EfiStatus GpioBuildPadConfigMasks(GpioPad pad, const GpioPadConfig& config, uint32_t values[3],
                                  uint32_t masks[3]);
EfiStatus GpioConfigurePad(GpioPad pad, const GpioPadConfig& config);
// lockValue: word 1 bits 9-12 shifted down (bits 0-1 pad-config lock, bits 2-3 output lock).
EfiStatus GpioRecordUnlock(GpioPad pad, uint32_t lockValue);
// Finds the unlock record, creating it on first use; returns its entry count (0: none).
uint32_t GpioGetUnlockRecord(GpioUnlockEntry*& entries);
GpioUnlockEntry* GpioCreateUnlockRecord();
uint32_t GpioUnlockEntryIndex(uint32_t groupIndex, uint32_t dwordIndex);

}  // namespace fw::inline FW_PHASE
