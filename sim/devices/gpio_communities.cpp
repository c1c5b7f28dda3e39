/*
 * Models the chipset's GPIO communities. Each Community serves one sideband port from 0x69 to 0x6E
 * and holds, keyed by offset, every register of the groups kGpioGroupLayout puts in it. It answers
 * memory accesses through its 64 KiB window at kPcrBase and answers sideband messages. Memory
 * writes and sideband private writes pass through WriteBits, which applies write-1-clear status
 * bits, read-only locks and ownership, and the guards that locks and foreign owners place on pad
 * bits. Refused bits are logged as GpioDroppedWrite and in the board trace, and output-level
 * changes are logged with the clock's time for OutputSignals. GpioCommunities builds the registers
 * from the config, saves and restores them in map order, and resets the pads that an S3 sleep does
 * not keep.
 */
#include "sim/devices/gpio_communities.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "sim/text.h"

namespace sim {

// The hardware's group table, written here from the chipset's register description on purpose
// rather than taken from the firmware's GpioGroupTable (chipset/gpio_pads.cpp): the model is a
// second, independent description of the hardware, so a wrong offset in the firmware's table
// shows up as an access to the wrong register instead of agreeing with itself.
// clang-format off
const std::array<GpioGroupLayout, 20> kGpioGroupLayout = {{
//  port  own   host  int_is  int_ie  gpe_sts gpe_en  smi_sts smi_en  nmi_sts nmi_en  cfglck outlck padcfg pads
  {0x6E, 0x20, 0xB0, 0x100,  0x120,  0x140,  0x160,  0x180,  0x1A0,  0x1C0,  0x1E0,  0x80, 0x84, 0x700, 26},
  {0x6E, 0x30, 0xB4, 0x104,  0x124,  0x144,  0x164,  0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x88, 0x8C, 0x8A0, 16},
  {0x6E, 0x38, 0xB8, 0x108,  0x128,  0x148,  0x168,  0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x90, 0x94, 0x9A0, 25},
  {0x6D, 0x20, 0xB0, 0x100,  0x120,  0x140,  0x160,  0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x80, 0x84, 0x700, 16},
  {0x6D, 0x28, 0xB4, 0x104,  0x124,  0x144,  0x164,  0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x88, 0x8C, 0x800, 24},
  {0x6D, 0x34, 0xB8, 0x108,  0x128,  0x148,  0x168,  0x188,  0x1A8,  0x1C8,  0x1E8,  0x90, 0x94, 0x980, 21},
  {0x6D, 0x40, 0xBC, 0x10C,  0x12C,  0x14C,  0x16C,  0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x98, 0x9C, 0xAD0, 24},
  {0x6D, 0x4C, 0xC0, 0x110,  0x130,  0x150,  0x170,  0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xA0, 0xA4, 0xC50, 28},
  {0x6C, 0x20, 0xB0, 0x100,  0x120,  0x140,  0x160,  0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x80, 0x84, 0x700, 17},
  {0x6B, 0x20, 0xB0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x80, 0x84, 0x700, 17},
  {0x6B, 0x2C, 0xB4, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x88, 0x8C, 0x810, 2},
  {0x6B, 0x30, 0xB8, 0x108,  0x128,  0x148,  0x168,  0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x90, 0x94, 0x830, 24},
  {0x6B, 0x3C, 0xBC, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x98, 0x9C, 0x9B0, 4},
  {0x6A, 0x20, 0xB0, 0x100,  0x120,  0x140,  0x160,  0x180,  0x1A0,  0x1C0,  0x1E0,  0x80, 0x84, 0x700, 24},
  {0x6A, 0x2C, 0xB4, 0x104,  0x124,  0x144,  0x164,  0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x88, 0x8C, 0x880, 25},
  {0x6A, 0x3C, 0xB8, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x90, 0x94, 0xA10, 6},
  {0x6A, 0x40, 0xBC, 0x10C,  0x12C,  0x14C,  0x16C,  0x18C,  0x1AC,  0x1CC,  0x1EC,  0x98, 0x9C, 0xA70, 25},
  {0x6A, 0x50, 0xC0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xA0, 0xA4, 0xC00, 9},
  {0x69, 0x20, 0xB0, 0x100,  0x120,  0x140,  0x160,  0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x80, 0x84, 0x700, 8},
  {0x69, 0x24, 0xB4, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x88, 0x8C, 0x780, 9},
}};
// clang-format on

namespace {

// A layout field of kNone means the group lacks that register; the constructor and EnterS3 skip it
// and GroupRegister throws.
constexpr uint16_t kNone = 0xFFFF;
// A community exists for every port in this range, in order, so CommunityOf indexes communities_
// by port - kFirstPort.
constexpr uint8_t kFirstPort = 0x69;
constexpr uint8_t kLastPort = 0x6E;

// The group goes in bits 16 and up and the pad number in the low bits, under the fixed top byte;
// config keys and recorded pads use this form.
uint32_t PadId(uint32_t group, uint32_t number) { return 0x0B000000 | group << 16 | number; }

// Short names used by RegisterName and in Drop's lock text; "?" is returned only for a value
// outside the enum.
const char* RegName(GpioReg reg) {
  switch (reg) {
    case GpioReg::PadOwnership:
      return "PAD_OWN";
    case GpioReg::HostOwnership:
      return "HOSTSW_OWN";
    case GpioReg::InterruptStatus:
      return "GPI_IS";
    case GpioReg::InterruptEnable:
      return "GPI_IE";
    case GpioReg::GpeStatus:
      return "GPI_GPE_STS";
    case GpioReg::GpeEnable:
      return "GPI_GPE_EN";
    case GpioReg::SmiStatus:
      return "GPI_SMI_STS";
    case GpioReg::SmiEnable:
      return "GPI_SMI_EN";
    case GpioReg::NmiStatus:
      return "GPI_NMI_STS";
    case GpioReg::NmiEnable:
      return "GPI_NMI_EN";
    case GpioReg::PadConfigLock:
      return "PADCFGLOCK";
    case GpioReg::OutputLock:
      return "PADCFGLOCKTX";
    case GpioReg::PadConfig:
      return "PAD_CFG";
  }
  return "?";
}

// Status registers clear the bits written as 1 in WriteBits and get the write-1-clear field table.
bool IsStatus(GpioReg reg) {
  return reg == GpioReg::InterruptStatus || reg == GpioReg::GpeStatus ||
         reg == GpioReg::SmiStatus || reg == GpioReg::NmiStatus;
}

// Lock registers ignore memory writes and change only through the sideband lock opcode.
bool IsLock(GpioReg reg) { return reg == GpioReg::PadConfigLock || reg == GpioReg::OutputLock; }

// Maps a register kind to its offset in the group's layout, or kNone when the group lacks it.
uint16_t FieldOf(const GpioGroupLayout& g, GpioReg reg) {
  switch (reg) {
    case GpioReg::PadOwnership:
      return g.ownership;
    case GpioReg::HostOwnership:
      return g.hostOwnership;
    case GpioReg::InterruptStatus:
      return g.interruptStatus;
    case GpioReg::InterruptEnable:
      return g.interruptEnable;
    case GpioReg::GpeStatus:
      return g.gpeStatus;
    case GpioReg::GpeEnable:
      return g.gpeEnable;
    case GpioReg::SmiStatus:
      return g.smiStatus;
    case GpioReg::SmiEnable:
      return g.smiEnable;
    case GpioReg::NmiStatus:
      return g.nmiStatus;
    case GpioReg::NmiEnable:
      return g.nmiEnable;
    case GpioReg::PadConfigLock:
      return g.padConfigLock;
    case GpioReg::OutputLock:
      return g.outputLock;
    case GpioReg::PadConfig:
      return g.padConfig;
  }
  return kNone;
}

// Pad-configuration dword 0, as the pad-configuration record programs it: output level, output
// and input buffer disables, pad mode, the four interrupt routes, input inversion, interrupt
// trigger, input override and reset configuration.
const RegisterFields kPadConfigDw0Fields = {"",
                                            {
                                                {"TxState", 0, 1},
                                                {"TxDis", 8, 1},
                                                {"RxDis", 9, 1},
                                                {"PMode",
                                                 10,
                                                 4,
                                                 0,
                                                 {{0, "GPIO"},
                                                  {1, "native 1"},
                                                  {2, "native 2"},
                                                  {3, "native 3"},
                                                  {4, "native 4"},
                                                  {5, "native 5"},
                                                  {6, "native 6"},
                                                  {7, "native 7"}}},
                                                {"RouteNMI", 17, 1},
                                                {"RouteSMI", 18, 1},
                                                {"RouteGPE", 19, 1},
                                                {"Route4", 20, 1},
                                                {"RxInv", 23, 1},
                                                {"Trigger", 25, 2},
                                                {"InputOverride", 28, 1},
                                                {"PadRstCfg", 30, 2},
                                            }};
// Dword 1: the termination.
const RegisterFields kPadConfigDw1Fields = {"", {{"Term", 10, 4}}};

// Per group: one bit per pad (host ownership, the interrupt, GPE, SMI and NMI registers, the
// locks) and the pad-ownership registers, two bits per pad in a four-bit slot (0: the host).
struct GroupFields {
  RegisterFields perPad;
  RegisterFields perPadStatus;  // the status registers: written 1 clears
  // One table per PAD_OWN dword of eight pads, indexed by Reg::index.
  std::vector<RegisterFields> ownership;
};
// Built once on first use, with one entry per layout row in the same order, so a register's group
// number indexes it. Example: a 26-pad group gets four ownership tables, the last covering pads 24
// and 25.
const std::vector<GroupFields>& GroupFieldTables() {
  static const std::vector<GroupFields> tables = [] {
    std::vector<GroupFields> all;
    for (const GpioGroupLayout& layout : kGpioGroupLayout) {
      GroupFields g{
          BitFields("pad", 0, layout.padCount), BitFields("pad", 0, layout.padCount, true), {}};
      for (unsigned i = 0; i * 8 < layout.padCount; ++i) {
        RegisterFields own;
        for (unsigned n = i * 8; n < std::min<unsigned>(i * 8 + 8, layout.padCount); ++n)
          own.fields.push_back(
              Field{"pad" + std::to_string(n), uint8_t((n & 7) * 4), 2, 0, {{0, "host"}}});
        g.ownership.push_back(std::move(own));
      }
      all.push_back(std::move(g));
    }
    return all;
  }();
  return tables;
}

// A missing key reads as 0, so an unconfigured group starts with no ownership or lock bits.
uint32_t Lookup(const std::map<uint32_t, uint32_t>& values, uint32_t key) {
  auto it = values.find(key);
  return it == values.end() ? 0 : it->second;
}

}  // namespace

// True only for an id with the fixed top byte whose group, taken from bits 16-23, is a layout row
// and whose pad number, taken from the low 16 bits, is below that group's padCount.
bool GpioModelHasPad(uint32_t pad) {
  const uint32_t group = (pad >> 16) & 0xFF;
  return (pad & 0xFF000000) == 0x0B000000 && group < kGpioGroupLayout.size() &&
         (pad & 0xFFFF) < kGpioGroupLayout[group].padCount;
}

// One community: its registers keyed by offset, a memory-mapped device and a sideband endpoint.
class GpioCommunities::Community : public Device, public SidebandTarget {
 public:
  // kind and group decide how writes are guarded and which field table applies; value is the whole
  // dword.
  struct Reg {
    GpioReg kind;
    uint8_t group;
    uint16_t index;  // pad number * 4 + dword for PadConfig, register number for PadOwnership
    uint32_t value;
  };

  Community(GpioCommunities& owner, uint8_t port) : owner_(owner), port_(port) {}

  // Offsets come from the layout table. Two registers at one offset mean the table contradicts
  // itself, so construction throws.
  void Add(uint16_t offset, Reg reg) {
    if (!regs_.emplace(offset, reg).second) {
      throw std::logic_error("GPIO register layout overlaps at offset " + std::to_string(offset));
    }
  }

  // Registers come out in offset order, std::map order, which Restore relies on.
  void Save(std::vector<RegisterValue>& out) const {
    for (const auto& [offset, reg] : regs_) out.push_back({port_, offset, reg.value});
  }
  // Takes this community's registers from the list at `at`, which moves past them.
  void Restore(const std::vector<RegisterValue>& in, size_t& at) {
    for (auto& [offset, reg] : regs_) {
      // Both lists must give the same ports and offsets in the same order. On a mismatch, the
      // registers before it keep the values already taken.
      if (at >= in.size() || in[at].port != port_ || in[at].offset != offset)
        throw std::invalid_argument("GPIO register list of another layout");
      reg.value = in[at++].value;
    }
  }

  Reg* Find(uint16_t offset) {
    auto it = regs_.find(offset);
    return it == regs_.end() ? nullptr : &it->second;
  }
  const Reg* Find(uint16_t offset) const {
    auto it = regs_.find(offset);
    return it == regs_.end() ? nullptr : &it->second;
  }

  uint64_t Read(Space, uint64_t offset, unsigned width) override {
    // An access lands on the dword that holds the offset, and an offset with no register reads as
    // 0. Example: a 2-byte read at 0x702 returns bits 16-31 of the dword at 0x700.
    const Reg* reg = offset <= 0xFFFF ? Find(uint16_t(offset & ~3ull)) : nullptr;
    const uint32_t value = reg ? reg->value : 0;
    return (value >> ((offset & 3) * 8)) & AllOnes(width);
  }

  void Write(Space, uint64_t offset, unsigned width, uint64_t value) override {
    if (offset > 0xFFFF) return;
    const unsigned shift = unsigned(offset & 3) * 8;
    // The value and a width-sized mask are shifted to the accessed byte lanes, so WriteBits
    // changes only the bytes written; the full bus address is passed on for the trace.
    WriteBits(uint16_t(offset & ~3ull), uint32_t(value << shift), uint32_t(AllOnes(width) << shift),
              Base() + offset);
  }

  // A firmware write of the bits in mask: lock registers and pad ownership ignore it, status
  // registers clear the bits written as 1, and bits a lock or another owner guards keep their
  // value. traceAddress is the memory access that made it (0: a sideband message).
  void WriteBits(uint16_t offset, uint32_t bits, uint32_t mask, uint64_t traceAddress) {
    Reg* reg = Find(offset);
    if (reg == nullptr) return;
    if (IsLock(reg->kind) || reg->kind == GpioReg::PadOwnership) {
      // Read-only to the host's writes: a write that meant to change them changed nothing.
      const uint32_t meant = (reg->value & ~mask) | (bits & mask);
      Guards guards;
      guards.readOnly = 0xFFFFFFFF;
      if (meant != reg->value)
        Drop(offset, *reg, reg->value, meant, meant ^ reg->value, guards, traceAddress);
      return;
    }
    if (IsStatus(reg->kind)) {
      // Clears only the bits written as 1 inside the written byte lanes; locks and owners do not
      // guard status bits.
      reg->value &= ~(bits & mask);
      return;
    }
    const uint32_t old = reg->value;
    const uint32_t meant = (old & ~mask) | (bits & mask);
    Guards guards = GuardsOf(*reg);
    // Example: the old value is 0x00000001 and firmware writes 0 to dword 0 of a pad under
    // PADCFGLOCKTX. guards.outputLock is 1, meant is 0 and dropped is 1, so the level stays 1 and
    // the drop is logged.
    const uint32_t dropped = (old ^ meant) & guards.All();
    reg->value = (meant & ~dropped) | (old & dropped);
    if (dropped != 0) Drop(offset, *reg, old, meant, dropped, guards, traceAddress);
    // Only dword 0 bit 0, the output level, yields an output change, and only when its value
    // really changed; the record carries the clock's current time.
    if (reg->kind == GpioReg::PadConfig && reg->index % 4 == 0 && ((old ^ reg->value) & 1)) {
      owner_.outputChanges_.push_back(GpioOutputChange{owner_.board_.clock.Picoseconds(),
                                                       PadId(reg->group, reg->index / 4),
                                                       uint8_t(reg->value & 1)});
    }
  }

  // The bits of a register its pads' locks and owners keep from firmware writes. The
  // pad-configuration lock guards every bit of a pad's configuration dwords except the output
  // level (dword 0 bit 0), which the output-state lock guards, and the pad's GPE, SMI and NMI
  // enable bits; a pad another agent owns takes no write from the host to any of its bits.
  struct Guards {
    uint32_t padConfigLock = 0, outputLock = 0, owner = 0;
    uint32_t readOnly = 0;   // a lock register or PAD_OWN: no write of the host changes it
    uint8_t ownerValue = 0;  // the first foreign owner found (PAD_OWN value 1-3)
    // Every bit that any guard keeps.
    uint32_t All() const { return padConfigLock | outputLock | owner | readOnly; }
  };
  // For a pad dword, a foreign owner guards every bit and makes the locks irrelevant; otherwise
  // PADCFGLOCK guards all but dword 0 bit 0, and PADCFGLOCKTX guards only that bit. For a group
  // register, each pad's bit is guarded by its owner first. The pad lock applies only to the GPE,
  // SMI and NMI enables, and every kind except those and HOSTSW_OWN gets no guards.
  Guards GuardsOf(const Reg& reg) const {
    Guards g;
    const GpioGroupLayout& layout = kGpioGroupLayout[reg.group];
    auto bitOf = [&](uint16_t field, unsigned pad) {
      const Reg* r = field == kNone ? nullptr : Find(field);
      return r != nullptr && ((r->value >> pad) & 1) != 0;
    };
    auto ownerOf = [&](unsigned pad) -> uint8_t {
      // A pad's owner is two bits in the pad's nibble of PAD_OWN dword pad / 8.
      const Reg* r = Find(uint16_t(layout.ownership + (pad >> 3) * 4));
      return r == nullptr ? 0 : uint8_t((r->value >> ((pad & 7) * 4)) & 3);
    };
    if (reg.kind == GpioReg::PadConfig) {
      const unsigned pad = reg.index / 4;
      // level is 1 only for dword 0, so ~level makes PADCFGLOCK cover the whole of dwords 1-3.
      const uint32_t level = reg.index % 4 == 0 ? 1u : 0u;
      if (uint8_t owner = ownerOf(pad); owner != 0) {
        g.owner = 0xFFFFFFFF;
        g.ownerValue = owner;
        return g;
      }
      if (bitOf(layout.padConfigLock, pad)) g.padConfigLock = ~level;
      if (bitOf(layout.outputLock, pad)) g.outputLock = level;
      return g;
    }
    const bool lockGuarded = reg.kind == GpioReg::GpeEnable || reg.kind == GpioReg::SmiEnable ||
                             reg.kind == GpioReg::NmiEnable;
    if (!lockGuarded && reg.kind != GpioReg::HostOwnership) return g;
    // One register bit per pad; every layout row has at most 28 pads.
    for (unsigned pad = 0; pad < layout.padCount && pad < 32; ++pad) {
      if (uint8_t owner = ownerOf(pad); owner != 0) {
        g.owner |= 1u << pad;
        if (g.ownerValue == 0) g.ownerValue = owner;
      } else if (lockGuarded && bitOf(layout.padConfigLock, pad)) {
        g.padConfigLock |= 1u << pad;
      }
    }
    return g;
  }

  // Records one refused write. The lock text names each guard whose bits were dropped, joined by
  // "and". The change is described through the register's field table when it has one, otherwise
  // as the raw dropped bits. A memory access marks the trace entry for that address, and a
  // sideband write, which has no address, becomes a note.
  void Drop(uint16_t offset, const Reg& reg, uint32_t old, uint32_t meant, uint32_t dropped,
            const Guards& guards, uint64_t traceAddress) {
    const uint32_t kept = (meant & ~dropped) | (old & dropped);
    std::string lock;
    auto add = [&](uint32_t bits, const std::string& what) {
      if ((bits & dropped) != 0) lock += (lock.empty() ? "" : " and ") + what;
    };
    add(guards.readOnly,
        reg.kind == GpioReg::PadOwnership
            ? std::string("PAD_OWN, which the host cannot change")
            : std::string(RegName(reg.kind)) + ", which changes only by GpioLockUnlock messages");
    add(guards.padConfigLock, "the pad-configuration lock PADCFGLOCK");
    add(guards.outputLock, "the output-state lock PADCFGLOCKTX");
    add(guards.owner,
        "the pad's owner, another agent (PAD_OWN " + std::to_string(int(guards.ownerValue)) + ")");
    // Field tables exist only for aligned dwords, and Drop always passes the dword offset.
    const RegisterFields* fields = Fields(Space::Mem, offset, 4);
    std::string changed = fields ? DescribeChange(*fields, kept, meant) : "";
    if (changed.empty()) changed = "bits " + Hex(dropped, 8);
    Trace& trace = owner_.board_.trace;
    const std::string name = RegisterName(Space::Mem, offset, 4);
    // The pad id is 0 for group registers, and the last field is true for a sideband write.
    owner_.droppedWrites_.push_back(GpioDroppedWrite{
        owner_.board_.clock.Picoseconds(), trace.step(), trace.module(), port_, offset, name,
        reg.kind == GpioReg::PadConfig ? PadId(reg.group, reg.index / 4) : 0, meant, kept, dropped,
        changed, lock, traceAddress == 0});
    if (traceAddress != 0) {
      // The dropped mask is shifted down by the access's byte offset so it lines up with the bytes
      // accessed.
      trace.Dropped(traceAddress, uint64_t(dropped) >> ((traceAddress & 3) * 8), lock);
    } else {
      trace.Note(owner_.board_.clock.Picoseconds(),
                 "sideband PrivateWrite to port " + Hex(port_, 2) + " offset " + Hex(offset, 4) +
                     " (" + name + "): dropped " + changed + " (" + lock + ")");
    }
  }

  // The same address at which the constructor maps this community's 64 KiB window.
  uint64_t Base() const { return kPcrBase + (uint64_t(port_) << 16); }

  // Example names: "grp3 pad5 DW1", "grp0 GPI_IS", "grp0 PAD_OWN pads 8-15".
  std::string RegisterName(Space, uint64_t offset, unsigned) const override {
    const Reg* reg = offset <= 0xFFFF ? Find(uint16_t(offset & ~3ull)) : nullptr;
    if (reg == nullptr) return "";
    std::string name = "grp" + std::to_string(reg->group) + " ";
    if (reg->kind == GpioReg::PadConfig) {
      return name + "pad" + std::to_string(reg->index / 4) + " DW" + std::to_string(reg->index % 4);
    }
    name += RegName(reg->kind);
    if (reg->kind == GpioReg::PadOwnership) {
      name += " pads " + std::to_string(reg->index * 8) + "-" + std::to_string(reg->index * 8 + 7);
    }
    return name;
  }

  const RegisterFields* Fields(Space, uint64_t offset, unsigned width) const override {
    // The offset is not rounded down here, so only an aligned dword access gets a table.
    const Reg* reg = offset <= 0xFFFF && width == 4 ? Find(uint16_t(offset)) : nullptr;
    if (reg == nullptr) return nullptr;
    const GroupFields& g = GroupFieldTables()[reg->group];
    switch (reg->kind) {
      case GpioReg::PadConfig:
        return reg->index % 4 == 0   ? &kPadConfigDw0Fields
               : reg->index % 4 == 1 ? &kPadConfigDw1Fields
                                     : nullptr;
      case GpioReg::PadOwnership:
        return &g.ownership[reg->index];
      case GpioReg::InterruptStatus:
      case GpioReg::GpeStatus:
      case GpioReg::SmiStatus:
      case GpioReg::NmiStatus:
        return &g.perPadStatus;
      default:
        return &g.perPad;
    }
  }

  bool Holds(Space, uint64_t offset, unsigned width, uint64_t& value) const override {
    const Reg* reg = offset <= 0xFFFF ? Find(uint16_t(offset & ~3ull)) : nullptr;
    value = ((reg ? reg->value : 0) >> ((offset & 3) * 8)) & AllOnes(width);
    return true;
  }

  // Lock registers change only through GpioLockUnlock messages; private reads and writes reach
  // every register as memory accesses do.
  uint8_t SidebandMessage(uint8_t opcode, uint64_t offset, uint32_t& data) override {
    // A message addresses a whole register at its exact offset. An unknown register or opcode
    // answers 1, and success answers 0.
    Reg* reg = offset <= 0xFFFF ? Find(uint16_t(offset)) : nullptr;
    if (reg == nullptr) return 1;
    switch (opcode) {
      case 0x13:
        // This opcode writes only lock registers and is the one path by which they change.
        if (!IsLock(reg->kind)) return 1;
        reg->value = data;
        return 0;
      case 0x06:
        data = reg->value;
        return 0;
      case 0x07:
        // Goes through WriteBits with a full mask and trace address 0, so the same guards apply
        // and drops become trace notes.
        WriteBits(uint16_t(offset), data, 0xFFFFFFFF, 0);
        return 0;
      default:
        return 1;
    }
  }

  uint8_t port() const { return port_; }

 private:
  // The owner whose output-change and dropped-write logs, clock and trace the community writes to.
  GpioCommunities& owner_;
  uint8_t port_;
  // Every register of the community's groups, keyed by dword offset within the port's window.
  std::map<uint16_t, Reg> regs_;
};

// Builds every register before mapping any. PAD_OWN dwords are packed from config.ownership, and
// HOSTSW_OWN and the two locks take per-group values from the config while the other group
// registers start at zero. Each pad gets four dwords at padConfig + 16 * pad. A pad's initial
// output level is stored only when its configuration was given, and OutputSignals treats the
// others as 0.
GpioCommunities::GpioCommunities(Board& board, GpioModelConfig config) : board_(board) {
  for (uint8_t port = kFirstPort; port <= kLastPort; ++port) {
    communities_.push_back(std::make_unique<Community>(*this, port));
  }
  for (uint32_t g = 0; g < kGpioGroupLayout.size(); ++g) {
    const GpioGroupLayout& layout = kGpioGroupLayout[g];
    Community& c = *CommunityOf(layout.port);
    const uint8_t group = uint8_t(g);
    // Example: 17 pads need three PAD_OWN dwords, for pads 0-7, 8-15 and 16.
    for (uint16_t i = 0; i * 8 < layout.padCount; ++i) {
      uint32_t value = 0;
      for (uint32_t n = i * 8u; n < std::min<uint32_t>(i * 8u + 8, layout.padCount); ++n) {
        auto it = config.ownership.find(PadId(g, n));
        // Only the low two bits of an ownership value are kept, in nibble n mod 8.
        if (it != config.ownership.end()) value |= uint32_t(it->second & 3) << ((n & 7) * 4);
      }
      c.Add(uint16_t(layout.ownership + i * 4), {GpioReg::PadOwnership, group, i, value});
    }
    for (GpioReg reg :
         {GpioReg::HostOwnership, GpioReg::InterruptStatus, GpioReg::InterruptEnable,
          GpioReg::GpeStatus, GpioReg::GpeEnable, GpioReg::SmiStatus, GpioReg::SmiEnable,
          GpioReg::NmiStatus, GpioReg::NmiEnable, GpioReg::PadConfigLock, GpioReg::OutputLock}) {
      const uint16_t field = FieldOf(layout, reg);
      if (field == kNone) continue;
      uint32_t value = 0;
      if (reg == GpioReg::HostOwnership) value = Lookup(config.hostOwnership, g);
      if (reg == GpioReg::PadConfigLock) value = Lookup(config.padConfigLock, g);
      if (reg == GpioReg::OutputLock) value = Lookup(config.outputLock, g);
      c.Add(field, {reg, group, 0, value});
    }
    for (uint16_t n = 0; n < layout.padCount; ++n) {
      auto it = config.padConfig.find(PadId(g, n));
      for (uint16_t dw = 0; dw < 4; ++dw) {
        const uint32_t value = it == config.padConfig.end() ? 0 : it->second[dw];
        c.Add(uint16_t(layout.padConfig + n * 16 + dw * 4),
              {GpioReg::PadConfig, group, uint16_t(n * 4 + dw), value});
      }
      if (it != config.padConfig.end()) initialLevels_[PadId(g, n)] = uint8_t(it->second[0] & 1);
    }
  }
  // Each community maps 0x10000 bytes of memory under a name such as "gpio-6E".
  for (auto& c : communities_) {
    char name[16];
    std::snprintf(name, sizeof name, "gpio-%02X", c->port());
    board.bus.Map(Space::Mem, kPcrBase + (uint64_t(c->port()) << 16), 0x10000, c.get(), name);
  }
}

// Unmaps the same bases the constructor mapped, so the bus no longer routes accesses to destroyed
// communities.
GpioCommunities::~GpioCommunities() {
  for (auto& c : communities_) board_.bus.Unmap(Space::Mem, kPcrBase + (uint64_t(c->port()) << 16));
}

// After this, sideband messages to ports 0x69-0x6E reach each community's SidebandMessage.
void GpioCommunities::AttachTo(SidebandBridge& bridge) {
  for (auto& c : communities_) bridge.Attach(c->port(), *c);
}

GpioCommunities::Community* GpioCommunities::CommunityOf(uint8_t port) const {
  if (port < kFirstPort || port > kLastPort) return nullptr;
  return communities_[port - kFirstPort].get();
}

// Takes the group from bits 16-20 and the pad from bits 0-8, and throws std::out_of_range for a
// pad or dword the layout lacks. Example: group 2, pad 3, dword 1 gives 0x9A0 + 48 + 4 = 0x9D4 in
// port 0x6E.
GpioCommunities::Location GpioCommunities::Locate(uint32_t pad, unsigned dword) const {
  const uint32_t g = (pad >> 16) & 0x1F;
  const uint32_t n = pad & 0x1FF;
  if (g >= kGpioGroupLayout.size() || n >= kGpioGroupLayout[g].padCount || dword > 3) {
    throw std::out_of_range("no such GPIO pad: " + std::to_string(pad));
  }
  const GpioGroupLayout& layout = kGpioGroupLayout[g];
  return {CommunityOf(layout.port), uint16_t(layout.padConfig + n * 16 + dword * 4)};
}

uint32_t GpioCommunities::PadDword(uint32_t pad, unsigned dword) const {
  Location at = Locate(pad, dword);
  // Locate has checked the pad, so the dword's register exists.
  return at.community->Find(at.offset)->value;
}

uint32_t GpioCommunities::GroupRegister(uint32_t groupIndex, GpioReg reg, unsigned index) const {
  if (groupIndex >= kGpioGroupLayout.size() || reg == GpioReg::PadConfig) {
    throw std::out_of_range("no such GPIO group register");
  }
  const GpioGroupLayout& layout = kGpioGroupLayout[groupIndex];
  const uint16_t field = FieldOf(layout, reg);
  if (field == kNone) throw std::out_of_range("the group has no such register");
  // index selects a later dword of a register that spans more than 32 pads' worth of bits;
  // Register returns 0 for an offset with no register.
  return Register(layout.port, uint16_t(field + index * 4));
}

uint32_t GpioCommunities::Register(uint8_t port, uint16_t offset) const {
  const Community* c = CommunityOf(port);
  const Community::Reg* reg = c ? c->Find(offset) : nullptr;
  return reg ? reg->value : 0;
}

// Sets the value directly, without WriteBits: no guards apply and no drop or output change is
// recorded.
void GpioCommunities::SetRegister(uint8_t port, uint16_t offset, uint32_t value) {
  Community* c = CommunityOf(port);
  Community::Reg* reg = c ? c->Find(offset) : nullptr;
  if (reg == nullptr) throw std::out_of_range("no such GPIO register");
  reg->value = value;
}

// Clears out first, then lists every register in community and offset order, the order Restore
// expects.
void GpioCommunities::Registers(std::vector<RegisterValue>& out) const {
  out.clear();
  for (const auto& c : communities_) c->Save(out);
}

void GpioCommunities::Restore(const std::vector<RegisterValue>& registers) {
  size_t at = 0;
  for (const auto& c : communities_) c->Restore(registers, at);
  // A list longer than this layout's registers is rejected as well.
  if (at != registers.size()) throw std::invalid_argument("GPIO register list of another layout");
}

std::vector<GpioOutputChange> GpioCommunities::OutputChangesOf(uint32_t pad) const {
  std::vector<GpioOutputChange> changes;
  for (const GpioOutputChange& c : outputChanges_) {
    if (c.pad == pad) changes.push_back(c);
  }
  return changes;
}

// Locate is called only to throw for an unknown pad. Each signal starts at the configured initial
// level, 0 if none was configured, and takes every recorded change of that pad in order, S3 resets
// included.
std::vector<VcdSignal> GpioCommunities::OutputSignals(const std::vector<uint32_t>& pads) const {
  std::vector<VcdSignal> signals;
  for (uint32_t pad : pads) {
    Locate(pad, 0);
    VcdSignal signal;
    char name[32];
    std::snprintf(name, sizeof name, "pad_%08X", pad);
    signal.name = name;
    auto initial = initialLevels_.find(pad);
    signal.initial = initial == initialLevels_.end() ? 0 : initial->second;
    for (const GpioOutputChange& c : outputChanges_) {
      if (c.pad == pad) signal.changes.push_back({c.ps, c.level});
    }
    signals.push_back(std::move(signal));
  }
  return signals;
}

// PadRstCfg is bits 30-31 of dword 0; the result is true when that reset is not one S3 asserts,
// according to the table below.
bool GpioCommunities::PadKeepsStateInS3(uint32_t pad, uint32_t dw0) {
  const uint32_t padRstCfg = dw0 >> 30;
  // Group 8: 0 deep-sleep power loss, 1 host deep reset, 2 platform reset, 3 RSMRST#.
  // Other groups: 0 RSMRST#, 1 host deep reset, 2 platform reset, 3 reserved (taken as a reset
  // the sleep asserts: nothing promises it survives).
  if (((pad >> 16) & 0x1F) == 8) return padRstCfg == 0 || padRstCfg == 3;
  return padRstCfg == 0;
}

// Restores power-on values from powerOn, a list in the form Registers produces. Every dword of
// each pad whose PadRstCfg does not survive S3 is reset, with an output change logged where the
// level moves. Both lock registers of every group are reset. In groups with lost pads, those pads'
// bits in HOSTSW_OWN and the interrupt, SMI and NMI registers take power-on values too. Returns
// the reset pad ids in group and pad order.
std::vector<uint32_t> GpioCommunities::EnterS3(const std::vector<RegisterValue>& powerOn) {
  std::map<std::pair<uint8_t, uint16_t>, uint32_t> initial;
  for (const RegisterValue& r : powerOn) initial[{r.port, r.offset}] = r.value;
  auto powerOnValue = [&](uint8_t port, uint16_t offset) {
    auto it = initial.find({port, offset});
    if (it == initial.end()) throw std::invalid_argument("GPIO register list of another layout");
    return it->second;
  };
  std::vector<uint32_t> reset;
  const uint64_t ps = board_.clock.Picoseconds();
  for (uint32_t g = 0; g < kGpioGroupLayout.size(); ++g) {
    const GpioGroupLayout& layout = kGpioGroupLayout[g];
    Community& c = *CommunityOf(layout.port);
    uint32_t lost = 0;  // bit n: pad n of the group resets
    for (uint16_t n = 0; n < layout.padCount; ++n) {
      const uint32_t pad = PadId(g, n);
      const uint16_t dw0 = uint16_t(layout.padConfig + n * 16);
      if (PadKeepsStateInS3(pad, c.Find(dw0)->value)) continue;
      // n stays below 32, since no group has more than 28 pads.
      lost |= 1u << n;
      reset.push_back(pad);
      const uint8_t levelBefore = uint8_t(c.Find(dw0)->value & 1);
      for (uint16_t dw = 0; dw < 4; ++dw)
        c.Find(uint16_t(dw0 + dw * 4))->value = powerOnValue(layout.port, uint16_t(dw0 + dw * 4));
      const uint8_t level = uint8_t(c.Find(dw0)->value & 1);
      if (level != levelBefore) outputChanges_.push_back(GpioOutputChange{ps, pad, level});
    }
    // The lock registers are the community's, not the pads': the platform reset S3 asserts
    // clears them whatever a pad's PadRstCfg says.
    for (GpioReg reg : {GpioReg::PadConfigLock, GpioReg::OutputLock}) {
      const uint16_t field = FieldOf(layout, reg);
      if (field != kNone) c.Find(field)->value = powerOnValue(layout.port, field);
    }
    if (lost == 0) continue;
    for (GpioReg reg :
         {GpioReg::HostOwnership, GpioReg::InterruptStatus, GpioReg::InterruptEnable,
          GpioReg::SmiStatus, GpioReg::SmiEnable, GpioReg::NmiStatus, GpioReg::NmiEnable}) {
      const uint16_t field = FieldOf(layout, reg);
      if (field == kNone) continue;
      Community::Reg& r = *c.Find(field);
      // Only the lost pads' bits take power-on values; the kept pads' bits stay as they are.
      r.value = (r.value & ~lost) | (powerOnValue(layout.port, field) & lost);
    }
  }
  return reset;
}

// Example: group 5, pad 12 gives "grp5 pad12".
std::string GpioCommunities::PadName(uint32_t pad) {
  return "grp" + std::to_string((pad >> 16) & 0x1F) + " pad" + std::to_string(pad & 0x1FF);
}

GpioCommunities& AddGpioCommunities(Board& board, const GpioModelConfig& config,
                                    SidebandBridge* bridge) {
  // Created through board.Own and returned by reference; sideband access is attached only when a
  // bridge is given.
  GpioCommunities& gpio = board.Own<GpioCommunities>(board, config);
  if (bridge != nullptr) gpio.AttachTo(*bridge);
  return gpio;
}

}  // namespace sim
