#include "sio_pei/lpc_decode.h"

#include "chipset/base_lib.h"
#include "chipset/hob.h"
#include "chipset/platform_io.h"

namespace fw::inline FW_PHASE {

namespace {

constexpr uint16_t CfgIndexPort = PciConfigAddressPort;
constexpr uint16_t CfgDataPort = PciConfigDataPort;

struct DecodeTarget {
  uint16_t Enables;
  uint16_t FirstRange;
  uint16_t FirstMirror;
  uint8_t RangeCount;
};

constexpr DecodeTarget DecodeTargets[LpcDecodeTargetCount] = {
    {LpcIoEnables, LpcGenericRange0, LpcMirrorGenericRange0, 4},
    {LpcTarget1Enables, LpcTarget1Range, LpcMirrorTarget1Range, 1},
    {LpcTarget2Enables, LpcTarget2Range, LpcMirrorTarget2Range, 1},
    {LpcTarget3Enables, LpcTarget3Range, LpcMirrorTarget3Range, 1},
};

constexpr uint16_t FloppyBases[2] = {0x3F0, 0x370};
constexpr uint16_t SerialBases[10] = {0x3F8, 0x2F8, 0x220, 0x228, 0x238,
                                      0x2E8, 0x338, 0x3E8, 0x2F0, 0x2E0};
constexpr uint32_t SerialIndexCount = 8;  // what a unit's three-bit base index can select
// 0x3F8, 0x2F8, 0x2E8 and 0x3E8 (indices 0, 1, 5 and 7) share one set-up.
constexpr uint32_t StandardSerialIndices = 1u << 0 | 1u << 1 | 1u << 5 | 1u << 7;
constexpr uint16_t ParallelBases[3] = {0x378, 0x278, 0x3BC};

constexpr uint32_t CfgIndex(uint32_t address) {
  return 0x80000000u | ((address >> 4) & 0x00FFFF00u) | (address & 0xFCu);
}

// The generic range value that decodes base..base+length-1: the smallest naturally aligned
// window of 4 to 256 ports that holds all of them, since the bridge matches port bits above the
// window's size mask against its base. 0 when no window of one block holds them.
uint32_t GenericRangeValue(uint16_t base, uint32_t length) {
  const uint32_t differ = base ^ (uint32_t(base) + length - 1);
  if (differ > 0xFF) return 0;
  uint32_t mask = 3;
  while ((differ & ~mask) != 0) mask = mask << 1 | 1;
  return (base & ~mask & 0xFFFF) | ((mask & 0xFC) << 16) | 1;
}

// Index of base in a list, or count when it is not there.
uint32_t BaseIndex(const uint16_t* list, uint32_t count, uint16_t base) {
  uint32_t i = 0;
  while (i < count && list[i] != base) ++i;
  return i;
}

// One access through the port mechanism, interrupts off from setting the index to putting it
// back: the index and the interrupt flag are restored afterwards.
uint32_t CfgPortAccess(uint32_t address, uint32_t width, bool write, uint32_t value) {
  bool enabled = InterruptsSaveAndDisable();
  uint32_t saved = PortRead32(CfgIndexPort);
  PortWrite32(CfgIndexPort, CfgIndex(address));
  if (width == 2) {
    uint16_t port = uint16_t(CfgDataPort + (address & 2));
    if (write) {
      PortWrite16(port, uint16_t(value));
    } else {
      value = PortRead16(port);
    }
  } else if (write) {
    PortWrite32(CfgDataPort, value);
  } else {
    value = PortRead32(CfgDataPort);
  }
  PortWrite32(CfgIndexPort, saved);
  InterruptsRestore(enabled);
  return value;
}

// The port mechanism carries only register bits 2-7: registers from 0x100 up are reached
// through the memory-mapped configuration space.
uint32_t BridgeAccess(uint16_t reg, uint32_t width, bool write, uint32_t value) {
  if (reg < 0x100) return CfgPortAccess(LpcBridgeAddress + reg, width, write, value);
  const uint32_t address = PciEcamAddress(LpcBridgeAddress + reg);
  if (width == 2) {
    if (!write) return MmioRead16(address);
    MmioWrite16(address, uint16_t(value));
  } else {
    if (!write) return MmioRead32(address);
    MmioWrite32(address, value);
  }
  return value;
}

uint16_t BridgeRead16(uint16_t reg) { return uint16_t(BridgeAccess(reg, 2, false, 0)); }
uint32_t BridgeRead32(uint16_t reg) { return BridgeAccess(reg, 4, false, 0); }
void BridgeWrite16(uint16_t reg, uint16_t value) { BridgeAccess(reg, 2, true, value); }
void BridgeWrite32(uint16_t reg, uint32_t value) { BridgeAccess(reg, 4, true, value); }

}  // namespace

uint16_t CfgPortRead16(uint32_t address) { return uint16_t(CfgPortAccess(address, 2, false, 0)); }

uint32_t CfgPortRead32(uint32_t address) { return CfgPortAccess(address, 4, false, 0); }

uint16_t CfgPortWrite16(uint32_t address, uint16_t value) {
  return uint16_t(CfgPortAccess(address, 2, true, value));
}

uint32_t CfgPortWrite32(uint32_t address, uint32_t value) {
  return CfgPortAccess(address, 4, true, value);
}

EfiStatus LpcSetGenericRange(uint16_t base, uint16_t lengthAndTarget, bool open) {
  // 0x0100 is a whole block on target 0.
  const bool wholeBlock = lengthAndTarget == 0x0100;
  const uint32_t length = wholeBlock ? 0x100 : lengthAndTarget & 0xFF;
  const uint32_t target = wholeBlock ? 0 : (lengthAndTarget >> 8) & 0xF;
  if (length == 0) return EFI_INVALID_PARAMETER;
  if (target >= LpcDecodeTargetCount) return EFI_UNSUPPORTED;
  // A close looks for the window the open of the same base and length wrote.
  const uint32_t window = GenericRangeValue(base, length);
  if (window == 0) return EFI_INVALID_PARAMETER;
  const DecodeTarget& t = DecodeTargets[target];

  uint32_t slot = 0;
  for (; slot < t.RangeCount; ++slot) {
    uint32_t current = BridgeRead32(uint16_t(t.FirstRange + 4 * slot));
    bool isOpen = (current & 1) != 0;
    bool sameBase = (current & 0xFFFC) == (window & 0xFFFC);
    if (open ? (!isOpen || sameBase) : (isOpen && sameBase)) break;
  }
  if (slot == t.RangeCount) return open ? EFI_OUT_OF_RESOURCES : EFI_NOT_FOUND;

  const uint32_t value = open ? window : 0;
  BridgeWrite32(uint16_t(t.FirstRange + 4 * slot), value);
  MmioWrite32(PcrAddress(LpcMirrorPortId, uint16_t(t.FirstMirror + 4 * slot)), value);
  return EFI_SUCCESS;
}

EfiStatus LpcSetFixedDecode(uint16_t base, uint8_t unitOrLength, uint32_t kind) {
  uint32_t device = kind & 0xFF;
  uint16_t decodeMask = 0xFFFF;
  uint16_t decodeBits = 0;
  uint16_t enableMask = 0xFFFF;
  uint16_t enableBits = 0;
  EfiStatus rangeStatus = EFI_SUCCESS;

  if (device == LpcKindFloppy) {
    if (base == 0) {
      enableMask = 0xFFF7;
    } else {
      uint32_t i = BaseIndex(FloppyBases, 2, base);
      if (i == 2) return EFI_UNSUPPORTED;
      decodeMask = 0xEFFF;
      decodeBits = uint16_t(i << 12);
      enableBits = 1u << 3;
    }
  } else if (device >= LpcKindKeyboardFirst && device <= LpcKindKeyboardLast) {
    if (base == 0) {
      enableMask = 0xFBFF;
    } else {
      enableBits = 1u << 10;
    }
  } else if (device == LpcKindSerial) {
    if (unitOrLength > 1) return EFI_UNSUPPORTED;
    if (base == 0) {
      enableMask = unitOrLength == 0 ? 0xFFFE : 0xFFFD;
    } else if (((StandardSerialIndices >> BaseIndex(SerialBases, SerialIndexCount, base)) & 1) !=
               0) {
      // Both units at 0x3F8 and 0x3E8; the 0x200 block window covers 0x2F8 and 0x2E8.
      decodeMask = 0xFF88;
      decodeBits = 0x70;
      enableBits = 0x3;
      rangeStatus = LpcSetGenericRange(0x0200, 0x0100, true);
    } else {
      // A unit's base index has three bits: 0x2F0 and 0x2E0 (indices 8 and 9) do not fit.
      uint32_t i = BaseIndex(SerialBases, SerialIndexCount, base);
      if (i == SerialIndexCount) return EFI_UNSUPPORTED;
      decodeMask = unitOrLength == 0 ? 0xFFF8 : 0xFF8F;
      decodeBits = uint16_t(unitOrLength == 0 ? i : i << 4);
      enableBits = uint16_t(1u << unitOrLength);
    }
  } else if (device == LpcKindParallel) {
    if (base == 0) {
      enableMask = 0xFFFB;
    } else {
      uint32_t i = BaseIndex(ParallelBases, 3, base);
      if (i == 3) return EFI_UNSUPPORTED;
      decodeMask = 0xFCFF;
      decodeBits = uint16_t(i << 8);
      enableBits = 1u << 2;
    }
  } else if (device == LpcKindGamePort) {
    if (base == 0) {
      enableMask = 0xFCFF;
    } else if (base == 0x200) {
      enableBits = 1u << 8;
    } else if (base == 0x208) {
      enableBits = 1u << 9;
    } else {
      return EFI_UNSUPPORTED;
    }
  } else if (device == LpcKindOther) {
    if (base == 0) return EFI_UNSUPPORTED;
    if (base == 0x2E) {
      enableBits = 1u << 12;
    } else if (base == 0x4E) {
      enableBits = 1u << 13;
    } else if (base >= 0x62 && base <= 0x66) {
      enableBits = 1u << 11;
    } else {
      rangeStatus = LpcSetGenericRange(base, uint16_t(unitOrLength | (kind & 0x0F00)), true);
    }
  } else {
    return EFI_UNSUPPORTED;
  }

  uint16_t ranges = CfgPortRead16(LpcBridgeAddress + LpcIoDecodeRanges);
  CfgPortWrite16(LpcBridgeAddress + LpcIoDecodeRanges,
                 uint16_t((ranges & decodeMask) | decodeBits));
  uint32_t mirrorRanges = PcrAddress(LpcMirrorPortId, LpcMirrorIoDecodeRanges);
  MmioWrite16(mirrorRanges, uint16_t((MmioRead16(mirrorRanges) & decodeMask) | decodeBits));

  uint32_t target = (kind >> 8) & 0xF;
  if (target >= LpcDecodeTargetCount) return EFI_UNSUPPORTED;
  uint16_t enablesReg = DecodeTargets[target].Enables;
  uint16_t enables = uint16_t((BridgeRead16(enablesReg) & enableMask) | enableBits);
  if (target != 0) {
    // The other targets decode only what target 0 enables as well.
    enables = uint16_t(enables | CfgPortRead16(LpcBridgeAddress + LpcIoEnables));
    CfgPortWrite16(LpcBridgeAddress + LpcIoEnables, enables);
  }
  BridgeWrite16(enablesReg, enables);
  uint32_t mirrorEnables = PcrAddress(LpcMirrorPortId, LpcMirrorIoEnables);
  MmioWrite16(mirrorEnables, uint16_t((MmioRead16(mirrorEnables) & enableMask) | enableBits));
  // The window this decode relies on may not have opened.
  return rangeStatus;
}

bool LpcNeedsGenericRange(uint16_t base, uint32_t kind) {
  return kind == LpcKindOther && base != 0x2E && base != 0x4E && base != 0x62;
}

EfiStatus LpcMergeRange(uint16_t base, uint16_t length, LpcRangeRecord* records) {
  uint16_t end = uint16_t(base + length - 1);
  uint16_t pieceStart[2] = {base, 0};
  uint16_t pieceEnd[2] = {end, 0};
  uint32_t pieces = 1;
  if ((base & 0xFF00) != (end & 0xFF00)) {
    pieceEnd[0] = uint16_t(base | 0xFF);
    pieceStart[1] = uint16_t(end & 0xFF00);
    pieceEnd[1] = end;
    pieces = 2;
  }

  for (uint32_t p = 0; p < pieces; ++p) {
    uint32_t start = pieceStart[p];
    uint32_t last = pieceEnd[p];
    uint32_t r = 0;
    while (r < LpcRangeRecordCount &&
           !(records[r].InUse != 0 && start >= records[r].BlockStart &&
             last <= records[r].BlockEnd && start <= uint32_t(records[r].End) + 1 &&
             last + 1 >= records[r].Start)) {
      ++r;
    }
    if (r < LpcRangeRecordCount) {
      LpcRangeRecord& rec = records[r];
      if (rec.Start <= start && rec.End >= last) continue;
      rec.PrevStart = rec.Start;
      if (start < rec.Start) rec.Start = uint16_t(start);
      if (last > rec.End) rec.End = uint16_t(last);
      rec.BlockStart = uint16_t(rec.Start & 0xFF00);
      rec.BlockEnd = uint16_t(rec.Start | 0xFF);
      rec.Length = uint16_t(rec.End - rec.Start + 1);
      rec.InUse = 1;
      rec.Changed = 1;
      continue;
    }
    r = 0;
    while (r < LpcRangeRecordCount && records[r].InUse != 0) ++r;
    if (r == LpcRangeRecordCount) return EFI_OUT_OF_RESOURCES;
    LpcRangeRecord& rec = records[r];
    rec.Start = uint16_t(start);
    rec.End = uint16_t(last);
    rec.Length = uint16_t(last - start + 1);
    rec.BlockStart = uint16_t(start & 0xFF00);
    rec.BlockEnd = uint16_t(start | 0xFF);
    rec.InUse = 1;
    rec.Changed = 1;
  }
  return EFI_SUCCESS;
}

EfiStatus LpcOpenTrackedRange(uint16_t base, uint8_t length, uint32_t kind) {
  if (length == 0 || !LpcNeedsGenericRange(base, kind)) return EFI_INVALID_PARAMETER;
  uint32_t span = length < 4 ? 4 : length;
  // A range running past port 0xFFFF would wrap into block 0x0000 and open legacy ports there.
  if (uint32_t(base) + span - 1 > 0xFFFF) return EFI_INVALID_PARAMETER;

  LpcRangeRecord records[LpcRangeRecordCount];
  ZeroMem(records, sizeof records);
  uint8_t* data;
  uefi::EFI_HOB_GUID_TYPE* hob = HobFindGuidExtension(uefi::kLpcRangeHobGuid);
  if (hob != nullptr) {
    data = reinterpret_cast<uint8_t*>(hob + 1);
    CopyMem(records, data, sizeof records);
  } else {
    data = static_cast<uint8_t*>(HobCreateGuidExtension(uefi::kLpcRangeHobGuid, LpcRangeDataSize));
    if (data == nullptr) return EFI_UNSUPPORTED;
    ZeroMem(data, LpcRangeDataSize);
  }

  EfiStatus status = LpcMergeRange(base, uint16_t(span), records);
  if (EfiIsError(status)) return status;

  // The HOB still holds each record as it was opened before this request, and it takes a
  // changed record only once the record's window is open: later phases are told only what the
  // bridge decodes. The status is EFI_SUCCESS here.
  LpcRangeRecord* stored = reinterpret_cast<LpcRangeRecord*>(data);
  for (uint32_t i = 0; i < LpcRangeRecordCount; ++i) {
    LpcRangeRecord& rec = records[i];
    if (rec.Changed != 1) continue;
    LpcRangeRecord& old = stored[i];
    // Length is at most 0x100, which stands for a whole block on target 0. A PrevStart other
    // than 0 names the window the record had before it last grew, and that window goes first.
    // When the record grew in this call, it was opened for the old start and length the HOB
    // still holds; otherwise no older length is recorded and the record's own is taken.
    const uint16_t prevLength = old.InUse != 0 ? old.Length : rec.Length;
    // The start of the window closed here, 0 when none was.
    uint32_t closed = rec.PrevStart;
    if (closed != 0 && LpcSetGenericRange(uint16_t(closed), prevLength, false) != EFI_SUCCESS) {
      closed = 0;
    }
    if (LpcSetGenericRange(rec.Start, rec.Length, true) == EFI_SUCCESS) {
      CopyMem(&old, &rec, sizeof rec);
    } else {
      // The record keeps its old range in the HOB: the window closed above goes back, and
      // nothing else is written.
      if (closed != 0) LpcSetGenericRange(uint16_t(closed), prevLength, true);
      // No generic range decodes the record: no slot is free (or, for a record handed over
      // malformed, no window of one block holds it).
      status = EFI_OUT_OF_RESOURCES;
    }
    old.Changed = 0;
  }
  return status;
}

}  // namespace fw::inline FW_PHASE
