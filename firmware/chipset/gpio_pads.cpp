/*
 * Describes each GPIO group by a row holding its sideband port, register offsets and pad count,
 * and derives pad validity, register addresses and ownership from it. The low 5 bits of a group
 * select its row. A group's register lies at the row's offset plus a per-dword stride, inside the
 * port space that PcrAddress maps.
 */
#include "chipset/gpio.h"

namespace fw::inline FW_PHASE {

// clang-format off
constexpr GpioGroupInfo GpioGroupTable[GpioGroupCount] = {
//  Port  Own    HostOwn IntSts  IntEn   GpeSts  GpeEn   SmiSts  SmiEn   NmiSts  NmiEn   CfgLock OutLock PadCfg  Pads
  {0x6E, 0x20, 0xB0, 0x100,  0x120,  0x140,  0x160,  0x180,  0x1A0,  0x1C0,  0x1E0,  0x80, 0x84, 0x700, 26},
  {0x6E, 0x30, 0xB4, 0x104,  0x124,  0x144,  0x164,  0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x88, 0x8C, 0x8A0, 16},
  {0x6E, 0x38, 0xB8, 0x108,  0x128,  0x148,  0x168,  0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x90, 0x94, 0x9A0, 25},
  {0x6D, 0x20, 0xB0, 0x100,  0x120,  0x140,  0x160,  0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x80, 0x84, 0x700, 16},
  {0x6D, 0x28, 0xB4, 0x104,  0x124,  0x144,  0x164,  0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x88, 0x8C, 0x800, 24},
  {0x6D, 0x34, 0xB8, 0x108,  0x128,  0x148,  0x168,  0x188,  0x1A8,  0x1C8,  0x1E8,  0x90, 0x94, 0x980, 21},
  {0x6D, 0x40, 0xBC, 0x10C,  0x12C,  0x14C,  0x16C,  0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x98, 0x9C, 0xAD0, 24},
  {0x6D, 0x4C, 0xC0, 0x110,  0x130,  0x150,  0x170,  0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xA0, 0xA4, 0xC50, 28},
  {0x6C, 0x20, 0xB0, 0x100,  0x120,  0x140,  0x160,  0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x80, 0x84, 0x700, 17},
  {0x6B, 0x20, 0xB0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x80, 0x84, 0x700, 17},
  {0x6B, 0x2C, 0xB4, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x88, 0x8C, 0x810, 2},
  {0x6B, 0x30, 0xB8, 0x108,  0x128,  0x148,  0x168,  0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x90, 0x94, 0x830, 24},
  {0x6B, 0x3C, 0xBC, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x98, 0x9C, 0x9B0, 4},
  {0x6A, 0x20, 0xB0, 0x100,  0x120,  0x140,  0x160,  0x180,  0x1A0,  0x1C0,  0x1E0,  0x80, 0x84, 0x700, 24},
  {0x6A, 0x2C, 0xB4, 0x104,  0x124,  0x144,  0x164,  0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x88, 0x8C, 0x880, 25},
  {0x6A, 0x3C, 0xB8, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x90, 0x94, 0xA10, 6},
  {0x6A, 0x40, 0xBC, 0x10C,  0x12C,  0x14C,  0x16C,  0x18C,  0x1AC,  0x1CC,  0x1EC,  0x98, 0x9C, 0xA70, 25},
  {0x6A, 0x50, 0xC0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xA0, 0xA4, 0xC00, 9},
  {0x69, 0x20, 0xB0, 0x100,  0x120,  0x140,  0x160,  0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x80, 0x84, 0x700, 8},
  {0x69, 0x24, 0xB4, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x88, 0x8C, 0x780, 9},
};
// clang-format on

namespace {
// Same count as GpioCreateUnlockRecord, checked at build time against GpioUnlockEntryCount. Each
// row shown has fewer than 32 pads, so each adds one entry.
constexpr uint32_t UnlockEntriesOf(const GpioGroupInfo (&table)[GpioGroupCount]) {
  uint32_t entries = 0;
  for (const GpioGroupInfo& row : table) entries += 1 + (row.PadCount >> 5);
  return entries;
}
static_assert(UnlockEntriesOf(GpioGroupTable) == GpioUnlockEntryCount);

// Lock registers of one dword lie 8 bytes apart (pad-config and output lock interleaved).
constexpr uint32_t GpioRegisterStride(GpioRegisterKind kind) {
  // For group 0 the pad-config lock is 0x80 and the output lock 0x84; a dword 1 would land on
  // 0x88, which is group 1's pad-config lock.
  return kind == GpioRegPadConfigLock || kind == GpioRegOutputLock ? 8 : 4;
}

const GpioGroupInfo& RowOf(GpioPad pad) { return GpioGroupTable[GpioGroupIndex(pad)]; }
}  // namespace

bool GpioIsPadValid(GpioPad pad) {
  // The && order lets RowOf index the table only after pad bits 16-20 are found below 0x14.
  return (pad & 0x0F000000) == GpioChipsetId && (pad & 0x001F0000) < 0x00140000 &&
         GpioPadNumber(pad) < RowOf(pad).PadCount;
}

bool GpioIsGroupDwordValid(GpioGroup group, uint32_t dwordIndex) {
  // group - 0x0B00 is unsigned, so groups below 0x0B00 wrap to large values and fail, leaving
  // 0x0B00-0x0B13 valid. A group of 26 pads allows only dword 0; one of 33 pads would allow dwords
  // 0 and 1.
  if (group - 0x0B00 > 0x13 || (group & 0x1F) >= GpioGroupCount) return false;
  return dwordIndex <= (uint32_t(GpioGroupTable[group & 0x1F].PadCount) - 1) >> 5;
}

// Out-of-range rows count as 0 pads, and only the low 5 bits of group are checked.
uint32_t GpioGetPadCount(GpioGroup group) {
  return (group & 0x1F) >= GpioGroupCount ? 0 : GpioGroupTable[group & 0x1F].PadCount;
}

uint16_t GpioRegisterField(GpioRegisterKind kind, GpioGroup group) {
  if ((group & 0x1F) >= GpioGroupCount) return GpioNoRegister;
  const GpioGroupInfo& row = GpioGroupTable[group & 0x1F];
  switch (kind) {
    case GpioRegHostOwnership:
      return row.HostOwnershipOffset;
    case GpioRegGpeEnable:
      return row.GpeEnableOffset;
    case GpioRegGpeStatus:
      return row.GpeStatusOffset;
    case GpioRegSmiEnable:
      return row.SmiEnableOffset;
    case GpioRegSmiStatus:
      return row.SmiStatusOffset;
    case GpioRegNmiEnable:
      return row.NmiEnableOffset;
    case GpioRegPadConfigLock:
      return row.PadConfigLockOffset;
    case GpioRegOutputLock:
      return row.OutputLockOffset;
    case GpioRegInterruptStatus:
      return row.InterruptStatusOffset;
  }
  return GpioNoRegister;
}

EfiStatus GpioReadRegister(GpioRegisterKind kind, GpioGroup group, uint32_t dwordIndex,
                           uint32_t& value) {
  if (kind > GpioRegInterruptStatus) return EFI_UNSUPPORTED;
  if (!GpioIsGroupDwordValid(group, dwordIndex)) return EFI_INVALID_PARAMETER;
  const uint16_t field = GpioRegisterField(kind, group);
  if (field == GpioNoRegister) return EFI_UNSUPPORTED;
  // The 16-bit offset is the row's field plus dwordIndex times 4, or times 8 for the two lock
  // kinds.
  const uint16_t offset = uint16_t(field + dwordIndex * GpioRegisterStride(kind));
  value = MmioRead32(PcrAddress(GpioGroupTable[group & 0x1F].PortId, offset));
  return EFI_SUCCESS;
}

EfiStatus GpioGetPadOwnership(GpioPad pad, uint32_t& ownership) {
  if (!GpioIsPadValid(pad)) return EFI_INVALID_PARAMETER;
  const GpioGroupInfo& row = RowOf(pad);
  const uint32_t n = GpioPadNumber(pad);
  // Ownership holds 8 pads per register at 4 bits each, of which the low 2 are read: pad 10 reads
  // offset + 4, bits 8-9. GpioIsPadHostOwned treats 0 as host.
  const uint32_t reg =
      MmioRead32(PcrAddress(row.PortId, uint16_t(row.OwnershipOffset + (n >> 3) * 4)));
  ownership = (reg >> ((n & 7) * 4)) & 3;
  return EFI_SUCCESS;
}

bool GpioIsPadHostOwned(GpioPad pad) {
  uint32_t ownership = 0;
  return GpioGetPadOwnership(pad, ownership) == EFI_SUCCESS && ownership == 0;
}

uint32_t GpioPadConfigAddress(GpioPad pad, uint32_t dword) {
  if (!GpioIsPadValid(pad)) return 0;
  const GpioGroupInfo& row = RowOf(pad);
  // Each pad takes 16 bytes and each dword 4: row 0 pad 3 dword 1 is 0x700 + 0x30 + 4 = 0x734 in
  // port 0x6E. An invalid pad yields 0.
  return PcrAddress(row.PortId,
                    uint16_t(row.PadConfigOffset + GpioPadNumber(pad) * 16 + dword * 4));
}

}  // namespace fw::inline FW_PHASE
