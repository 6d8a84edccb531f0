// The restoration's float32 blur on the synthetic star field: one blur forward and one
// transposed, and one Richardson-Lucy iteration made of them (forward, ratio to the data,
// transposed, product), whose time times ten is the projected 10-iteration run.
//
// Threads: computeThreads(), all the process may run on unless arg threads says otherwise;
// under `taskset -c 0-3` that is 4. Counter ns_per_px: wall time per pixel.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "bench/bench_field.h"
#include "image/fast_path.h"
#include "image/thread_pool.h"
#include "psf/params.h"
#include "restore/blur_f32.h"

namespace {

// The goals' fields: minor radius 1.1, major 1.0 at the centre and 3.0 at the corner,
// optical centre in the middle; coma.
std::unique_ptr<restore::BlurF32> blurFor(std::int32_t size) {
  const PsfParams p = psfParamsFromFields(1.1f, 1.0f, 3.0f, size / 2, size / 2, halfDiagonalOf(size, size));
  return restore::BlurF32::create(p, size, size, ComaFieldCurvature);
}

void setUp(benchmark::State& state, std::int64_t isa, std::int64_t threads) {
  restore::setBlurF32Isa(static_cast<restore::BlurF32Isa>(isa));
  setComputeThreads(static_cast<std::int32_t>(threads));
  state.SetLabel(restore::describeBlurF32());
}

void setCounters(benchmark::State& state, double pixels) {
  state.counters["ns_per_px"] =
      benchmark::Counter(pixels, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Args: size, adjoint (0 forward, 1 transposed, 2 transposed over its input, again and
// again on the same plane), isa (restore::BlurF32Isa), threads (0 all).
void BM_BlurF32(benchmark::State& state) {
  const auto size = static_cast<std::int32_t>(state.range(0));
  setUp(state, state.range(2), state.range(3));
  const auto blur = blurFor(size);
  const std::vector<float>& in = benchField(size, size / 4);
  std::vector<float> out(in);
  for (auto _ : state) {
    if (state.range(1) == 2)
      blur->adjointInPlace(out.data());
    else if (state.range(1) != 0)
      blur->adjoint(in.data(), out.data());
    else
      blur->forward(in.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  setCounters(state, static_cast<double>(in.size()));
}

// Element-wise steps over the threads, a chunk of rows each.
template <class F>
void eachPixel(std::size_t n, F f) {
  constexpr std::size_t CHUNK = 1 << 16;
  const auto chunks = static_cast<std::int32_t>((n + CHUNK - 1) / CHUNK);
  auto body = [&](std::int32_t c, std::int32_t) {
    const std::size_t a = c * CHUNK, b = std::min(n, a + CHUNK);
    for (std::size_t i = a; i < b; ++i) f(i);
  };
  parallelFor(chunks, computeThreads(), body);
}

// One iteration x <- x * H^T(d / (H x + sky)), the sky known. Args: size, isa, threads.
void BM_RlIteration(benchmark::State& state) {
  const auto size = static_cast<std::int32_t>(state.range(0));
  setUp(state, state.range(1), state.range(2));
  const auto blur = blurFor(size);
  const std::vector<float>& data = benchField(size, size / 4);
  const std::size_t n = data.size();
  float sky = *std::min_element(data.begin(), data.end());
  std::vector<float> x(n), blurred(n), ratio(n);
  eachPixel(n, [&](std::size_t i) { x[i] = std::max(data[i] - sky, 1e-3f); });
  for (auto _ : state) {
    blur->forward(x.data(), blurred.data());
    eachPixel(n, [&](std::size_t i) { ratio[i] = data[i] / (blurred[i] + sky); });
    blur->adjoint(ratio.data(), blurred.data());
    eachPixel(n, [&](std::size_t i) { x[i] = x[i] * blurred[i]; });
    benchmark::DoNotOptimize(x.data());
  }
  setCounters(state, static_cast<double>(n));
  state.counters["s_per_10_iterations"] =
      benchmark::Counter(0.1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

constexpr std::int64_t AUTO = 0, SCALAR = 2, AVX2 = 3, AVX512 = 4;

BENCHMARK(BM_BlurF32)
    ->ArgNames({"size", "adjoint", "isa", "threads"})
    ->Args({1024, 0, SCALAR, 1})
    ->Args({1024, 0, AVX2, 1})
    ->Args({1024, 0, AVX512, 1})
    ->Args({1024, 1, SCALAR, 1})
    ->Args({1024, 1, AVX2, 1})
    ->Args({1024, 1, AVX512, 1})
    ->Args({4096, 0, AUTO, 0})
    ->Args({4096, 1, AUTO, 0})
    ->Args({4096, 2, AUTO, 0})
    ->Args({4096, 1, AUTO, 4})
    ->Args({4096, 2, AUTO, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RlIteration)
    ->ArgNames({"size", "isa", "threads"})
    ->Args({4096, AVX2, 0})
    ->Args({4096, AUTO, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
