// The GPIO communities hold their locks and pad ownership as the hardware does: a write, by
// memory or by sideband message, keeps every bit a lock or another owner guards, and each write
// that lost bits is recorded with what it meant and what kept it.
#include <gtest/gtest.h>

#include "chipset/sideband.h"
#include "tests/support/gpio_test_support.h"

namespace {

using gpio_test::GpioBoard;

// Bits 16-20 hold group 5 and the low bits hold pad 18 (0x12). The per-case "pad" in a dropped
// record is compared against this value.
constexpr uint32_t kPad = 0x0B050012;  // group 5 (port 0x6D), pad 18
// Each sideband port has its own register window above kPcrBase, with the port number in bits 16
// and up. A memory write therefore reaches port 0x6D at kCommunity plus the register offset.
constexpr uint64_t kCommunity = sim::GpioCommunities::kPcrBase + (0x6Dull << 16);
// DW0 of pad 18 is 0x980 + 18 * 16 = 0xAA0, and DW1 follows it at 0xAA4.
constexpr uint16_t kDw0 = 0x980 + 18 * 16, kDw1 = kDw0 + 4;
constexpr uint16_t kGpeEnable = 0x168, kHostOwnership = 0xB8;
// Pad 18's bit in the group's one-bit-per-pad registers: the two locks, GPE enable and host
// ownership.
constexpr uint32_t kBit = 1u << 18;

// "before" is placed with SetRegister so that no lock applies to it. "written" then goes in by
// memory or by sideband message. "dropped" holds the bits the write meant to change but the
// register kept.
struct Case {
  const char* name;
  sim::GpioModelConfig pads;
  uint16_t offset;
  uint32_t before, written;
  uint32_t after;    // what the register holds after the write
  uint32_t dropped;  // 0: nothing recorded
  const char* lock;  // what the record names as keeping the bits
};

TEST(GpioModel, LocksAndOwnersKeepTheBitsTheyGuard) {
  const Case cases[] = {
      {"output lock keeps the level, the rest of DW0 changes",
       {.outputLock = {{5, kBit}}},
       kDw0,
       0x00000000,
       0x04000201,
       0x04000200,
       0x00000001,
       "the output-state lock PADCFGLOCKTX"},
      {"pad-configuration lock keeps all of DW0 but the level",
       {.padConfigLock = {{5, kBit}}},
       kDw0,
       0x00000000,
       0x04000201,
       0x00000001,
       0x04000200,
       "the pad-configuration lock PADCFGLOCK"},
      {"both locks keep all of DW0",
       {.padConfigLock = {{5, kBit}}, .outputLock = {{5, kBit}}},
       kDw0,
       0x00000000,
       0x04000201,
       0x00000000,
       0x04000201,
       "the pad-configuration lock PADCFGLOCK and the output-state lock PADCFGLOCKTX"},
      {"the output lock does not guard DW1 bit 0",
       {.outputLock = {{5, kBit}}},
       kDw1,
       0x00000000,
       0x00003001,
       0x00003001,
       0,
       ""},
      {"the pad-configuration lock guards DW1",
       {.padConfigLock = {{5, kBit}}},
       kDw1,
       0x00000000,
       0x00003001,
       0x00000000,
       0x00003001,
       "the pad-configuration lock PADCFGLOCK"},
      {"a locked pad written its own value loses nothing",
       {.padConfigLock = {{5, kBit}}, .outputLock = {{5, kBit}}},
       kDw0,
       0x04000201,
       0x04000201,
       0x04000201,
       0,
       ""},
      {"another pad's lock guards nothing of this one",
       {.padConfigLock = {{5, kBit >> 1}}, .outputLock = {{5, kBit << 1}}},
       kDw0,
       0x00000000,
       0x04000201,
       0x04000201,
       0,
       ""},
      {"a pad of another owner takes no write",
       {.ownership = {{kPad, 2}}},
       kDw0,
       0x00000000,
       0x04000201,
       0x00000000,
       0x04000201,
       "the pad's owner, another agent (PAD_OWN 2)"},
      {"GPE enable bits of locked pads are kept, the others change",
       {.padConfigLock = {{5, kBit}}},
       kGpeEnable,
       0x00000000,
       kBit | 1u,
       1u,
       kBit,
       "the pad-configuration lock PADCFGLOCK"},
      {"host ownership is not guarded by the locks",
       {.padConfigLock = {{5, kBit}}},
       kHostOwnership,
       0x00000000,
       kBit,
       kBit,
       0,
       ""},
      {"the lock registers take no write",
       {.padConfigLock = {{5, kBit}}},
       0x90,
       kBit,
       0,
       kBit,
       kBit,
       "PADCFGLOCK, which changes only by GpioLockUnlock messages"},
      {"PAD_OWN takes no write",
       {.ownership = {{kPad, 1}}},
       0x3C,
       0x100,
       0,
       0x100,
       0x100,
       "PAD_OWN, which the host cannot change"},
      {"host ownership of another owner's pad is kept",
       {.ownership = {{kPad, 1}}},
       kHostOwnership,
       0x00000000,
       kBit | 1u,
       1u,
       kBit,
       "the pad's owner, another agent (PAD_OWN 1)"},
  };
  // Each case runs once by memory and once by sideband. Each run gets a fresh board, so
  // dropped-write records never carry over between runs.
  for (const Case& c : cases) {
    for (const bool sideband : {false, true}) {
      const std::string name = std::string(c.name) + (sideband ? " (sideband)" : " (memory)");
      GpioBoard hw({}, c.pads);
      hw.gpio.SetRegister(0x6D, c.offset, c.before);
      // The module set here is what each dropped record must name (checked below as "test").
      hw.board.trace.SetModule("test");
      if (sideband) {
        uint32_t data = c.written;
        fw::SbiResponse response = 0xFF;
        // A message that loses bits to a lock or an owner still completes with EFI_SUCCESS. The
        // loss shows only in the register and in the dropped record.
        ASSERT_EQ(fw::SbiExecute(0x6D, c.offset, fw::SbiPrivateWrite, data, response),
                  fw::EFI_SUCCESS)
            << name;
      } else {
        hw.board.bus.Write(sim::Space::Mem, kCommunity + c.offset, 4, c.written);
      }
      EXPECT_EQ(hw.gpio.Register(0x6D, c.offset), c.after) << name;
      const auto& dropped = hw.gpio.droppedWrites();
      // A zero "dropped" means no record at all. This also holds when a locked pad is written the
      // value it already holds, since no bit would change.
      if (c.dropped == 0) {
        EXPECT_TRUE(dropped.empty()) << name;
        continue;
      }
      ASSERT_EQ(dropped.size(), 1u) << name;
      const sim::GpioDroppedWrite& d = dropped[0];
      EXPECT_EQ(d.dropped, c.dropped) << name;
      EXPECT_EQ(d.meant, c.written) << name;
      EXPECT_EQ(d.kept, c.after) << name;
      EXPECT_EQ(d.lock, c.lock) << name;
      EXPECT_EQ(d.sideband, sideband) << name;
      EXPECT_EQ(d.module, "test") << name;
      // Only pad-configuration offsets (0x980 and up) name a pad. Group-wide registers such as GPE
      // enable or PAD_OWN record pad 0.
      EXPECT_EQ(d.pad, c.offset >= 0x980 ? kPad : 0u) << name;
      // The trace says what the write lost: on the access for a memory write, in a note for a
      // sideband message.
      const sim::Trace& trace = hw.board.trace;
      bool shown = false;
      // The sideband loss is reported in a separate note record, not necessarily the last one, so
      // every record is scanned.
      for (const sim::TraceRecord& r : trace.records()) {
        const std::string line = trace.Format(r);
        if (line.find("dropped") != std::string::npos && line.find(c.lock) != std::string::npos)
          shown = true;
      }
      EXPECT_TRUE(shown) << name;
    }
  }
}

// With the output lock on pad 18, the write takes RxDis and Trigger but keeps TxState at 0.
TEST(GpioModel, DroppedWriteInTheTraceFiles) {
  GpioBoard hw({}, {.outputLock = {{5, kBit}}});
  hw.board.bus.Write(sim::Space::Mem, kCommunity + kDw0, 4, 0x04000201);
  const sim::Trace& trace = hw.board.trace;
  const sim::TraceRecord& write = trace.records().back();
  // What the register took, then what it kept.
  EXPECT_NE(trace.Format(write).find("[RxDis 0 -> 1, Trigger 0 -> 2; dropped: TxState 0 -> 1 (the "
                                     "output-state lock PADCFGLOCKTX)]"),
            std::string::npos)
      << trace.Format(write);
  // "dropped_fields" gives TxState as the write meant it (1), not as it is held.
  EXPECT_NE(trace.Json(write).find("\"dropped_bits\":1,\"dropped_by\":\"the output-state lock "
                                   "PADCFGLOCKTX\",\"dropped_fields\":{\"TxState\":1}"),
            std::string::npos)
      << trace.Json(write);
  // The kept level means no output change is recorded.
  EXPECT_EQ(hw.gpio.OutputLevel(kPad), 0);
  EXPECT_TRUE(hw.gpio.outputChanges().empty());
}

}  // namespace
