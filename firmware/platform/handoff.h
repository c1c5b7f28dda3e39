// The hand-off blocks the PEI modules leave in the HOB list for later phases, as packed records
// with their layout fixed by the checks below. Not phase-dependent: the firmware writes them,
// the simulated core, boardsim, the tests and the real-firmware boot program read them.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "uefi/guids.h"
#include "uefi/hob.h"

namespace fw {

#pragma pack(push, 1)

// ---- LpcRangeHob (uefi::kLpcRangeHobGuid), BoardSioPei --------------------------------------

// One merged range inside one 256-byte block.
struct LpcRangeRecord {
  uint16_t PrevStart;
  uint16_t Start;
  uint16_t End;  // inclusive
  uint16_t BlockStart;
  uint16_t BlockEnd;
  uint16_t Length;
  uint8_t InUse;
  uint8_t Changed;
};

inline constexpr uint32_t LpcRangeRecordCount = 4;

struct LpcRangeHob {
  uefi::EFI_HOB_GUID_TYPE Header;
  LpcRangeRecord Records[LpcRangeRecordCount];
};

// ---- GpioUnlockRecord (uefi::kGpioUnlockRecordGuid), BoardGpioPei ---------------------------

struct GpioUnlockEntry {
  uint32_t PadConfigUnlock;
  uint32_t OutputUnlock;
};

// One entry per group register dword: every group of the table has at most 32 pads.
inline constexpr uint32_t GpioUnlockEntryCount = 20;

// The whole GUID-extension HOB as it lies in the HOB list.
struct GpioUnlockRecord {
  uefi::EFI_HOB_GUID_TYPE Header;
  GpioUnlockEntry Entries[GpioUnlockEntryCount];
};

#pragma pack(pop)

static_assert(sizeof(LpcRangeRecord) == 14);
static_assert(offsetof(LpcRangeRecord, PrevStart) == 0);
static_assert(offsetof(LpcRangeRecord, Start) == 2);
static_assert(offsetof(LpcRangeRecord, End) == 4);
static_assert(offsetof(LpcRangeRecord, BlockStart) == 6);
static_assert(offsetof(LpcRangeRecord, BlockEnd) == 8);
static_assert(offsetof(LpcRangeRecord, Length) == 10);
static_assert(offsetof(LpcRangeRecord, InUse) == 12);
static_assert(offsetof(LpcRangeRecord, Changed) == 13);
static_assert(sizeof(LpcRangeHob) == 80);
static_assert(offsetof(LpcRangeHob, Records) == 24);
// The HOB's data, after its GUID-extension header.
inline constexpr uint32_t LpcRangeDataSize = sizeof(LpcRangeRecord) * LpcRangeRecordCount;

static_assert(sizeof(GpioUnlockEntry) == 8);
static_assert(offsetof(GpioUnlockEntry, PadConfigUnlock) == 0);
static_assert(offsetof(GpioUnlockEntry, OutputUnlock) == 4);
static_assert(offsetof(GpioUnlockRecord, Header.Header.HobType) == 0);
static_assert(offsetof(GpioUnlockRecord, Header.Header.HobLength) == 2);
static_assert(offsetof(GpioUnlockRecord, Header.Name) == 8);
static_assert(offsetof(GpioUnlockRecord, Entries) == 24);
static_assert(sizeof(GpioUnlockRecord) == 184);

}  // namespace fw
