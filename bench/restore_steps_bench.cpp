// The restoration's steps beside its iterations, each in its fast form and in the plain
// loops that define it, on the synthetic star field: the sky estimate (64-pixel boxes, as
// the tool asks for it) and the residual's box smoothing (radius 8, three passes).
//
// Args: size, path (0 fast, 1 plain), threads (0 all the process may run on; under
// `taskset -c 0-3` that is 4; the plain loops use one whatever it says).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/bench_field.h"
#include "image/fast_path.h"
#include "restore/box_smooth.h"
#include "restore/sky.h"

namespace {

void setUp(benchmark::State& state) {
  setComputePath(state.range(1) != 0 ? ComputePath::Reference : ComputePath::Fast);
  setComputeThreads(static_cast<std::int32_t>(state.range(2)));
  state.SetLabel(state.range(1) != 0 ? "plain" : "fast");
}

void BM_SkyEstimate(benchmark::State& state) {
  const auto size = static_cast<std::int32_t>(state.range(0));
  setUp(state);
  const std::vector<float>& data = benchField(size, size / 4);
  std::vector<float> sky(data.size());
  for (auto _ : state) {
    restore::estimateSky(data.data(), nullptr, size, size, 64, sky.data());
    benchmark::DoNotOptimize(sky.data());
  }
}

void BM_SmoothBoxes(benchmark::State& state) {
  const auto size = static_cast<std::int32_t>(state.range(0));
  setUp(state);
  const std::vector<float>& data = benchField(size, size / 4);
  std::vector<float> plane(data.size());
  for (auto _ : state) {
    state.PauseTiming();
    plane = data;
    state.ResumeTiming();
    restore::smoothBoxes(plane.data(), size, size, 8);
    benchmark::DoNotOptimize(plane.data());
  }
}

BENCHMARK(BM_SkyEstimate)
    ->ArgNames({"size", "plain", "threads"})
    ->Args({4096, 1, 1})
    ->Args({4096, 0, 1})
    ->Args({4096, 0, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SmoothBoxes)
    ->ArgNames({"size", "plain", "threads"})
    ->Args({4096, 1, 1})
    ->Args({4096, 0, 1})
    ->Args({4096, 0, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
