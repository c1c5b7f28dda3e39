// Speed of simulated accesses through the bus and the trace, and the memory a long folded poll
// costs. Run by hand; not a test.
#include <benchmark/benchmark.h>

#include "chipset/platform_io.h"
#include "sim/board.h"
#include "sim/devices/pm_timer.h"

namespace {

class Register : public sim::Device {
 public:
  uint64_t Read(sim::Space, uint64_t offset, unsigned) override { return offset; }
  void Write(sim::Space, uint64_t, unsigned, uint64_t) override {}
};

// Alternating registers: every access becomes its own trace record.
void BM_TracedAccesses(benchmark::State& state) {
  sim::Board board;
  Register reg;
  board.bus.Map(sim::Space::Mem, 0xFE000000, 0x1000, &reg, "reg");
  uint64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fw::MmioRead32(0xFE000000 + 4 * (n & 1)));
    if (++n % (1u << 20) == 0) board.trace.Clear();
  }
  state.SetItemsProcessed(int64_t(n));
}
BENCHMARK(BM_TracedAccesses);

// Identical reads: one folded record.
void BM_FoldedAccesses(benchmark::State& state) {
  sim::Board board;
  Register reg;
  board.bus.Map(sim::Space::Mem, 0xFE000000, 0x1000, &reg, "reg");
  uint64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fw::MmioRead32(0xFE000000));
    ++n;
  }
  state.SetItemsProcessed(int64_t(n));
}
BENCHMARK(BM_FoldedAccesses);

// The SPI frame delay: 37 PM-timer reads.
void BM_PmTimerDelay35(benchmark::State& state) {
  sim::Board board;
  sim::PmTimer timer(board);
  for (auto _ : state) {
    fw::PmTimerDelay(35);
    if (board.trace.records().size() > (1u << 20)) board.trace.Clear();
  }
  state.SetItemsProcessed(int64_t(timer.reads));
}
BENCHMARK(BM_PmTimerDelay35);

// A poll of 0x0FFFFFFF identical reads: the trace keeps one record.
void BM_FoldedPollMemory(benchmark::State& state) {
  for (auto _ : state) {
    sim::Board board;
    Register reg;
    board.bus.Map(sim::Space::Mem, 0xFE000000, 0x1000, &reg, "reg");
    for (uint32_t i = 0; i < 0x0FFFFFFF; ++i) fw::MmioRead32(0xFE000000);
    state.counters["records"] = double(board.trace.records().size());
    state.counters["trace_bytes"] = double(board.trace.MemoryBytes());
    state.counters["accesses"] = double(board.trace.AccessCount());
  }
}
BENCHMARK(BM_FoldedPollMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
