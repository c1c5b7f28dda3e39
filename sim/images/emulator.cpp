#include "sim/images/emulator.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "platform/memory_map.h"
#include "sim/images/instructions.h"
#include "sim/text.h"

namespace sim {

namespace {

constexpr uint64_t kPage = 0x1000;
constexpr uint64_t kTrapPage = 0x00700000;  // host handlers of the core models
constexpr uint64_t kStackGuard = 0x10000;   // unmapped space below a stack
constexpr uint32_t kStackPaint = 0x5AC3A55Cu;
// Where the hardware backend's busy-wait loop starts, with its count in ecx, by its name in the
// linker map.
constexpr const char* kSpinLoop = "CpuSpinLoop";

void KeepPcExact(uc_struct*, int, uint64_t, int, int64_t, void*) {}
void KeepPcAtPort(uc_struct*, uint64_t, uint32_t, void*) {}

uint64_t PageDown(uint64_t a) { return a & ~(kPage - 1); }
uint64_t PageUp(uint64_t a) { return (a + kPage - 1) & ~(kPage - 1); }

// The chipset's memory windows the bus answers in: ECAM, and the private configuration window
// followed by the chipset's fixed MMIO (SPI and the like). Unclaimed addresses inside them read
// all ones, as on the host build.
constexpr std::pair<uint64_t, uint64_t> kChipsetWindows[] = {
    {fw::PciEcamBase, fw::PciEcamSize}, {fw::PcrBase, fw::PcrSize + fw::FixedMmioSize}};

}  // namespace

class Emulator::EmulatedMemory final : public GuestMemory {
 public:
  explicit EmulatedMemory(Emulator& e) : GuestMemory(e.PointerBytes()), e_(e) {}
  void Read(uint64_t address, void* out, size_t size) override { e_.Read(address, out, size); }
  void Write(uint64_t address, const void* data, size_t size) override {
    e_.Write(address, data, size);
  }

 private:
  Emulator& e_;
};

Emulator::Emulator(Board& board, Mode mode) : board_(board), mode_(mode) {
  Check(uc_open(UC_ARCH_X86, mode == Mode::Ia32 ? UC_MODE_32 : UC_MODE_64, &uc_), "uc_open");
  memory_ = std::make_unique<EmulatedMemory>(*this);

  trapPage_ = kTrapPage;
  nextTrap_ = trapPage_;
  std::vector<uint8_t> halts(kPage, 0xF4);  // hlt: should a trap ever run as code, it stops
  Check(uc_mem_map(uc_, trapPage_, kPage, UC_PROT_READ | UC_PROT_EXEC), "map traps");
  Check(uc_mem_write(uc_, trapPage_, halts.data(), halts.size()), "fill traps");
  owned_.push_back({trapPage_, kPage, "firmware-core service entries"});

  uc_hook h;
  Check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&OnTrap), this, trapPage_,
                    trapPage_ + kPage - 1),
        "trap hook");
  Check(
      uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void*>(&OnIn), this, 1, 0, UC_X86_INS_IN),
      "in hook");
  Check(uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void*>(&OnOut), this, 1, 0,
                    UC_X86_INS_OUT),
        "out hook");
  Check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&OnInvalidMemory), this,
                    1, 0),
        "memory guard");
  Check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&OnInterrupt), this, 1, 0),
        "interrupt guard");
  Check(uc_hook_add(uc_, &h, UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(&OnInvalidInstruction),
                    this, 1, 0),
        "instruction guard");

  if (board.trace.sourcesOn()) {
    // The trace's source lines need the address of the instruction that made a device access.
    // The emulator keeps the program counter exact at memory accesses only while a memory hook
    // exists (otherwise it is the start of the translated block): one on page 0, which nothing
    // can reach, costs a store per memory instruction.
    Check(uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                      reinterpret_cast<void*>(&KeepPcExact), this, 0, 0),
          "exact program counter");
  }
  exitTrap_ = Trap(
      "return to the core", [](Emulator&) { return uint64_t(0); }, Reach::Smm);
  MapDeviceWindows();
}

Emulator::~Emulator() {
  if (uc_ != nullptr) uc_close(uc_);
}

void Emulator::Check(int err, const char* what) {
  if (err != UC_ERR_OK)
    throw std::runtime_error(std::string("emulator: ") + what + ": " +
                             uc_strerror(static_cast<uc_err>(err)));
}

void Emulator::MapDeviceWindows() {
  std::vector<std::pair<uint64_t, uint64_t>> ranges(std::begin(kChipsetWindows),
                                                    std::end(kChipsetWindows));
  for (auto [base, size] : board_.bus.Ranges(Space::Mem)) {
    bool inside = false;
    for (auto [wb, ws] : kChipsetWindows) inside |= base >= wb && base + size <= wb + ws;
    if (!inside) ranges.emplace_back(PageDown(base), PageUp(base + size) - PageDown(base));
  }
  std::sort(ranges.begin(), ranges.end());
  for (auto [base, size] : ranges) {
    if (!windows_.empty() && base < windows_.back().first + windows_.back().second) {
      auto& last = windows_.back();
      last.second = std::max(last.first + last.second, base + size) - last.first;
    } else {
      windows_.emplace_back(base, size);
    }
  }
  for (auto [base, size] : windows_) {
    windowHooks_.push_back(std::make_unique<Window>(Window{this, base}));
    Window* w = windowHooks_.back().get();
    Check(uc_mmio_map(uc_, base, size, &OnMmioRead, w, &OnMmioWrite, w), "map device window");
    owned_.push_back({base, size, "the board's devices"});
  }
}

void Emulator::MapRam(uint64_t base, uint64_t size, std::string owner) {
  Check(uc_mem_map(uc_, base, PageUp(size), UC_PROT_ALL), "map RAM");
  owned_.push_back({base, PageUp(size), std::move(owner)});
}

void Emulator::MapHost(uint64_t base, uint8_t* host, uint64_t size, bool writable,
                       std::string owner) {
  Check(uc_mem_map_ptr(uc_, base, size, writable ? UC_PROT_ALL : UC_PROT_READ | UC_PROT_EXEC, host),
        "map host memory");
  owned_.push_back({base, size, std::move(owner)});
}

void Emulator::MapReadOnly(uint64_t base, const std::vector<uint8_t>& bytes, std::string owner) {
  uint64_t size = PageUp(bytes.size());
  Check(uc_mem_map(uc_, base, size, UC_PROT_ALL), "map read-only");
  Check(uc_mem_write(uc_, base, bytes.data(), bytes.size()), "fill read-only");
  Check(uc_mem_protect(uc_, base, size, UC_PROT_READ | UC_PROT_EXEC), "protect");
  owned_.push_back({base, size, std::move(owner)});
}

void Emulator::Write(uint64_t address, const void* data, size_t size) {
  if (size != 0 && uc_mem_write(uc_, address, data, size) != UC_ERR_OK)
    throw GuardStop("unowned-memory", "core model write of " + std::to_string(size) + " bytes at " +
                                          Hex(address, 8) + ": no memory there");
}

void Emulator::Read(uint64_t address, void* out, size_t size) {
  if (size != 0 && uc_mem_read(uc_, address, out, size) != UC_ERR_OK)
    throw GuardStop("unowned-memory", "core model read of " + std::to_string(size) + " bytes at " +
                                          Hex(address, 8) + ": no memory there");
}

const Emulator::Module& Emulator::AddModule(const PeImage& image, uint64_t base,
                                            const std::string& mapPath) {
  auto m = std::make_unique<Module>(
      Module{image.name, base, image.sizeOfImage, base + image.entryRva,
             ImageSymbols::ReadMap(mapPath, image.imageBase), image.sections, false, "", 0});
  // The symbol file lies beside the image: the same link with DWARF kept. Its headers are
  // larger (more sections), so its code may start at another RVA; within the code every
  // instruction keeps its offset (tools/fwpack/symbols.py checks it at each build).
  if (board_.trace.sourcesOn() && image.path.size() > 4 &&
      image.path.compare(image.path.size() - 4, 4, ".efi") == 0) {
    const std::string debug = image.path.substr(0, image.path.size() - 4) + ".debug";
    try {
      const PeImage symbols = PeImage::Read(debug);
      auto text = [](const PeImage& pe) {
        for (const PeSection& s : pe.sections)
          if (s.name == ".text") return &s;
        return static_cast<const PeSection*>(nullptr);
      };
      if (text(image) != nullptr && text(symbols) != nullptr) {
        m->debugFile = debug;
        m->debugBias = int64_t(symbols.imageBase + text(symbols)->rva) - int64_t(text(image)->rva);
      }
    } catch (const std::exception&) {
      // No symbol file: the trace names no lines for this image.
    }
  }
  // The sections as they lie in memory (a TE image's stripped headers may not be there).
  std::vector<uint8_t> code(image.sizeOfImage, 0);
  for (const PeSection& s : image.sections) {
    uint32_t n =
        std::min<uint32_t>(s.virtualSize ? s.virtualSize : s.rawSize, image.sizeOfImage - s.rva);
    Read(base + s.rva, code.data() + s.rva, n);
  }
  uc_hook h;
  // Instructions that touch the interrupt flag (and pause) are hooked where they may start:
  // a code hook fires only when an instruction begins at its address, so a byte inside another
  // instruction costs nothing, and the rest of the code runs at full speed.
  for (const PeSection& s : image.sections) {
    if (!s.Executable()) continue;
    uint32_t end = std::min<uint32_t>(s.rva + std::max(s.virtualSize, s.rawSize), code.size());
    for (uint32_t rva = s.rva; rva < end; ++rva) {
      uint8_t b = code[rva];
      if (b == 0xFA || b == 0xFB || b == 0x9C || b == 0x9D ||
          (b == 0xF3 && rva + 1 < end && code[rva + 1] == 0x90)) {
        Check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&OnFlagInstruction), this,
                          base + rva, base + rva),
              "interrupt-flag hook");
      }
    }
  }
  // Port instructions, where they may start: a code hook keeps the program counter exact for
  // the port hook that follows, so the trace can name the instruction's source line.
  if (board_.trace.sourcesOn()) {
    for (const PeSection& s : image.sections) {
      if (!s.Executable()) continue;
      uint32_t end = std::min<uint32_t>(s.rva + std::max(s.virtualSize, s.rawSize), code.size());
      for (uint32_t rva = s.rva; rva < end; ++rva) {
        // in/out, or the operand-size prefix of a 16-bit one.
        auto port = [](uint8_t b) { return (b >= 0xE4 && b <= 0xE7) || (b >= 0xEC && b <= 0xEF); };
        if (port(code[rva]) || (code[rva] == 0x66 && rva + 1 < end && port(code[rva + 1]))) {
          Check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&KeepPcAtPort), this,
                            base + rva, base + rva),
                "port instruction hook");
        }
      }
    }
  }
  for (const PeSection& s : image.sections) {
    if (!s.Executable()) continue;
    HookForbidden(code, base, s.rva,
                  std::min<uint32_t>(s.rva + std::max(s.virtualSize, s.rawSize), code.size()));
  }
  // The busy-wait loop runs as the code it is; as it starts, the board's clock advances by the
  // loop's cost and the wait is traced, as the host build's backend does.
  for (const auto& [rva, symbol] : m->symbols.byRva) {
    if (symbol != kSpinLoop) continue;
    Check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&OnSpin), this, base + rva,
                      base + rva),
          "busy-wait hook");
  }
  Check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&OnBlock), this, base,
                    base + image.sizeOfImage - 1),
        "block hook");
  code_[base] = std::move(code);
  modules_.push_back(std::move(m));
  return *modules_.back();
}

const Emulator::Module& Emulator::LoadImage(const PeImage& image, uint64_t base,
                                            const std::string& mapPath) {
  std::vector<uint8_t> bytes = image.Load(base);
  uint64_t size = PageUp(bytes.size());
  Check(uc_mem_map(uc_, base, size, UC_PROT_ALL), "map image");
  Check(uc_mem_write(uc_, base, bytes.data(), bytes.size()), "load image");
  owned_.push_back({base, size, image.name});
  ProtectReadOnly(image, base, size);
  return AddModule(image, base, mapPath);
}

void Emulator::MapIdentity(const CoreArena& memory, std::string owner) {
  if (memory.base() != reinterpret_cast<uintptr_t>(memory.host()))
    throw std::logic_error("emulator: identity mapping of memory placed elsewhere");
  if (memory.base() < kPage) throw std::logic_error("emulator: nothing is mapped at page 0");
  // Data, stacks and the core models' tables: a protecting core never lets code run there.
  Check(uc_mem_map_ptr(uc_, memory.base(), memory.size(), UC_PROT_READ | UC_PROT_WRITE,
                       memory.host()),
        "map host memory");
  owned_.push_back({memory.base(), memory.size(), std::move(owner)});
}

const Emulator::Module& Emulator::LoadImageInto(const PeImage& image, CoreArena& memory,
                                                const std::string& mapPath) {
  if (memory.size() < image.sizeOfImage) throw std::logic_error("emulator: image memory too small");
  uint64_t base = memory.base();
  std::vector<uint8_t> bytes = image.Load(base);
  std::copy(bytes.begin(), bytes.end(), memory.host());
  bool known = false;
  for (const auto& m : modules_) known |= m->base == base;
  if (known)
    return **std::find_if(modules_.begin(), modules_.end(),
                          [&](const auto& m) { return m->base == base; });
  if (image.PageProtectable()) {
    MapIdentity(memory, image.name);
    ProtectPages(image, base, memory.size());
    const Module& loaded = AddModule(image, base, mapPath);
    modules_.back()->writeXorExecute = true;
    return loaded;
  }
  MapHost(base, memory.host(), memory.size(), true, image.name);
  ProtectReadOnly(image, base, memory.size());
  // Sections smaller than a page share pages with writable data: the read-only bytes of such
  // pages are watched write by write.
  readOnly_.push_back({base, image.sizeOfHeaders, image.name});
  for (const PeSection& s : image.sections) {
    if (!s.Writable())
      readOnly_.push_back({base + s.rva, std::max(s.virtualSize, s.rawSize), image.name});
  }
  uc_hook h;
  Check(uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&OnImageWrite), this, base,
                    base + image.sizeOfImage - 1),
        "image write hook");
  return AddModule(image, base, mapPath);
}

void Emulator::ProtectReadOnly(const PeImage& image, uint64_t base, uint64_t size) {
  // Headers and sections without write permission become read-only where whole pages allow.
  std::vector<bool> writable(size / kPage, false);
  for (const PeSection& s : image.sections) {
    if (!s.Writable()) continue;
    uint64_t end = uint64_t(s.rva) + std::max(s.virtualSize, s.rawSize);
    for (uint64_t p = s.rva / kPage; p < PageUp(end) / kPage && p < writable.size(); ++p)
      writable[p] = true;
  }
  for (size_t p = 0; p < writable.size(); ++p) {
    if (!writable[p])
      Check(uc_mem_protect(uc_, base + p * kPage, kPage, UC_PROT_READ | UC_PROT_EXEC), "protect");
  }
}

void Emulator::ProtectPages(const PeImage& image, uint64_t base, uint64_t size) {
  // Each page takes its section's rights; the headers and pages of no section are read-only.
  for (uint64_t page = 0; page < size; page += kPage) {
    uint32_t prot = UC_PROT_READ;
    for (const PeSection& s : image.sections) {
      const uint64_t end = uint64_t(s.rva) + std::max(s.virtualSize, s.rawSize);
      if (page + kPage <= s.rva || page >= PageUp(end)) continue;
      if (s.Writable()) prot |= UC_PROT_WRITE;
      if (s.Executable()) prot |= UC_PROT_EXEC;
    }
    Check(uc_mem_protect(uc_, base + page, kPage, prot), "protect");
  }
}

const Emulator::Module* Emulator::ModuleAt(uint64_t address) const {
  for (const auto& m : modules_) {
    if (address >= m->base && address - m->base < m->size) return m.get();
  }
  return nullptr;
}

std::string Emulator::PartOf(const Module& m, uint64_t address) const {
  const uint64_t rva = address - m.base;
  for (const PeSection& s : m.sections) {
    if (rva >= s.rva && rva < PageUp(uint64_t(s.rva) + std::max(s.virtualSize, s.rawSize))) {
      const char* what = s.Executable() ? "the code" : s.Writable() ? "the data" : "read-only data";
      return std::string(what) + " of " + m.name + " (" + s.name + ")";
    }
  }
  return "the headers of " + m.name;
}

void Emulator::SetStack(uint64_t bottom, uint64_t top, std::string what) {
  stackBottom_ = bottom;
  stackTop_ = top;
  stackWhat_ = std::move(what);
}

uint64_t Emulator::Trap(std::string name, std::function<uint64_t(Emulator&)> handler, Reach reach) {
  if (nextTrap_ + 16 > trapPage_ + kPage) throw std::length_error("emulator: trap page full");
  uint64_t at = nextTrap_;
  nextTrap_ += 16;
  traps_[at] = TrapEntry{std::move(name), std::move(handler), reach};
  return at;
}

uint64_t Emulator::Pc() {
  uint64_t pc = 0;
  uc_reg_read(uc_, mode_ == Mode::Ia32 ? UC_X86_REG_EIP : UC_X86_REG_RIP, &pc);
  return mode_ == Mode::Ia32 ? uint32_t(pc) : pc;
}

uint64_t Emulator::Sp() {
  uint64_t sp = 0;
  uc_reg_read(uc_, mode_ == Mode::Ia32 ? UC_X86_REG_ESP : UC_X86_REG_RSP, &sp);
  return mode_ == Mode::Ia32 ? uint32_t(sp) : sp;
}

uint64_t Emulator::Argument(unsigned index) {
  if (mode_ == Mode::X64 && index < 4) {
    static const int kRegs[] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9};
    uint64_t v = 0;
    uc_reg_read(uc_, kRegs[index], &v);
    return v;
  }
  // On entry [sp] holds the return address; IA32 arguments follow it, x64 ones after the
  // 32-byte home area of the register arguments.
  uint64_t at = mode_ == Mode::Ia32 ? Sp() + 4 + 4 * index : Sp() + 8 + 8 * index;
  return memory_->ReadPointer(at);
}

std::string Emulator::Where(uint64_t address) const {
  for (const auto& m : modules_) {
    if (address >= m->base && address < m->base + m->size) {
      std::string symbol = m->symbols.Nearest(uint32_t(address - m->base));
      return m->name + (symbol.empty() ? "" : "!" + symbol) + " (" + Hex(address, 8) + ")";
    }
  }
  auto trap = traps_.find(address);
  if (trap != traps_.end()) return "service " + trap->second.name + " (" + Hex(address, 8) + ")";
  return Hex(address, 8);
}

const Emulator::Owned* Emulator::OwnerOf(uint64_t address) const {
  for (const Owned& o : owned_) {
    if (address >= o.base && address - o.base < o.size) return &o;
  }
  return nullptr;
}

void Emulator::Stop(std::string kind, std::string report) {
  if (!stopped_) {
    stopped_ = true;
    stopKind_ = std::move(kind);
    stopReport_ = std::move(report);
  }
  uc_emu_stop(uc_);
}

uint8_t Emulator::CodeByte(uint64_t address) const {
  auto it = code_.upper_bound(address);
  if (it == code_.begin()) return 0;
  --it;
  uint64_t offset = address - it->first;
  return offset < it->second.size() ? it->second[offset] : 0;
}

void Emulator::OnBlock(uc_struct* uc, uint64_t address, uint32_t size, void* self) {
  auto& e = *static_cast<Emulator*>(self);
  e.lastBlock_ = address;
  // Instructions per translated block, asked of the emulator once per block.
  auto it = e.blockInstructions_.find(address);
  if (it == e.blockInstructions_.end()) {
    uc_tb tb{};
    if (uc_ctl_request_cache(uc, address, &tb) != UC_ERR_OK) {
      e.Stop("bad-instruction", "no code at " + e.Where(address));
      return;
    }
    it = e.blockInstructions_.emplace(address, tb.icount).first;
  }
  e.instructions_ += it->second;
  if (e.recordExecuted) e.executed_.emplace(address, size);
  if (e.instructions_ > e.instructionBudget) {
    e.Stop("instruction-budget", "instruction budget of " + std::to_string(e.instructionBudget) +
                                     " exhausted at " + e.Where(address));
  }
}

void Emulator::OnFlagInstruction(uc_struct*, uint64_t address, uint32_t size, void* self) {
  auto& e = *static_cast<Emulator*>(self);
  Trace::FirmwareAccess firmware(e.board_.bus.trace(), e.siteCapture_);
  // The interrupt flag lives on the board: the processor's copy follows it.
  switch (e.CodeByte(address)) {
    case 0xFA:  // cli
      e.board_.bus.Write(Space::Cpu, 0, 1, 0);
      break;
    case 0xFB:  // sti
      e.board_.bus.Write(Space::Cpu, 0, 1, 1);
      break;
    case 0x9C: {  // pushf: the pushed flags carry the board's interrupt flag
      bool enabled = e.board_.bus.Read(Space::Cpu, 0, 1) != 0;
      uint64_t flags = 0;
      uc_reg_read(e.uc_, UC_X86_REG_EFLAGS, &flags);
      flags = enabled ? flags | 0x200 : flags & ~uint64_t(0x200);
      uc_reg_write(e.uc_, UC_X86_REG_EFLAGS, &flags);
      break;
    }
    case 0x9D: {  // popf
      uint64_t flags = 0;
      e.Read(e.Sp(), &flags, e.PointerBytes());
      e.board_.bus.Write(Space::Cpu, 0, 1, (flags & 0x200) ? 1 : 0);
      break;
    }
    case 0xF3:  // pause is f3 90
      if (size == 2 && e.CodeByte(address + 1) == 0x90) ++e.board_.pauseCount;
      break;
    default:
      break;
  }
}

void Emulator::OnSpin(uc_struct*, uint64_t, uint32_t, void* self) {
  auto& e = *static_cast<Emulator*>(self);
  try {
    uint64_t count = 0;
    uc_reg_read(e.uc_, UC_X86_REG_ECX, &count);
    e.board_.BusyWait(uint32_t(count));
    // The clock has the whole loop's cost. Its iterations before the last change nothing but ECX
    // and the flags, which the last one leaves as the whole loop would: the loop runs that one.
    if (uint32_t(count) > 1) {
      const uint64_t last = 1;
      uc_reg_write(e.uc_, UC_X86_REG_ECX, &last);
    }
  } catch (const std::exception& error) {
    e.Stop("service", std::string("busy-wait failed: ") + error.what());
  }
}

void Emulator::OnTrap(uc_struct* uc, uint64_t address, uint32_t, void* self) {
  auto& e = *static_cast<Emulator*>(self);
  auto it = e.traps_.find(address);
  if (it == e.traps_.end()) {
    e.Stop("bad-instruction", "jump into the service page at " + Hex(address, 8));
    return;
  }
  uint64_t result = 0;
  try {
    result = it->second.handler(e);
  } catch (const GuardStop& stop) {
    e.Stop(stop.kind, "in service " + it->second.name + ": " + stop.what());
    return;
  } catch (const std::exception& error) {
    e.Stop("service", "in service " + it->second.name + ": " + error.what());
    return;
  }
  if (address == e.exitTrap_) {
    e.returned_ = true;
    uc_emu_stop(uc);
    return;
  }
  // Return to the caller: the value in eax/rax, the return address popped.
  uc_reg_write(uc, e.mode_ == Mode::Ia32 ? UC_X86_REG_EAX : UC_X86_REG_RAX, &result);
  uint64_t sp = e.Sp(), ret = 0;
  e.Read(sp, &ret, e.PointerBytes());
  sp += e.PointerBytes();
  uc_reg_write(uc, e.mode_ == Mode::Ia32 ? UC_X86_REG_ESP : UC_X86_REG_RSP, &sp);
  uc_reg_write(uc, e.mode_ == Mode::Ia32 ? UC_X86_REG_EIP : UC_X86_REG_RIP, &ret);
}

uint32_t Emulator::OnIn(uc_struct*, uint32_t port, int size, void* self) {
  auto& e = *static_cast<Emulator*>(self);
  Trace::FirmwareAccess firmware(e.board_.bus.trace(), e.siteCapture_);
  try {
    return uint32_t(e.board_.bus.Read(Space::Io, port & 0xFFFF, unsigned(size)));
  } catch (const std::exception& error) {
    e.Stop("service", std::string("port read failed: ") + error.what());
    return 0;
  }
}

void Emulator::OnOut(uc_struct*, uint32_t port, int size, uint32_t value, void* self) {
  auto& e = *static_cast<Emulator*>(self);
  Trace::FirmwareAccess firmware(e.board_.bus.trace(), e.siteCapture_);
  try {
    e.board_.bus.Write(Space::Io, port & 0xFFFF, unsigned(size), value);
  } catch (const std::exception& error) {
    e.Stop("service", std::string("port write failed: ") + error.what());
  }
}

uint64_t Emulator::OnMmioRead(uc_struct*, uint64_t offset, unsigned size, void* window) {
  auto* w = static_cast<Window*>(window);
  Trace::FirmwareAccess firmware(w->emulator->board_.bus.trace(), w->emulator->siteCapture_);
  try {
    return w->emulator->board_.bus.Read(Space::Mem, w->base + offset, size);
  } catch (const std::exception& error) {
    w->emulator->Stop("service", std::string("device read failed: ") + error.what());
    return 0;
  }
}

void Emulator::OnMmioWrite(uc_struct*, uint64_t offset, unsigned size, uint64_t value,
                           void* window) {
  auto* w = static_cast<Window*>(window);
  Trace::FirmwareAccess firmware(w->emulator->board_.bus.trace(), w->emulator->siteCapture_);
  try {
    w->emulator->board_.bus.Write(Space::Mem, w->base + offset, size, value);
  } catch (const std::exception& error) {
    w->emulator->Stop("service", std::string("device write failed: ") + error.what());
  }
}

std::string Emulator::Access(int type, uint64_t address, int size, int64_t value) const {
  const char* what = "access";
  switch (type) {
    case UC_MEM_READ:
    case UC_MEM_READ_UNMAPPED:
    case UC_MEM_READ_PROT:
      what = "read";
      break;
    case UC_MEM_WRITE:
    case UC_MEM_WRITE_UNMAPPED:
    case UC_MEM_WRITE_PROT:
      what = "write";
      break;
    case UC_MEM_FETCH_UNMAPPED:
    case UC_MEM_FETCH_PROT:
      what = "instruction fetch";
      break;
    default:
      break;
  }
  std::string text =
      std::string(what) + " of " + std::to_string(size) + " bytes at " + Hex(address, 8);
  if (type == UC_MEM_WRITE || type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT)
    text += " (value " + Hex(uint64_t(value), 1) + ")";
  return text;
}

bool Emulator::OnInvalidMemory(uc_struct*, int type, uint64_t address, int size, int64_t value,
                               void* self) {
  auto& e = *static_cast<Emulator*>(self);
  std::string at = " by " + e.Where(e.Pc());
  std::string access = e.Access(type, address, size, value);
  const bool unmapped = type == UC_MEM_READ_UNMAPPED || type == UC_MEM_WRITE_UNMAPPED ||
                        type == UC_MEM_FETCH_UNMAPPED;
  const Module* target = e.ModuleAt(address);
  if (unmapped && address < kPage) {
    if (type == UC_MEM_FETCH_UNMAPPED)
      at = e.lastBlock_ != 0 ? " from " + e.Where(e.lastBlock_) : std::string();
    e.Stop("page-zero", access + at + ": page 0, which no core maps (a null pointer)");
  } else if (type == UC_MEM_FETCH_PROT) {
    // The fetch faults at its target: the code that went there is the last block that ran.
    const Owned* o = e.OwnerOf(address);
    std::string from = e.lastBlock_ != 0 ? " from " + e.Where(e.lastBlock_) : "";
    e.Stop("write-xor-execute", access + from + ": " +
                                    (target ? e.PartOf(*target, address)
                                     : o    ? o->owner
                                            : std::string("memory")) +
                                    ", not executable");
  } else if (type == UC_MEM_WRITE_PROT && target != nullptr && target->writeXorExecute &&
             e.PartOf(*target, address).rfind("read-only data", 0) != 0) {
    e.Stop("write-xor-execute", access + at + ": write into " + e.PartOf(*target, address) +
                                    ", read-only under write-xor-execute");
  } else if (type == UC_MEM_WRITE_PROT) {
    const Owned* o = e.OwnerOf(address);
    e.Stop("write-protected",
           access + at + ": write into read-only " + (o ? o->owner : std::string("memory")));
  } else if (e.stackBottom_ != 0 && address < e.stackBottom_ &&
             address + kStackGuard >= e.stackBottom_) {
    e.Stop("stack-overflow", access + at + ": the stack outgrew " + e.stackWhat_ + " (" +
                                 std::to_string(e.stackTop_ - e.stackBottom_) + " bytes)");
  } else {
    e.Stop("unowned-memory", access + at + ": memory that belongs to nobody");
  }
  return false;
}

void Emulator::OnImageWrite(uc_struct*, int type, uint64_t address, int size, int64_t value,
                            void* self) {
  auto& e = *static_cast<Emulator*>(self);
  for (const Owned& r : e.readOnly_) {
    if (address + uint64_t(size) > r.base && address < r.base + r.size) {
      e.Stop("write-protected", e.Access(type, address, size, value) + " by " + e.Where(e.Pc()) +
                                    ": write into read-only " + r.owner);
      return;
    }
  }
}

void Emulator::OnInterrupt(uc_struct*, uint32_t number, void* self) {
  auto& e = *static_cast<Emulator*>(self);
  e.Stop("bad-instruction", "interrupt or exception " + std::to_string(number) + " at " +
                                e.Where(e.Pc()) + ": firmware of this phase takes none");
}

bool Emulator::OnInvalidInstruction(uc_struct*, void* self) {
  auto& e = *static_cast<Emulator*>(self);
  e.Stop("bad-instruction", "instruction the processor cannot run at " + e.Where(e.Pc()));
  return false;
}

void Emulator::HookForbidden(const std::vector<uint8_t>& code, uint64_t base, uint32_t begin,
                             uint32_t end) {
  // Every place an instruction no phase may use could start, in runs (int3 padding between
  // functions is one run): the hook fires only where an instruction does start.
  const bool x64 = mode_ == Mode::X64;
  uint32_t runStart = 0;
  bool inRun = false;
  uc_hook h;
  for (uint32_t rva = begin; rva <= end; ++rva) {
    bool candidate =
        rva < end && ForbiddenInstruction(code.data() + rva, end - rva, x64) != nullptr;
    if (candidate && !inRun) {
      runStart = rva;
      inRun = true;
    } else if (!candidate && inRun) {
      Check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&OnForbidden), this,
                        base + runStart, base + rva - 1),
            "instruction guard");
      inRun = false;
    }
  }
}

std::string Emulator::ForbiddenName(uint64_t address) const {
  uint8_t bytes[16];
  for (unsigned i = 0; i < sizeof bytes; ++i) bytes[i] = CodeByte(address + i);
  const char* name = ForbiddenInstruction(bytes, sizeof bytes, mode_ == Mode::X64);
  return name ? name : "";
}

void Emulator::OnForbidden(uc_struct*, uint64_t address, uint32_t, void* self) {
  auto& e = *static_cast<Emulator*>(self);
  std::string name = e.ForbiddenName(address);
  if (!name.empty())
    e.Stop("forbidden-instruction",
           name + " at " + e.Where(address) + ": an instruction no phase of this firmware may use");
}

void Emulator::AddSmram(uint64_t base, uint64_t size, std::string what) {
  smram_.push_back({base, size, std::move(what)});
}

void Emulator::AllowAtSmmEntry(uint64_t base, uint64_t size,
                               std::function<std::string(uint64_t)> name) {
  entryRanges_.push_back({base, size, std::move(name)});
}

bool Emulator::InSmram(uint64_t address, uint64_t size) const {
  for (const Owned& r : smram_) {
    if (address >= r.base && address - r.base + size <= r.size) return true;
  }
  return false;
}

bool Emulator::InWindow(uint64_t address) const {
  for (auto [base, size] : windows_) {
    if (address >= base && address - base < size) return true;
  }
  return false;
}

void Emulator::EnterSmm(std::string module, bool entry) {
  if (inSmm_) throw std::logic_error("emulator: already in SMM");
  inSmm_ = true;
  smmEntry_ = entry;
  smmModule_ = std::move(module);
  lastSmmBlock_ = 0;
  smmOutside_.clear();
  // Blocks translated outside SMM carry no call to the SMM hooks: kept, code that already ran
  // outside SMM (a service's entry, a library routine) would escape the guards.
  DropTranslations();
  uc_hook h;
  Check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&OnSmmBlock), this, 1, 0),
        "SMM fetch guard");
  smmHooks_.push_back(h);
  Check(uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                    reinterpret_cast<void*>(&OnSmmAccess), this, 1, 0),
        "SMM access guard");
  smmHooks_.push_back(h);
}

void Emulator::LeaveSmm() {
  for (size_t h : smmHooks_) uc_hook_del(uc_, h);
  smmHooks_.clear();
  inSmm_ = false;
  // Code outside SMM runs again without the SMM hooks.
  DropTranslations();
}

void Emulator::DropTranslations() {
  // Only executable memory holds translated code; dropping those ranges is far cheaper than
  // flushing the whole translation cache.
  uc_mem_region* regions = nullptr;
  uint32_t count = 0;
  Check(uc_mem_regions(uc_, &regions, &count), "memory regions");
  for (uint32_t i = 0; i < count; ++i) {
    if (regions[i].perms & UC_PROT_EXEC)
      uc_ctl_remove_cache(uc_, regions[i].begin, regions[i].end + 1);
  }
  uc_free(regions);
}

void Emulator::NoteOutside(std::string what) {
  if (std::find(smmOutside_.begin(), smmOutside_.end(), what) == smmOutside_.end())
    smmOutside_.push_back(std::move(what));
}

void Emulator::OnSmmBlock(uc_struct*, uint64_t address, uint32_t, void* self) {
  auto& e = *static_cast<Emulator*>(self);
  if (e.InSmram(address)) {
    e.lastSmmBlock_ = address;
    return;
  }
  auto trap = e.traps_.find(address);
  if (trap != e.traps_.end()) {
    if (trap->second.reach == Reach::Smm) return;
    if (trap->second.reach == Reach::SmmEntry && e.smmEntry_) {
      e.NoteOutside("calls " + trap->second.name);
      return;
    }
  }
  std::string from = e.lastSmmBlock_ != 0 ? " from " + e.Where(e.lastSmmBlock_) : "";
  const Owned* o = e.OwnerOf(address);
  e.Stop("smm-call-out", e.smmModule_ + " in SMM: call-out" + from + " to " + e.Where(address) +
                             ": code outside SMRAM (" +
                             (o ? o->owner : std::string("memory of nobody")) + ")");
}

void Emulator::OnSmmAccess(uc_struct*, int type, uint64_t address, int size, int64_t value,
                           void* self) {
  auto& e = *static_cast<Emulator*>(self);
  // Page 0 is nobody's: the null pointer is reported as such by the guard of unmapped memory.
  if (e.InSmram(address, uint64_t(size)) || e.InWindow(address) || address < kPage) return;
  if (e.smmEntry_) {
    for (const EntryRange& r : e.entryRanges_) {
      if (address >= r.base && address - r.base < r.size) {
        e.NoteOutside(std::string(type == UC_MEM_WRITE ? "writes " : "reads ") + r.name(address));
        return;
      }
    }
  }
  const Owned* o = e.OwnerOf(address);
  e.Stop("smm-outside-access", e.smmModule_ + " in SMM: " + e.Access(type, address, size, value) +
                                   " by " + e.Where(e.Pc()) + ": outside SMRAM (" +
                                   (o ? o->owner : std::string("memory of nobody")) + ")");
}

uint64_t Emulator::Call(uint64_t address, std::span<const uint64_t> args, RunStats* stats) {
  if (depth_ != 0) throw std::logic_error("emulator: calls into emulated code do not nest");
  if (stackTop_ == 0) throw std::logic_error("emulator: no stack");
  // Paint the stack so the deepest use can be read off afterwards.
  std::vector<uint32_t> paint((stackTop_ - stackBottom_) / 4, kStackPaint);
  Write(stackBottom_, paint.data(), paint.size() * 4);

  // Room above the entry frame: a trap reads up to ten argument slots above the stack pointer.
  uint64_t sp = stackTop_ - 0x100;
  if (mode_ == Mode::Ia32) {
    for (size_t i = args.size(); i-- > 0;) {
      sp -= 4;
      memory_->WriteUint(sp, args[i], 4);
    }
    sp -= 4;
    memory_->WriteUint(sp, exitTrap_, 4);
  } else {
    static const int kRegs[] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9};
    size_t stackArgs = args.size() > 4 ? args.size() - 4 : 0;
    sp = ((sp - 0x20 - 8 * stackArgs) & ~uint64_t(15)) - 8;
    for (size_t i = 0; i < args.size(); ++i) {
      if (i < 4) {
        uint64_t v = args[i];
        uc_reg_write(uc_, kRegs[i], &v);
      } else {
        memory_->WriteUint(sp + 8 + 8 * i, args[i], 8);
      }
    }
    memory_->WriteUint(sp, exitTrap_, 8);
  }
  uc_reg_write(uc_, mode_ == Mode::Ia32 ? UC_X86_REG_ESP : UC_X86_REG_RSP, &sp);
  uc_x86_mmr idtr{0, board_.idtBase, 0x7FF, 0};
  uc_reg_write(uc_, UC_X86_REG_IDTR, &idtr);
  // The processor's interrupt flag starts as the board's.
  uint64_t flags = 0x2 | (board_.interruptsEnabled ? 0x200 : 0);
  uc_reg_write(uc_, UC_X86_REG_EFLAGS, &flags);

  stopped_ = false;
  returned_ = false;
  instructions_ = 0;
  lastBlock_ = 0;
  ++depth_;
  uc_err err = uc_emu_start(uc_, address, 0, 0, 0);
  --depth_;
  totalInstructions_ += instructions_;
  if (stats != nullptr) {
    stats->instructions = instructions_;
    Read(stackBottom_, paint.data(), paint.size() * 4);
    size_t untouched = 0;
    while (untouched < paint.size() && paint[untouched] == kStackPaint) ++untouched;
    // Measured from the stack pointer at entry (the return address just pushed): what the
    // code itself used.
    uint64_t lowest = stackBottom_ + untouched * 4;
    stats->peakStackBytes = lowest < sp ? sp - lowest : 0;
  }
  if (stopped_) throw GuardStop(stopKind_, stopReport_);
  uint64_t pc = Pc();
  // The emulator ends a run that reaches address 0 (its "until" address) before fetching there.
  if (!returned_ && err == UC_ERR_OK && pc == 0)
    throw GuardStop("page-zero", "instruction fetch at " + Hex(0, 8) +
                                     (lastBlock_ != 0 ? " from " + Where(lastBlock_) : "") +
                                     ": page 0, which no core maps (a null pointer)");
  if (err != UC_ERR_OK)
    throw GuardStop("bad-instruction", std::string(uc_strerror(err)) + " at " + Where(pc));
  if (!returned_)
    throw GuardStop("bad-instruction",
                    "the processor stopped (hlt) at " + Where(pc) + " before returning");
  uint64_t result = 0;
  uc_reg_read(uc_, mode_ == Mode::Ia32 ? UC_X86_REG_EAX : UC_X86_REG_RAX, &result);
  return mode_ == Mode::Ia32 ? uint32_t(result) : result;
}

}  // namespace sim
