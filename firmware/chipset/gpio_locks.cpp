/*
 * Writes GPIO registers without leaving lock bits changed. Lock registers are read over MMIO but
 * changed only by a sideband message in GpioWriteLockRegister; the other registers and the
 * pad-config dwords change by an MMIO read-modify-write. For the GPE, SMI and NMI enables and for
 * pad-config dwords, set lock bits covering the change are cleared, the write is made, and the
 * same bits are set again, so a locked pad comes back locked.
 */
#include "chipset/gpio.h"
#include "chipset/sideband.h"

namespace fw::inline FW_PHASE {

namespace {

constexpr uint32_t OutputLevelBit = 0x00000001;

// One read-modify-write of a 32-bit GPIO register: (old & andMask) | orMask.
void ReadModifyWrite32(uint32_t address, uint32_t andMask, uint32_t orMask) {
  const uint32_t old = MmioRead32(address);
  MmioWrite32(address, (old & andMask) | orMask);
}

EfiStatus GetPadLockBit(GpioRegisterKind kind, GpioPad pad, uint32_t& locked) {
  if (!GpioIsPadValid(pad)) return EFI_INVALID_PARAMETER;
  uint32_t reg = 0;
  const EfiStatus status = GpioReadRegister(kind, GpioGroupOf(pad), GpioDwordIndex(pad), reg);
  if (status != EFI_SUCCESS) return status;
  locked = (reg >> GpioBitPosition(pad)) & 1;
  return EFI_SUCCESS;
}

}  // namespace

EfiStatus GpioReadPadConfigLock(GpioGroup group, uint32_t dwordIndex, uint32_t& value) {
  return GpioReadRegister(GpioRegPadConfigLock, group, dwordIndex, value);
}

EfiStatus GpioReadOutputLock(GpioGroup group, uint32_t dwordIndex, uint32_t& value) {
  return GpioReadRegister(GpioRegOutputLock, group, dwordIndex, value);
}

EfiStatus GpioGetPadConfigLock(GpioPad pad, uint32_t& locked) {
  return GetPadLockBit(GpioRegPadConfigLock, pad, locked);
}

EfiStatus GpioGetOutputLock(GpioPad pad, uint32_t& locked) {
  return GetPadLockBit(GpioRegOutputLock, pad, locked);
}

// A set lock bit means locked: the helpers below clear bits with andMask ~mask and set them with
// orMask. The new value is built from the current one, so other pads of the dword keep their
// state; for example, current 0x5 unlocked with mask 0x4 sends 0x1.
EfiStatus GpioWriteLockRegister(GpioRegisterKind kind, GpioGroup group, uint32_t dwordIndex,
                                uint32_t andMask, uint32_t orMask) {
  // GpioWriteRegister refuses exactly these two kinds, so each register kind has a single writer.
  if (kind != GpioRegPadConfigLock && kind != GpioRegOutputLock) return EFI_UNSUPPORTED;
  // Another dword index would address the next group's lock register.
  if (!GpioIsGroupDwordValid(group, dwordIndex)) return EFI_INVALID_PARAMETER;
  uint32_t current = 0;
  if (kind == GpioRegPadConfigLock) {
    GpioReadPadConfigLock(group, dwordIndex, current);
  } else {
    GpioReadOutputLock(group, dwordIndex, current);
  }
  const uint16_t field = GpioRegisterField(kind, group);
  if (field == GpioNoRegister) return EFI_UNSUPPORTED;

  // Lock registers read through memory but change only by a sideband message.
  uint32_t data = (current & andMask) | orMask;
  SbiResponse response = SbiResponsePending;
  // The two lock registers of a dword are 8 bytes apart, so dword 1 of a lock field sits 8 bytes
  // above dword 0.
  return SbiExecute(GpioGroupTable[group & 0x1F].PortId, uint64_t(field) + dwordIndex * 8u,
                    SbiGpioLockUnlock, data, response);
}

EfiStatus GpioUnlockPadConfig(GpioGroup group, uint32_t dwordIndex, uint32_t mask) {
  return GpioWriteLockRegister(GpioRegPadConfigLock, group, dwordIndex, ~mask, 0);
}

EfiStatus GpioLockPadConfig(GpioGroup group, uint32_t dwordIndex, uint32_t mask) {
  return GpioWriteLockRegister(GpioRegPadConfigLock, group, dwordIndex, 0xFFFFFFFF, mask);
}

EfiStatus GpioUnlockOutput(GpioGroup group, uint32_t dwordIndex, uint32_t mask) {
  return GpioWriteLockRegister(GpioRegOutputLock, group, dwordIndex, ~mask, 0);
}

EfiStatus GpioLockOutput(GpioGroup group, uint32_t dwordIndex, uint32_t mask) {
  return GpioWriteLockRegister(GpioRegOutputLock, group, dwordIndex, 0xFFFFFFFF, mask);
}

EfiStatus GpioUnlockPad(GpioPad pad) {
  return GpioUnlockPadConfig(GpioGroupOf(pad), GpioDwordIndex(pad), 1u << GpioBitPosition(pad));
}

EfiStatus GpioUnlockPadOutput(GpioPad pad) {
  return GpioUnlockOutput(GpioGroupOf(pad), GpioDwordIndex(pad), 1u << GpioBitPosition(pad));
}

EfiStatus GpioWriteRegister(GpioRegisterKind kind, GpioGroup group, uint32_t dwordIndex,
                            uint32_t andMask, uint32_t orMask) {
  if (kind == GpioRegPadConfigLock || kind == GpioRegOutputLock) return EFI_UNSUPPORTED;
  if (kind > GpioRegInterruptStatus) return EFI_UNSUPPORTED;
  // Another dword index would address the same register of the next group.
  if (!GpioIsGroupDwordValid(group, dwordIndex)) return EFI_INVALID_PARAMETER;
  const uint16_t field = GpioRegisterField(kind, group);
  if (field == GpioNoRegister) return EFI_UNSUPPORTED;

  // The enables are guarded by the pad-configuration lock of the pads they route.
  uint32_t locked = 0;
  // Only the bits the write may change (~andMask | orMask) are tested. When any of them is locked,
  // the whole locked set of the dword is unlocked and relocked afterwards, and a failed lock read
  // counts as unlocked.
  if (kind == GpioRegGpeEnable || kind == GpioRegSmiEnable || kind == GpioRegNmiEnable) {
    if (GpioReadPadConfigLock(group, dwordIndex, locked) != EFI_SUCCESS) locked = 0;
    if ((locked & (~andMask | orMask)) != 0) {
      GpioUnlockPadConfig(group, dwordIndex, locked);
    } else {
      locked = 0;
    }
  }
  ReadModifyWrite32(
      PcrAddress(GpioGroupTable[group & 0x1F].PortId, uint16_t(field + dwordIndex * 4)), andMask,
      orMask);
  if (locked != 0) GpioLockPadConfig(group, dwordIndex, locked);
  return EFI_SUCCESS;
}

// Does nothing for an invalid pad. A bit counts as changing when the and-mask clears it or the
// or-mask sets it. Each lock is read and lifted only when such a change falls under it, and it is
// restored after the write; dword 0 with andMask ~1 and orMask 1 checks only the output lock.
void GpioWritePadConfig(GpioPad pad, uint32_t dword, uint32_t andMask, uint32_t orMask) {
  if (!GpioIsPadValid(pad)) return;
  const uint32_t changes = ~andMask | orMask;
  // The output level (dword 0 bit 0) is guarded by the output-state lock, every other bit of
  // every dword by the pad lock.
  const uint32_t outputBits = dword == 0 ? OutputLevelBit : 0;
  uint32_t configLocked = 0;
  uint32_t outputLocked = 0;
  if ((changes & ~outputBits) != 0) {
    GpioGetPadConfigLock(pad, configLocked);
    if (configLocked == 1) GpioUnlockPad(pad);
  }
  if ((changes & outputBits) != 0) {
    GpioGetOutputLock(pad, outputLocked);
    if (outputLocked == 1) GpioUnlockPadOutput(pad);
  }
  ReadModifyWrite32(GpioPadConfigAddress(pad, dword), andMask, orMask);
  const uint32_t bit = 1u << GpioBitPosition(pad);
  if (configLocked == 1) GpioLockPadConfig(GpioGroupOf(pad), GpioDwordIndex(pad), bit);
  if (outputLocked == 1) GpioLockOutput(GpioGroupOf(pad), GpioDwordIndex(pad), bit);
}

// level is ORed into dword 0 after bit 0 is cleared: 1 drives the output high, 0 drives it low.
EfiStatus GpioSetOutput(GpioPad pad, uint32_t level) {
  if (!GpioIsPadValid(pad)) return EFI_INVALID_PARAMETER;
  if (!GpioIsPadHostOwned(pad)) return EFI_UNSUPPORTED;
  GpioWritePadConfig(pad, 0, ~OutputLevelBit, level);
  return EFI_SUCCESS;
}

// Clears the output level, lifting and restoring only the output lock, which it reads directly.
// Unlike GpioSetOutput it does not check host ownership.
void GpioParkOutputLow(GpioPad pad) {
  if (!GpioIsPadValid(pad)) return;
  const GpioGroup group = GpioGroupOf(pad);
  const uint32_t dwordIndex = GpioDwordIndex(pad);
  uint32_t outputLocked = 0;
  uint32_t reg = 0;
  if (GpioReadRegister(GpioRegOutputLock, group, dwordIndex, reg) == EFI_SUCCESS) {
    outputLocked = (reg >> GpioBitPosition(pad)) & 1;
  }
  if (outputLocked == 1) GpioUnlockPadOutput(pad);
  ReadModifyWrite32(GpioPadConfigAddress(pad, 0), ~OutputLevelBit, 0);
  if (outputLocked == 1 && GpioIsGroupDwordValid(group, dwordIndex)) {
    GpioWriteLockRegister(GpioRegOutputLock, group, dwordIndex, 0xFFFFFFFF,
                          1u << GpioBitPosition(pad));
  }
}

}  // namespace fw::inline FW_PHASE
