/*
 * Runs deconvolution over a multi-plane image held in memory, one plane at a time through the
 * caller's plug-in runner. Non-finite pixels are first replaced in a working copy by their plane's
 * median, and their indices are kept so that the same places become NaN in the result. Planes run
 * in order because later ones may borrow the first plane's estimates. The plane results are then
 * joined into whole images, and history lines record which parameters were used and where they
 * came from.
 */
#include "job_shim.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#ifndef DECONV_VERSION
#define DECONV_VERSION "0.0.0"
#endif

namespace cli {
namespace {

const char* modelName(Model m) { return m == Model::Tracking ? "tracking" : "coma"; }

// Copies the whole source image, old pixels included, so that everything but the pixels carries
// over to the output.
Image withPixels(const Image& like, std::vector<float> pixels) {
  Image out = like;
  out.pixels = std::move(pixels);
  return out;
}

}  // namespace

JobResult runJob(const Image& image, const JobSettings& s, PluginRunner& runner) {
  JobResult r;
  Image runImage = image;
  std::vector<std::vector<std::size_t>> blanks(static_cast<std::size_t>(image.planes));
  r.planes.resize(static_cast<std::size_t>(image.planes));
  // With keepBlanks the index lists stay empty, so non-finite pixels reach the plug-in unchanged
  // and nothing is set to NaN afterwards.
  if (!s.keepBlanks) {
    for (int p = 0; p < image.planes; ++p) {
      float* plane = runImage.plane(p);
      std::vector<float> finite;
      for (std::size_t i = 0; i < image.planeSize(); ++i) {
        // Infinities count as blanks too, and so come back as NaN.
        if (std::isfinite(plane[i]))
          finite.push_back(plane[i]);
        else
          blanks[p].push_back(i);
      }
      if (blanks[p].empty()) continue;
      if (finite.empty()) {
        r.failure = JobResult::Failure::Run;
        r.error = "every pixel is blank";
        return r;
      }
      // A partial sort is enough for the median, and it reorders only the gathered copy, not the
      // plane. An even count takes the upper middle value: 1, 2, 3, 4 gives index 2, which is 3.
      std::nth_element(finite.begin(), finite.begin() + static_cast<long>(finite.size() / 2), finite.end());
      r.planes[p].fill = finite[finite.size() / 2];
      r.planes[p].blanks = blanks[p].size();
      for (std::size_t i : blanks[p]) plane[i] = r.planes[p].fill;
    }
  }
  std::string title = s.inputName;
  if (title.size() > 60) title.resize(60);
  runner.onTitle = s.onTitle;
  std::vector<PlaneResult> planes(static_cast<std::size_t>(image.planes));
  for (int p = 0; p < image.planes; ++p) {
    DialogFields fields = s.fields;
    // Plane 1 must have run by now, since its estimate fills whichever fields the caller left
    // unset; given values win. Iterations and model are not carried over.
    if (p > 0 && !s.eachPlane) {
      const FieldTexts& first = planes[0].estimate;
      if (!fields.minorRadius) fields.minorRadius = trimmed(first.minorRadius);
      if (!fields.majorCenter) fields.majorCenter = trimmed(first.majorCenter);
      if (!fields.majorCorner) fields.majorCorner = trimmed(first.majorCorner);
      if (!fields.centerX) fields.centerX = trimmed(first.centerX);
      if (!fields.centerY) fields.centerY = trimmed(first.centerY);
    }
    if (s.onPlaneStart) s.onPlaneStart(p);
    std::string error;
    if (!runner.run(runImage.plane(p), image.width, image.height, title, fields, s.estimateOnly, s.wantPsf,
                    planes[static_cast<std::size_t>(p)], error)) {
      // The runner outlives this job, so the caller's callback is detached on failure as well as
      // after the last plane.
      runner.onTitle = {};
      r.failure = JobResult::Failure::Run;
      r.error = (image.planes > 1 ? "plane " + std::to_string(p + 1) + ": " : "") + error;
      return r;
    }
    r.planes[p].estimate = planes[p].estimate;
    r.planes[p].used = planes[p].used;
  }
  runner.onTitle = {};
  // An estimate-only job ends with the per-plane texts; its images and history stay empty.
  if (s.estimateOnly) return r;

  std::vector<float> resultPixels, psfPixels;
  for (int p = 0; p < image.planes; ++p) {
    PlaneResult& pr = planes[static_cast<std::size_t>(p)];
    // Indices count from the start of each plane, so they must be applied before the planes are
    // joined.
    for (std::size_t i : blanks[p]) pr.result[i] = std::numeric_limits<float>::quiet_NaN();
    resultPixels.insert(resultPixels.end(), pr.result.begin(), pr.result.end());
    psfPixels.insert(psfPixels.end(), pr.psf.begin(), pr.psf.end());
  }
  r.result = withPixels(image, std::move(resultPixels));
  if (s.wantPsf) r.psf = withPixels(image, std::move(psfPixels));

  r.history.push_back("deconvolve " DECONV_VERSION ": Richardson-Lucy deconvolution, field-varying PSF");
  std::string source = "deconvolve input: " + s.inputName;
  if (image.format == FileFormat::Fits) source += " HDU " + std::to_string(image.hdu);
  r.history.push_back(source);
  // A given value is labelled so even on a shared plane; only unset fields can come from plane 1.
  auto origin = [](const std::optional<std::string>& given, bool shared) {
    return given ? " (given)" : shared ? " (estimated on plane 1)" : " (estimated)";
  };
  const DialogFields& f = s.fields;
  for (std::size_t p = 0; p < planes.size(); ++p) {
    const FieldTexts& u = planes[p].used;
    const bool shared = p > 0 && !s.eachPlane;
    const std::string prefix =
        planes.size() > 1 ? "deconvolve plane " + std::to_string(p + 1) + ": " : "deconvolve ";
    r.history.push_back(prefix + "iterations=" + trimmed(u.iterations) + (f.iterations ? " (given)" : " (default)") +
                        " model=" + modelName(u.model) + (f.model ? " (given)" : " (default)"));
    r.history.push_back(prefix + "minor-radius=" + trimmed(u.minorRadius) + origin(f.minorRadius, shared));
    r.history.push_back(prefix + "major-center=" + trimmed(u.majorCenter) + origin(f.majorCenter, shared));
    r.history.push_back(prefix + "major-corner=" + trimmed(u.majorCorner) + origin(f.majorCorner, shared));
    r.history.push_back(prefix + "center-x=" + trimmed(u.centerX) + origin(f.centerX, shared) +
                        " center-y=" + trimmed(u.centerY) + origin(f.centerY, shared));
  }
  for (int p = 0; p < image.planes; ++p)
    if (!blanks[p].empty()) {
      char fill[32];
      // Nine significant digits are enough to recover the exact float.
      std::snprintf(fill, sizeof fill, "%.9g", static_cast<double>(r.planes[p].fill));
      r.history.push_back("deconvolve " + (image.planes > 1 ? "plane " + std::to_string(p + 1) + ": " : std::string()) +
                          std::to_string(blanks[p].size()) + " blank pixels: run as the median " + fill +
                          ", NaN in the result");
    }
  return r;
}

}  // namespace cli
