// What the trace and the coverage learn from the emulated code: the call chain of the
// instruction that made a bus access (for its source line) and the blocks of code each module
// ran.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>

#include "sim/images/emulator.h"

namespace sim {

namespace {
constexpr uint64_t kStackPage = 0x1000;
}  // namespace

std::vector<Emulator::Executed> Emulator::ExecutedCode() const {
  std::vector<Executed> out;
  for (const auto& m : modules_) {
    Executed e{m->name, {}};
    for (auto it = executed_.lower_bound(m->base);
         it != executed_.end() && it->first < m->base + m->size; ++it)
      e.blocks.emplace(uint32_t(it->first - m->base), it->second);
    out.push_back(std::move(e));
  }
  return out;
}

uint32_t Emulator::CaptureSite(SourceSites& sites) {
  const uint64_t pc = Pc();
  const Module* m = ModuleAt(pc);
  if (m == nullptr || m->debugFile.empty()) return 0;
  const std::vector<uint8_t>& code = code_.at(m->base);
  std::vector<uint64_t> chain{pc - m->base};
  // The stack above the accessing instruction, as far as it is mapped (a few pages are plenty
  // for these modules' call depths): a word is a return address when it points into the module
  // just after a direct call (e8 rel32) whose target lies in the module too.
  const unsigned word = PointerBytes();
  const uint64_t sp = Sp();
  std::vector<uint8_t> stack;
  for (uint64_t page = sp & ~uint64_t(kStackPage - 1); page < sp + 3 * kStackPage;
       page += kStackPage) {
    const uint64_t from = std::max(page, sp);
    std::vector<uint8_t> bytes(page + kStackPage - from);
    if (uc_mem_read(uc_, from, bytes.data(), bytes.size()) != UC_ERR_OK) break;
    stack.insert(stack.end(), bytes.begin(), bytes.end());
  }
  for (size_t at = 0; at + word <= stack.size() && chain.size() < 24; at += word) {
    uint64_t value = 0;
    std::memcpy(&value, stack.data() + at, word);
    if (value < m->base + 5 || value - m->base >= code.size()) continue;
    const uint64_t rva = value - m->base;
    if (code[rva - 5] != 0xE8) continue;
    int32_t rel = 0;
    std::memcpy(&rel, code.data() + rva - 4, 4);
    const uint64_t target = rva + uint64_t(int64_t(rel));
    if (target >= code.size()) continue;
    chain.push_back(rva);
  }
  return sites.Intern(sites.AddObject(m->debugFile, m->debugBias), chain, true);
}

}  // namespace sim
