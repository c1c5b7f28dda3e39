/*
 * Turns a two-word pad record into GPIO register writes. GpioConfigurePad rejects a bad record
 * before any write, has GpioBuildPadConfigMasks turn it into and/or masks for pad-config dwords 0
 * and 1, then sets host ownership and the GPE, NMI and SMI enables of the pad's bit, and last
 * hands word 1's unlock request to GpioRecordUnlock. That request goes into a GUID HOB laid out as
 * one entry per group plus one per full 32 pads, a layout that GpioCreateUnlockRecord and
 * GpioUnlockEntryIndex must compute alike.
 */
#include "chipset/base_lib.h"
#include "chipset/gpio.h"
#include "chipset/hob.h"

namespace fw::inline FW_PHASE {

namespace {

constexpr GpioGroup ResetMapGroup = 0x0B08;  // wires the reset domains in another order

// Word 0 bits 15 and 18: routed to GPE; word 0 bits 15 and 17: routed to SMI.
constexpr uint32_t RouteGpe = 0x00048000;
constexpr uint32_t RouteSmi = 0x00028000;
constexpr uint32_t RouteFlag = 0x00008000;
constexpr uint32_t RouteNmiBit = 16;
constexpr uint32_t RouteSmiBit = 17;
constexpr uint32_t RouteGpeBit = 18;
constexpr uint32_t KeepPadConfigUnlocked = 0x00000600;  // word 1 bits 9-10
constexpr uint32_t ResetConfigPresent = 0x3F000000;     // word 0 bits 24-29

constexpr uint32_t Bit(uint32_t word, uint32_t bit) { return (word >> bit) & 1; }

}  // namespace

// The reset byte is word 0 bits 24-31. Code 0x01 yields 3 in group 0x0B08 and 0 elsewhere, and
// 0x07 is accepted only in 0x0B08. Every other code, including any with bit 30 or 31 set, is
// refused and selector is left as passed.
EfiStatus GpioMapResetConfig(GpioPad pad, uint8_t code, uint32_t& selector) {
  const bool mapGroup = GpioGroupOf(pad) == ResetMapGroup;
  switch (code) {
    case 0x00:
      selector = 0;
      return EFI_SUCCESS;
    case 0x01:
      selector = mapGroup ? 3 : 0;
      return EFI_SUCCESS;
    case 0x03:
      selector = 1;
      return EFI_SUCCESS;
    case 0x05:
      selector = 2;
      return EFI_SUCCESS;
    case 0x07:
      if (!mapGroup) return EFI_INVALID_PARAMETER;
      selector = 0;
      return EFI_SUCCESS;
    default:
      return EFI_INVALID_PARAMETER;
  }
}

// Only ORs into entries 0 and 1, so the caller zeroes them. Apart from the reset byte, a field is
// present when any bit of its range is set; the lowest bit only flags it and the rest move into
// place: w0 = 0x00100000 masks dword 0 bits 25-26 to 0, while 0x00600000 sets both.
EfiStatus GpioBuildPadConfigMasks(GpioPad pad, const GpioPadConfig& config, uint32_t values[3],
                                  uint32_t masks[3]) {
  const uint32_t w0 = config.Word0;
  const uint32_t w1 = config.Word1;
  if ((w0 & ResetConfigPresent) != 0) {
    uint32_t selector = 0;  // a refused code sets no bits
    GpioMapResetConfig(pad, uint8_t(w0 >> 24), selector);
    masks[0] |= 0xC0000000;
    values[0] |= selector << 30;
  }
  if ((w0 & 0x00700000) != 0) {
    masks[0] |= 0x06000000;
    values[0] |= (w0 & 0x00600000) << 4;
  }
  if ((w0 & 0x000F8000) != 0) {
    masks[0] |= 0x001E0000;
    values[0] |= (w0 & 0x000F0000) << 1;
  }
  if ((w0 & 0x00000380) != 0) {
    masks[0] |= 0x00000300;
    values[0] |= w0 & 0x00000300;
  }
  if ((w0 & 0x00000C00) != 0) {
    masks[0] |= 0x00800000;
    values[0] |= (w0 & 0x00000800) << 12;
  }
  if ((w0 & 0x00006000) != 0) {
    masks[0] |= 0x00000001;
    values[0] |= (w0 >> 14) & 1;
  }
  if ((w1 & 0x00006000) != 0) {
    masks[0] |= 0x10000000;
    values[0] |= (w1 & 0x00004000) << 14;
  }
  if ((w0 & 0x0000001F) != 0) {
    masks[0] |= 0x00003C00;
    values[0] |= (w0 & 0x0000001E) << 9;
  }
  if ((w1 & 0x0000001F) != 0) {
    masks[1] |= 0x00003C00;
    values[1] |= (w1 & 0x0000001E) << 9;
  }
  return EFI_SUCCESS;
}

EfiStatus GpioConfigurePad(GpioPad pad, const GpioPadConfig& config) {
  if (!GpioIsPadValid(pad)) return EFI_UNSUPPORTED;
  if (!GpioIsPadHostOwned(pad)) return EFI_UNSUPPORTED;
  const uint32_t w0 = config.Word0;
  const uint32_t w1 = config.Word1;
  // A pad routed to GPE must stay reconfigurable after the pads are locked.
  if ((w0 & RouteGpe) == RouteGpe && (w1 & KeepPadConfigUnlocked) != KeepPadConfigUnlocked) {
    return EFI_INVALID_PARAMETER;
  }
  // A reset domain the group does not have would otherwise be programmed as domain 0.
  uint32_t selector = 0;
  if ((w0 & ResetConfigPresent) != 0 &&
      GpioMapResetConfig(pad, uint8_t(w0 >> 24), selector) != EFI_SUCCESS) {
    return EFI_INVALID_PARAMETER;
  }

  uint32_t values[3] = {0, 0, 0};
  uint32_t masks[3] = {0, 0, 0};
  GpioBuildPadConfigMasks(pad, config, values, masks);
  GpioWritePadConfig(pad, 0, ~masks[0], values[0]);
  GpioWritePadConfig(pad, 1, ~masks[1], values[1]);
  GpioWritePadConfig(pad, 2, 0xFFFFFFFF, 0);

  const GpioGroup group = GpioGroupOf(pad);
  const uint32_t dword = GpioDwordIndex(pad);
  const uint32_t b = GpioBitPosition(pad);
  // An SMI source must belong to the host so that the SMI handler can acknowledge it.
  if ((w0 & RouteSmi) == RouteSmi) {
    GpioWriteRegister(GpioRegHostOwnership, group, dword, ~(1u << b), 1u << b);
  } else {
    // Word 0 bit 5 clears the pad's ownership bit and bit 6 sets it; with both set, the bit ends
    // up set.
    GpioWriteRegister(GpioRegHostOwnership, group, dword, ~(Bit(w0, 5) << b), Bit(w0, 6) << b);
  }
  // Only with bit 15 set is the pad's enable bit cleared before bits 18, 16 and 17 are ORed in:
  // for pad bit 3 the and-mask is ~0x8, otherwise all ones.
  const uint32_t clearRoutes = ~((w0 & RouteFlag) >> 15 << b);
  GpioWriteRegister(GpioRegGpeEnable, group, dword, clearRoutes, Bit(w0, RouteGpeBit) << b);
  // EFI_UNSUPPORTED, as for a group whose field is GpioNoRegister, fails the call only when this
  // route is requested.
  if (GpioWriteRegister(GpioRegNmiEnable, group, dword, clearRoutes, Bit(w0, RouteNmiBit) << b) ==
          EFI_UNSUPPORTED &&
      Bit(w0, RouteNmiBit) != 0) {
    return EFI_UNSUPPORTED;
  }
  if (GpioWriteRegister(GpioRegSmiEnable, group, dword, clearRoutes, Bit(w0, RouteSmiBit) << b) ==
          EFI_UNSUPPORTED &&
      Bit(w0, RouteSmiBit) != 0) {
    return EFI_UNSUPPORTED;
  }

  // Word 1 bits 9-10 request a pad-config unlock and bits 11-12 an output unlock; with none of
  // bits 9-12 set, even a plain output records nothing.
  if ((w1 & 0x00001E00) == 0) return EFI_SUCCESS;
  uint32_t lockValue = (w1 >> 9) & 0xF;
  // A plain GPIO output keeps its output lock off unless the record says otherwise.
  if ((w0 & 0x1F) == 0x01 && (w0 & 0x1F80) == 0x280 && (w1 & 0x1800) == 0) {
    lockValue = ((w1 >> 9) & 3) | 0xC;
  }
  return GpioRecordUnlock(pad, lockValue);
}

// A half of lockValue counts only when both its bits are set, so 1 or 2 still fetches or creates
// the record yet marks nothing. Bits are ORed, so pads of one dword accumulate.
EfiStatus GpioRecordUnlock(GpioPad pad, uint32_t lockValue) {
  if (lockValue == 0) return EFI_SUCCESS;
  GpioUnlockEntry* entries = nullptr;
  const uint32_t count = GpioGetUnlockRecord(entries);
  if (count == 0) return EFI_NOT_FOUND;
  const uint32_t index = GpioUnlockEntryIndex(GpioGroupIndex(pad), (pad >> 5) & 0xF);
  if (index >= count) return EFI_INVALID_PARAMETER;
  const uint32_t bit = 1u << GpioBitPosition(pad);
  if ((lockValue & 3) == 3) entries[index].PadConfigUnlock |= bit;
  if ((lockValue & 0xC) == 0xC) entries[index].OutputUnlock |= bit;
  return EFI_SUCCESS;
}

namespace {
uint32_t EntryCountOf(uefi::EFI_HOB_GUID_TYPE* hob, GpioUnlockEntry*& entries) {
  entries = reinterpret_cast<GpioUnlockRecord*>(hob)->Entries;
  return uint16_t(hob->Header.HobLength - sizeof(uefi::EFI_HOB_GUID_TYPE)) >> 3;
}
}  // namespace

// Looks again after creating because creation returns the data, while EntryCountOf needs the HOB
// header. On failure it returns 0 and leaves entries unset.
uint32_t GpioGetUnlockRecord(GpioUnlockEntry*& entries) {
  uefi::EFI_HOB_GUID_TYPE* hob = HobFindGuidExtension(GpioUnlockRecordGuid);
  if (hob != nullptr) return EntryCountOf(hob, entries);
  if (GpioCreateUnlockRecord() == nullptr) return 0;
  hob = HobFindGuidExtension(GpioUnlockRecordGuid);
  if (hob == nullptr) return 0;
  return EntryCountOf(hob, entries);
}

GpioUnlockEntry* GpioCreateUnlockRecord() {
  uint32_t count = 0;
  for (GpioGroup group = 0x0B00; group <= 0x0B13; ++group)
    count += 1 + (GpioGetPadCount(group) >> 5);
  void* data = HobCreateGuidExtension(GpioUnlockRecordGuid, count * sizeof(GpioUnlockEntry));
  if (data == nullptr) return nullptr;
  ZeroMem(data, count * sizeof(GpioUnlockEntry));
  return static_cast<GpioUnlockEntry*>(data);
}

// Same formula as GpioCreateUnlockRecord: for groupIndex 2, the groups of 26 and 16 pads hold one
// entry each, so dword 0 lands at index 2.
uint32_t GpioUnlockEntryIndex(uint32_t groupIndex, uint32_t dwordIndex) {
  uint32_t index = 0;
  for (uint32_t i = 0; i < groupIndex; ++i) index += 1 + (GpioGetPadCount(0x0B00 + i) >> 5);
  return index + dwordIndex;
}

}  // namespace fw::inline FW_PHASE
