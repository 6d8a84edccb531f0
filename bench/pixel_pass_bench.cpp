// The job's passes over a 4096 x 4096 plane before and after the plug-in's run: the
// blank scan (anyBlank, countBlanks), the choice of the pixel scale, the scaled copy the
// plug-in is handed and the scaling of its result back. The argument is the path (0
// fast, 1 the plain reference loops).
// The fast path's product by 2^k where the plain one calls ldexp a pixel earns about a
// tenth of a default run on a float field (medians of 5 on a busy machine: the copy 7
// to 8 ms against 55 to 80 ms, scaling back 2 to 5 ms a pass against 50 to 150 ms). The
// passes once spread over the threads too: the copy and the blank count were no faster
// on 15 threads than on one, and the vectorised scan that chooses the scale saved 15
// to 25 ms of the plain loop's 25 to 50, some 2 % of a default run, so they went.
#include <benchmark/benchmark.h>

#include <vector>

#include "image/fast_path.h"
#include "platform/large_pages.h"
#include "starfield/starfield.h"
#include "tool/job/blanks.h"
#include "tool/job/pixel_scale.h"

namespace {

const std::vector<float>& plane4096() {
  static const std::vector<float> plane = [] {
    StarFieldOptions o;
    o.width = 4096;
    o.height = 4096;
    o.starCount = 4096 * 4096 / 450;
    return makeStarField(o);
  }();
  return plane;
}

void choose(const benchmark::State& state) {
  setComputePath(state.range(0) == 0 ? ComputePath::Fast : ComputePath::Reference);
}

void BM_CountBlanks(benchmark::State& state) {
  choose(state);
  const std::vector<float>& plane = plane4096();
  for (auto _ : state) benchmark::DoNotOptimize(cli::countBlanks(plane.data(), plane.size()));
}

void BM_ChooseScale(benchmark::State& state) {
  choose(state);
  const std::vector<float>& plane = plane4096();
  for (auto _ : state) benchmark::DoNotOptimize(cli::chooseScaleExponent(plane.data(), plane.size()));
}

// As the job makes the plane it hands the plug-in: a fresh buffer, written scaled.
void BM_CopyScaled(benchmark::State& state) {
  choose(state);
  const std::vector<float>& plane = plane4096();
  for (auto _ : state) {
    std::vector<float> copy;
    reserveLarge(copy, plane.size());
    copy.resize(plane.size());
    cli::copyScaledByPowerOfTwo(plane.data(), copy.data(), copy.size(), 4);
    benchmark::DoNotOptimize(copy.data());
  }
}

// As the job scales the result back, in place.
void BM_ScaleBack(benchmark::State& state) {
  choose(state);
  std::vector<float> plane = plane4096();
  for (auto _ : state) {
    cli::scaleByPowerOfTwo(plane.data(), plane.size(), 4);
    cli::scaleByPowerOfTwo(plane.data(), plane.size(), -4);
  }
  state.SetItemsProcessed(state.iterations() * 2);
}

// A fresh plane's pages, as the job and the plug-in's runner make them for a copy: a
// plain vector (0), or backed on large pages over the threads first (1, reserveLarge;
// medians of 7 on a busy machine: 31 ms against 12).
void BM_FreshPlane(benchmark::State& state) {
  const std::vector<float>& plane = plane4096();
  largeBufferThreads() = state.range(0) == 0 ? 1 : 15;
  for (auto _ : state) {
    std::vector<float> copy;
    if (state.range(0) != 0) reserveLarge(copy, plane.size());
    copy.assign(plane.begin(), plane.end());
    benchmark::DoNotOptimize(copy.data());
  }
  largeBufferThreads() = 1;
}

void args(benchmark::internal::Benchmark* b) {
  b->Arg(0)->Arg(1)->ArgName("path");
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_CountBlanks)->Apply(args);
BENCHMARK(BM_ChooseScale)->Apply(args);
BENCHMARK(BM_CopyScaled)->Apply(args);
BENCHMARK(BM_ScaleBack)->Apply(args);
BENCHMARK(BM_FreshPlane)->Arg(0)->Arg(1)->ArgName("backed")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
