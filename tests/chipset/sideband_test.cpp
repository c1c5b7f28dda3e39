// The sideband mailbox against the simulated bridge: refusals, the register sequence of one
// message and response mapping. Both busy-waits at the full poll limit are in
// sideband_timeout_test.cpp.
#include "chipset/sideband.h"

#include <gtest/gtest.h>

#include "tests/support/gpio_test_support.h"

namespace {

using fw::SbiExecute;
using fw::SbiOpcode;
using gpio_test::AccessList;
using gpio_test::GpioBoard;

// kUntouched is preset in response, so a test can tell whether SbiExecute wrote it.
constexpr uint8_t kUntouched = 0xAA;

// An endpoint that answers every message with response 0 and hands 0xC0FFEE01 to reads.
class Endpoint : public sim::SidebandTarget {
 public:
  // The endpoint logs the message with the data it arrived with. It then overwrites data, so a
  // read's result can be told apart from the value sent.
  uint8_t SidebandMessage(uint8_t opcode, uint64_t offset, uint32_t& data) override {
    received.push_back({opcode, offset, data});
    data = 0xC0FFEE01;
    return 0;
  }
  struct Message {
    uint8_t opcode;
    uint64_t offset;
    uint32_t data;
  };
  std::vector<Message> received;
};

TEST(SbiExecute, RefusedOpcodesTouchNothing) {
  // The list includes values that do not fit 8 bits and negative values. For each one the call
  // must return before any bus access and leave data and response as they were.
  for (int32_t opcode : {0x02, 0x03, 0x08, 0x0B, 0x12, 0x14, 0xFF, 0x113, -1, INT32_MIN}) {
    GpioBoard hw;
    uint32_t data = 0x12345678;
    uint8_t response = kUntouched;
    EXPECT_EQ(SbiExecute(0x6D, 0x90, SbiOpcode(opcode), data, response), fw::EFI_INVALID_PARAMETER)
        << opcode;
    EXPECT_TRUE(hw.board.trace.records().empty()) << opcode;
    EXPECT_EQ(response, kUntouched);
    EXPECT_EQ(data, 0x12345678u);
  }
}

TEST(SbiExecute, HiddenBridgeIsADeviceErrorBeforeAnyWrite) {
  GpioBoard hw({.present = false});
  uint32_t data = 0;
  uint8_t response = kUntouched;
  EXPECT_EQ(SbiExecute(0x6D, 0x90, fw::SbiGpioLockUnlock, data, response), fw::EFI_DEVICE_ERROR);
  // A hidden bridge reads all ones at the vendor ID, and that read is the only access made.
  EXPECT_EQ(AccessList(hw.board.trace), std::vector<std::string>{"R16 VID -> 0xFFFF"});
  EXPECT_EQ(response, kUntouched);
}

TEST(SbiExecute, MessageRegisterSequence) {
  GpioBoard hw;
  // Bits 3-7 set by someone else: 3-6 must survive, 7 must go.
  hw.bridge.Set(sim::SidebandBridge::kStatus, 2, 0x00F8);
  // The data is unchanged afterwards because a lock/unlock message sends data and never reads the
  // data register back.
  uint32_t data = 0x00000108;
  uint8_t response = kUntouched;
  // The trace shows the address written as port << 24 | offset. The status write keeps bits 3-6
  // (0x78), clears bit 7 and sets upper byte 0x13. Writing bit 0 starts the message, and the wait
  // ends when the bridge clears bit 0.
  EXPECT_EQ(SbiExecute(0x6D, 0x90, fw::SbiGpioLockUnlock, data, response), fw::EFI_SUCCESS);
  EXPECT_EQ(response, 0);
  EXPECT_EQ(data, 0x00000108u);
  const std::vector<std::string> expected = {
      "R16 VID -> 0x8086",          "R16 SBI_STAT -> 0x00F8",
      "W32 SBI_ADDR <- 0x6D000090", "W32 SBI_EXTADDR <- 0x00000000",
      "R16 SBI_STAT -> 0x00F8",     "W16 SBI_STAT <- 0x1378",
      "W16 SBI_ROUTE <- 0xF000",    "W32 SBI_DATA <- 0x00000108",
      "R16 SBI_STAT -> 0x1378",     "W16 SBI_STAT <- 0x1379",
      "R16 SBI_STAT -> 0x1379 x2",  // the bridge's default two busy reads
      "R16 SBI_STAT -> 0x1378",
  };
  EXPECT_EQ(AccessList(hw.board.trace), expected);
  // The message reached the community's pad-configuration lock of group 5.
  EXPECT_EQ(hw.gpio.Register(0x6D, 0x90), 0x108u);
}

TEST(SbiExecute, OffsetSplitsIntoAddressAndExtendedAddress) {
  struct Case {
    uint64_t offset;
    uint32_t address;
    uint32_t extended;
  };
  // The low 16 bits of the offset go to SBI_ADDR beside the port in bits 24-31, and bits 16-47 go
  // to SBI_EXTADDR. The last case shows that bits 48-63 are dropped, so it yields the same
  // registers as 0x123456789ABC.
  for (const Case& c : {Case{0x00000000FFFFull, 0xFFFF, 0}, Case{0x000000010000ull, 0x0000, 0x1},
                        Case{0x123456789ABCull, 0x9ABC, 0x12345678},
                        Case{0xFFFF123456789ABCull, 0x9ABC, 0x12345678}}) {
    GpioBoard hw;
    uint32_t data = 0;
    uint8_t response = kUntouched;
    SbiExecute(0x6A, c.offset, fw::SbiPrivateWrite, data, response);
    EXPECT_EQ(hw.bridge.Get(sim::SidebandBridge::kAddress, 4), uint64_t(c.address) | 0x6A000000)
        << std::hex << c.offset;
    EXPECT_EQ(hw.bridge.Get(sim::SidebandBridge::kExtAddress, 4), c.extended);
    ASSERT_EQ(hw.bridge.messages().size(), 1u);
    EXPECT_EQ(hw.bridge.messages()[0].offset, c.offset & 0xFFFFFFFFFFFFull);
  }
}

// With a forced response of 0 the endpoint answers. Any other forced response ends the message
// before the endpoint sees it: 1 and 3 map to EFI_DEVICE_ERROR, 2 to EFI_NO_RESPONSE.
TEST(SbiExecute, ResponsesAndData) {
  struct Case {
    SbiOpcode opcode;
    uint8_t forced;  // 0: the endpoint answers
    fw::EfiStatus status;
    uint32_t dataRegister;  // what the data register received before the start
    // Reads load 0 into the data register and copy the result back only on success. Writes send
    // the caller's value.
    uint32_t dataAfter;     // the caller's value afterwards (sent value 0x5555AAAA)
  };
  const Case cases[] = {
      {fw::SbiMemoryRead, 0, fw::EFI_SUCCESS, 0, 0xC0FFEE01},
      {fw::SbiConfigRead, 0, fw::EFI_SUCCESS, 0, 0xC0FFEE01},
      {fw::SbiPrivateRead, 0, fw::EFI_SUCCESS, 0, 0xC0FFEE01},
      {fw::SbiMemoryWrite, 0, fw::EFI_SUCCESS, 0x5555AAAA, 0x5555AAAA},
      {fw::SbiConfigWrite, 0, fw::EFI_SUCCESS, 0x5555AAAA, 0x5555AAAA},
      {fw::SbiPrivateWrite, 0, fw::EFI_SUCCESS, 0x5555AAAA, 0x5555AAAA},
      {fw::SbiGpioLockUnlock, 0, fw::EFI_SUCCESS, 0x5555AAAA, 0x5555AAAA},
      {fw::SbiPrivateRead, 1, fw::EFI_DEVICE_ERROR, 0, 0x5555AAAA},
      {fw::SbiPrivateRead, 2, fw::EFI_NO_RESPONSE, 0, 0x5555AAAA},
      {fw::SbiPrivateRead, 3, fw::EFI_DEVICE_ERROR, 0, 0x5555AAAA},
      {fw::SbiPrivateWrite, 2, fw::EFI_NO_RESPONSE, 0x5555AAAA, 0x5555AAAA},
  };
  for (const Case& c : cases) {
    GpioBoard hw({.responses = {c.forced}});
    Endpoint endpoint;
    hw.bridge.Attach(0x42, endpoint);
    uint32_t data = 0x5555AAAA;
    uint8_t response = kUntouched;
    EXPECT_EQ(SbiExecute(0x42, 0x10, c.opcode, data, response), c.status)
        << c.opcode << "/" << int(c.forced);
    EXPECT_EQ(response, c.forced);
    EXPECT_EQ(data, c.dataAfter) << c.opcode << "/" << int(c.forced);
    ASSERT_EQ(hw.bridge.messages().size(), 1u);
    EXPECT_EQ(hw.bridge.messages()[0].data, c.dataRegister);
    EXPECT_EQ(hw.bridge.messages()[0].routing, 0xF000);
    // The endpoint receives the message only when no response is forced.
    EXPECT_EQ(endpoint.received.size(), c.forced == 0 ? 1u : 0u);
    // The data register is read back once, and only when it hands a value to the caller.
    std::vector<std::string> dataAccesses = {"W32 SBI_DATA <- " +
                                             gpio_test::Hex(c.dataRegister, 8)};
    if (c.dataAfter == 0xC0FFEE01) dataAccesses.push_back("R32 SBI_DATA -> 0xC0FFEE01");
    EXPECT_EQ(AccessList(hw.board.trace, "SBI_DATA"), dataAccesses)
        << c.opcode << "/" << int(c.forced);
  }
}

TEST(SbiExecute, MessageInFlightIsWaitedForBeforeTheNextOneLoads) {
  GpioBoard hw({.busyReads = 5, .responses = {1}});
  // An earlier message, abandoned by its sender, still occupies the mailbox.
  hw.board.bus.Poke(sim::Space::Mem, 0xC00F90D8, 2, 0x0601);
  uint32_t data = 1;
  uint8_t response = kUntouched;
  ASSERT_EQ(SbiExecute(0x6D, 0x94, fw::SbiGpioLockUnlock, data, response), fw::EFI_SUCCESS);
  const std::vector<std::string> expected = {
      "R16 VID -> 0x8086",
      "R16 SBI_STAT -> 0x0601 x5",
      "R16 SBI_STAT -> 0x0602",  // the earlier message ends with response 1
      "W32 SBI_ADDR <- 0x6D000094",
  };
  const std::vector<std::string> accesses = AccessList(hw.board.trace);
  // Only the first four accesses are checked: the address of the new message may be written only
  // after the wait for the earlier one ends.
  EXPECT_EQ(std::vector<std::string>(accesses.begin(), accesses.begin() + 4), expected);
  ASSERT_EQ(hw.bridge.messages().size(), 2u);
  EXPECT_EQ(hw.bridge.messages()[1].port, 0x6D);
  // The earlier message took the forced response 1. The caller sees only the new message's
  // response 0.
  EXPECT_EQ(response, 0);
}

}  // namespace
