// What the tool's PSF fit costs before every run: the star search and the fit of the
// dialog's fields to the stars, on the synthetic field at the density the whole-run
// benchmark uses (make_field).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/bench_field.h"
#include "psffit/estimate.h"
#include "psffit/stars.h"

namespace {

const std::vector<float>& field(std::int32_t size) {
  return benchField(size, static_cast<std::int32_t>(150.0 * size / 256.0 * size / 256.0));
}

psffit::ImageView view(std::int32_t size) { return {field(size).data(), size, size}; }

void BM_RobustNoise(benchmark::State& state) {
  const psffit::ImageView image = view(static_cast<std::int32_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(psffit::robustNoise(image));
}

void BM_FindStars(benchmark::State& state) {
  const psffit::ImageView image = view(static_cast<std::int32_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(psffit::findStars(image, {}));
}

void BM_FitPsf(benchmark::State& state) {
  const std::int32_t size = static_cast<std::int32_t>(state.range(0));
  const psffit::StarSearch search = psffit::findStars(view(size), {});
  for (auto _ : state) {
    std::vector<psffit::Star> stars = search.stars;
    benchmark::DoNotOptimize(psffit::fitPsf(size, size, psffit::Model::Coma, stars));
  }
}

// The whole of it, as a run with every field given pays it: the search, the fit and the
// fields' own check.
void BM_EstimateAndAssess(benchmark::State& state) {
  const std::int32_t size = static_cast<std::int32_t>(state.range(0));
  const psffit::FieldValues given{1.1, 1.0, 3.0, size / 2, size / 2};
  for (auto _ : state) {
    const psffit::PsfEstimate e = psffit::measurePsf(view(size), psffit::Model::Coma);
    benchmark::DoNotOptimize(psffit::assessFields(e, given, 0.05));
  }
}

}  // namespace

BENCHMARK(BM_RobustNoise)->ArgName("size")->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindStars)->ArgName("size")->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FitPsf)->ArgName("size")->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EstimateAndAssess)->ArgName("size")->Arg(4096)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
