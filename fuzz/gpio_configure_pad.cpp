// GpioConfigurePad with arbitrary pads and records, one to three calls in a row, on the
// simulated GPIO communities with any ownership, host-ownership and lock contents, and a PEI core
// that may refuse the unlock record. The communities and the sideband bridge are kept from input
// to input, their registers put back to power-on and the input's contents before it runs. What
// must hold:
// - the status is one of the documented ones, and the one the record and the pad give;
// - a pad that is invalid or not the host's, or a record that breaks the GPE rule, writes
//   nothing;
// - no register of any community changes but the pad's own configuration dwords 0 to 2 and the
//   pad's own bit in its group's host-ownership and GPE, SMI and NMI enable registers;
// - a record with a valid reset code leaves dwords 0 and 1 as its masks say;
// - the unlock record only gains bits, and only the pad's bit in its group's entry.
#include <fuzzer/FuzzedDataProvider.h>
#include <stddef.h>
#include <stdint.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "chipset/gpio.h"
#include "fuzz/kept_fixture.h"
#include "sim/pei/pei_core.h"
#include "tests/support/gpio_test_support.h"
#include "uefi/guids.h"

namespace {

void Check(bool ok, const char* what, uint32_t pad, const fw::GpioPadConfig& config) {
  if (!ok) {
    std::fprintf(stderr, "GpioConfigurePad(0x%08X, {0x%08X, 0x%08X}): %s\n", pad, config.Word0,
                 config.Word1, what);
    std::abort();
  }
}

using Registers = std::vector<sim::GpioCommunities::RegisterValue>;

// The board the calls run on, kept from input to input: the GPIO communities behind the
// sideband bridge, put back to their power-on registers before each input. Made anew now and
// then, so that the logs of the bridge and the model stay short.
struct Fixture {
  gpio_test::GpioBoard hw;
  Registers powerOn = [this] {
    Registers r;
    hw.gpio.Registers(r);
    return r;
  }();
  Registers before, after;  // around each call
  sim::VariableStore variables;
  unsigned inputs = 0;
};

// The pads' ownership, host ownership, locks and dwords as the model takes them at power-on.
void Configure(sim::GpioCommunities& gpio, const sim::GpioModelConfig& pads) {
  for (const auto& [pad, owner] : pads.ownership) {
    if (!sim::GpioModelHasPad(pad)) continue;
    const sim::GpioGroupLayout& l = sim::kGpioGroupLayout[(pad >> 16) & 0x1F];
    const uint32_t n = pad & 0x1FF;
    const uint16_t at = uint16_t(l.ownership + (n / 8) * 4);
    gpio.SetRegister(l.port, at, gpio.Register(l.port, at) | uint32_t(owner & 3) << ((n & 7) * 4));
  }
  const std::pair<const std::map<uint32_t, uint32_t>*, uint16_t sim::GpioGroupLayout::*>
      groupValues[] = {{&pads.hostOwnership, &sim::GpioGroupLayout::hostOwnership},
                       {&pads.padConfigLock, &sim::GpioGroupLayout::padConfigLock},
                       {&pads.outputLock, &sim::GpioGroupLayout::outputLock}};
  for (const auto& [values, field] : groupValues) {
    for (const auto& [g, value] : *values) {
      const sim::GpioGroupLayout& l = sim::kGpioGroupLayout[g];
      gpio.SetRegister(l.port, l.*field, value);
    }
  }
  for (const auto& [pad, dwords] : pads.padConfig) {
    if (!sim::GpioModelHasPad(pad)) continue;
    const sim::GpioGroupLayout& l = sim::kGpioGroupLayout[(pad >> 16) & 0x1F];
    for (unsigned dw = 0; dw < 4; ++dw)
      gpio.SetRegister(l.port, uint16_t(l.padConfig + (pad & 0x1FF) * 16 + dw * 4), dwords[dw]);
  }
}

// What may differ between the registers before and after pad p was configured: its dwords 0-2
// and its bit in the host-ownership and GPE, SMI and NMI enable registers of its group.
void Compare(const Registers& before, const Registers& after, uint32_t pad, bool mayWrite,
             const fw::GpioPadConfig& config) {
  const uint32_t gi = fw::GpioGroupIndex(pad);
  const uint32_t number = fw::GpioPadNumber(pad);
  for (size_t i = 0; i < before.size(); ++i) {
    const uint32_t changed = before[i].value ^ after[i].value;
    if (changed == 0) continue;
    uint32_t allowed = 0;
    if (mayWrite && gi < sim::kGpioGroupLayout.size() &&
        before[i].port == sim::kGpioGroupLayout[gi].port) {
      const sim::GpioGroupLayout& l = sim::kGpioGroupLayout[gi];
      const uint32_t offset = before[i].offset;
      if (offset >= l.padConfig + number * 16u && offset < l.padConfig + number * 16u + 12u)
        allowed = ~0u;
      for (uint16_t field : {l.hostOwnership, l.gpeEnable, l.smiEnable, l.nmiEnable}) {
        if (field != 0xFFFF && offset == field + (number >> 5) * 4u) allowed = 1u << (number & 31);
      }
    }
    Check((changed & ~allowed) == 0, "a register changed beyond the pad's own", pad, config);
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

  Fixture& fixture = KeptFixture<Fixture>();
  gpio_test::GpioBoard& hw = fixture.hw;
  hw.gpio.Restore(fixture.powerOn);
  Configure(hw.gpio, pads);
  sim::PeiCore core(hw.board, fixture.variables,
                    {.failCreateHob = createHobFails, .hobMemoryBytes = 0x1000});

  hw.gpio.Registers(fixture.before);  // each call's "after" is the next one's "before"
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

    Registers& before = fixture.before;
    Registers& after = fixture.after;
    uint32_t dwordsBefore[3] = {};
    if (valid) {
      for (unsigned dw = 0; dw < 3; ++dw) dwordsBefore[dw] = hw.gpio.PadDword(canonical, dw);
    }
    hw.board.trace.Clear();
    const fw::EfiStatus status = fw::GpioConfigurePad(pad, c);
    hw.gpio.Registers(after);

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
      uint32_t values[3] = {}, masks[3] = {};
      fw::GpioBuildPadConfigMasks(pad, c, values, masks);
      for (unsigned dw = 0; dw < 3; ++dw) {
        const uint32_t expected = (dwordsBefore[dw] & ~masks[dw]) | values[dw];
        Check(hw.gpio.PadDword(canonical, dw) == expected, "a dword is not as its masks say", pad,
              c);
      }
    }
    Compare(before, after, pad, mayWrite, c);
    std::swap(before, after);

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
