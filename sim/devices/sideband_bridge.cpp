/*
 * Models the sideband mailbox as a PCI function. The address, extended address, routing and data
 * registers are stored as written, and a write that sets the status busy bit calls Start, which
 * records a message in messages_. Status reads then go through StatusBusyOnRead, which keeps busy
 * for busyReads reads (or indefinitely, per the config switches). On the first read that finds
 * busy clear, it calls Complete, which applies a forced or unclaimed response or delivers the
 * message to the attached target. running_ and remainingBusyReads_ carry the state between these
 * calls, and one message runs at a time.
 */
#include "sim/devices/sideband_bridge.h"

namespace sim {

namespace {
constexpr uint16_t kBusy = 0x0001;
constexpr uint16_t kResponseBits = 0x0006;

bool Covers(uint64_t offset, unsigned width, uint64_t reg) {
  // True when the access of width bytes at offset includes byte reg. For example, a 4-byte access
  // at 0xD8 covers kStatus, but one at 0xD4 does not.
  return offset <= reg && reg < offset + width;
}

bool IsReadOpcode(uint8_t opcode) { return opcode == 0x00 || opcode == 0x04 || opcode == 0x06; }
}  // namespace

const char* SidebandOpcodeName(uint8_t opcode) {
  switch (opcode) {
    case 0x00:
      return "MemoryRead";
    case 0x01:
      return "MemoryWrite";
    case 0x04:
      return "ConfigRead";
    case 0x05:
      return "ConfigWrite";
    case 0x06:
      return "PrivateRead";
    case 0x07:
      return "PrivateWrite";
    case 0x13:
      return "GpioLockUnlock";
    default:
      return "?";
  }
}

SidebandBridge::SidebandBridge(Board& board, SidebandConfig cfg)
    : PciFunction(cfg.vendorId, cfg.deviceId), config(std::move(cfg)), board_(board) {
  hidden = !config.present;
}

void SidebandBridge::Attach(uint8_t port, SidebandTarget& target) { targets_[port] = &target; }

uint16_t SidebandBridge::StatusValue() const {
  // Mirrors StatusBusyOnRead's decision without its side effects: no read is counted and no
  // message completes.
  const bool busy =
      running_ ? config.busyAfterStart || remainingBusyReads_ > 0 : config.busyBeforeStart;
  return uint16_t(Get(kStatus, 2) | (busy ? kBusy : 0));
}

bool SidebandBridge::StatusBusyOnRead(uint64_t readPs) {
  ++statusReads_;
  if (!running_) return config.busyBeforeStart;
  if (config.busyAfterStart) return true;
  // With busyReads 2, the first two status reads after a start see busy, and the third completes
  // the message.
  if (remainingBusyReads_ > 0) {
    --remainingBusyReads_;
    return true;
  }
  Complete(readPs);
  return false;
}

uint64_t SidebandBridge::ConfigRead(uint64_t offset, unsigned width) {
  // The bus stamps the read with the time it starts; a message it completes ends then too.
  const uint64_t readPs = board_.clock.Picoseconds();
  // Every mailbox access costs accessPs of simulated time. readPs is taken before that, so a
  // completion is stamped at the read's start.
  board_.clock.AdvancePs(config.accessPs);
  // The firmware's polling read: kept short, it runs up to 2 x 0x0FFFFFFF times per message.
  if (offset == kStatus && width == 2) {
    const bool busy = StatusBusyOnRead(readPs);
    const uint16_t stored =
        uint16_t(PciFunction::config[kStatus] | PciFunction::config[kStatus + 1] << 8);
    return busy ? stored | kBusy : stored & ~kBusy;
  }
  if (Covers(offset, width, kStatus)) {
    const bool busy = StatusBusyOnRead(readPs);
    uint64_t value = Get(offset, width);
    // A wider access that includes the status word gets the busy bit at its position in the value.
    // For example, a 4-byte read at 0xD6 places it at bit (0xD8 - 0xD6) * 8 = 16.
    const uint64_t busyBit = uint64_t(kBusy) << ((kStatus - offset) * 8);
    return busy ? value | busyBit : value & ~busyBit;
  }
  return Get(offset, width);
}

void SidebandBridge::ConfigWrite(uint64_t offset, unsigned width, uint64_t value) {
  board_.clock.AdvancePs(config.accessPs);
  if (!Covers(offset, width, kStatus)) {
    Set(offset, width, value);
    return;
  }
  const unsigned shift = unsigned(kStatus - offset) * 8;
  const uint16_t written = uint16_t(value >> shift);
  // Busy and response bits belong to the hardware; writing 1 to busy starts a message.
  const uint16_t kept = uint16_t(Get(kStatus, 2)) & kResponseBits;
  Set(offset, width, value);
  // Software sets only the bits other than busy and response. Response keeps the hardware's value,
  // and busy is stored clear, because reads derive it from running_.
  Set(kStatus, 2, (written & ~(kBusy | kResponseBits)) | kept);
  // A busy write while a message is running neither starts a second message nor restarts the busy
  // count.
  if ((written & kBusy) != 0 && !running_) Start();
}

void SidebandBridge::Start() {
  const uint32_t address = uint32_t(Get(kAddress, 4));
  SidebandMessage message{};
  message.startPs = board_.clock.Picoseconds();
  message.port = uint8_t(address >> 24);
  // The offset places the extended address above the address register's low 16 bits. The port id
  // comes from that register's top byte.
  message.offset = Get(kExtAddress, 4) << 16 | (address & 0xFFFF);
  message.opcode = uint8_t(Get(kStatus + 1, 1));
  message.routing = uint16_t(Get(kRouting, 2));
  message.data = uint32_t(Get(kData, 4));
  message.response = 4;
  message.module = board_.trace.module();
  messages_.push_back(message);
  running_ = true;
  remainingBusyReads_ = config.busyReads;
}

void SidebandBridge::Complete(uint64_t readPs) {
  SidebandMessage& message = messages_.back();
  const size_t index = messages_.size() - 1;
  // Forced responses apply by message index and are masked to 2 bits. For example, responses {2,
  // 0} fail the first message with 2 and let the second reach its endpoint.
  uint8_t response = index < config.responses.size() ? config.responses[index] & 3 : 0;
  uint32_t data = message.data;
  if (response == 0) {
    auto target = targets_.find(message.port);
    response = target == targets_.end()
                   ? config.unclaimedResponse & 3
                   : target->second->SidebandMessage(message.opcode, message.offset, data) & 3;
  }
  // Only a successful read opcode writes the endpoint's data back to the data register. The result
  // records whatever that register then holds.
  if (response == 0 && IsReadOpcode(message.opcode)) Set(kData, 4, data);
  message.result = uint32_t(Get(kData, 4));
  message.response = response;
  message.completed = true;
  message.endPs = readPs;
  running_ = false;
  // The busy and response bits are rewritten with the new response in bits 1-2, and the other
  // status bits stay as stored.
  Set(kStatus, 2, (Get(kStatus, 2) & ~uint64_t(kBusy | kResponseBits)) | uint16_t(response << 1));
}

namespace {
// The mailbox registers' fields: the target port id and register offset, the status and
// command word, and the routing word.
const RegisterFields kSbiAddressFields = {"", {{"PortId", 24, 8}, {"Offset", 0, 16}}};
const RegisterFields kSbiExtAddressFields = {"", {{"ExtOffset", 0, 32}}};
const RegisterFields kSbiStatusFields = {
    "",
    {{"Busy", 0, 1},
     {"Response",
      1,
      2,
      0,
      {{0, "success"}, {1, "failed"}, {2, "no response"}, {3, "failed"}},
      true},
     {"Posted", 7, 1},
     {"Opcode",
      8,
      8,
      0,
      {{0x00, "MemoryRead"},
       {0x01, "MemoryWrite"},
       {0x04, "ConfigRead"},
       {0x05, "ConfigWrite"},
       {0x06, "PrivateRead"},
       {0x07, "PrivateWrite"},
       {0x13, "GpioLockUnlock"}}}}};
const RegisterFields kSbiRoutingFields = {"", {{"ByteEnables", 12, 4}, {"Low", 0, 12}}};
}  // namespace

const RegisterFields* SidebandBridge::ConfigFields(uint64_t offset, unsigned width) const {
  if (offset == kAddress && width == 4) return &kSbiAddressFields;
  if (offset == kExtAddress && width == 4) return &kSbiExtAddressFields;
  if (offset == kStatus && width == 2) return &kSbiStatusFields;
  if (offset == kRouting && width == 2) return &kSbiRoutingFields;
  return PciFunction::ConfigFields(offset, width);
}

bool SidebandBridge::Holds(Space space, uint64_t offset, unsigned width, uint64_t& value) const {
  // A hidden bridge, and any register other than the status word, reports what the base function
  // holds.
  if (hidden || offset != kStatus || width != 2)
    return PciFunction::Holds(space, offset, width, value);
  value = StatusValue();
  return true;
}

const char* SidebandBridge::MailboxRegisterName(uint64_t offset) {
  switch (offset) {
    case kAddress:
      return "SBI_ADDR";
    case kData:
      return "SBI_DATA";
    case kStatus:
      return "SBI_STAT";
    case kRouting:
      return "SBI_ROUTE";
    case kExtAddress:
      return "SBI_EXTADDR";
    default:
      return nullptr;
  }
}

std::string SidebandBridge::ConfigRegisterName(uint64_t offset, unsigned width) const {
  const char* name = MailboxRegisterName(offset);
  return name ? name : PciFunction::ConfigRegisterName(offset, width);
}

SidebandBridge& AddSidebandBridge(Board& board, const SidebandConfig& config) {
  SidebandBridge& bridge = board.Own<SidebandBridge>(board, config);
  board.AddPciFunction(SidebandBridge::kDevice, SidebandBridge::kFunction, bridge, "sbi-0:31.1");
  return bridge;
}

}  // namespace sim
