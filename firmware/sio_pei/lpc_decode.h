// LPC/eSPI bridge I/O decode windows: the legacy fixed decoders, the generic I/O ranges and the
// bookkeeping that shares one generic range per 256-byte block across requests of a boot. Every
// decode register change is repeated in its mirror in the private configuration space of PCR
// port 0x88.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "platform/handoff.h"
#include "platform/memory_map.h"
#include "uefi/guids.h"
#include "uefi/hob.h"
#include "uefi/phase.h"

namespace fw::inline FW_PHASE {

// The bridge's configuration space: bus 0, device 31, function 0.
inline constexpr uint32_t LpcBridgeAddress = PciRegAddress(0, 31, 0, 0);
inline constexpr uint8_t LpcMirrorPortId = 0x88;

// Bridge configuration registers.
inline constexpr uint16_t LpcIoDecodeRanges = 0x80;
inline constexpr uint16_t LpcIoEnables = 0x82;  // target 0
inline constexpr uint16_t LpcGenericRange0 = 0x84;
inline constexpr uint16_t LpcTarget1Enables = 0xA0;
inline constexpr uint16_t LpcTarget1Range = 0xA4;
inline constexpr uint16_t LpcTarget2Enables = 0x200;
inline constexpr uint16_t LpcTarget2Range = 0x204;
inline constexpr uint16_t LpcTarget3Enables = 0x240;
inline constexpr uint16_t LpcTarget3Range = 0x244;

// Their mirrors at PCR port 0x88.
inline constexpr uint16_t LpcMirrorIoDecodeRanges = 0x2770;
inline constexpr uint16_t LpcMirrorIoEnables = 0x2774;
inline constexpr uint16_t LpcMirrorGenericRange0 = 0x2730;
inline constexpr uint16_t LpcMirrorTarget1Range = 0x27BC;
inline constexpr uint16_t LpcMirrorTarget2Range = 0x27CC;
inline constexpr uint16_t LpcMirrorTarget3Range = 0x27D4;

inline constexpr uint32_t LpcDecodeTargetCount = 4;

// Device kinds of IoDecodeEntry.Kind bits 0-7; bits 8-11 select the decode target.
inline constexpr uint32_t LpcKindFloppy = 1;
inline constexpr uint32_t LpcKindKeyboardFirst = 2;
inline constexpr uint32_t LpcKindKeyboardLast = 5;
inline constexpr uint32_t LpcKindSerial = 6;
inline constexpr uint32_t LpcKindParallel = 7;
inline constexpr uint32_t LpcKindGamePort = 8;
inline constexpr uint32_t LpcKindOther = 0xFF;

struct IoDecodeEntry {
  uint16_t Base;
  uint8_t UnitOrLength;
  uint32_t Kind;
};

// The LpcRangeHob format (LpcRangeRecord, LpcRangeHob) is in platform/handoff.h.

// Port-based PCI configuration access (0xCF8/0xCFC) to a PciRegAddress with a register below
// 0x100. Interrupts are off around the index/data pair; the index port and the interrupt flag
// are put back afterwards. The writes return the value written.
uint16_t CfgPortRead16(uint32_t address);
uint32_t CfgPortRead32(uint32_t address);
uint16_t CfgPortWrite16(uint32_t address, uint16_t value);
uint32_t CfgPortWrite32(uint32_t address, uint32_t value);

// Opens or closes a generic I/O range. lengthAndTarget: bits 0-7 length in bytes, bits 8-11 the
// decode target; 0x0100 stands for 256 bytes on target 0. The window is the smallest aligned one
// of 4 to 256 ports that holds base..base+length-1 (none: EFI_INVALID_PARAMETER); open and close
// both look for the slot holding that window's base.
EfiStatus LpcSetGenericRange(uint16_t base, uint16_t lengthAndTarget, bool open);
// Switches a fixed decoder on (base of the device) or off (base 0); a generic range the decode
// needs that does not open gives its failure after the register writes.
EfiStatus LpcSetFixedDecode(uint16_t base, uint8_t unitOrLength, uint32_t kind);
// True for the requests that go to the tracked generic ranges.
bool LpcNeedsGenericRange(uint16_t base, uint32_t kind);
// Merges base..base+length-1 into the records, one per 256-byte block.
EfiStatus LpcMergeRange(uint16_t base, uint16_t length, LpcRangeRecord* records);
// Merges a range into LpcRangeHob (created on first use) and programs what changed: for each
// changed record, the window at its PrevStart (when not 0) is closed, then the record's opened.
// A record whose window does not open keeps what it held, only a window the call closed for it
// is opened again, and the call returns EFI_OUT_OF_RESOURCES.
EfiStatus LpcOpenTrackedRange(uint16_t base, uint8_t length, uint32_t kind);

}  // namespace fw::inline FW_PHASE
