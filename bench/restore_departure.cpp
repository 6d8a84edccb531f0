// The restoration on the float32 blur against the same restoration on the engine's exact
// blur: the time of each, and how far the float32 result departs from the exact one on
// the star pixels (where the exact result stands more than 10 noise sigmas above the sky):
// the median and the worst of |f32 - exact| / (exact - sky).
//
//   restore_departure [SIZE [ITERATIONS]]     (default 4096 10; taskset limits the threads)
//
// The field is the benchmarks' synthetic star field; the PSF fields the goals' (minor radius
// 1.1, major 1.0 at the centre and 3.0 at the corner, coma about the image centre).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/bench_field.h"
#include "image/fast_path.h"
#include "psf/blur_plan.h"
#include "psf/params.h"
#include "restore/blur_f32.h"
#include "restore/blur_op.h"
#include "restore/restore.h"
#include "restore/sky.h"

namespace {

double restoreTimed(const std::vector<float>& data, const std::vector<float>& sky, double noise,
                    restore::BlurOperator& blur, std::int32_t iterations, std::vector<float>& out) {
  restore::Options o;
  o.iterations = iterations;
  restore::Outcome outcome;
  const auto start = std::chrono::steady_clock::now();
  if (!restore::restorePlane(data.data(), nullptr, sky.data(), noise, blur, o, out.data(), outcome)) {
    std::fprintf(stderr, "restoration failed (memory)\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// |f32 - exact| / (exact - sky) where exact stands 10 noise sigmas above the sky.
void report(const char* what, const std::vector<float>& exact, const std::vector<float>& f32,
            const std::vector<float>& sky, double noise) {
  std::vector<double> rel;
  for (std::size_t i = 0; i < exact.size(); ++i) {
    const double light = static_cast<double>(exact[i]) - sky[i];
    if (light > 10 * noise) rel.push_back(std::abs(static_cast<double>(f32[i]) - exact[i]) / light);
  }
  std::sort(rel.begin(), rel.end());
  if (rel.empty()) {
    std::printf("%s: none\n", what);
    return;
  }
  std::printf("%s (%zu): relative difference median %.3g, 99th percentile %.3g, worst %.3g\n", what, rel.size(),
              rel[rel.size() / 2], rel[rel.size() * 99 / 100], rel.back());
}

}  // namespace

int main(int argc, char** argv) {
  const std::int32_t size = argc > 1 ? std::atoi(argv[1]) : 4096;
  const std::int32_t iterations = argc > 2 ? std::atoi(argv[2]) : 10;
  if (size < 16 || iterations < 1) {
    std::fprintf(stderr, "usage: %s [SIZE >= 16 [ITERATIONS >= 1]]\n", argv[0]);
    return 2;
  }
  const std::vector<float>& data = benchField(size, static_cast<std::int32_t>(150.0 * size / 256.0 * size / 256.0));
  std::vector<float> sky(data.size());
  const restore::SkyEstimate estimate = restore::estimateSky(data.data(), nullptr, size, size, 64, sky.data());

  static BlurPlan plan;
  planBlur(psfParamsFromFields(1.1f, 1.0f, 3.0f, size / 2, size / 2, halfDiagonalOf(size, size)), size, size,
           ComaFieldCurvature, plan);
  restore::normaliseKernels(plan);
  const auto exact = restore::PlanBlur::make(plan);
  const auto f32 = restore::BlurF32::create(plan);
  if (!exact || !f32) {
    std::fprintf(stderr, "out of memory\n");
    return 1;
  }
  std::vector<float> exactOut(data.size()), f32Out(data.size());
  // The float32 run first and last, so that a machine growing busier shows.
  const double f32First = restoreTimed(data, sky, estimate.noise, *f32, iterations, f32Out);
  const double exactTime = restoreTimed(data, sky, estimate.noise, *exact, iterations, exactOut);
  const double f32Again = restoreTimed(data, sky, estimate.noise, *f32, iterations, f32Out);

  std::printf("%d x %d, %d iterations, %s; engine blur %d passes, sky noise %.3f\n", size, size, iterations,
              restore::describeBlurF32().c_str(), plan.passes, estimate.noise);
  std::printf("restoration: float32 blur %.3f s (again %.3f s), exact blur %.3f s\n", f32First, f32Again, exactTime);
  report("restored, star pixels", exactOut, f32Out, sky, estimate.noise);

  // The blurs alone, once, on the field less its sky: how much of the departure the
  // iterations make of the blurs' own difference.
  std::vector<float> star(data.size()), exactBlur(data.size()), f32Blur(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) star[i] = data[i] - sky[i];
  if (!exact->forward(star.data(), exactBlur.data()) || !f32->forward(star.data(), f32Blur.data())) return 1;
  const std::vector<float> zero(data.size(), 0.0f);
  report("one blur of the field less the sky, star pixels", exactBlur, f32Blur, zero, estimate.noise);
  return 0;
}
