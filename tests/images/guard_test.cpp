// Guards of the image runner, each tripped by a few bytes of IA32 code, and the processor's
// interrupt flag on the board's trace, and the volume layout the runner reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sim/images/emulator.h"
#include "sim/images/pei_images.h"
#include "tools/boardsim/course.h"
#include "tools/boardsim/scenario.h"

namespace sim {
namespace {

constexpr uint64_t kCode = 0xFFF00000;  // read-only, like flash
constexpr uint64_t kStackBottom = 0x10000;
constexpr uint64_t kStackTop = 0x11000;

// An emulator with the fragment mapped read-only as module "Fragment" and a 4 KiB stack.
struct Fragment {
  explicit Fragment(std::vector<uint8_t> code, uint64_t budget = 1'000'000) {
    emulator.instructionBudget = budget;
    emulator.MapReadOnly(kCode, code, "flash");
    PeImage image;
    image.name = "Fragment";
    image.sizeOfImage = uint32_t(code.size());
    image.sections.push_back(
        {".text", 0, uint32_t(code.size()), 0, uint32_t(code.size()), 0x60000020});
    emulator.AddModule(image, kCode, "");
    emulator.MapRam(kStackBottom, kStackTop - kStackBottom, "the stack");
    emulator.SetStack(kStackBottom, kStackTop, "its temporary RAM");
  }
  Board board;
  Emulator emulator{board, Emulator::Mode::Ia32};
};

struct GuardCase {
  const char* name;
  std::vector<uint8_t> code;
  const char* kind;
  const char* report;
};

TEST(Guards, EachStopsTheRunWithAReport) {
  const GuardCase cases[] = {
      {"write into flash",
       {0xA3, 0x00, 0x01, 0xF0, 0xFF, 0xC3},  // mov [0xFFF00100], eax
       "write-protected",
       "write of 4 bytes at 0xFFF00100 (value 0x0) by Fragment (0xFFF00000): "
       "write into read-only flash"},
      {"read of nobody's memory",
       {0xA1, 0x00, 0x00, 0x50, 0x00, 0xC3},  // mov eax, [0x500000]
       "unowned-memory",
       "read of 4 bytes at 0x00500000 by Fragment (0xFFF00000)"},
      {"undefined instruction",
       {0x0F, 0x0B},  // ud2
       "bad-instruction",
       "Fragment (0xFFF00000)"},
      {"breakpoint",
       {0x90, 0xCC},  // nop; int3
       "bad-instruction",
       "interrupt or exception 3"},
      {"hlt", {0xF4}, "bad-instruction", "the processor stopped (hlt)"},
      {"stack outgrows temporary RAM",
       {0x81, 0xEC, 0x00, 0x20, 0x00, 0x00,  // sub esp, 0x2000
        0x89, 0x04, 0x24, 0xC3},             // mov [esp], eax
       "stack-overflow",
       "the stack outgrew its temporary RAM (4096 bytes)"},
      {"endless loop",
       {0xEB, 0xFE},  // jmp $
       "instruction-budget",
       "instruction budget of 1000000 exhausted at Fragment (0xFFF00000)"},
  };
  for (const GuardCase& c : cases) {
    Fragment f(c.code);
    try {
      f.emulator.Call(kCode, {});
      ADD_FAILURE() << c.name << ": ran to its end";
    } catch (const GuardStop& stop) {
      EXPECT_EQ(stop.kind, c.kind) << c.name << ": " << stop.what();
      EXPECT_NE(std::string(stop.what()).find(c.report), std::string::npos)
          << c.name << ": " << stop.what();
    }
  }
}

TEST(Guards, WriteIntoALoadedImagesReadOnlySectionIsStopped) {
  Board board;
  Emulator emulator{board, Emulator::Mode::X64};
  PeImage dxe = PeImage::Read(ImageFiles::Default().imageDir + "/BoardDxe.efi");
  CoreArena memory(dxe.sizeOfImage);
  emulator.LoadImageInto(dxe, memory, "");
  CoreArena stack(0x1000);
  emulator.MapIdentity(stack, "the stack");
  emulator.SetStack(stack.base(), stack.base() + stack.size(), "its stack");
  // Its relocations share a page with its writable data.
  uint64_t target = memory.base() + dxe.relocRva;
  std::vector<uint8_t> code = {0x48, 0xB8};  // mov rax, target; mov byte [rax], 0; ret
  for (unsigned i = 0; i < 8; ++i) code.push_back(uint8_t(target >> (8 * i)));
  for (uint8_t b : {0xC6, 0x00, 0x00, 0xC3}) code.push_back(b);
  emulator.MapReadOnly(0x00800000, code, "a test fragment");
  try {
    emulator.Call(0x00800000, {});
    ADD_FAILURE() << "the write went through";
  } catch (const GuardStop& stop) {
    EXPECT_EQ(stop.kind, "write-protected");
    EXPECT_NE(std::string(stop.what()).find("write into read-only BoardDxe"), std::string::npos)
        << stop.what();
  }
}

TEST(Guards, ImageRunStopsAtTheBudgetNamingModuleAndSymbol) {
  boardsim::Scenario scenario = boardsim::ParseScenario(
      R"({"course": ["pei.sio"], "images": {"enabled": true, "instruction_budget": 500}})", "t");
  std::ostringstream out;
  boardsim::CourseResult result = boardsim::RunCourse(
      scenario, out, (std::filesystem::temp_directory_path() / "guard_budget").string());
  EXPECT_EQ(result.guard, "instruction-budget");
  EXPECT_NE(out.str().find("exhausted at BoardSioPei!"), std::string::npos) << out.str();
}

TEST(Reports, HandlersAreNamedByTheirQualifiedNames) {
  boardsim::Scenario scenario = boardsim::ParseScenario(
      R"({"course": ["smm.wake", "dxe.board", "ready_to_boot", "s3"],
          "images": {"enabled": true}})",
      "t");
  std::ostringstream out;
  boardsim::RunCourse(scenario, out,
                      (std::filesystem::temp_directory_path() / "handler_names").string());
  for (const char* line :
       {"image: BoardDxe!fw::dxe::OnReadyToBoot: ", "image: BoardWakeSmm!fw::smm::OnS3Entry: "}) {
    EXPECT_NE(out.str().find(line), std::string::npos) << line << "\n" << out.str();
  }
}

TEST(InterruptFlag, PushfCliPopfStiReachTheBoardInOrder) {
  // pushf; cli; popf; cli; sti; ret
  Fragment f({0x9C, 0xFA, 0x9D, 0xFA, 0xFB, 0xC3});
  f.board.interruptsEnabled = true;
  f.emulator.Call(kCode, {});
  std::vector<std::pair<Dir, uint64_t>> seen;
  for (const TraceRecord& r : f.board.trace.records()) {
    if (r.space == Space::Cpu) seen.emplace_back(r.dir, r.value);
  }
  const std::vector<std::pair<Dir, uint64_t>> expected = {
      {Dir::Read, 1}, {Dir::Write, 0}, {Dir::Write, 1}, {Dir::Write, 0}, {Dir::Write, 1}};
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(f.board.interruptsEnabled);
}

// Board.fv.json gives addresses as hex strings: a base in any other form is refused by name,
// before anything is mapped at a wrong address.
TEST(Layout, BaseNotAHexStringIsRefused) {
  ImageFiles files = ImageFiles::Default();
  const std::string layout =
      (std::filesystem::temp_directory_path() / ("layout-" + std::to_string(getpid()) + ".json"))
          .string();
  files.layout = layout;
  for (const char* base :
       {"4293918720", "\"FFF00000\"", "\"0xFFF0000G\"", "\"0x\"", "\"0x1FFFFFFFFFFFFFFFF\""}) {
    SCOPED_TRACE(base);
    std::ofstream(layout) << "{\"base\": " << base << ", \"size\": 65536, \"files\": []}";
    Board board;
    try {
      PeiImages images(board, files);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("base is not a hex address"), std::string::npos)
          << e.what();
    }
  }
  std::filesystem::remove(layout);
}

}  // namespace
}  // namespace sim
