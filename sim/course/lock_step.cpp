/*
 * Simulates the platform lock step on the GPIO communities. For each group and each dword of its
 * pads, it reads that dword's GpioUnlockRecord entry and finds the host-owned pads from the
 * ownership registers. It then ORs the locks not kept off into the group's lock registers and
 * lists what the record kept. MissFromRecord edits a record through the same entry layout, and
 * LockStepText renders an outcome.
 */
#include "sim/course/lock_step.h"

#include <cstring>
#include <utility>

#include "platform/handoff.h"
#include "sim/text.h"

namespace boardsim {

namespace {

// The record's entry for a group's pad-register dword: each group has 1 + (pad count >> 5)
// entries, in group order.
size_t EntryIndex(uint32_t group, unsigned dword) {
  // Example: with groups of 25 and 40 pads before it (1 and 2 entries), group 2's dword 0 is entry
  // 3.
  size_t entry = 0;
  for (uint32_t g = 0; g < group && g < sim::kGpioGroupLayout.size(); ++g)
    entry += 1 + sim::kGpioGroupLayout[g].padCount / 32u;
  return entry + dword;
}

}  // namespace

LockStepOutcome PlatformLockStep(sim::GpioCommunities& gpio, const uint8_t* record, size_t size) {
  LockStepOutcome outcome;
  outcome.record = record != nullptr;
  for (uint32_t g = 0; g < sim::kGpioGroupLayout.size(); ++g) {
    const sim::GpioGroupLayout& layout = sim::kGpioGroupLayout[g];
    // Matches EntryIndex's count, so a group of exactly 32 pads also visits a second dword whose
    // bit loop selects no pad.
    for (unsigned dword = 0; dword <= layout.padCount / 32u; ++dword) {
      fw::GpioUnlockEntry keep{};
      const size_t at = EntryIndex(g, dword) * sizeof keep;
      // An entry beyond a short record, or any entry without a record, stays zero: its pads keep
      // nothing unlocked and get both locks.
      if (record && at + sizeof keep <= size) std::memcpy(&keep, record + at, sizeof keep);
      const uint32_t keepConfig = keep.PadConfigUnlock, keepOutput = keep.OutputUnlock;
      uint32_t host = 0;
      for (unsigned bit = 0; bit < 32 && dword * 32 + bit < layout.padCount; ++bit) {
        const unsigned pad = dword * 32 + bit;
        const uint32_t own = gpio.GroupRegister(g, sim::GpioReg::PadOwnership, pad / 8);
        // Each ownership register holds eight pads at four bits each; pad 18 is in register 2 at
        // shift 8, host-owned when the low two bits are 0.
        if (((own >> ((pad % 8) * 4)) & 3) == 0) host |= 1u << bit;
      }
      const uint32_t lockConfig = host & ~keepConfig, lockOutput = host & ~keepOutput;
      // Lock registers of dword index d lie at the field's offset + d * 8.
      for (auto [field, lock] : {std::pair{layout.padConfigLock, lockConfig},
                                 std::pair{layout.outputLock, lockOutput}}) {
        // A lock field of 0xFFFF is skipped, and no register is written for it.
        if (field == 0xFFFF) continue;
        const uint16_t offset = uint16_t(field + dword * 8);
        // ORing leaves bits already set in place, so a lock is never cleared here.
        gpio.SetRegister(layout.port, offset, gpio.Register(layout.port, offset) | lock);
      }
      for (unsigned bit = 0; bit < 32; ++bit) {
        const uint32_t mask = 1u << bit;
        // Each pad counts once, whether one lock or both were set.
        if ((lockConfig | lockOutput) & mask) ++outcome.padsLocked;
        if (((keepConfig | keepOutput) & mask) == 0) continue;
        // Group 5, pad 18 gives "0x0B050012"; MissFromRecord reads pads back in this form.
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
    // Decodes the id form PlatformLockStep prints: the group from bits 16 to 20, the pad number
    // from the low 16 bits.
    const uint32_t group = (pad >> 16) & 0x1F, number = pad & 0xFFFF;
    fw::GpioUnlockEntry entry;
    const size_t at = EntryIndex(group, number / 32) * sizeof entry;
    // A pad whose entry lies past the record's end is skipped without notice.
    if (at + sizeof entry > record.size()) continue;
    std::memcpy(&entry, record.data() + at, sizeof entry);
    entry.PadConfigUnlock &= ~(1u << (number % 32));
    entry.OutputUnlock &= ~(1u << (number % 32));
    std::memcpy(record.data() + at, &entry, sizeof entry);
  }
}

std::string LockStepText(const LockStepOutcome& outcome) {
  std::string text = "platform lock step: " + std::to_string(outcome.padsLocked) +
                     (outcome.padsLocked == 1 ? " pad" : " pads") + " locked; ";
  // The pad count leads every form; without a record, no kept list is possible.
  if (!outcome.record) return text + "no GpioUnlockRecord in the HOB list: nothing kept unlocked";
  if (outcome.kept.empty()) return text + "GpioUnlockRecord keeps nothing unlocked";
  text += "kept unlocked by GpioUnlockRecord: ";
  for (size_t i = 0; i < outcome.kept.size(); ++i) text += (i ? ", " : "") + outcome.kept[i];
  return text;
}

}  // namespace boardsim
