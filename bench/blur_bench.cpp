// Throughput of one blur pass, and of the whole blur, on the synthetic star field.
//
// Counters: px_per_s_pass is output pixels per second per pass; ns_per_px_pass is its
// inverse (printed in seconds with an SI prefix: "17.4n" is 17.4 ns).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "base/plugin_state.h"
#include "bench/bench_field.h"
#include "platform/large_pages.h"
#include "psf/blur.h"
#include "psf/blur_fast.h"
#include "psf/blur_fast_kernels.h"
#include "psf/blur_plan.h"
#include "psf/blur_reference.h"
#include "psf/params.h"

namespace {

const std::vector<float>& field(std::int32_t size) { return benchField(size, size / 4); }

// A plane held as the plug-in holds its planes: on large pages where the system has them,
// so that the passes meet the same address translation as in a run.
struct PluginPlane {
  explicit PluginPlane(std::size_t count) : data(static_cast<float*>(allocLarge(count * sizeof(float)))) {
    std::fill(data, data + count, 0.0f);
  }
  PluginPlane(const PluginPlane&) = delete;
  PluginPlane& operator=(const PluginPlane&) = delete;
  ~PluginPlane() { std::free(data); }
  float* data;
};

// The parameters as the dialog derives them from its radii, centre at the image centre.
PsfParams paramsFor(std::int32_t size, float minorRadius, float majorCenter, float majorCorner) {
  const double diagonal = std::sqrt(2.0 * static_cast<double>(size) * size);
  const float half = static_cast<float>(diagonal * 0.5);
  PsfParams p;
  p.minorVariance = minorRadius * minorRadius;
  p.majorRootAtCenter = static_cast<float>(std::sqrt(static_cast<double>(majorCenter)));
  const float cornerRoot = static_cast<float>(std::sqrt(static_cast<double>(majorCorner)));
  p.majorRootSlope = (cornerRoot - p.majorRootAtCenter) / half;
  p.centerX = size / 2;
  p.centerY = size / 2;
  return p;
}

void setCounters(benchmark::State& state, double pixelsPerIteration) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pixelsPerIteration));
  state.counters["px_per_s_pass"] =
      benchmark::Counter(pixelsPerIteration, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["ns_per_px_pass"] = benchmark::Counter(
      pixelsPerIteration, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Args: size, model (0 tracking, 1 coma), threads (0 = all), isa (0 reference path,
// 1 scalar, 2 sse2, 3 avx2, 4 avx512).
void BM_BlurPass(benchmark::State& state) {
  const std::int32_t size = static_cast<std::int32_t>(state.range(0));
  const PsfModel model = static_cast<PsfModel>(state.range(1));
  const std::int32_t threads = static_cast<std::int32_t>(state.range(2));
  const std::int32_t isa = static_cast<std::int32_t>(state.range(3));
  const std::vector<float>& source = field(size);
  PluginPlane in(source.size()), out(source.size());
  std::copy(source.begin(), source.end(), in.data);
  plugin.width = size;
  plugin.height = size;
  auto plan = std::make_unique<BlurPlan>();
  planBlur(paramsFor(size, 1.5f, 2.0f, 4.0f), size, size, model, *plan);
  setComputeThreads(threads);
  if (isa != 0) {
    setSimdIsa(static_cast<SimdIsa>(isa));
    if (static_cast<std::int32_t>(blurIsa()) != isa) {
      state.SkipWithError("instruction set not available here");
      return;
    }
  }
  for (auto _ : state) {
    if (isa == 0)
      blurPassReference(in.data, out.data, *plan);
    else
      blurPassFast(in.data, out.data, *plan);
    benchmark::DoNotOptimize(out.data);
    benchmark::ClobberMemory();
  }
  state.counters["threads"] = static_cast<double>(threads > 0 ? threads : computeThreads());
  setCounters(state, static_cast<double>(source.size()));
  setSimdIsa(SimdIsa::Auto);
  setComputeThreads(0);
}

// The whole blur at a growing corner radius: how the time grows with the pass count N.
// Args: size, corner radius, threads (0 = all).
void BM_BlurWithPsf(benchmark::State& state) {
  const std::int32_t size = static_cast<std::int32_t>(state.range(0));
  const float corner = static_cast<float>(state.range(1));
  const std::int32_t threads = static_cast<std::int32_t>(state.range(2));
  const std::vector<float>& in = field(size);
  std::vector<float> out(in.size());
  plugin.width = size;
  plugin.height = size;
  plugin.psfModel = ComaFieldCurvature;
  const PsfParams params = paramsFor(size, 1.5f, 2.0f, corner);
  auto plan = std::make_unique<BlurPlan>();
  planBlur(params, size, size, ComaFieldCurvature, *plan);
  setComputeThreads(threads);
  for (auto _ : state) {
    blurWithPsf(in.data(), out.data(), params);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["passes"] = plan->passes;
  state.counters["threads"] = static_cast<double>(threads > 0 ? threads : computeThreads());
  setCounters(state, static_cast<double>(in.size()) * plan->passes);
  setComputeThreads(0);
}

// The arithmetic alone: one strip kernel over a strip whose input stays in the core's
// first-level cache, no plane read or written. Its ns per pixel is the floor under a pass
// on one thread. Args: isa (2 sse2, 3 avx2, 4 avx512), strip width, rows.
void BM_StripKernel(benchmark::State& state) {
  const auto isa = static_cast<SimdIsa>(state.range(0));
  const std::int32_t n = static_cast<std::int32_t>(state.range(1));
  const std::int32_t rows = static_cast<std::int32_t>(state.range(2));
  setSimdIsa(isa);
  if (blurIsa() != isa) {
    setSimdIsa(SimdIsa::Auto);
    state.SkipWithError("instruction set not available here");
    return;
  }
  setSimdIsa(SimdIsa::Auto);
  BlurStripFunction strip = blurStripSse2;
#if defined(DECONV_HAVE_AVX2)
  if (isa == SimdIsa::Avx2) strip = blurStripAvx2;
#endif
#if defined(DECONV_HAVE_AVX512)
  if (isa == SimdIsa::Avx512) strip = blurStripAvx512;
#endif
  const std::size_t stride = static_cast<std::size_t>(n) + 8;
  std::vector<double> src(stride * (rows + 8));
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<double>(static_cast<float>(i % 97) * 0.37f);
  double kd[81];
  for (int i = 0; i < 81; ++i) kd[i] = static_cast<double>(static_cast<float>(1 + i % 9) / 81.0f);
  std::vector<float> out(static_cast<std::size_t>(n) * rows);
  for (auto _ : state) {
    strip(src.data(), stride, rows, n, kd, out.data(), static_cast<std::size_t>(n));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  setCounters(state, static_cast<double>(n) * rows);
}

}  // namespace

// The arithmetic limit: a strip as a 4096 x 4096 pass cuts it (a tile 409 wide, 16 rows),
// its input in cache.
BENCHMARK(BM_StripKernel)
    ->ArgNames({"isa", "width", "rows"})
    ->Args({2, 64, 8})
    ->Args({3, 64, 8})
    ->Args({3, 409, 16})
    ->Args({4, 64, 8})
    ->Args({4, 409, 16});

// The plain pass: one thread, one size (it takes a fifth of a second a megapixel).
BENCHMARK(BM_BlurPass)
    ->ArgNames({"size", "model", "threads", "isa"})
    ->Args({1024, 1, 1, 0})
    ->Args({1024, 0, 1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Each instruction set on one thread.
BENCHMARK(BM_BlurPass)
    ->ArgNames({"size", "model", "threads", "isa"})
    ->Args({1024, 1, 1, 1})
    ->Args({1024, 1, 1, 2})
    ->Args({1024, 1, 1, 3})
    ->Args({1024, 0, 1, 3})
    ->Args({4096, 1, 1, 3})
    ->Args({1024, 1, 1, 4})
    ->Args({1024, 0, 1, 4})
    ->Args({4096, 1, 1, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// All hardware threads, and the scaling in between.
BENCHMARK(BM_BlurPass)
    ->ArgNames({"size", "model", "threads", "isa"})
    ->Args({1024, 1, 0, 3})
    ->Args({1024, 0, 0, 3})
    ->Args({1024, 1, 0, 2})
    ->Args({4096, 1, 2, 3})
    ->Args({4096, 1, 4, 3})
    ->Args({4096, 1, 8, 3})
    ->Args({4096, 1, 0, 3})
    ->Args({4096, 0, 0, 3})
    ->Args({4096, 1, 0, 2})
    ->Args({4096, 1, 8, 4})
    ->Args({4096, 1, 0, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The whole blur (its copies included) against the pass count and the image size.
BENCHMARK(BM_BlurWithPsf)
    ->ArgNames({"size", "corner", "threads"})
    ->Args({1024, 2, 0})
    ->Args({1024, 4, 0})
    ->Args({1024, 8, 0})
    ->Args({1024, 20, 0})
    ->Args({256, 4, 0})
    ->Args({2048, 4, 0})
    ->Args({4096, 4, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The path as the environment leaves it, in the report's context: a run under
// DECONV_BLUR or DECONV_THREADS says so.
int main(int argc, char** argv) {
  benchmark::AddCustomContext("compute path", describeComputePath());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
