// PSF estimation from the image's stars, run once at every dialog start.
//
// Every value kept between steps is a float; each formula is evaluated in double from
// those floats and rounded once, where its result is kept. The estimate reaches the
// rest of the plug-in only through the texts of the five fields.
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "base/plugin_state.h"
#include "deconv/deconv.h"
#include "deconv/deconv_internal.h"
#include "image/erosion.h"
#include "image/fast_path.h"
#include "image/plane.h"
#include "image/star_pick.h"
#include "psf/params.h"
#include "resources/resource_ids.h"

namespace {

constexpr int EROSION_PASSES = 6;
constexpr int BOX_RADIUS = 8;
constexpr double LN_2 = 0.6931471805599453;

// Where a walk that never falls below half maximum inside the box crosses it: at the
// last sample, the farthest distance the box can vouch for.
constexpr double UNCROSSED_DISTANCE = BOX_RADIUS;

// The box sample k steps from the centre along one sense of a direction.
float boxSample(int stepX, int stepY, int k) {
  return plugin.starBox[BOX_RADIUS + stepX * k][BOX_RADIUS + stepY * k];
}

// Distance from the centre at which one walk first drops below halfMax, interpolated
// linearly between the last sample at or above it and the first one that is not.
double crossingDistance(int stepX, int stepY, float halfMax) {
  float previous = plugin.starBox[BOX_RADIUS][BOX_RADIUS];
  for (int k = 1; k <= BOX_RADIUS; ++k) {
    const float sample = boxSample(stepX, stepY, k);
    if (!(sample >= halfMax)) {
      const double drop = static_cast<double>(previous) - static_cast<double>(sample);
      if (drop == 0.0 || std::isnan(drop)) return k;
      return k - (static_cast<double>(halfMax) - static_cast<double>(sample)) / drop;
    }
    previous = sample;
  }
  return UNCROSSED_DISTANCE;
}

float halfWidth(int stepX, int stepY, float halfMax, double factor) {
  const double first = crossingDistance(stepX, stepY, halfMax);
  const double second = crossingDistance(-stepX, -stepY, halfMax);
  return static_cast<float>((first + second) / 2.0 * factor);
}

// Largest and smallest of the four half widths, in the order given. A half width that
// is not a number (an infinite peak) says nothing about the star's extent, so it is
// passed over; only when all four are not numbers is the result one.
void extremes(const float (&widths)[4], float& largest, float& smallest) {
  largest = widths[0];
  smallest = widths[0];
  for (int n = 1; n < 4; ++n) {
    if (widths[n] > largest || std::isnan(largest)) largest = widths[n];
    if (widths[n] < smallest || std::isnan(smallest)) smallest = widths[n];
  }
}

float gaussianVariance(float halfWidthAtHalfMax) {
  const double h = halfWidthAtHalfMax;
  return static_cast<float>(h / (LN_2 + LN_2) * h);
}

}  // namespace

void estimatePsf(HWND dialog) {
  char text[100];
  const std::int32_t width = plugin.width;
  const std::int32_t height = plugin.height;

  if (computePath() == ComputePath::Fast) {
    // The same erosions without the copies around them: the first reads the image
    // itself, and they alternate between work and background, an even count ending in
    // background; then the top-hat image in one visit.
    static_assert(EROSION_PASSES % 2 == 0, "the last erosion must land in background");
    const float* from = plugin.observed;
    for (int pass = 0; pass < EROSION_PASSES; ++pass) {
      float* to = pass % 2 == 0 ? plugin.work : plugin.background;
      minFilter3x3(from, to);
      from = to;
    }
    differencePlanes(plugin.observed, plugin.background, plugin.work);
  } else {
    copyPlane(plugin.observed, plugin.background);
    for (int pass = 0; pass < EROSION_PASSES; ++pass) {
      minFilter3x3(plugin.background, plugin.work);
      copyPlane(plugin.work, plugin.background);
    }
    copyPlane(plugin.observed, plugin.work);
    subPlane(plugin.work, plugin.background);
  }

  pickStars(plugin.work);

  plugin.minorVariance = 0.0f;
  float sumW = 0.0f;
  float sumWR = 0.0f;
  float sumWRR = 0.0f;
  float sumWQ = 0.0f;
  float sumWQR = 0.0f;

  const double diagonalStep = std::sqrt(2.0);
  for (int k = 0; k < STAR_COUNT; ++k) {
    const std::int32_t starX = plugin.starTable.starX[k];
    const std::int32_t starY = plugin.starTable.starY[k];
    for (int i = 0; i < STAR_BOX_SIDE; ++i) {
      for (int j = 0; j < STAR_BOX_SIDE; ++j) {
        plugin.starBox[i][j] = getPixel(plugin.work, starX + i - BOX_RADIUS, starY + j - BOX_RADIUS);
      }
    }
    const float halfMax = static_cast<float>(0.5 * static_cast<double>(plugin.starBox[BOX_RADIUS][BOX_RADIUS]));

    const float widths[4] = {
        halfWidth(1, 0, halfMax, 1.0),
        halfWidth(0, 1, halfMax, 1.0),
        halfWidth(1, 1, halfMax, diagonalStep),
        halfWidth(-1, 1, halfMax, diagonalStep),
    };
    float major;
    float minor;
    extremes(widths, major, minor);
    float starMajorVariance = gaussianVariance(major);
    float starMinorVariance = gaussianVariance(minor);

    // An entry left from an earlier, larger image may lie outside this one; it has no
    // brightness here and stays out of the fit.
    const bool inside = isInsideImage(starX, starY);
    float starWeight = inside ? plugin.hostPixels[starX + static_cast<std::int64_t>(starY) * width] : 0.0f;

    // Wide enough that coordinates of any plane that fits 32-bit byte counts square safely.
    const std::int64_t dx = starX - width / 2;
    const std::int64_t dy = starY - height / 2;
    const float starDistance = static_cast<float>(std::sqrt(static_cast<double>(dx * dx + dy * dy)));

    if (!(starMajorVariance >= 0.0f)) {
      starMajorVariance = -starMajorVariance;
      starWeight = 0.0f;
    }
    if (!(starMinorVariance >= 0.0f)) {
      starMinorVariance = -starMinorVariance;
      starWeight = 0.0f;
    }

    const double w = starWeight;
    const double r = starDistance;
    const double q = std::sqrt(std::sqrt(static_cast<double>(starMajorVariance)));
    sumW = static_cast<float>(sumW + w);
    sumWR = static_cast<float>(sumWR + w * r);
    sumWRR = static_cast<float>(sumWRR + w * r * r);
    sumWQ = static_cast<float>(sumWQ + q * w);
    sumWQR = static_cast<float>(sumWQR + q * w * r);
    plugin.minorVariance = static_cast<float>(static_cast<double>(plugin.minorVariance) + starMinorVariance);
  }

  const double determinant = static_cast<double>(sumW) * sumWRR - static_cast<double>(sumWR) * sumWR;
  plugin.majorRootAtCenter =
      static_cast<float>((static_cast<double>(sumWRR) * sumWQ - static_cast<double>(sumWR) * sumWQR) / determinant);
  plugin.majorRootSlope =
      static_cast<float>((static_cast<double>(sumW) * sumWQR - static_cast<double>(sumWR) * sumWQ) / determinant);
  plugin.minorVariance = static_cast<float>(static_cast<double>(plugin.minorVariance) / STAR_COUNT);

  const double a = plugin.majorRootAtCenter;
  const double cornerRoot = static_cast<double>(plugin.majorRootSlope) * halfDiagonal() + a;

  std::snprintf(text, sizeof text, "%3.1f", std::sqrt(static_cast<double>(plugin.minorVariance)));
  SetDlgItemTextA(dialog, IDC_MINOR_RADIUS, text);
  std::snprintf(text, sizeof text, "%3.1f", a * a);
  SetDlgItemTextA(dialog, IDC_MAJOR_CENTER, text);
  std::snprintf(text, sizeof text, "%3.1f", cornerRoot * cornerRoot);
  SetDlgItemTextA(dialog, IDC_MAJOR_CORNER, text);
  std::snprintf(text, sizeof text, "%4d", width / 2);
  SetDlgItemTextA(dialog, IDC_CENTRAL_X, text);
  std::snprintf(text, sizeof text, "%4d", height / 2);
  SetDlgItemTextA(dialog, IDC_CENTRAL_Y, text);

  CheckRadioButton(dialog, IDC_COMA, IDC_TRACKING, IDC_COMA);
}
