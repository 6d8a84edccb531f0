// How far the restoration's iterations go per blur pair, with and without vector
// extrapolation: on a field of point stars blurred by the engine's PSF itself (so that
// the PSF is exact), over a sky with shot noise, the light each star gathers within
// 1 and 3 px, the model's misfit to the data (chi-squared per pixel) and the error
// against the truth, for plain iterations and extrapolated ones at several counts.
//
//   restore_accel [SIZE]      (default 512)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "psf/blur_plan.h"
#include "psf/params.h"
#include "restore/blur_op.h"
#include "restore/restore.h"

int main(int argc, char** argv) {
  const int size = argc > 1 ? std::atoi(argv[1]) : 512;
  if (size < 64) return 2;
  const std::size_t n = static_cast<std::size_t>(size) * size;
  // The sample's fit: minor 0.73, major 0.84 at the centre and 2.5 at the corner.
  const PsfParams p = psfParamsFromFields(0.73f, 0.84f, 2.5f, size / 2, size / 2, halfDiagonalOf(size, size));
  BlurPlan plan;
  planBlur(p, size, size, ComaFieldCurvature, plan);
  restore::normaliseKernels(plan);
  auto blur = restore::PlanBlur::make(plan);
  std::vector<float> truth(n, 0.0f), data(n), sky(n, 1000.0f), out(n);
  struct Star { int x, y; double flux; };
  std::vector<Star> stars;
  std::mt19937 random(11);
  for (int y = 20; y < size - 20; y += 30)
    for (int x = 20; x < size - 20; x += 30) {
      const double flux = 20000.0 * std::pow(10.0, std::uniform_real_distribution<double>(0, 1.5)(random));
      truth[static_cast<std::size_t>(y) * size + x] = static_cast<float>(flux);
      stars.push_back({x, y, flux});
    }
  blur->forward(truth.data(), data.data());
  for (std::size_t i = 0; i < n; ++i) {
    const double mean = data[i] + sky[i];
    data[i] = static_cast<float>(std::normal_distribution<double>(mean, std::sqrt(mean))(random));
  }
  const double noise = std::sqrt(1000.0);
  std::printf("%-14s %5s %9s %9s %9s %9s\n", "iterations", "N", "light1", "light3", "chi2/px", "err/sigma");
  for (const bool accelerate : {false, true}) {
    for (const int count : {5, 10, 20, 30, 50, 100, 200}) {
      if (accelerate && count > 50) continue;
      restore::Options o;
      o.iterations = count;
      o.accelerate = accelerate;
      o.residualRadius = 0;
      o.levelBox = 0;
      restore::Outcome outcome;
      if (!restore::restorePlane(data.data(), nullptr, sky.data(), noise, *blur, o, out.data(), outcome)) return 1;
      // The estimate reblurred against the data, and the light each star gathers.
      std::vector<float> estimate(n), model(n);
      for (std::size_t i = 0; i < n; ++i) estimate[i] = out[i] - sky[i];
      blur->forward(estimate.data(), model.data());
      double chi2 = 0, err = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const double m = model[i] + sky[i];
        chi2 += (data[i] - m) * (data[i] - m) / m;
        err += (estimate[i] - truth[i]) * (estimate[i] - truth[i]);
      }
      double light1 = 0, light3 = 0;
      for (const Star& s : stars) {
        double in1 = 0, in3 = 0;
        for (int dy = -3; dy <= 3; ++dy)
          for (int dx = -3; dx <= 3; ++dx) {
            const double v = estimate[static_cast<std::size_t>(s.y + dy) * size + s.x + dx];
            if (dx * dx + dy * dy <= 1) in1 += v;
            if (dx * dx + dy * dy <= 9) in3 += v;
          }
        light1 += in1 / s.flux;
        light3 += in3 / s.flux;
      }
      std::printf("%-14s %5d %9.3f %9.3f %9.3f %9.2f\n", accelerate ? "extrapolated" : "plain", count,
                  light1 / stars.size(), light3 / stars.size(), chi2 / n, std::sqrt(err / n) / noise);
    }
  }
  return 0;
}
