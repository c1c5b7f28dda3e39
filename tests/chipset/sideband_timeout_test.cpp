// The sideband mailbox's two busy-waits run to the full poll limit of 0x0FFFFFFF reads. Each
// costs seconds in the release build and about a minute under a sanitizer or an emulator, so
// these tests carry the label full_timeout and run on request (./board test-timeouts), in the
// release tree first.
#include <gtest/gtest.h>

#include "chipset/sideband.h"
#include "tests/support/gpio_test_support.h"

namespace {

using fw::SbiExecute;
using gpio_test::AccessList;
using gpio_test::GpioBoard;

constexpr uint8_t kUntouched = 0xAA;

// Both waits run to the real limit: the trace folds the polls into one record each.
TEST(SbiExecute, MailboxBusyBeforeTheStartTimesOutUntouched) {
  GpioBoard hw({.busyBeforeStart = true});
  uint32_t data = 7;
  uint8_t response = kUntouched;
  EXPECT_EQ(SbiExecute(0x6D, 0x90, fw::SbiGpioLockUnlock, data, response), fw::EFI_TIMEOUT);
  EXPECT_EQ(response, kUntouched);
  const std::vector<std::string> expected = {"R16 VID -> 0x8086",
                                             "R16 SBI_STAT -> 0x0001 x268435455"};
  EXPECT_EQ(AccessList(hw.board.trace), expected);
  EXPECT_TRUE(hw.bridge.messages().empty());
}

TEST(SbiExecute, MessageThatNeverCompletesTimesOutWithResponsePending) {
  GpioBoard hw({.busyAfterStart = true});
  uint32_t data = 7;
  uint8_t response = kUntouched;
  EXPECT_EQ(SbiExecute(0x6D, 0x90, fw::SbiPrivateRead, data, response), fw::EFI_TIMEOUT);
  EXPECT_EQ(response, fw::SbiResponsePending);
  EXPECT_EQ(data, 7u);
  EXPECT_EQ(AccessList(hw.board.trace, "SBI_STAT").back(), "R16 SBI_STAT -> 0x0601 x268435455");
  ASSERT_EQ(hw.bridge.messages().size(), 1u);
  EXPECT_FALSE(hw.bridge.messages()[0].completed);
}

// A completion on the very last permitted read still counts.
TEST(SbiExecute, CompletionOnTheLastPermittedRead) {
  GpioBoard hw({.busyReads = fw::SbiPollLimit - 1});
  uint32_t data = 7;
  uint8_t response = kUntouched;
  EXPECT_EQ(SbiExecute(0x6D, 0x90, fw::SbiGpioLockUnlock, data, response), fw::EFI_SUCCESS);
  EXPECT_EQ(response, 0);
  EXPECT_EQ(hw.bridge.statusReads(), 1u + 1u + 1u + fw::SbiPollLimit);
}

}  // namespace
