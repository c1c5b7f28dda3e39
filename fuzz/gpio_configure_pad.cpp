// GpioConfigurePad with arbitrary pads and records, one to three calls in a row, on the
// simulated GPIO communities with any ownership, host-ownership and lock contents, and a PEI core
// that may refuse the unlock record. What must hold:
// - the status is one of the documented ones, and the one the record and the pad give;
// - a pad that is invalid or not the host's, or a record that breaks the GPE rule, writes
//   nothing;
// - nothing but the pad's own configuration dwords 0 to 2 and the pad's own bit in its group's
//   host-ownership and enable registers changes; the lock registers are as they were;
// - a record with a valid reset code leaves dwords 0 and 1 as its masks say;
// - the unlock record only gains bits, and only the pad's bit in its group's entry.
#include <fuzzer/FuzzedDataProvider.h>
#include <stddef.h>
#include <stdint.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "chipset/gpio.h"
#include "gpio/gpio_test_support.h"
#include "sim/pei/pei_core.h"
#include "uefi/guids.h"

namespace {

void Check(bool ok, const char* what, uint32_t pad, const fw::GpioPadConfig& config) {
  if (!ok) {
    std::fprintf(stderr, "GpioConfigurePad(0x%08X, {0x%08X, 0x%08X}): %s\n", pad, config.Word0,
                 config.Word1, what);
    std::abort();
  }
}

constexpr sim::GpioReg kGroupRegs[] = {sim::GpioReg::HostOwnership, sim::GpioReg::InterruptEnable,
                                       sim::GpioReg::GpeEnable,     sim::GpioReg::SmiEnable,
                                       sim::GpioReg::NmiEnable,     sim::GpioReg::PadConfigLock,
                                       sim::GpioReg::OutputLock,    sim::GpioReg::PadOwnership};

bool Has(uint32_t g, sim::GpioReg reg) {
  const sim::GpioGroupLayout& l = sim::kGpioGroupLayout[g];
  switch (reg) {
    case sim::GpioReg::InterruptEnable:
      return l.interruptEnable != 0xFFFF;
    case sim::GpioReg::GpeEnable:
      return l.gpeEnable != 0xFFFF;
    case sim::GpioReg::SmiEnable:
      return l.smiEnable != 0xFFFF;
    case sim::GpioReg::NmiEnable:
      return l.nmiEnable != 0xFFFF;
    default:
      return true;
  }
}

// Every pad dword and every group register, in a fixed order; the index of a group register's
// value is noted so the pad's own bit can be let through.
struct Snapshot {
  std::vector<uint32_t> values;
};

Snapshot Take(const sim::GpioCommunities& gpio) {
  Snapshot s;
  for (uint32_t g = 0; g < sim::kGpioGroupLayout.size(); ++g) {
    const uint32_t pads = sim::kGpioGroupLayout[g].padCount;
    for (uint32_t n = 0; n < pads; ++n) {
      for (unsigned dw = 0; dw < 4; ++dw)
        s.values.push_back(gpio.PadDword(0x0B000000 | g << 16 | n, dw));
    }
    for (sim::GpioReg reg : kGroupRegs) {
      const unsigned count = reg == sim::GpioReg::PadOwnership ? (pads + 7) / 8 : 1 + (pads >> 5);
      for (unsigned i = 0; i < count; ++i) {
        s.values.push_back(Has(g, reg) ? gpio.GroupRegister(g, reg, i) : 0);
      }
    }
  }
  return s;
}

// What may differ between two snapshots when pad p was configured: its dwords 0-2 and its bit in
// the host-ownership and enable registers of its group.
void Compare(const Snapshot& before, const Snapshot& after, uint32_t pad, bool mayWrite,
             const fw::GpioPadConfig& config) {
  size_t at = 0;
  const uint32_t gi = fw::GpioGroupIndex(pad);
  const uint32_t number = fw::GpioPadNumber(pad);
  for (uint32_t g = 0; g < sim::kGpioGroupLayout.size(); ++g) {
    const uint32_t pads = sim::kGpioGroupLayout[g].padCount;
    for (uint32_t n = 0; n < pads; ++n) {
      for (unsigned dw = 0; dw < 4; ++dw, ++at) {
        const bool own = mayWrite && g == gi && n == number && dw < 3;
        if (!own)
          Check(before.values[at] == after.values[at], "another pad dword changed", pad, config);
      }
    }
    for (sim::GpioReg reg : kGroupRegs) {
      const unsigned count = reg == sim::GpioReg::PadOwnership ? (pads + 7) / 8 : 1 + (pads >> 5);
      for (unsigned i = 0; i < count; ++i, ++at) {
        uint32_t allowed = 0;
        if (mayWrite && g == gi && i == (number >> 5) &&
            (reg == sim::GpioReg::HostOwnership || reg == sim::GpioReg::GpeEnable ||
             reg == sim::GpioReg::SmiEnable || reg == sim::GpioReg::NmiEnable))
          allowed = 1u << (number & 31);
        Check(((before.values[at] ^ after.values[at]) & ~allowed) == 0,
              "a group register changed beyond the pad's bit", pad, config);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  struct Call {
    uint32_t pad;
    fw::GpioPadConfig config;
  };
  sim::GpioModelConfig pads;
  std::vector<Call> calls;
  const bool createHobFails = in.ConsumeBool();
  const size_t count = in.ConsumeIntegralInRange<size_t>(1, 3);
  for (size_t i = 0; i < count; ++i) {
    uint32_t pad;
    if (in.ConsumeBool()) {
      const uint32_t g = in.ConsumeIntegralInRange<uint32_t>(0, 21);
      const uint32_t limit = g < 20 ? sim::kGpioGroupLayout[g].padCount + 2u : 40u;
      pad = 0x0B000000 | g << 16 | in.ConsumeIntegralInRange<uint32_t>(0, limit);
    } else {
      pad = in.ConsumeIntegral<uint32_t>();
    }
    const uint32_t canonical = 0x0B000000 | fw::GpioGroupIndex(pad) << 16 | fw::GpioPadNumber(pad);
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0)
      pads.ownership[canonical] = in.ConsumeIntegralInRange<uint8_t>(1, 3);
    const uint32_t gi = fw::GpioGroupIndex(pad);
    if (gi < 20) {
      pads.hostOwnership[gi] = in.ConsumeIntegral<uint32_t>();
      pads.padConfigLock[gi] = in.ConsumeIntegral<uint32_t>();
      pads.outputLock[gi] = in.ConsumeIntegral<uint32_t>();
      if (fw::GpioPadNumber(pad) < sim::kGpioGroupLayout[gi].padCount && in.ConsumeBool()) {
        std::array<uint32_t, 4> dwords{};
        for (uint32_t& d : dwords) d = in.ConsumeIntegral<uint32_t>();
        pads.padConfig[canonical] = dwords;
      }
    }
    fw::GpioPadConfig config{in.ConsumeIntegral<uint32_t>(), in.ConsumeIntegral<uint32_t>()};
    calls.push_back({pad, config});
  }

  gpio_test::GpioBoard hw({}, pads);
  sim::VariableStore variables;
  sim::PeiCore core(hw.board, variables, {.failCreateHob = createHobFails});

  std::vector<fw::GpioUnlockEntry> unlock;
  for (const Call& call : calls) {
    const uint32_t pad = call.pad;
    const fw::GpioPadConfig& c = call.config;
    const uint32_t canonical = 0x0B000000 | fw::GpioGroupIndex(pad) << 16 | fw::GpioPadNumber(pad);
    const bool valid = fw::GpioIsPadValid(pad);
    const auto owner = pads.ownership.find(canonical);
    const bool hostOwned = owner == pads.ownership.end();
    const bool gpeRefused = (c.Word0 & 0x00048000) == 0x00048000 && (c.Word1 & 0x600) != 0x600;
    // A reset code the pad's group cannot take is refused before anything is written: the
    // implementation's choice for what the description leaves open.
    uint32_t selector = 0;
    const bool resetRefused =
        (c.Word0 & 0x3F000000) != 0 &&
        fw::GpioMapResetConfig(pad, uint8_t(c.Word0 >> 24), selector) != fw::EFI_SUCCESS;
    const bool mayWrite = valid && hostOwned && !gpeRefused && !resetRefused;

    const Snapshot before = Take(hw.gpio);
    hw.board.trace.Clear();
    const fw::EfiStatus status = fw::GpioConfigurePad(pad, c);
    const Snapshot after = Take(hw.gpio);

    bool wrote = false;
    for (const sim::TraceRecord& r : hw.board.trace.records()) {
      wrote = wrote || (r.space != sim::Space::Note && r.dir == sim::Dir::Write);
    }
    if (!valid || !hostOwned) {
      Check(status == fw::EFI_UNSUPPORTED && !wrote, "a foreign or invalid pad", pad, c);
    } else if (gpeRefused || resetRefused) {
      Check(status == fw::EFI_INVALID_PARAMETER && !wrote, "a refused record", pad, c);
    } else {
      const uint32_t lockBits = c.Word1 & 0x1E00;
      const bool outputRule =
          (c.Word0 & 0x1F) == 0x01 && (c.Word0 & 0x1F80) == 0x280 && (c.Word1 & 0x1800) == 0;
      Check(status == fw::EFI_SUCCESS ||
                (status == fw::EFI_UNSUPPORTED && (c.Word0 & 0x00030000) != 0) ||
                (status == fw::EFI_NOT_FOUND && createHobFails && (lockBits != 0 || outputRule)),
            "status", pad, c);
      {
        uint32_t values[3] = {}, masks[3] = {};
        fw::GpioBuildPadConfigMasks(pad, c, values, masks);
        size_t index = 0;
        // Dwords 0-2 of the pad, found again in the snapshots.
        for (uint32_t g = 0; g < fw::GpioGroupIndex(pad); ++g) {
          index += sim::kGpioGroupLayout[g].padCount * 4;
          for (sim::GpioReg reg : kGroupRegs) {
            const uint32_t n = sim::kGpioGroupLayout[g].padCount;
            index += reg == sim::GpioReg::PadOwnership ? (n + 7) / 8 : 1 + (n >> 5);
          }
        }
        index += fw::GpioPadNumber(pad) * 4;
        for (unsigned dw = 0; dw < 3; ++dw) {
          const uint32_t expected = (before.values[index + dw] & ~masks[dw]) | values[dw];
          Check(after.values[index + dw] == expected, "a dword is not as its masks say", pad, c);
        }
      }
    }
    Compare(before, after, pad, mayWrite, c);

    // The unlock record only gains bits, and only this pad's.
    auto record = core.FindGuidHob(fw::GpioUnlockRecordGuid);
    if (record) {
      std::vector<fw::GpioUnlockEntry> now(record->dataSize / sizeof(fw::GpioUnlockEntry));
      std::memcpy(now.data(), record->data, now.size() * sizeof(fw::GpioUnlockEntry));
      unlock.resize(now.size());
      for (size_t i = 0; i < now.size(); ++i) {
        const uint32_t allowed = i == fw::GpioGroupIndex(pad) ? 1u << (pad & 31) : 0;
        Check((unlock[i].PadConfigUnlock & ~now[i].PadConfigUnlock) == 0 &&
                  (unlock[i].OutputUnlock & ~now[i].OutputUnlock) == 0,
              "the unlock record lost a bit", pad, c);
        Check(((unlock[i].PadConfigUnlock ^ now[i].PadConfigUnlock) & ~allowed) == 0 &&
                  ((unlock[i].OutputUnlock ^ now[i].OutputUnlock) & ~allowed) == 0,
              "the unlock record gained another pad's bit", pad, c);
      }
      unlock = now;
    }
  }
  return 0;
}
