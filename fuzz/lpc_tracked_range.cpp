// LpcOpenTrackedRange over an arbitrary existing LpcRangeHob (or none, or none that can be made)
// and an arbitrary request, on the simulated bridge, with any content in port 0xCF8, either
// interrupt state and any slot contents. The ports, the bridge and its mirror are kept from input
// to input and made anew from the input before it runs. What must hold:
// - the status is one of the documented ones;
// - port 0xCF8 and the interrupt flag are as they were;
// - a bad request (length 0, not a tracked kind and base, past port 0xFFFF) is refused with
//   EFI_INVALID_PARAMETER; a refusal before any window is touched (bad request, no HOB, no
//   record free) writes nothing and leaves the HOB's records as they were;
// - success leaves no record with Changed 1 and every piece of the request inside a record;
// - with a well-formed HOB, every record the call changed is decoded by an open generic range
//   slot of target 0 (the HOB tells later phases only what the bridge decodes), whatever the
//   status;
// - with a well-formed HOB (records as the operation itself stores them), only the four
//   generic range slots of target 0 and their mirrors are written, with well-formed values;
// - whatever the HOB holds, only generic range slots and their mirrors are written, each slot
//   ends as its mirror, and every slot of any target that changed is justified by the HOB and
//   the call: closed by the close at the PrevStart of a record the call programmed, holding the
//   window such a record opens, or holding a window such a close took away and that a failed
//   open put back; a window that was not open before the call is never put back.
#include <fuzzer/FuzzedDataProvider.h>
#include <stddef.h>
#include <stdint.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/kept_fixture.h"
#include "tests/support/sio_test_support.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "lpc tracked range fuzz: %s\n", what);
    std::abort();
  }
}

bool WellFormed(const fw::LpcRangeRecord (&records)[4]) {
  for (const fw::LpcRangeRecord& r : records) {
    if (r.InUse == 0) {
      const fw::LpcRangeRecord zero{};
      if (std::memcmp(&r, &zero, sizeof r) != 0) return false;
      continue;
    }
    if (r.InUse != 1 || r.Changed != 0 || r.BlockStart != (r.Start & 0xFF00) ||
        r.BlockEnd != (r.Start | 0xFF) || r.End < r.Start || r.End > r.BlockEnd ||
        r.Length != r.End - r.Start + 1)
      return false;
  }
  return true;
}

// Whether an open slot of target 0 decodes first..last: port bits above a window's size mask
// must match its base.
bool Decoded(const sim::LpcBridge& bridge, uint32_t first, uint32_t last) {
  for (unsigned slot = 0; slot < 4; ++slot) {
    const uint32_t v = bridge.Range(0, slot);
    const uint32_t mask = ((v >> 16) & 0xFC) | 3;
    const uint32_t base = v & 0xFFFC & ~mask;
    if ((v & 1) != 0 && first >= base && last <= base + mask) return true;
  }
  return false;
}

// The window LpcSetGenericRange(base, lengthAndTarget, ...) opens or looks for: 0x0100 is 256
// bytes on target 0; otherwise bits 0-7 the length, bits 8-11 the target; the smallest aligned
// window of 4 to 256 ports that holds base..base+length-1.
struct Window {
  bool valid = false;
  unsigned target = 0;
  uint32_t value = 0;  // what an open writes to the slot
};

Window WindowOf(uint16_t base, uint16_t lengthAndTarget) {
  const bool wholeBlock = lengthAndTarget == 0x0100;
  const uint32_t length = wholeBlock ? 0x100 : lengthAndTarget & 0xFFu;
  const unsigned target = wholeBlock ? 0 : (lengthAndTarget >> 8) & 0xFu;
  if (length == 0 || target > 3) return {};
  const uint32_t first = base;
  const uint32_t last = first + length - 1;
  for (uint32_t size = 4; size <= 0x100; size <<= 1) {
    const uint32_t mask = size - 1;
    if ((first & ~mask) == (last & ~mask)) {
      return {true, target, (first & ~mask & 0xFFFF) | ((mask & 0xFC) << 16) | 1};
    }
  }
  return {};
}

bool SameBase(uint32_t a, uint32_t b) { return (a & 0xFFFC) == (b & 0xFFFC); }

// The windows the call may close and open: for each record the merge marks Changed, the window
// at its PrevStart (when not 0; with the HOB's old length when the record was in use, else with
// its own) and its own window.
struct Justified {
  std::vector<Window> closes;
  std::vector<Window> opens;
};

Justified WindowsOfTheCall(const fw::LpcRangeRecord (&before)[4], uint16_t base, uint32_t span) {
  Justified j;
  fw::LpcRangeRecord merged[4];
  std::memcpy(merged, before, sizeof merged);
  if (fw::LpcMergeRange(base, uint16_t(span), merged) != fw::EFI_SUCCESS) return j;
  for (int i = 0; i < 4; ++i) {
    const fw::LpcRangeRecord& r = merged[i];
    if (r.Changed != 1) continue;
    if (r.PrevStart != 0) {
      j.closes.push_back(WindowOf(r.PrevStart, before[i].InUse != 0 ? before[i].Length : r.Length));
    }
    j.opens.push_back(WindowOf(r.Start, r.Length));
  }
  return j;
}

bool Covered(const fw::LpcRangeRecord* records, uint16_t start, uint16_t end) {
  for (int i = 0; i < 4; ++i) {
    if (records[i].InUse != 0 && records[i].Start <= start && records[i].End >= end) return true;
  }
  return false;
}

// The devices LpcOpenTrackedRange touches, kept from input to input: ports 0xCF8/0xCFC, the
// bridge and its decode mirror, their registers made anew from the input's contents before it
// runs. Made anew now and then, so that the bus's logs stay short.
struct Fixture {
  sim::Board board;
  sim::VariableStore variables;
  sim::PciConfigPorts ports{board};
  sim::LpcModels lpc = sim::AddLpcBridge(board);
  unsigned inputs = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  sio_test::SioBoardConfig config;
  config.ports.initialIndex = in.ConsumeIntegral<uint32_t>();
  for (uint32_t& slot : config.bridge.targetZeroRanges) {
    slot = in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint32_t>();
  }
  std::memcpy(config.mirror.targetZeroRanges, config.bridge.targetZeroRanges,
              sizeof config.mirror.targetZeroRanges);
  const uint8_t mode = in.ConsumeIntegral<uint8_t>();
  config.pei.failCreateHob = (mode & 1) != 0;
  const bool hobExists = (mode & 2) != 0;
  const bool otherHobFirst = (mode & 4) != 0;
  const bool interrupts = (mode & 8) != 0;
  fw::LpcRangeRecord initial[4] = {};
  in.ConsumeData(initial, sizeof initial);
  const uint16_t base = in.ConsumeIntegral<uint16_t>();
  const uint8_t length = in.ConsumeIntegral<uint8_t>();
  const uint32_t kind = in.ConsumeBool() ? 0xFF : in.ConsumeIntegral<uint32_t>();
  // Consumed last, so that inputs written before these slots were fuzzed keep their meaning.
  for (uint32_t& slot : config.bridge.otherTargetRanges) {
    slot = in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint32_t>();
  }
  std::memcpy(config.mirror.otherTargetRanges, config.bridge.otherTargetRanges,
              sizeof config.mirror.otherTargetRanges);

  Fixture& hw = KeptFixture<Fixture>();
  *hw.lpc.bridge = sim::LpcBridge(config.bridge);
  *hw.lpc.mirror = sim::LpcDecodeMirror(config.mirror);
  hw.board.bus.Write(sim::Space::Io, sim::PciConfigPorts::kIndexPort, 4, config.ports.initialIndex);
  hw.board.interruptsEnabled = interrupts;
  sim::PeiCore core(hw.board, hw.variables,
                    {.failCreateHob = config.pei.failCreateHob, .hobMemoryBytes = 0x1000});
  if (otherHobFirst) {
    constexpr uefi::EFI_GUID kOther = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};
    core.AddGuidHob(kOther, std::vector<uint8_t>(initial[0].Start & 0x1F8, 0x5A));
  }
  if (hobExists) {
    core.AddGuidHob(uefi::kLpcRangeHobGuid,
                    {reinterpret_cast<const uint8_t*>(initial), sizeof initial});
  }
  auto records = [&core]() -> const fw::LpcRangeRecord* {
    auto hob = core.FindGuidHob(uefi::kLpcRangeHobGuid);
    return hob ? reinterpret_cast<const fw::LpcRangeRecord*>(hob->data) : nullptr;
  };
  size_t rangeHobs = 0;
  hw.board.trace.Clear();

  const fw::EfiStatus status = fw::LpcOpenTrackedRange(base, length, kind);

  Check(status == fw::EFI_SUCCESS || status == fw::EFI_INVALID_PARAMETER ||
            status == fw::EFI_UNSUPPORTED || status == fw::EFI_OUT_OF_RESOURCES,
        "status outside the documented set");
  Check(hw.ports.index() == config.ports.initialIndex, "port 0xCF8 not put back");
  Check(hw.board.interruptsEnabled == interrupts, "interrupt flag not put back");
  bool wrote = false;
  for (const sim::TraceRecord& r : hw.board.trace.records()) {
    wrote = wrote || (r.space != sim::Space::Note && r.dir == sim::Dir::Write);
  }
  const fw::LpcRangeRecord* after = records();
  for (const sim::PeiGuidHob& h : core.GuidHobs())
    rangeHobs += std::memcmp(&h.hob->Name, &uefi::kLpcRangeHobGuid, 16) == 0;
  Check(rangeHobs <= 1, "a second LpcRangeHob");

  if (!hobExists || WellFormed(initial)) {
    const fw::LpcRangeRecord zero[4] = {};
    const fw::LpcRangeRecord* before = hobExists ? initial : zero;
    for (int i = 0; after != nullptr && i < 4; ++i) {
      if (std::memcmp(&after[i], &before[i], sizeof after[i]) == 0) continue;
      Check(Decoded(*hw.lpc.bridge, after[i].Start, after[i].End),
            "a record the call changed names ports no window decodes");
    }
  }

  // Every slot change, on any target, is one the HOB and the call account for.
  const uint32_t span = length < 4 ? 4 : length;
  if (after != nullptr) {
    const fw::LpcRangeRecord zero[4] = {};
    const Justified j = WindowsOfTheCall(hobExists ? initial : zero, base, span);
    auto slotBefore = [&config](unsigned t, unsigned s) {
      return t == 0 ? config.bridge.targetZeroRanges[s] : config.bridge.otherTargetRanges[t - 1];
    };
    // Whether a window at this base on target t was open before the call or opened by it:
    // only then can a close of the call have found it.
    auto openedAt = [&](unsigned t, uint32_t window) {
      for (unsigned s = 0; s < (t == 0 ? 4u : 1u); ++s) {
        const uint32_t v = slotBefore(t, s);
        if ((v & 1) != 0 && SameBase(v, window)) return true;
      }
      for (const Window& o : j.opens) {
        if (o.valid && o.target == t && SameBase(o.value, window)) return true;
      }
      return false;
    };
    for (unsigned t = 0; t < 4; ++t) {
      for (unsigned s = 0; s < (t == 0 ? 4u : 1u); ++s) {
        const uint32_t was = slotBefore(t, s);
        const uint32_t now = hw.lpc.bridge->Range(t, s);
        Check(hw.lpc.mirror->Range(t, s) == now, "a generic range slot and its mirror differ");
        if (now == was) continue;
        bool justified = false;
        for (const Window& c : j.closes) {
          if (!c.valid || c.target != t || !openedAt(t, c.value)) continue;
          // Put back after the close by a failed open.
          justified = justified || now == c.value;
          // Closed: open at the close's base before the call, or closed before the call and
          // opened there by it.
          const bool openHere = (was & 1) != 0 && SameBase(was, c.value);
          justified = justified || (now == 0 && (openHere || (was & 1) == 0));
        }
        for (const Window& o : j.opens) {
          justified = justified || (o.valid && o.target == t && now == o.value);
        }
        if (!justified) {
          std::fprintf(stderr, "target %u slot %u: 0x%08X -> 0x%08X\n", t, s, unsigned(was),
                       unsigned(now));
        }
        Check(justified, "a generic range slot changed as neither the HOB nor the call justify");
      }
    }
  }
  for (const std::string& w : sio_test::DecodeWrites(hw.board.trace)) {
    const bool range = w.find(" GEN_RANGE") != std::string::npos ||
                       w.find(" MIRROR_GEN_RANGE") != std::string::npos;
    if (!range) std::fprintf(stderr, "unexpected write: %s\n", w.c_str());
    Check(range, "a tracked range wrote a register other than a generic range slot");
  }

  // A request refused as such touches nothing.
  const bool badRequest =
      length == 0 || !fw::LpcNeedsGenericRange(base, kind) || uint32_t(base) + span - 1 > 0xFFFF;
  if (badRequest) Check(status == fw::EFI_INVALID_PARAMETER && !wrote, "a bad request went on");
  if (status == fw::EFI_OUT_OF_RESOURCES && (wrote || after == nullptr || !hobExists ||
                                             std::memcmp(after, initial, sizeof initial) != 0)) {
    // A window that could not open (no slot free, or a record of a malformed HOB that no window
    // holds), possibly after others of the request were programmed: what the records keep is
    // checked above.
    Check(after != nullptr, "no HOB after the records were merged");
    return 0;
  }
  if (status != fw::EFI_SUCCESS) {
    Check(!wrote, "a refusal wrote");
    if (hobExists) {
      Check(after != nullptr && std::memcmp(after, initial, sizeof initial) == 0,
            "a refusal changed the HOB's records");
    } else if (after != nullptr) {
      const fw::LpcRangeRecord zero[4] = {};
      Check(std::memcmp(after, zero, sizeof zero) == 0, "a refusal left records in a new HOB");
    }
    return 0;
  }

  Check(after != nullptr, "success without the HOB");
  // Only a Changed of exactly 1 asks for programming; other values come from a corrupt HOB.
  for (int i = 0; i < 4; ++i) Check(after[i].Changed != 1, "a record stored as changed");
  const uint16_t first = base;
  const uint16_t last = uint16_t(base + (length < 4 ? 4 : length) - 1);
  if ((first & 0xFF00) == (last & 0xFF00)) {
    Check(Covered(after, first, last), "the request lies in no record");
  } else {
    Check(Covered(after, first, uint16_t(first | 0xFF)) &&
              Covered(after, uint16_t(last & 0xFF00), last),
          "a piece of the request lies in no record");
  }

  if (!hobExists || WellFormed(initial)) {
    const std::vector<std::string> writes = sio_test::DecodeWrites(hw.board.trace);
    for (const std::string& w : writes) {
      const bool slot =
          (w.rfind("cfg GEN_RANGE", 0) == 0 && w.size() > 13 && w[13] >= '0' && w[13] <= '3') ||
          (w.rfind("pcr MIRROR_GEN_RANGE", 0) == 0 && w.size() > 20 && w[20] >= '0' &&
           w[20] <= '3');
      if (!slot) std::fprintf(stderr, "unexpected write: %s\n", w.c_str());
      Check(slot, "a tracked range wrote outside the target-0 slots");
    }
    for (int i = 0; i < 4; ++i) {
      const uint32_t v = hw.lpc.bridge->Range(0, unsigned(i));
      Check(v == 0 || v == config.bridge.targetZeroRanges[i] || (v & 0xFF030002u) == 0,
            "a slot holds a malformed value");
    }
  }
  return 0;
}
