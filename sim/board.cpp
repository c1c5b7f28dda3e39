/*
 * Implements the board's record of core calls, the processor pseudo-device, plain PCI
 * configuration storage and the registry of the active board. Constructing a Board makes it the
 * active one and keeps the board that was active before, which the destructor puts back, so boards
 * nest like a stack and must be destroyed in reverse order of creation. Core models record each
 * service call with RecordCall, stamped with the clock's time and the trace's current step and
 * module, and CallsTo filters those records. PCI functions are mapped into the ECAM window on the
 * bus and also indexed by their register-0 address, so PciFunctionAt finds a function from any of
 * its register addresses.
 */
#include "sim/board.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sim/text.h"

namespace sim {

namespace {
// The newest Board still alive; null while none exists.
Board* g_active = nullptr;

}  // namespace

// Empty details add no second space: core "PEI", service "Stall" and no details give "PEI Stall ->
// " followed by the status text.
std::string CoreCall::Text() const {
  return core + " " + service + (details.empty() ? "" : " " + details) + " -> " +
         StatusText(status);
}

CoreCall& Board::RecordCall(std::string core, std::string service, std::string details,
                            uint64_t status) {
  return RecordCallAt(clock.Picoseconds(), std::move(core), std::move(service), std::move(details),
                      status);
}

CoreCall& Board::RecordCallAt(uint64_t ps, std::string core, std::string service,
                              std::string details, uint64_t status, bool noted) {
  // The returned reference points into the vector, so the next recorded call can invalidate it;
  // callers add the call's values before recording another.
  calls.push_back(CoreCall{ps, std::move(core), std::move(service), std::move(details), status,
                           trace.step(), trace.module()});
  if (noted) trace.Note(ps, calls.back().Text());
  return calls.back();
}

// Returns copies, so later changes to the records do not show in the result.
std::vector<CoreCall> Board::CallsTo(const std::string& core, const std::string& service) const {
  std::vector<CoreCall> found;
  for (const CoreCall& c : calls) {
    if (c.core == core && c.service == service) found.push_back(c);
  }
  return found;
}

// The interrupt flag as a one-byte register of the processor pseudo-device.
class Board::CpuState : public Device {
 public:
  explicit CpuState(Board& board) : board_(board) {}
  // Space, offset and width are ignored: any access reads the flag as 0 or 1.
  uint64_t Read(Space, uint64_t, unsigned) override { return board_.interruptsEnabled ? 1 : 0; }
  void Write(Space, uint64_t, unsigned, uint64_t value) override {
    // Any nonzero value enables interrupts.
    board_.interruptsEnabled = value != 0;
  }
  std::string RegisterName(Space, uint64_t, unsigned) const override { return "IF"; }

 private:
  Board& board_;
};

// The rest of the configuration starts zeroed; the IDs are stored little-endian at offsets 0 and
// 2.
PciFunction::PciFunction(uint16_t vendorId, uint16_t deviceId) {
  Set(0x00, 2, vendorId);
  Set(0x02, 2, deviceId);
}

uint64_t PciFunction::Get(uint64_t offset, unsigned width) const {
  uint64_t value = 0;
  // Bytes beyond the 4096-byte space read as zero: Get(0xFFE, 4) returns only the last two bytes,
  // in its low 16 bits.
  for (unsigned i = 0; i < width && offset + i < sizeof config; ++i)
    value |= uint64_t(config[offset + i]) << (8 * i);
  return value;
}

void PciFunction::Set(uint64_t offset, unsigned width, uint64_t value) {
  for (unsigned i = 0; i < width && offset + i < sizeof config; ++i)
    config[offset + i] = uint8_t(value >> (8 * i));
}

uint64_t PciFunction::Read(Space, uint64_t offset, unsigned width) {
  // A hidden function answers all ones without calling ConfigRead, so a subclass's read behaviour
  // does not run.
  if (hidden) return AllOnes(width);
  return ConfigRead(offset, width);
}

void PciFunction::Write(Space, uint64_t offset, unsigned width, uint64_t value) {
  if (!hidden) ConfigWrite(offset, width, value);
}

std::string PciFunction::RegisterName(Space, uint64_t offset, unsigned width) const {
  return ConfigRegisterName(offset, width);
}

const RegisterFields kPciCommandFields = {"",
                                          {{"IoSpace", 0, 1},
                                           {"MemorySpace", 1, 1},
                                           {"BusMaster", 2, 1},
                                           {"SpecialCycles", 3, 1},
                                           {"MemWriteInvalidate", 4, 1},
                                           {"VgaPaletteSnoop", 5, 1},
                                           {"ParityErrorResponse", 6, 1},
                                           {"SerrEnable", 8, 1},
                                           {"FastBackToBack", 9, 1},
                                           {"InterruptDisable", 10, 1}}};

const RegisterFields* PciFunction::Fields(Space, uint64_t offset, unsigned width) const {
  return ConfigFields(offset, width);
}

bool PciFunction::Holds(Space, uint64_t offset, unsigned width, uint64_t& value) const {
  // Always true; reads plain storage through Get, not ConfigRead, so a subclass's computed read
  // value is not what this reports.
  value = hidden ? AllOnes(width) : Get(offset, width);
  return true;
}

const RegisterFields* PciFunction::ConfigFields(uint64_t offset, unsigned width) const {
  // Only an access at the command register of 16 bits or less has fields.
  if (offset != kPciCommandRegister || width > 2) return nullptr;
  if (width == 2) return &kPciCommandFields;
  // A byte access keeps only fields whose low bit is below 8, dropping SerrEnable, FastBackToBack
  // and InterruptDisable; the table is static so the pointer outlives the trace, as Device::Fields
  // requires.
  static const RegisterFields kLowByte = [] {
    RegisterFields low;
    for (const Field& f : kPciCommandFields.fields)
      if (f.low < 8) low.fields.push_back(f);
    return low;
  }();
  return &kLowByte;
}

std::string PciFunction::ConfigRegisterName(uint64_t offset, unsigned) const {
  switch (offset) {
    case 0x00:
      return "VID";
    case 0x02:
      return "DID";
    case kPciCommandRegister:
      return "CMD";
    case 0x06:
      return "STS";
    case kPciBar0Register:
      return "BAR0";
    case kPciBar1Register:
      return "BAR1";
    default:
      return "cfg" + Hex(offset, 2);
  }
}

// The processor state is owned by the board and answers one byte at address 0 of the Cpu space.
Board::Board() : previous_(g_active) {
  g_active = this;
  CpuState& cpu = Own<CpuState>(*this);
  bus.Map(Space::Cpu, 0, 1, &cpu, "cpu");
}

Board::~Board() { g_active = previous_; }

Board* Board::ActiveOrNull() { return g_active; }

Board& Board::Active() {
  // Throws where no board exists; ActiveOrNull serves callers that may run without one.
  if (g_active == nullptr) throw std::logic_error("no simulated board is active");
  return *g_active;
}

void Board::BusyWait(uint32_t iterations) {
  // Zero iterations pass no time and leave no trace record.
  if (iterations == 0) return;
  const uint64_t start = clock.Picoseconds();
  // Widened before the multiply; 1800 iterations at 556 ps give 1,000,800 ps, just over a
  // microsecond.
  clock.AdvancePs(uint64_t(iterations) * spinIterationPs);
  trace.Wait(Event::BusyWait, start, clock.Picoseconds(), iterations,
             "busy-wait " + std::to_string(iterations) + " iterations");
}

void Board::AddPciFunction(uint32_t device, uint32_t function, PciFunction& model,
                           std::string name) {
  // Bus 0 only: device 31, function 0 gives 0xF8000, mapped at kEcamBase + 0xF8000 for 0x1000
  // bytes.
  uint32_t reg0 = device << 15 | function << 12;
  pci_[reg0] = &model;
  bus.Map(Space::Mem, kEcamBase + reg0, 0x1000, &model, std::move(name));
}

PciFunction* Board::PciFunctionAt(uint32_t pciRegAddress) {
  // Clearing the low 12 bits drops the register offset, so 0xF8004 finds the function at 0xF8000;
  // bus bits stay, so an address on another bus matches nothing added here.
  auto it = pci_.find(pciRegAddress & ~0xFFFu);
  return it == pci_.end() ? nullptr : it->second;
}

}  // namespace sim
