// Source lines of accesses: the names and paths the symbolizer gives reduced to what the trace
// shows, the choice of the module and library frames, and one access of the host build traced
// back to its line in the chipset library.
#include "sim/source_lines.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "chipset/platform_io.h"
#include "sim/board.h"

namespace sim {
namespace {

TEST(SourceLines, FunctionNamesAreBare) {
  const struct {
    const char* symbolizer;
    const char* bare;
  } cases[] = {
      {"fw::pei::SpiPeripheralStartup()", "SpiPeripheralStartup"},
      {"fw::pei::SpiPeripheralStartup(void)", "SpiPeripheralStartup"},
      {"fw::pei::(anonymous namespace)::SbiWaitIdle(unsigned int, unsigned short&)", "SbiWaitIdle"},
      {"fw::pei::`anonymous namespace'::SbiWaitIdle(unsigned int, unsigned short &)",
       "SbiWaitIdle"},
      {"void fw::dxe::(anonymous namespace)::SpiPoll<fw::dxe::SpiWaitIdle>(unsigned int)",
       "SpiPoll"},
      {"?SbiWaitIdle@?A0x5979AF03@pei@fw@@YA_NIAAG@Z", "SbiWaitIdle"},
      {"??$SpiPoll@$E?SpiWaitStatusDone@pei@fw@@3USpiWaitStep@23@B@?A0x46DF109F@pei@fw@@YAXI@Z",
       "SpiPoll"},
      {"ModuleEntryPoint", "ModuleEntryPoint"},
  };
  for (const auto& c : cases) EXPECT_EQ(BareFunctionName(c.symbolizer), c.bare) << c.symbolizer;
  EXPECT_EQ(TreeRelativePath("././firmware/gpio_pei/gpio_pei.cpp"),
            "firmware/gpio_pei/gpio_pei.cpp");
  EXPECT_EQ(TreeRelativePath("./build/../firmware/sio_pei/lpc_decode.cpp"),
            "firmware/sio_pei/lpc_decode.cpp");
  EXPECT_EQ(TreeRelativePath("/usr/include/c++/12/bits/basic_string.h"),
            "/usr/include/c++/12/bits/basic_string.h");
}

TEST(SourceLines, ModuleFrameAndLibraryFrame) {
  const SourceFrame hw{"firmware/chipset/platform_io_hw.cpp", 22, "PortWrite8"};
  const SourceFrame sideband{"firmware/chipset/sideband.cpp", 16, "SbiWaitIdle"};
  const SourceFrame pads{"firmware/chipset/gpio_pads.cpp", 120, "GpioSetOutput"};
  const SourceFrame address{"firmware/platform/memory_map.h", 27, "PcrAddress"};
  const SourceFrame pulse{"firmware/gpio_pei/gpio_pei.cpp", 57, "PulseBoardPads"};
  const SourceFrame entry{"firmware/gpio_pei/gpio_pei.cpp", 80, "BoardGpioPeiEntryPoint"};
  const SourceFrame simulator{"sim/bus.cpp", 40, "Write"};
  const struct {
    std::vector<SourceFrame> frames;  // innermost first
    std::string firmware, library;
  } cases[] = {
      // The images' backend frame is never the library's; the innermost library frame is.
      {{hw, sideband, pads, pulse, entry},
       "firmware/gpio_pei/gpio_pei.cpp:57 in PulseBoardPads",
       "firmware/chipset/sideband.cpp:16 in SbiWaitIdle"},
      // The host build's chain starts in the simulator.
      {{simulator, sideband, pulse}, pulse.Text(), sideband.Text()},
      // A module's own access: no library frame.
      {{hw, pulse, entry}, pulse.Text(), ""},
      // Shared headers count with the library.
      {{address, pulse}, pulse.Text(), address.Text()},
      // A library frame outside every module (nothing of a module on the chain).
      {{simulator, pads}, "", pads.Text()},
      {{simulator}, "", ""},
  };
  for (const auto& c : cases) {
    const SourceLocation at = PickLocation(c.frames);
    EXPECT_EQ(at.firmware.Text(), c.firmware);
    EXPECT_EQ(at.library.Text(), c.library);
  }
}

// The line a frame names, as the file has it.
std::string LineOf(const SourceFrame& frame) {
  std::ifstream in(std::string(BOARD_SOURCE_DIR) + "/" + frame.file);
  std::string line;
  for (uint32_t n = 0; n < frame.line && std::getline(in, line); ++n) {
  }
  return line;
}

// A timer read of the host build, traced with sources on: the record names the line of the
// chipset library that made it (no module is on the chain).
TEST(SourceLines, HostAccessNamesItsLibraryLine) {
  Board board;
  board.trace.SetSources(true);
  fw::pei::PmTimerRead();
  board.trace.SetSources(false);
  fw::pei::PmTimerRead();
  ASSERT_EQ(board.trace.records().size(), 1u) << "the second read folds into the first";
  const TraceRecord& r = board.trace.records()[0];
  ASSERT_NE(r.site, 0u);
  const SourceLocation& at = board.trace.SourceOf(r);
  ASSERT_TRUE(board.trace.sources().symbolizerRan()) << "llvm-symbolizer not found";
  EXPECT_FALSE(at.firmware.Known());
  EXPECT_EQ(at.library.file, "firmware/chipset/timing.cpp");
  EXPECT_EQ(at.library.function, "PmTimerRead");
  EXPECT_NE(LineOf(at.library).find("PortRead32(PmTimerPort)"), std::string::npos)
      << at.library.Text() << ": " << LineOf(at.library);
}

}  // namespace
}  // namespace sim
