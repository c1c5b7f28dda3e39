// Register fields as the trace shows them: a value written to or read from each device's
// registers, and the fields expected, worked out by hand from the register descriptions.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "sim/board.h"
#include "sim/devices/gpe0.h"
#include "sim/devices/gpio_communities.h"
#include "sim/devices/lpc_bridge.h"
#include "sim/devices/onboard_pci.h"
#include "sim/devices/pci_config_ports.h"
#include "sim/devices/sideband_bridge.h"
#include "sim/devices/spi_controller.h"
#include "sim/devices/super_io.h"
#include "sim/devices/watchdog.h"

namespace {

using sim::Space;

struct Case {
  const char* what;
  Space space;
  uint64_t address;
  unsigned width;
  bool write;
  uint64_t value;
  const char* text;                          // what trace.txt shows in brackets
  std::map<std::string, uint64_t> fields{};  // some of trace.jsonl's "fields"
};

// In order, on one board: a case may rely on the state the ones before it left.
const Case kCases[] = {
    // GPIO pad configuration, group 5 pad 18 (port 0x6D, 0x980 + 18 * 16 = 0xAA0). The board's
    // output record: level 1 (bit 0), input buffer off (bit 9), trigger 2 (bits 25-26).
    {"pad DW0",
     Space::Mem,
     0xFD6D0AA0,
     4,
     true,
     0x04000201,
     "TxState 0 -> 1, RxDis 0 -> 1, Trigger 0 -> 2",
     {{"TxState", 1}, {"TxDis", 0}, {"RxDis", 1}, {"PMode", 0}, {"Trigger", 2}, {"PadRstCfg", 0}}},
    // Mode 1 (bits 10-13 = 1) over it: every other field falls back to 0.
    {"pad DW0 native", Space::Mem, 0xFD6D0AA0, 4, true, 0x00000400,
     "TxState 1 -> 0, RxDis 1 -> 0, PMode 0 -> 1 (native 1), Trigger 2 -> 0"},
    // Group 8 pad 11 (port 0x6C, 0x700 + 11 * 16): reset configuration 3 in bits 30-31.
    {"pad DW0 group 8",
     Space::Mem,
     0xFD6C07B0,
     4,
     true,
     0xC4000201,
     "TxState 0 -> 1, RxDis 0 -> 1, Trigger 0 -> 2, PadRstCfg 0 -> 3",
     {{"PadRstCfg", 3}}},
    // Termination value 12 in dword 1 bits 10-13.
    {"pad DW1", Space::Mem, 0xFD6D0AA4, 4, true, 0x00003000, "Term 0 -> 0xC", {{"Term", 12}}},
    // Routes: bits 17-20 NMI, SMI, GPE, fourth.
    {"pad DW0 routes", Space::Mem, 0xFD6D0AB0, 4, true, 0x000A0000,
     "RouteNMI 0 -> 1, RouteGPE 0 -> 1"},
    // Ownership of pads 16-23 of group 5 at 0x34 + 2 * 4; pad 19's two bits at 12-13 (owner 1).
    {"PAD_OWN",
     Space::Mem,
     0xFD6D003C,
     4,
     false,
     0x00001000,
     "pad19 1",
     {{"pad16", 0}, {"pad19", 1}, {"pad20", 0}}},
    {"HOSTSW_OWN", Space::Mem, 0xFD6D00B8, 4, true, 0x00040000, "pad18 0 -> 1"},
    // Output-state lock of group 5 (0x94), set up with pad 19 locked.
    {"PADCFGLOCKTX", Space::Mem, 0xFD6D0094, 4, false, 0x00080000, "pad19 1"},
    // GPE0 enable for GPE 96-127: bits 9, 11, 13, 15, 16 are GPE 105, 107, 109, 111, 112.
    {"GPE0_EN_127_96",
     Space::Io,
     0x187C,
     4,
     true,
     0x0001AA00,
     "GPE105 0 -> 1, GPE107 0 -> 1, GPE109 0 -> 1, GPE111 0 -> 1, GPE112 0 -> 1",
     {{"GPE96", 0}, {"GPE105", 1}, {"GPE112", 1}, {"GPE127", 0}}},
    // Status set up as 0x201: GPE 96 and 105.
    {"GPE0_STS_127_96", Space::Io, 0x186C, 4, false, 0x00000201, "GPE96 1, GPE105 1"},
    // A status bit is cleared by writing 1 to it.
    {"GPE0_STS_127_96 clear", Space::Io, 0x186C, 4, true, 0x00000200, "clears GPE105"},
    {"GPE0_STS_127_96 clear all", Space::Io, 0x186C, 4, true, 0xFFFFFFFD,
     "clears GPE96, GPE98 to GPE127"},
    // Sideband mailbox: port id in bits 24-31, offset in 0-15.
    {"SBI_ADDR",
     Space::Mem,
     0xC00F90D0,
     4,
     true,
     0x6D000094,
     "PortId 0 -> 0x6D, Offset 0 -> 0x94",
     {{"PortId", 0x6D}, {"Offset", 0x94}}},
    {"SBI_EXTADDR", Space::Mem, 0xC00F90DC, 4, true, 0x00000001, "ExtOffset 0 -> 1"},
    // Opcode 0x13 in bits 8-15.
    {"SBI_STAT opcode",
     Space::Mem,
     0xC00F90D8,
     2,
     true,
     0x1300,
     "Opcode 0 -> 0x13 (GpioLockUnlock)",
     {{"Busy", 0}, {"Response", 0}, {"Posted", 0}, {"Opcode", 0x13}}},
    {"SBI_ROUTE", Space::Mem, 0xC00F90DA, 2, true, 0xF000, "ByteEnables 0 -> 0xF"},
    // The same value again (not back to back, which would fold into the first).
    {"SBI_EXTADDR again", Space::Mem, 0xC00F90DC, 4, true, 0x00000001, "unchanged"},
    {"SBI_STAT start", Space::Mem, 0xC00F90D8, 2, true, 0x1301, "Busy 0 -> 1"},
    // Port 0x6D has no endpoint on this board: response 2 in bits 1-2 once the busy bit clears.
    {"SBI_STAT done", Space::Mem, 0xC00F90D8, 2, false, 0x1304,
     "Response 2 (no response), Opcode 0x13 (GpioLockUnlock)"},
    // Configuration mechanism #1: enable, bus 0, device 31 (bits 11-15), register 0x84.
    {"CONFIG_ADDRESS",
     Space::Io,
     0xCF8,
     4,
     true,
     0x8000F884,
     "Enable 0 -> 1, Device 0 -> 0x1F, Register 0 -> 0x84",
     {{"Enable", 1}, {"Bus", 0}, {"Device", 31}, {"Function", 0}, {"Register", 0x84}}},
    // A generic range through the data port: 32 bytes at 0x0A00 (mask 0x1C in bits 18-23).
    {"CONFIG_DATA",
     Space::Io,
     0xCFC,
     4,
     true,
     0x001C0A01,
     "0:31.0 GEN_RANGE0: Enable 0 -> 1, Base 0 -> 0xA00, Mask 0 -> 0x1C",
     {{"Enable", 1}, {"Base", 0xA00}, {"Mask", 0x1C}}},
    {"mirror GEN_RANGE2", Space::Mem, 0xFD882738, 4, true, 0x00FC0301,
     "Enable 0 -> 1, Base 0 -> 0x300, Mask 0 -> 0xFC"},
    {"IO_ENABLES", Space::Mem, 0xC00F8082, 2, true, 0x2000, "Config4E 0 -> 1"},
    // Serial unit 1 at index 7 (0x3E8), unit 0 at index 0 (0x3F8).
    {"IO_DECODE_RANGES",
     Space::Mem,
     0xC00F8080,
     2,
     true,
     0x0070,
     "Serial1 0 -> 7 (0x3E8)",
     {{"Serial0", 0}, {"Serial1", 7}, {"Parallel", 0}, {"Floppy", 0}}},
    {"mirror IO_ENABLES", Space::Mem, 0xFD882774, 2, true, 0x2400,
     "Keyboard 0 -> 1, Config4E 0 -> 1"},
    // SPI controller: 16-bit frames, port enabled, both FIFO interrupts masked.
    {"SPI CTRL0", Space::Mem, 0xFE032000, 4, true, 0x00C0008F,
     "DSS 0 -> 0xF (16-bit), SSE 0 -> 1, RIM 0 -> 1, TIM 0 -> 1"},
    {"SPI CLOCK",
     Space::Mem,
     0xFE032200,
     4,
     false,
     0x00640003,
     "ClkEn 1, M 1, N 0x64",
     {{"ClkEn", 1}, {"M", 1}, {"N", 0x64}, {"Update", 0}}},
    {"SPI CLOCK update", Space::Mem, 0xFE032200, 4, true, 0x80640003, "Update 0 -> 1"},
    {"SPI STATUS", Space::Mem, 0xFE032008, 4, false, 0x00000004, "TNF 1"},
    // The data register keeps nothing to compare with: a frame shows all its fields.
    {"SPI DATA", Space::Mem, 0xFE032010, 4, true, 0x0700, "FrameHigh 7, FrameLow 0"},
    // Super I/O: entry key twice, then register 0x28 (set up as 0x03) gets bits 2-3 = 3.
    {"SIO key", Space::Io, 0x4E, 1, true, 0x67, ""},
    {"SIO key", Space::Io, 0x4E, 1, true, 0x67, ""},
    {"SIO index", Space::Io, 0x4E, 1, true, 0x28, ""},
    {"SIO 0x28",
     Space::Io,
     0x4F,
     1,
     true,
     0x0F,
     "0x28: Bits2_3 0 -> 3",
     {{"Bits0_1", 3}, {"Bits2_3", 3}, {"Bits4_5", 0}}},
    {"SIO index", Space::Io, 0x4E, 1, true, 0x07, ""},
    {"SIO LDN", Space::Io, 0x4F, 1, true, 0x09, "0x07: LogicalDevice 0 -> 9"},
    {"SIO index", Space::Io, 0x4E, 1, true, 0x30, ""},
    {"SIO activate", Space::Io, 0x4F, 1, true, 0x01, "device 9 0x30: Activate 0 -> 1"},
    // Watchdog: halt is control bit 11; the timer value takes the whole register.
    {"WDT_CONTROL", Space::Io, 0x408, 2, true, 0x0800, "Halt 0 -> 1"},
    {"WDT_TIMER_VALUE", Space::Io, 0x412, 2, true, 0x012C, "Timeout 0 -> 0x12C"},
    {"WDT_RELOAD", Space::Io, 0x400, 2, true, 0x0001, "Reload 0 -> 1"},
    // Command byte of 0:29.6: memory space (bit 1) and bus master (bit 2).
    {"PCI CMD",
     Space::Mem,
     0xC00EE004,
     1,
     true,
     0x06,
     "MemorySpace 0 -> 1, BusMaster 0 -> 1",
     {{"IoSpace", 0}, {"MemorySpace", 1}, {"BusMaster", 1}}},
};

TEST(RegisterFields, EachDeviceDecodesAsTheRegisterDescriptionsSay) {
  sim::Board board;
  sim::GpioModelConfig gpio;
  gpio.ownership[0x0B050013] = 1;
  gpio.outputLock[5] = 0x00080000;
  board.Own<sim::GpioCommunities>(board, gpio);
  board.Own<sim::Gpe0>(board, sim::Gpe0Config{0x00000201, 0});
  sim::SidebandConfig sideband;
  sideband.busyReads = 0;
  sim::AddSidebandBridge(board, sideband);
  board.Own<sim::PciConfigPorts>(board);
  sim::AddLpcBridge(board);
  sim::SpiControllerConfig spi;
  board.Own<sim::SpiController>(board, spi);
  sim::SuperIoConfig sio;
  sio.globals[0x28] = 0x03;
  sim::AddSuperIo(board, sio);
  board.Own<sim::Watchdog>(board);
  sim::AddOnboardPciFunction(board);

  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.write) {
      board.bus.Write(c.space, c.address, c.width, c.value);
    } else {
      ASSERT_EQ(board.bus.Read(c.space, c.address, c.width), c.value);
    }
    const sim::TraceRecord& r = board.trace.records().back();
    EXPECT_EQ(board.trace.FieldsText(r), c.text);
    if (c.fields.empty()) continue;
    ASSERT_NE(r.fields, nullptr);
    const auto decoded = sim::DecodeFields(*r.fields, r.value);
    const std::map<std::string, uint64_t> all(decoded.begin(), decoded.end());
    for (const auto& [name, value] : c.fields) {
      ASSERT_TRUE(all.count(name)) << name;
      EXPECT_EQ(all.at(name), value) << name;
    }
  }
}

// A folded run keeps the fields of its first access; a write whose register the model cannot
// tell lists every field of the value; the JSON record carries them by name.
TEST(RegisterFields, TraceLineAndJsonRecord) {
  sim::Board board;
  board.Own<sim::Gpe0>(board, sim::Gpe0Config{});
  sim::SpiControllerConfig spi;
  board.Own<sim::SpiController>(board, spi);
  for (int i = 0; i < 3; ++i) board.bus.Read(Space::Mem, 0xFE032008, 4);
  ASSERT_EQ(board.trace.records().size(), 1u);
  EXPECT_NE(board.trace.Format(board.trace.records()[0]).find("(x3)  [TNF 1]"), std::string::npos)
      << board.trace.Format(board.trace.records()[0]);
  board.bus.Write(Space::Io, 0x187C, 4, 0x00010000);
  const std::string json = board.trace.Json(board.trace.records().back());
  EXPECT_NE(json.find("\"fields\":{\"GPE96\":0,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"GPE112\":1,"), std::string::npos) << json;
  const sim::RegisterFields table = {"", {{"A", 0, 4}, {"B", 4, 4, 0, {{2, "two"}}}}};
  EXPECT_EQ(sim::DescribeFields(table, 0x21, false), "A 1, B 2 (two)");
  EXPECT_EQ(sim::DescribeFields(table, 0x20, true), "B 2 (two)");
}

// A write a lock cut short: trace.txt's brackets, trace.jsonl's "decoded" and its "fields" all
// tell what the register holds after it, the change it meant only after "dropped:".
TEST(RegisterFields, DroppedWriteDecodesAsTheRegisterHoldsIt) {
  sim::Board board;
  sim::GpioModelConfig gpio;
  gpio.padConfig[0x0B050012] = {0x00000201, 0, 0, 0};  // grp5 pad18: TxState 1
  gpio.outputLock[5] = 0x00040000;
  board.Own<sim::GpioCommunities>(board, gpio);
  board.bus.Write(Space::Mem, 0xFD6D0AA0, 4, 0x00000200);  // TxState 1 -> 0, kept by the lock
  const sim::TraceRecord& r = board.trace.records().back();
  const std::string decoded = board.trace.Decoded(r);
  EXPECT_EQ(decoded, "unchanged; dropped: TxState 1 -> 0 (the output-state lock PADCFGLOCKTX)");
  EXPECT_EQ(board.trace.ValueAfter(r), 0x00000201u);
  const std::string line = board.trace.Format(r);
  EXPECT_NE(line.find("  [" + decoded + "]"), std::string::npos) << line;
  const std::string json = board.trace.Json(r);
  EXPECT_NE(json.find("\"decoded\":\"" + decoded + "\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"fields\":{\"TxState\":1,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"dropped_fields\":{\"TxState\":0}"), std::string::npos) << json;
}

}  // namespace
