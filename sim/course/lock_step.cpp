#include "sim/course/lock_step.h"

#include <cstring>
#include <utility>

#include "sim/text.h"

namespace boardsim {

LockStepOutcome PlatformLockStep(sim::GpioCommunities& gpio, const uint8_t* record, size_t size) {
  LockStepOutcome outcome;
  outcome.record = record != nullptr;
  size_t entry = 0;  // the record's entries: per group, 1 + (pad count >> 5), in group order
  for (uint32_t g = 0; g < sim::kGpioGroupLayout.size(); ++g) {
    const sim::GpioGroupLayout& layout = sim::kGpioGroupLayout[g];
    for (unsigned dword = 0; dword <= layout.padCount / 32u; ++dword, ++entry) {
      uint32_t keepConfig = 0, keepOutput = 0;
      if (record && (entry + 1) * 8 <= size) {
        std::memcpy(&keepConfig, record + entry * 8, 4);
        std::memcpy(&keepOutput, record + entry * 8 + 4, 4);
      }
      uint32_t host = 0;
      for (unsigned bit = 0; bit < 32 && dword * 32 + bit < layout.padCount; ++bit) {
        const unsigned pad = dword * 32 + bit;
        const uint32_t own = gpio.GroupRegister(g, sim::GpioReg::PadOwnership, pad / 8);
        if (((own >> ((pad % 8) * 4)) & 3) == 0) host |= 1u << bit;
      }
      const uint32_t lockConfig = host & ~keepConfig, lockOutput = host & ~keepOutput;
      // Lock registers of dword index d lie at the field's offset + d * 8.
      for (auto [field, lock] : {std::pair{layout.padConfigLock, lockConfig},
                                 std::pair{layout.outputLock, lockOutput}}) {
        if (field == 0xFFFF) continue;
        const uint16_t offset = uint16_t(field + dword * 8);
        gpio.SetRegister(layout.port, offset, gpio.Register(layout.port, offset) | lock);
      }
      for (unsigned bit = 0; bit < 32; ++bit) {
        const uint32_t mask = 1u << bit;
        if ((lockConfig | lockOutput) & mask) ++outcome.padsLocked;
        if (((keepConfig | keepOutput) & mask) == 0) continue;
        const uint32_t pad = 0x0B000000u | g << 16 | (dword * 32 + bit);
        const char* what = (keepConfig & keepOutput & mask) ? "pad configuration and output"
                           : (keepConfig & mask)            ? "pad configuration"
                                                            : "output";
        outcome.kept.push_back(sim::Hex(pad, 8) + " " + what);
      }
    }
  }
  return outcome;
}

void MissFromRecord(std::vector<uint8_t>& record, const std::vector<uint32_t>& pads) {
  for (uint32_t pad : pads) {
    const uint32_t group = (pad >> 16) & 0x1F, number = pad & 0xFFFF;
    size_t entry = 0;
    for (uint32_t g = 0; g < group && g < sim::kGpioGroupLayout.size(); ++g)
      entry += 1 + sim::kGpioGroupLayout[g].padCount / 32u;
    entry += number / 32;
    for (size_t word = 0; word < 2; ++word) {
      const size_t at = entry * 8 + word * 4;
      if (at + 4 > record.size()) continue;
      uint32_t bits;
      std::memcpy(&bits, record.data() + at, 4);
      bits &= ~(1u << (number % 32));
      std::memcpy(record.data() + at, &bits, 4);
    }
  }
}

std::string LockStepText(const LockStepOutcome& outcome) {
  std::string text = "platform lock step: " + std::to_string(outcome.padsLocked) +
                     (outcome.padsLocked == 1 ? " pad" : " pads") + " locked; ";
  if (!outcome.record) return text + "no GpioUnlockRecord in the HOB list: nothing kept unlocked";
  if (outcome.kept.empty()) return text + "GpioUnlockRecord keeps nothing unlocked";
  text += "kept unlocked by GpioUnlockRecord: ";
  for (size_t i = 0; i < outcome.kept.size(); ++i) text += (i ? ", " : "") + outcome.kept[i];
  return text;
}

}  // namespace boardsim
