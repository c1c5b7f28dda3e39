// The LPC/eSPI bridge decides which I/O cycles reach the devices behind it: the Super I/O at
// 0x4E/0x4F answers only while the fixed decode (enables bit 13) or a generic range of target 0
// covers the port; otherwise a read finds all ones, a write goes nowhere and the trace names no
// device.
#include <gtest/gtest.h>

#include "sim/board.h"
#include "sim/devices/lpc_bridge.h"
#include "sim/devices/super_io.h"

namespace {

using sim::Space;

struct DecodeCase {
  const char* what;
  uint16_t enables;  // register 0x82
  uint32_t range;    // generic range slot 2 of target 0
  bool reaches;
};

const DecodeCase kCases[] = {
    {"nothing open", 0x0000, 0, false},
    {"fixed decode of 0x4E", 0x2000, 0, true},
    {"fixed decode of 0x2E only", 0x1000, 0, false},
    {"every other enable bit", 0xDFFF, 0, false},
    {"generic range 0x4C-0x4F", 0x0000, 0x0000004D, true},
    {"generic range 0x40-0x4F (size mask 0x0C)", 0x0000, 0x000C0041, true},
    {"generic range 0x4C-0x4F, closed", 0x0000, 0x0000004C, false},
    {"generic range 0x48-0x4B", 0x0000, 0x00000049, false},
    {"generic range 0x0A00-0x0A1F", 0x0000, 0x001C0A01, false},
};

TEST(LpcDecode, TheSuperIoAnswersOnlyWhatTheBridgeDecodes) {
  for (const DecodeCase& c : kCases) {
    SCOPED_TRACE(c.what);
    sim::Board board;
    sim::LpcBridgeConfig bridgeConfig;
    bridgeConfig.enables[0] = c.enables;
    bridgeConfig.targetZeroRanges[2] = c.range;
    sim::LpcModels lpc = sim::AddLpcBridge(board, bridgeConfig);
    sim::SuperIo& sio = sim::AddSuperIo(board);
    board.bus.Gate(Space::Io, sim::SuperIo::kIndexPort,
                   [&](uint64_t port) { return lpc.bridge->DecodesIo(uint16_t(port)); });
    EXPECT_EQ(lpc.bridge->DecodesIo(0x4E), c.reaches);
    EXPECT_EQ(lpc.bridge->DecodesIo(0x4F), c.reaches);
    // The entry key twice, then the vendor id's high byte.
    board.bus.Write(Space::Io, 0x4E, 1, 0x67);
    board.bus.Write(Space::Io, 0x4E, 1, 0x67);
    board.bus.Write(Space::Io, 0x4E, 1, 0x23);
    const uint64_t id = board.bus.Read(Space::Io, 0x4F, 1);
    EXPECT_EQ(sio.InConfigMode(), c.reaches);
    EXPECT_EQ(id, c.reaches ? 0x19u : 0xFFu);
    for (const sim::TraceRecord& r : board.trace.records()) {
      if (r.space == Space::Io) {
        EXPECT_EQ(r.device != 0, c.reaches) << r.address;
      }
    }
  }
}

}  // namespace
