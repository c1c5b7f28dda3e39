// Guards of the image runner, each tripped by a few bytes of IA32 code, and the processor's
// interrupt flag on the board's trace, and the volume layout the runner reads.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "sim/course/course.h"
#include "sim/course/scenario.h"
#include "sim/images/emulator.h"
#include "sim/images/pe_image.h"
#include "sim/images/pei_images.h"
#include "sim/text.h"

namespace sim {
namespace {

// The base of every fragment; reports name the module as "Fragment (0xFFF00000)", and the first
// guard case writes 0x100 bytes into this mapping, which MapFragment names "flash".
constexpr uint64_t kCode = 0xFFF00000;  // read-only, like flash
// The stack runs from 0x10000 up to 0x11000, 4096 bytes, the size the stack-overflow report
// quotes.
constexpr uint64_t kStackBottom = 0x10000;
constexpr uint64_t kStackTop = 0x11000;

// A stop names the function as its source does, whatever the linker's map calls it.
TEST(ImageSymbols, MangledNamesReadAsTheSourceNamesThem) {
  // Each pair is a linker name and the name a report should give. The template case collapses its
  // arguments to "<...>". A plain C name and a malformed name ("?broken") both come back
  // unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"?OnS3Entry@smm@fw@@YA_KPEAX@Z", "fw::smm::OnS3Entry"},
      {"?ReadWakeOptions@?A0x2549C190@smm@fw@@YA_NPEAUWakeOptions@12@@Z",
       "fw::smm::(anonymous namespace)::ReadWakeOptions"},
      {"?PciEcamBaseValue@?A0x795EAC4E@smm@fw@@3IA",
       "fw::smm::(anonymous namespace)::PciEcamBaseValue"},
      {"??$SpiPoll@$E?SpiWaitStatusDone@smm@fw@@3USpiWaitStep@23@B@?A0x10E38B85@smm@fw@@YAXI@Z",
       "SpiPoll<...>"},
      {"_ModuleEntryPoint", "_ModuleEntryPoint"},
      {"?broken", "?broken"},
  };
  for (const auto& [mangled, readable] : cases) EXPECT_EQ(ReadableSymbolName(mangled), readable);
}

// The fragment mapped read-only at kCode as module "Fragment", with a 4 KiB stack.
void MapFragment(Emulator& emulator, const std::vector<uint8_t>& code, const char* stackName) {
  // The mapping's name "flash" is what the write-protected report ends with: "write into read-only
  // flash".
  emulator.MapReadOnly(kCode, code, "flash");
  // A minimal image description with a single .text section covering the whole fragment from RVA
  // 0, so any offset into the code belongs to the module.
  PeImage image;
  image.name = "Fragment";
  image.sizeOfImage = uint32_t(code.size());
  image.sections.push_back(
      {".text", 0, uint32_t(code.size()), 0, uint32_t(code.size()), 0x60000020});
  // Registering the module at kCode is what lets reports say "Fragment (0xFFF00000)" rather than a
  // bare address.
  emulator.AddModule(image, kCode, "");
  emulator.MapRam(kStackBottom, kStackTop - kStackBottom, "the stack");
  // The stack name given here ends up in the overflow report, e.g. "the stack outgrew its
  // temporary RAM".
  emulator.SetStack(kStackBottom, kStackTop, stackName);
}

// An emulator with the fragment mapped read-only as module "Fragment" and a 4 KiB stack.
struct Fragment {
  // The default budget of 1'000'000 is the number the endless-loop case expects to see in its
  // report.
  explicit Fragment(std::vector<uint8_t> code, uint64_t budget = 1'000'000,
                    Emulator::Mode mode = Emulator::Mode::Ia32)
      : emulator(board, mode) {
    // The budget is set before any code is mapped or called, so it covers the whole run.
    emulator.instructionBudget = budget;
    MapFragment(emulator, code, "its temporary RAM");
  }
  Board board;
  Emulator emulator;
};

// One guard scenario: kind must match the stop's kind exactly, while report only has to appear
// somewhere in what().
struct GuardCase {
  const char* name;
  std::vector<uint8_t> code;
  const char* kind;
  const char* report;
};

// Each fragment would end in ret if allowed to run on, so reaching the end of Call means its guard
// did not fire.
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
      {"hlt", {0xF4}, "bad-instruction", "the processor stopped (hlt)"},
      {"stack outgrows temporary RAM",
       {0x81, 0xEC, 0x00, 0x20, 0x00, 0x00,  // sub esp, 0x2000
        0x89, 0x04, 0x24, 0xC3},             // mov [esp], eax
       "stack-overflow",
       "the stack outgrew its temporary RAM (4096 bytes)"},
      {"read of page 0",
       {0xA1, 0x10, 0x00, 0x00, 0x00, 0xC3},  // mov eax, [0x10]
       "page-zero",
       "read of 4 bytes at 0x00000010 by Fragment (0xFFF00000): page 0, which no core maps"},
      {"endless loop",
       {0xEB, 0xFE},  // jmp $
       "instruction-budget",
       "instruction budget of 1000000 exhausted at Fragment (0xFFF00000)"},
  };
  for (const GuardCase& c : cases) {
    // A fresh emulator per case, so memory, budget and trace from one case never reach the next.
    Fragment f(c.code);
    try {
      // Called with no arguments; the fragments use none.
      f.emulator.Call(kCode, {});
      ADD_FAILURE() << c.name << ": ran to its end";
    } catch (const GuardStop& stop) {
      // The kind and the message are both checked, so a case stopped by a different guard fails
      // even if its text happens to match.
      EXPECT_EQ(stop.kind, c.kind) << c.name << ": " << stop.what();
      EXPECT_NE(std::string(stop.what()).find(c.report), std::string::npos)
          << c.name << ": " << stop.what();
    }
  }
}

// Unlike the next test, the write here comes from a fragment outside the image, and the expected
// kind is "write-protected" with the image named as the owner.
TEST(Guards, WriteIntoALoadedImagesReadOnlySectionIsStopped) {
  Board board;
  Emulator emulator{board, Emulator::Mode::X64};
  // The shipped BoardDxe.efi is read from the default image directory; the test depends on that
  // file being present.
  PeImage dxe = PeImage::Read(ImageFiles::Default().imageDir + "/BoardDxe.efi");
  // The arena is sized to the image so LoadImageInto can place every section inside it.
  CoreArena memory(dxe.sizeOfImage);
  emulator.LoadImageInto(dxe, memory, "");
  CoreArena stack(0x1000);
  emulator.MapIdentity(stack, "the stack");
  emulator.SetStack(stack.base(), stack.base() + stack.size(), "its stack");
  // Its relocations share a page with its writable data.
  uint64_t target = memory.base() + dxe.relocRva;
  // mov rax with a 64-bit immediate: the opcode bytes come first, then the target in little-endian
  // order, eight bytes.
  std::vector<uint8_t> code = {0x48, 0xB8};  // mov rax, target; mov byte [rax], 0; ret
  for (unsigned i = 0; i < 8; ++i) code.push_back(uint8_t(target >> (8 * i)));
  for (uint8_t b : {0xC6, 0x00, 0x00, 0xC3}) code.push_back(b);
  // 0x00800000 lies outside both the image and the stack arena, so the emulator sees code that is
  // not part of BoardDxe.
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

// BoardDxe as shipped, loaded as a protecting core maps it, and code outside it that touches it.
TEST(Guards, WriteXorExecuteOnTheShippedImage) {
  // The cases below rely on the image's sections being page-protectable, so the test stops here if
  // they are not.
  PeImage dxe = PeImage::Read(ImageFiles::Default().imageDir + "/BoardDxe.efi");
  ASSERT_TRUE(dxe.PageProtectable());
  // These pointers point into dxe.sections and are captured by reference in the lambdas below, so
  // dxe must not change while the cases run.
  const PeSection* text = nullptr;
  const PeSection* data = nullptr;
  for (const PeSection& s : dxe.sections) {
    if (s.name == ".text") text = &s;
    if (s.name == ".data") data = &s;
  }
  ASSERT_TRUE(text != nullptr && data != nullptr);
  struct Case {
    const char* name;
    // The code depends on the image and stack bases, which are only known once each case has
    // allocated its own arenas.
    std::function<std::vector<uint8_t>(uint64_t image, uint64_t stack)> code;
    const char* kind;
    const char* report;
  };
  // mov rax, target; then `then`
  auto at = [](uint64_t target, std::vector<uint8_t> then) {
    std::vector<uint8_t> code = {0x48, 0xB8};
    for (unsigned i = 0; i < 8; ++i) code.push_back(uint8_t(target >> (8 * i)));
    code.insert(code.end(), then.begin(), then.end());
    code.push_back(0xC3);
    return code;
  };
  const std::vector<uint8_t> writeByte = {0xC6, 0x00, 0x00};  // mov byte [rax], 0
  const std::vector<uint8_t> call = {0xFF, 0xD0};             // call rax
  // The last case has an empty kind: a write into .data is expected to run to its end, which sets
  // the other cases apart as stops.
  const Case cases[] = {
      {"write into its code",
       [&](uint64_t image, uint64_t) { return at(image + text->rva + 0x10, writeByte); },
       "write-xor-execute", "write into the code of BoardDxe (.text), read-only"},
      {"write into its headers",
       [&](uint64_t image, uint64_t) { return at(image + 0x40, writeByte); }, "write-xor-execute",
       "write into the headers of BoardDxe"},
      {"a jump into its data",
       [&](uint64_t image, uint64_t) { return at(image + data->rva, call); }, "write-xor-execute",
       "the data of BoardDxe (.data), not executable"},
      {"a jump into the stack", [&](uint64_t, uint64_t stack) { return at(stack + 0x100, call); },
       "write-xor-execute", "the stack, not executable"},
      {"a call through a null pointer", [&](uint64_t, uint64_t) { return at(0, call); },
       "page-zero", "at 0x00000000: page 0, which no core maps"},
      {"a write through a null pointer", [&](uint64_t, uint64_t) { return at(8, writeByte); },
       "page-zero", "write of 1 bytes at 0x00000008 (value 0x0)"},
      {"a write into its data runs",
       [&](uint64_t image, uint64_t) { return at(image + data->rva, writeByte); }, "", ""},
  };
  for (const Case& c : cases) {
    // Each expectation failure is labelled with the case name.
    SCOPED_TRACE(c.name);
    Board board;
    Emulator emulator{board, Emulator::Mode::X64};
    CoreArena memory(dxe.sizeOfImage);
    // Loading must report write-xor-execute protection for every case, since the expected kinds
    // depend on it.
    EXPECT_TRUE(emulator.LoadImageInto(dxe, memory, "").writeXorExecute);
    CoreArena stack(0x1000);
    emulator.MapIdentity(stack, "the stack");
    emulator.SetStack(stack.base(), stack.base() + stack.size(), "its stack");
    // The fragment is built only now, once both bases are known; for example, for "write into its
    // code" the target is memory.base() + text->rva + 0x10.
    emulator.MapReadOnly(0x00800000, c.code(memory.base(), stack.base()), "a test fragment");
    try {
      emulator.Call(0x00800000, {});
      // Only a case whose kind is "" may get here.
      EXPECT_STREQ(c.kind, "") << "ran to its end";
    } catch (const GuardStop& stop) {
      EXPECT_EQ(stop.kind, c.kind) << stop.what();
      EXPECT_NE(std::string(stop.what()).find(c.report), std::string::npos) << stop.what();
    }
  }
}

// A budget of 500 instructions is too small for the SIO PEI module. The stop is expected to name
// the place as "BoardSioPei!" followed by a symbol.
TEST(Guards, ImageRunStopsAtTheBudgetNamingModuleAndSymbol) {
  boardsim::Scenario scenario = boardsim::ParseScenario(
      R"({"course": ["pei.sio"], "images": {"enabled": true, "instruction_budget": 500}})", "t");
  std::ostringstream out;
  // Output goes to a directory under the system temp path.
  boardsim::CourseResult result = boardsim::RunCourse(
      scenario, out, (std::filesystem::temp_directory_path() / "guard_budget").string());
  EXPECT_EQ(result.guard, "instruction-budget");
  EXPECT_NE(out.str().find("exhausted at BoardSioPei!"), std::string::npos) << out.str();
}

// A course a guard ended is a failed run whatever the options, and the stop comes first in
// the summary and in the report.
TEST(Reports, AGuardStopExitsWithStatus4AndIsSaidFirst) {
  namespace fs = std::filesystem;
  // The process id in the name keeps concurrent test runs from sharing a directory.
  const fs::path dir =
      fs::temp_directory_path() / ("guard_stop_exit_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "stopped.json")
      << R"({"course": ["pei.sio", "pei.gpio"], "images": {"enabled": true, "instruction_budget": 500}})";
  // With and without --fail-on-findings, a guard stop must give exit status 4.
  for (const char* options : {"", " --fail-on-findings"}) {
    SCOPED_TRACE(options);
    // Both stdout and stderr go into output.txt, so the summary can be searched whichever stream
    // it is printed on.
    const std::string command = "cd '" + dir.string() + "' && " + BOARDSIM_EXE +
                                " --quiet --scenario stopped.json --out out" + options +
                                " > output.txt 2>&1";
    const int status = std::system(command.c_str());
    // A run killed by a signal has no exit status to compare, so the test stops here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);
    std::stringstream output, report;
    output << std::ifstream(dir / "output.txt").rdbuf();
    report << std::ifstream(dir / "out" / "report.html").rdbuf();
    const std::string text = output.str();
    // The first summary line is the one right after the "== end at" line.
    const size_t end = text.find("== end at");
    ASSERT_NE(end, std::string::npos) << text;
    // Up to 60 characters after the newline are enough to hold the expected prefix.
    const std::string first = text.substr(text.find('\n', end) + 1, 60);
    // rfind(..., 0) == 0 checks that the line starts with the prefix.
    EXPECT_EQ(first.rfind("  STOPPED by the instruction-budget guard in pei.sio, ", 0), 0u) << text;
    const std::string page = report.str();
    // If the stop paragraph is missing, find returns npos, the largest value, and the comparison
    // fails; so this checks both that the stop is present and that it comes before the verdict.
    EXPECT_LT(page.find("<p id=\"stop\" class=\"bad\">STOPPED by the instruction-budget guard"),
              page.find("<p id=\"verdict\""))
        << page.substr(0, 2000);
  }
  fs::remove_all(dir);
}

// Handlers should be named module!qualified-name, in the same form ReadableSymbolName produces in
// the first test.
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
  // BoardWakeSmm's entry reaches outside SMRAM through the system table it is handed, for
  // EFI_SMM_BASE2_PROTOCOL and "Setup"; its handlers reach nothing outside.
  EXPECT_NE(out.str().find(
                "  image: BoardWakeSmm entry: outside SMRAM: reads EFI_SYSTEM_TABLE.BootServices; "
                "reads EFI_BOOT_SERVICES.LocateProtocol; calls BootServices.LocateProtocol; reads "
                "EFI_SYSTEM_TABLE.RuntimeServices; reads EFI_RUNTIME_SERVICES.GetVariable; calls "
                "RuntimeServices.GetVariable\n"),
            std::string::npos)
      << out.str();
  // The entry's line is written "BoardWakeSmm entry:" with no "!", so this loop checks only the
  // handlers' lines.
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.find("BoardWakeSmm!") != std::string::npos &&
                 line.find("outside SMRAM") != std::string::npos)
        << line;
  }
}

// name is the text expected before " at Fragment (0xFFF00001)"; mode defaults to IA32, and only
// the cases that need x86-64 set it.
struct ForbiddenCase {
  const char* name;  // as the report names it
  std::vector<uint8_t> code;
  Emulator::Mode mode = Emulator::Mode::Ia32;
};

// Two cases share the name "mov from a control register", one in each mode; both must give the
// same report text.
TEST(Guards, InstructionsNoPhaseMayUseStopTheRun) {
  constexpr auto x64 = Emulator::Mode::X64;
  // Each after a nop, so the report names the instruction's own address.
  const ForbiddenCase cases[] = {
      {"wrmsr", {0x0F, 0x30}},
      {"rdmsr", {0x0F, 0x32}},
      {"rdpmc", {0x0F, 0x33}},
      {"syscall", {0x0F, 0x05}, x64},
      {"sysret", {0x48, 0x0F, 0x07}, x64},
      {"sysenter", {0x0F, 0x34}},
      {"sysexit", {0x0F, 0x35}},
      {"lgdt", {0x0F, 0x01, 0x10}},                                    // lgdt [eax]
      {"lidt", {0x0F, 0x01, 0x18}},                                    // lidt [eax]
      {"lldt", {0x0F, 0x00, 0xD0}},                                    // lldt ax
      {"ltr", {0x0F, 0x00, 0xD8}},                                     // ltr ax
      {"lmsw", {0x0F, 0x01, 0xF0}},                                    // lmsw ax
      {"clts", {0x0F, 0x06}},                                          //
      {"mov to a control register", {0x0F, 0x22, 0xC0}},               // mov cr0, eax
      {"mov from a control register", {0x0F, 0x20, 0xD8}},             // mov eax, cr3
      {"mov from a control register", {0x44, 0x0F, 0x20, 0xC0}, x64},  // mov rax, cr8
      {"mov to a debug register", {0x0F, 0x23, 0xF8}},                 // mov dr7, eax
      {"mov from a debug register", {0x66, 0x0F, 0x21, 0xF0}},         // prefixed
      {"invlpg", {0x0F, 0x01, 0x38}},                                  // invlpg [eax]
      {"invd", {0x0F, 0x08}},                                          //
      {"wbinvd", {0x0F, 0x09}},                                        //
      {"rsm", {0x0F, 0xAA}},                                           //
      {"swapgs", {0x0F, 0x01, 0xF8}, x64},                             //
      {"xsetbv", {0x0F, 0x01, 0xD1}},                                  //
      {"int n", {0xCD, 0x10}},                                         // int 0x10
      {"int3", {0xCC}},                                                //
      {"int1", {0xF1}},                                                //
      {"iret", {0xCF}},                                                //
  };
  for (const ForbiddenCase& c : cases) {
    // The one-byte nop puts the instruction under test at kCode + 1, the 0xFFF00001 the report
    // must name.
    std::vector<uint8_t> code = {0x90};
    code.insert(code.end(), c.code.begin(), c.code.end());
    // The appended ret means a case that is not stopped returns normally and is caught by
    // ADD_FAILURE.
    code.push_back(0xC3);
    Fragment f(code, 1'000'000, c.mode);
    try {
      f.emulator.Call(kCode, {});
      ADD_FAILURE() << c.name << ": ran to its end";
    } catch (const GuardStop& stop) {
      EXPECT_EQ(stop.kind, "forbidden-instruction") << c.name << ": " << stop.what();
      EXPECT_NE(std::string(stop.what()).find(std::string(c.name) + " at Fragment (0xFFF00001)"),
                std::string::npos)
          << c.name << ": " << stop.what();
    }
  }
}

// sub esp, 8 reserves the room sidt stores into, and add esp, 8 gives it back before ret. The
// forbidden bytes sit inside mov's immediate, so only decoding them as code would trip a guard.
TEST(Guards, SidtAndTheBytesOfForbiddenInstructionsInsideOthersRun) {
  // sub esp, 8; sidt [esp]; mov eax, 0x300F0FCC (bytes of int3, wrmsr); add esp, 8; ret
  Fragment f({0x83, 0xEC, 0x08, 0x0F, 0x01, 0x0C, 0x24, 0xB8, 0xCC, 0x0F, 0x30, 0x00, 0x83, 0xC4,
              0x08, 0xC3});
  // sidt reads the descriptor-table register without changing it, and the run is expected to
  // finish.
  EXPECT_NO_THROW(f.emulator.Call(kCode, {}));
}

// An x86-64 fragment in SMRAM (its code and stack), with memory and code of others outside it
// and a boot service; the code is made once the service's address is known.
struct SmmFragment {
  // This page lies outside SMRAM; only its first 0x100 bytes are allowed, and only at the entry.
  static constexpr uint64_t kData = 0x00500000;   // boot-services data, allowed at the entry
  // A single ret byte mapped read-only; the call-out report names it by its mapping name, "another
  // driver".
  static constexpr uint64_t kOther = 0x00600000;  // another driver's code
  // The service address comes from Trap, so the code can only be built after the trap exists,
  // which is why make is a callback.
  explicit SmmFragment(const std::function<std::vector<uint8_t>(uint64_t service)>& make) {
    // The trap's handler returns 0. Reach::SmmEntry lets a call to it pass at the SMM entry, while
    // in a handler the same call is a call-out.
    const uint64_t service = emulator.Trap(
        "BootServices.Stall", [](Emulator&) { return uint64_t(0); }, Emulator::Reach::SmmEntry);
    const std::vector<uint8_t> code = make(service);
    MapFragment(emulator, code, "its stack");
    // Only the fragment's code and its stack are registered as SMRAM; everything mapped below is
    // outside it.
    emulator.AddSmram(kCode, code.size(), "the fragment");
    emulator.AddSmram(kStackBottom, kStackTop - kStackBottom, "its stack");
    emulator.MapRam(kData, 0x1000, "boot-services data");
    emulator.MapReadOnly(kOther, {0xC3}, "another driver");
    // The lambda names an allowed address by its offset into the page, which is how the notes read
    // "reads table+0x8". kData + 0x100 is just past the allowed range.
    emulator.AllowAtSmmEntry(kData, 0x100, [](uint64_t a) { return "table+" + Hex(a - kData, 1); });
  }
  // Declared before emulator, so it is constructed first, as in Fragment.
  Board board;
  Emulator emulator{board, Emulator::Mode::X64};
};

// mov rax, target; call rax; ret
std::vector<uint8_t> CallTo(uint64_t target) {
  std::vector<uint8_t> code = {0x48, 0xB8};
  for (unsigned i = 0; i < 8; ++i) code.push_back(uint8_t(target >> (8 * i)));
  for (uint8_t b : {0xFF, 0xD0, 0xC3}) code.push_back(b);
  return code;
}

// mov eax, address; then the access through rax; ret
std::vector<uint8_t> Access(uint32_t address, std::vector<uint8_t> access) {
  std::vector<uint8_t> code = {0xB8};
  for (unsigned i = 0; i < 4; ++i) code.push_back(uint8_t(address >> (8 * i)));
  code.insert(code.end(), access.begin(), access.end());
  code.push_back(0xC3);
  return code;
}

TEST(SmramGuards, CallOutsAndAccessesOutsideSmramStopSmmCode) {
  using Make = std::function<std::vector<uint8_t>(uint64_t service)>;
  struct Case {
    const char* name;
    Make code;
    // true runs the fragment as the SMM entry, false as a handler.
    bool entry;
    const char* kind;  // "" when the fragment runs to its end
    const char* report;
    // This list is compared only when the run ends without a stop.
    std::vector<std::string> outside;  // noted when it runs
  };
  const Make callOther = [](uint64_t) { return CallTo(SmmFragment::kOther); };
  const Make callService = [](uint64_t service) { return CallTo(service); };
  auto access = [](uint32_t address, std::vector<uint8_t> bytes) -> Make {
    // The lambda captures the address and bytes by value, since it is called after this helper has
    // returned.
    return [=](uint64_t) { return Access(address, bytes); };
  };
  const std::vector<uint8_t> read = {0x8B, 0x00};   // mov eax, [rax]
  const std::vector<uint8_t> write = {0x89, 0x08};  // mov [rax], ecx
  // The device window at 0xC0000000 is read in a handler with nothing stopped and nothing noted.
  const Case cases[] = {
      {"call-out to another driver's code",
       callOther,
       true,
       "smm-call-out",
       "Fragment in SMM: call-out from Fragment (0xFFF00000) to 0x00600000: code outside SMRAM "
       "(another driver)",
       {}},
      {"read of boot-services data in a handler",
       access(SmmFragment::kData + 8, read),
       false,
       "smm-outside-access",
       "Fragment in SMM: read of 4 bytes at 0x00500008 by Fragment (0xFFF00005): outside SMRAM "
       "(boot-services data)",
       {}},
      {"read past what the entry may read",
       access(SmmFragment::kData + 0x100, read),
       true,
       "smm-outside-access",
       "read of 4 bytes at 0x00500100",
       {}},
      {"read of the system table at the entry",
       access(SmmFragment::kData + 8, read),
       true,
       "",
       "",
       {"reads table+0x8"}},
      {"write at the entry",
       access(SmmFragment::kData + 8, write),
       true,
       "",
       "",
       {"writes table+0x8"}},
      {"device window", access(0xC0000000, read), false, "", "", {}},
      {"boot service at the entry", callService, true, "", "", {"calls BootServices.Stall"}},
      {"boot service in a handler",
       callService,
       false,
       "smm-call-out",
       "Fragment in SMM: call-out from Fragment (0xFFF00000) to service BootServices.Stall",
       {}},
  };
  for (const Case& c : cases) {
    // A new SmmFragment per case, so the notes from one case never carry over to the next.
    SmmFragment f(c.code);
    f.emulator.EnterSmm("Fragment", c.entry);
    try {
      f.emulator.Call(kCode, {});
      EXPECT_STREQ(c.kind, "") << c.name << ": ran to its end";
      // The read and write at the entry are allowed but noted, and the service call is noted as
      // "calls BootServices.Stall".
      EXPECT_EQ(f.emulator.smmOutside(), c.outside) << c.name;
    } catch (const GuardStop& stop) {
      EXPECT_EQ(stop.kind, c.kind) << c.name << ": " << stop.what();
      EXPECT_NE(std::string(stop.what()).find(c.report), std::string::npos)
          << c.name << ": " << stop.what();
    }
    // This runs after the try/catch, so SMM is left whether the case ran to its end or was
    // stopped.
    f.emulator.LeaveSmm();
  }
}

// A page-aligned x86-64 image "Fragment": headers, `code` in .text, a page of .data.
PeImage PagedImage(const std::vector<uint8_t>& code) {
  // The headers take the first page, .text the second and .data the third; because the buffer is
  // laid out at RVA positions, the code copied to 0x1000 is the entry, and it must fit in one
  // page.
  PeImage image;
  image.name = "Fragment";
  image.machine = 0x8664;
  image.pe32Plus = true;
  image.sizeOfHeaders = 0x200;
  image.sizeOfImage = 0x3000;
  image.file.assign(0x3000, 0);
  std::copy(code.begin(), code.end(), image.file.begin() + 0x1000);
  image.sections = {{".text", 0x1000, 0x1000, 0x1000, 0x1000, 0x60000020},
                    {".data", 0x2000, 0x1000, 0x2000, 0x1000, 0xC0000040}};
  return image;
}

// The same code first outside SMM, then in an SMM handler: each guard holds whatever ran (and
// was translated) before. The code does its deed only when its first argument is 1; outside SMM
// it is given what is allowed there (a call-out and an outside access are; a write into code and
// a privileged instruction are not).
TEST(SmramGuards, HoldAfterTheSameCodeRanOutsideSmm) {
  // These are the same addresses SmmFragment uses, mapped again below on this test's own emulator.
  constexpr uint64_t kData = 0x00500000, kOther = 0x00600000;
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>(uint64_t service, uint64_t image)> deed;
    // The argument for the first run outside SMM: 1 where the deed is allowed there, 0 where the
    // deed must be skipped.
    uint64_t outsideArgument;
    const char* kind;
    const char* report;
  };
  // The result is a 10-byte mov rax, imm64.
  auto movRax = [](uint64_t v) {
    std::vector<uint8_t> code = {0x48, 0xB8};
    for (unsigned i = 0; i < 8; ++i) code.push_back(uint8_t(v >> (8 * i)));
    return code;
  };
  // The result is a followed by b.
  auto then = [](std::vector<uint8_t> a, std::vector<uint8_t> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<uint8_t> call = {0xFF, 0xD0};         // call rax
  const std::vector<uint8_t> read = {0x8B, 0x00};         // mov eax, [rax]
  const std::vector<uint8_t> write = {0xC6, 0x00, 0x90};  // mov byte [rax], 0x90
  const Case cases[] = {
      {"call-out to another driver's code",
       [&](uint64_t, uint64_t) { return then(movRax(kOther), call); }, 1, "smm-call-out",
       "Fragment in SMM: call-out from Fragment"},
      {"call-out to a boot service",
       [&](uint64_t service, uint64_t) { return then(movRax(service), call); }, 1, "smm-call-out",
       "to service BootServices.GetVariable"},
      {"access outside SMRAM", [&](uint64_t, uint64_t) { return then(movRax(kData + 8), read); }, 1,
       "smm-outside-access", "read of 4 bytes at 0x00500008 by Fragment"},
      {"write into its own code",
       [&](uint64_t, uint64_t image) { return then(movRax(image + 0x1000), write); }, 0,
       "write-xor-execute", "write into the code of Fragment (.text)"},
      {"a jump into its own data",
       [&](uint64_t, uint64_t image) { return then(movRax(image + 0x2000), call); }, 0,
       "write-xor-execute", "the data of Fragment (.data), not executable"},
      {"privileged instruction",
       [&](uint64_t, uint64_t) {
         // wrmsr on its own; the zero argument outside SMM keeps it from running there.
         return std::vector<uint8_t>{0x0F, 0x30};
       },
       0, "forbidden-instruction", "wrmsr at Fragment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board;
    Emulator emulator{board, Emulator::Mode::X64};
    // Registered before the code is built, since the boot-service case calls this address.
    const uint64_t service = emulator.Trap(
        "BootServices.GetVariable", [](Emulator&) { return uint64_t(0); },
        Emulator::Reach::SmmEntry);
    CoreArena memory(0x3000), stack(0x1000);
    // test rcx, rcx; jz done; the deed; done: ret
    const std::vector<uint8_t> deed = c.deed(service, memory.base());
    // test rcx, rcx (3 bytes), then jz with an 8-bit displacement equal to the deed's length,
    // which lands on the final ret. For a 12-byte call-out deed, jz +0x0C ends at offset 5 + 12 =
    // 17. Deeds must stay under 128 bytes.
    std::vector<uint8_t> code = {0x48, 0x85, 0xC9, 0x74, uint8_t(deed.size())};
    code = then(then(code, deed), {0xC3});
    // The image is loaded into memory first, then the whole arena is declared SMRAM, headers and
    // .data included.
    emulator.LoadImageInto(PagedImage(code), memory, "");
    emulator.AddSmram(memory.base(), memory.size(), "the fragment");
    emulator.MapIdentity(stack, "its stack");
    emulator.AddSmram(stack.base(), stack.size(), "its stack");
    emulator.SetStack(stack.base(), stack.base() + stack.size(), "its stack");
    emulator.MapRam(kData, 0x1000, "boot-services data");
    emulator.MapReadOnly(kOther, {0xC3}, "another driver");
    // The entry is memory.base() + 0x1000, the start of .text, where PagedImage put the code.
    const uint64_t entry = memory.base() + 0x1000;
    // The first run translates the code outside SMM. If a guard fires here, the case is set up
    // wrong, and the test stops.
    ASSERT_NO_THROW(emulator.Call(entry, std::vector<uint64_t>{c.outsideArgument}));
    // false: the second run counts as a handler, not as the entry.
    emulator.EnterSmm("Fragment", false);
    try {
      // Argument 1 makes the deed run; the guard must stop it even though the same code already
      // ran before.
      emulator.Call(entry, std::vector<uint64_t>{1});
      ADD_FAILURE() << "ran to its end in SMM";
    } catch (const GuardStop& stop) {
      EXPECT_EQ(stop.kind, c.kind) << stop.what();
      EXPECT_NE(std::string(stop.what()).find(c.report), std::string::npos) << stop.what();
    }
    // Leaving SMM before the last call is what lets it run without the SMM guards.
    emulator.LeaveSmm();
    // And outside SMM again, the SMM guards are gone.
    EXPECT_NO_THROW(emulator.Call(entry, std::vector<uint64_t>{c.outsideArgument}));
  }
}

// pushf is expected to read the flag (1, since interrupts start enabled). The five writes are cli
// 0, popf restoring 1, cli 0 and sti 1, in that order.
TEST(InterruptFlag, PushfCliPopfStiReachTheBoardInOrder) {
  // pushf; cli; popf; cli; sti; ret
  Fragment f({0x9C, 0xFA, 0x9D, 0xFA, 0xFB, 0xC3});
  // This must be set before the call, or pushf would record 0 and popf would restore 0.
  f.board.interruptsEnabled = true;
  f.emulator.Call(kCode, {});
  std::vector<std::pair<Dir, uint64_t>> seen;
  for (const TraceRecord& r : f.board.trace.records()) {
    // Only records in the Cpu space are kept; any other board accesses are ignored.
    if (r.space == Space::Cpu) seen.emplace_back(r.dir, r.value);
  }
  const std::vector<std::pair<Dir, uint64_t>> expected = {
      {Dir::Read, 1}, {Dir::Write, 0}, {Dir::Write, 1}, {Dir::Write, 0}, {Dir::Write, 1}};
  EXPECT_EQ(seen, expected);
  // The last sti leaves interrupts enabled.
  EXPECT_TRUE(f.board.interruptsEnabled);
}

// Board.fv.json gives addresses as hex strings: a base in any other form is refused by name,
// before anything is mapped at a wrong address.
TEST(Layout, BaseNotAHexStringIsRefused) {
  // The default files are copied so that only the layout path changes.
  ImageFiles files = ImageFiles::Default();
  const std::string layout =
      (std::filesystem::temp_directory_path() / ("layout-" + std::to_string(getpid()) + ".json"))
          .string();
  files.layout = layout;
  // The cases are the same base as a JSON number (0xFFF00000 = 4293918720), hex without 0x, a
  // non-hex digit, 0x with no digits, and 17 hex digits, which is more than 64 bits.
  for (const char* base :
       {"4293918720", "\"FFF00000\"", "\"0xFFF0000G\"", "\"0x\"", "\"0x1FFFFFFFFFFFFFFFF\""}) {
    SCOPED_TRACE(base);
    std::ofstream(layout) << "{\"base\": " << base << ", \"size\": 65536, \"files\": []}";
    Board board;
    try {
      // Constructing PeiImages reads the layout, so the refusal must happen here, as a
      // runtime_error naming the base.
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
