// The sideband bridge at bus 0, device 31, function 1: a mailbox in its configuration space
// carries messages to the PCH endpoints on the sideband network. The busy bit stays set for a
// configurable number of status reads after a start; the endpoint's answer lands in bits 1-2.
#pragma once
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "sim/board.h"

namespace sim {

// An endpoint of the sideband network (a port id). Returns the 2-bit response; read opcodes
// put their result into data.
class SidebandTarget {
 public:
  virtual ~SidebandTarget() = default;
  virtual uint8_t SidebandMessage(uint8_t opcode, uint64_t offset, uint32_t& data) = 0;
};

struct SidebandConfig {
  // false: the bridge is hidden and its configuration space reads all ones (taken at
  // construction; the bridge's `hidden` member changes it later).
  bool present = true;
  uint16_t vendorId = 0x8086;
  uint16_t deviceId = 0x31D4;
  uint32_t busyReads = 2;        // status reads that still see busy after a message is started
  bool busyBeforeStart = false;  // the mailbox is never idle: every wait before a start times out
  bool busyAfterStart = false;   // a started message never completes
  // Responses forced on the first messages, in order: 1-3 fail the message without delivering
  // it, 0 lets the endpoint answer. Later messages are answered by the endpoint.
  std::vector<uint8_t> responses = {};
  uint8_t unclaimedResponse = 2;  // answer for a port id no endpoint is attached to
  uint64_t accessPs = 100000;     // simulated duration of one mailbox register access
};

// One message as the bridge carried it.
struct SidebandMessage {
  uint64_t startPs;  // the write that set the busy bit
  uint64_t endPs;    // the status read that found it clear (0 while not completed)
  uint8_t port;
  uint64_t offset;  // extended address << 16 | low 16 bits of the address register
  uint8_t opcode;
  uint16_t routing;
  uint32_t data;     // data register at the start
  uint32_t result;   // data register after completion (read opcodes)
  uint8_t response;  // 0-3, or 4 while not completed
  bool completed;
  std::string module;  // what sent it
};

class SidebandBridge : public PciFunction {
 public:
  static constexpr uint32_t kDevice = 31;
  static constexpr uint32_t kFunction = 1;
  static constexpr uint64_t kAddress = 0xD0;
  static constexpr uint64_t kData = 0xD4;
  static constexpr uint64_t kStatus = 0xD8;
  static constexpr uint64_t kRouting = 0xDA;
  static constexpr uint64_t kExtAddress = 0xDC;

  SidebandBridge(Board& board, SidebandConfig config = {});
  // "SBI_STAT" and the other mailbox registers' names; null for any other offset.
  static const char* MailboxRegisterName(uint64_t offset);

  void Attach(uint8_t port, SidebandTarget& target);

  SidebandConfig config;  // behaviour switches may be changed between accesses
  const std::vector<SidebandMessage>& messages() const { return messages_; }
  uint64_t statusReads() const { return statusReads_; }
  bool running() const { return running_; }
  // The status register as stored, without the side effects of a read.
  uint16_t StatusValue() const;
  // For the trace: the status register with its busy bit as StatusValue gives it.
  bool Holds(Space space, uint64_t offset, unsigned width, uint64_t& value) const override;

 protected:
  uint64_t ConfigRead(uint64_t offset, unsigned width) override;
  void ConfigWrite(uint64_t offset, unsigned width, uint64_t value) override;
  std::string ConfigRegisterName(uint64_t offset, unsigned width) const override;
  const RegisterFields* ConfigFields(uint64_t offset, unsigned width) const override;

 private:
  void Start();
  // readPs: the time of the status read that finds the message done, as the trace records it.
  void Complete(uint64_t readPs);
  bool StatusBusyOnRead(uint64_t readPs);

  Board& board_;
  std::map<uint8_t, SidebandTarget*> targets_;
  std::vector<SidebandMessage> messages_;
  uint64_t statusReads_ = 0;
  uint32_t remainingBusyReads_ = 0;
  bool running_ = false;
};

// Creates the bridge (owned by the board) and maps it into ECAM at 0:31.1.
SidebandBridge& AddSidebandBridge(Board& board, const SidebandConfig& config = {});

const char* SidebandOpcodeName(uint8_t opcode);

}  // namespace sim
