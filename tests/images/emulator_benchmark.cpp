// Emulated register accesses per second: IA32 loops of 16-bit memory reads in the chipset's
// window (the shape of a sideband status poll) and of port reads, through the image runner's
// processor to the bus and its trace.
#include <benchmark/benchmark.h>

#include "sim/images/emulator.h"

namespace {

constexpr uint64_t kCode = 0xFFF00000;
constexpr uint32_t kLoops = 1'000'000;

void RunLoop(benchmark::State& state, std::vector<uint8_t> body) {
  // mov ecx, kLoops; L: body; dec ecx; jnz L; ret
  std::vector<uint8_t> code;
  for (uint8_t b : {uint8_t(0xB9), uint8_t(kLoops), uint8_t(kLoops >> 8), uint8_t(kLoops >> 16),
                    uint8_t(kLoops >> 24)})
    code.push_back(b);
  for (uint8_t b : body) code.push_back(b);
  for (uint8_t b : {uint8_t(0x49), uint8_t(0x75), uint8_t(-int(body.size() + 3)), uint8_t(0xC3)})
    code.push_back(b);
  sim::Board board;
  sim::Emulator emulator(board, sim::Emulator::Mode::Ia32);
  emulator.MapReadOnly(kCode, code, "flash");
  sim::PeImage image;
  image.name = "Loop";
  image.sizeOfImage = uint32_t(code.size());
  image.sections.push_back(
      {".text", 0, uint32_t(code.size()), 0, uint32_t(code.size()), 0x60000020});
  emulator.AddModule(image, kCode, "");
  emulator.MapRam(0x10000, 0x1000, "the stack");
  emulator.SetStack(0x10000, 0x11000, "its stack");
  for (auto _ : state) emulator.Call(kCode, {});
  state.SetItemsProcessed(int64_t(state.iterations()) * kLoops);
}

void MemoryReads(benchmark::State& state) {
  RunLoop(state, {0x66, 0xA1, 0x00, 0x00, 0x88, 0xFD});  // mov ax, [0xFD880000]
}
void PortReads(benchmark::State& state) {
  RunLoop(state, {0xE4, 0x80});  // in al, 0x80
}

BENCHMARK(MemoryReads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PortReads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
