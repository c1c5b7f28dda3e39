// One simulated board: clock, trace, bus, processor state, PCI functions and whatever device
// and firmware-core models a scenario adds. While a Board exists it is the target of the
// simulated platform access backend.
#pragma once
#include <stdint.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/memory_map.h"
#include "sim/bus.h"
#include "sim/trace.h"

namespace sim {

// A PCI function's 4 KiB configuration space, reached through ECAM (and, for the LPC/eSPI
// bridge, the 0xCF8/0xCFC mechanism). Subclasses give registers behaviour.
class PciFunction : public Device {
 public:
  PciFunction(uint16_t vendorId, uint16_t deviceId);
  uint64_t Read(Space space, uint64_t offset, unsigned width) override;
  void Write(Space space, uint64_t offset, unsigned width, uint64_t value) override;
  std::string RegisterName(Space space, uint64_t offset, unsigned width) const override;
  const RegisterFields* Fields(Space space, uint64_t offset, unsigned width) const override;
  // The stored configuration (all ones while hidden).
  bool Holds(Space space, uint64_t offset, unsigned width, uint64_t& value) const override;

  // A hidden function reads all ones and ignores writes, as if absent.
  bool hidden = false;
  uint8_t config[4096] = {};

  uint64_t Get(uint64_t offset, unsigned width) const;
  void Set(uint64_t offset, unsigned width, uint64_t value);

 protected:
  // Hooks for registers with behaviour; the defaults are plain storage.
  virtual uint64_t ConfigRead(uint64_t offset, unsigned width) { return Get(offset, width); }
  virtual void ConfigWrite(uint64_t offset, unsigned width, uint64_t value) {
    Set(offset, width, value);
  }
  virtual std::string ConfigRegisterName(uint64_t offset, unsigned width) const;
  // The fields of a configuration register; the default knows the command register.
  virtual const RegisterFields* ConfigFields(uint64_t offset, unsigned width) const;
};

// Header registers every function has (PCI Local Bus Specification).
inline constexpr uint64_t kPciCommandRegister = 0x04;
inline constexpr uint64_t kPciBar0Register = 0x10;
inline constexpr uint64_t kPciBar1Register = 0x14;

// The command register's bits (PCI Local Bus Specification), for its 8- and 16-bit accesses.
extern const RegisterFields kPciCommandFields;

// One call of a firmware-core service or protocol, as every core model records it: the PEI,
// DXE and SMM cores, the S3 save-state protocols, the SMBIOS protocol and the SMM dispatchers'
// handler calls. The trace gets a note of it ("DXE LocateProtocol EFI_SMBIOS_PROTOCOL ->
// EFI_SUCCESS"); the summary, its list of failures and the models' own tests read these
// records (the models keep no call log of their own).
struct CoreCall {
  uint64_t ps;          // simulated time of the call
  std::string core;     // "PEI", "DXE", "SMM"
  std::string service;  // "GetVariable", "LocateProtocol", "EFI_SMBIOS_PROTOCOL.Add", ...
  std::string details;  // its arguments and what it handed back, readable
  uint64_t status;      // in the 64-bit form (a PEI status widened)
  std::string step;     // the course step and the module it happened in
  std::string module;
  // What the call names and hands over, as values (views read these, never the details text):
  // the variable, protocol or PPI it names; GetVariable's DataSize in and out (out: the size
  // returned, or the size needed on EFI_BUFFER_TOO_SMALL); a handle passed in and the one the
  // service handed back (SMBIOS Add).
  std::string object = {};
  std::optional<uint64_t> sizeAsked = {}, sizeReturned = {};
  std::optional<uint64_t> handlePassed = {}, handleReturned = {};
  uint64_t microseconds = 0;  // a Stall (PEI or DXE): the time asked for
  bool Failed() const { return (status >> 63) != 0; }
  // "DXE LocateProtocol EFI_SMBIOS_PROTOCOL -> EFI_NOT_FOUND", as the trace note says it.
  std::string Text() const;
};

class Board {
 public:
  Board();
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  static Board& Active();
  // The active board, or null where a model runs without one (a test of the model alone).
  static Board* ActiveOrNull();

  Clock clock;
  Trace trace;
  Bus bus{clock, trace};

  // Processor state reached by the backend.
  bool interruptsEnabled = true;
  uintptr_t idtBase = 0;
  uint64_t pauseCount = 0;
  // What one iteration of the firmware's busy-wait loop (nop, dec, jnz) costs in simulated
  // time: the firmware counts 1800 iterations per microsecond.
  static constexpr uint64_t kDefaultSpinIterationPs = 556;
  uint64_t spinIterationPs = kDefaultSpinIterationPs;
  // The firmware's busy-wait loop: time passes and the wait is traced, nothing is accessed.
  void BusyWait(uint32_t iterations);

  // Every core call in program order (see CoreCall); RecordCall also notes it in the trace.
  std::vector<CoreCall> calls;
  // Both return the record so the caller can add the call's values.
  CoreCall& RecordCall(std::string core, std::string service, std::string details, uint64_t status);
  // The same at a given time (a call that made time pass is recorded at its start); noted false
  // leaves the note out where the trace shows the call otherwise (a stall's wait record).
  CoreCall& RecordCallAt(uint64_t ps, std::string core, std::string service, std::string details,
                         uint64_t status, bool noted = true);
  // The calls of one service ("Stall", "EFI_S3_SAVE_STATE_PROTOCOL.Write") of one core ("PEI",
  // "DXE", "SMM"), in program order.
  std::vector<CoreCall> CallsTo(const std::string& core, const std::string& service) const;

  // Keeps a model alive for the board's lifetime.
  template <typename T, typename... Args>
  T& Own(Args&&... args) {
    auto model = std::make_unique<T>(std::forward<Args>(args)...);
    T& ref = *model;
    owned_.push_back(std::unique_ptr<void, void (*)(void*)>(
        model.release(), [](void* p) { delete static_cast<T*>(p); }));
    return ref;
  }

  // Maps a function of bus 0 into the ECAM window and remembers it for other mechanisms.
  void AddPciFunction(uint32_t device, uint32_t function, PciFunction& model, std::string name);
  // The function at a PciRegAddress of its register 0 (bus << 20 | dev << 15 | fn << 12).
  PciFunction* PciFunctionAt(uint32_t pciRegAddress);

 private:
  class CpuState;
  std::vector<std::unique_ptr<void, void (*)(void*)>> owned_;
  std::map<uint32_t, PciFunction*> pci_;
  Board* previous_;
};

inline constexpr uint64_t kEcamBase = fw::PciEcamBase;

}  // namespace sim
