// Host cost of one full SbiExecute time-out (0x0FFFFFFF status reads) on the simulated bridge,
// with the simulated time it stands for and what the folded trace keeps of it.
#include <benchmark/benchmark.h>

#include "chipset/sideband.h"
#include "sim/board.h"
#include "sim/devices/sideband_bridge.h"

namespace {

void Timeout(benchmark::State& state, sim::SidebandConfig config) {
  uint64_t simulatedPs = 0;
  uint64_t records = 0;
  uint64_t traceBytes = 0;
  uint64_t accesses = 0;
  for (auto _ : state) {
    sim::Board board;
    sim::AddSidebandBridge(board, config);
    uint32_t data = 0;
    uint8_t response = 0;
    const uint64_t start = board.clock.Picoseconds();
    benchmark::DoNotOptimize(fw::SbiExecute(0x6D, 0x90, fw::SbiGpioLockUnlock, data, response));
    simulatedPs = board.clock.Picoseconds() - start;
    records = board.trace.records().size();
    traceBytes = board.trace.MemoryBytes();
    accesses = board.trace.AccessCount();
  }
  state.counters["simulated_s"] = double(simulatedPs) / 1e12;
  state.counters["accesses"] = double(accesses);
  state.counters["trace_records"] = double(records);
  state.counters["trace_bytes"] = double(traceBytes);
}

void BM_SbiTimeoutBeforeStart(benchmark::State& state) {
  Timeout(state, {.busyBeforeStart = true});
}
void BM_SbiTimeoutAfterStart(benchmark::State& state) { Timeout(state, {.busyAfterStart = true}); }

BENCHMARK(BM_SbiTimeoutBeforeStart)->Unit(benchmark::kSecond)->Iterations(2);
BENCHMARK(BM_SbiTimeoutAfterStart)->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
