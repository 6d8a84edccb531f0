/*
 * Runs the plug-in over an image one plane at a time and gathers the planes into one result. Blank
 * pixels are filled in a working copy, each plane goes through the runner, and the blanks are put
 * back before the planes are joined. The caller's image stays unmodified and supplies the header
 * for the output.
 */
#include "cli/job.h"

#include "cli/blanks.h"
#include "cli/run_history.h"

namespace cli {

namespace {

// An image like `like` (its size, header and origin) holding other pixels.
Image withPixels(const Image& like, std::vector<float> pixels) {
  // Copied field by field so that the old pixels are not duplicated just to be replaced. A field
  // not named here keeps its default in the output.
  Image out;
  out.width = like.width;
  out.height = like.height;
  out.planes = like.planes;
  out.format = like.format;
  out.cards = like.cards;
  out.hdu = like.hdu;
  out.checksum = like.checksum;
  out.description = like.description;
  out.pixels = std::move(pixels);
  return out;
}

JobResult failed(JobResult::Failure kind, std::string why) {
  JobResult r;
  r.failure = kind;
  r.error = std::move(why);
  return r;
}

// The title the plug-in's image window has: a host shows the file's name.
std::string windowTitle(const std::string& inputName) {
  std::string title = inputName;
  if (title.size() > 60) title.resize(60);
  return title;
}

}  // namespace

JobResult runJob(const Image& image, const JobSettings& settings, PluginRunner& runner) {
  if (image.planes < 1 || image.width < 1 || image.height < 1 ||
      image.pixels.size() != image.planeSize() * static_cast<std::size_t>(image.planes))
    return failed(JobResult::Failure::Usage, "the image holds no pixels or not as many as its size says");

  Image runImage = image;
  // One entry per plane, kept until the results are back, because restoreBlanks needs what
  // fillBlanks recorded. With keepBlanks the entries stay as constructed.
  std::vector<Blanks> blanks(static_cast<std::size_t>(image.planes));
  if (!settings.keepBlanks)
    for (int p = 0; p < image.planes; ++p)
      if (!fillBlanks(runImage.plane(p), image.planeSize(), blanks[static_cast<std::size_t>(p)]))
        return failed(JobResult::Failure::Run, "every pixel is blank");

  // The runner belongs to the caller, so the callback is removed again on both ways out of the
  // plane loop.
  runner.onTitle = settings.onTitle;
  const std::string title = windowTitle(settings.inputName);
  std::vector<PlaneResult> planes(static_cast<std::size_t>(image.planes));
  for (int p = 0; p < image.planes; ++p) {
    DialogFields fields = settings.fields;
    // Plane 0 must have run first, as its estimate is read here. Fields the user set win: with
    // only minorRadius given, planes 1 and 2 keep it and take the other four from plane 0. With
    // eachPlane nothing is carried over.
    if (p > 0 && !settings.eachPlane) {
      // The first plane's estimate, typed into this plane's dialog.
      const FieldTexts& first = planes[0].estimate;
      if (!fields.minorRadius) fields.minorRadius = trimmed(first.minorRadius);
      if (!fields.majorCenter) fields.majorCenter = trimmed(first.majorCenter);
      if (!fields.majorCorner) fields.majorCorner = trimmed(first.majorCorner);
      if (!fields.centerX) fields.centerX = trimmed(first.centerX);
      if (!fields.centerY) fields.centerY = trimmed(first.centerY);
    }
    if (settings.onPlaneStart) settings.onPlaneStart(p);
    std::string error;
    if (!runner.run(runImage.plane(p), image.width, image.height, title, fields, settings.estimateOnly,
                    settings.wantPsf, planes[static_cast<std::size_t>(p)], error)) {
      runner.onTitle = nullptr;
      // Planes are numbered from 1 in messages, so p = 1 reads "plane 2: "; a single-plane image
      // gets no prefix.
      return failed(JobResult::Failure::Run,
                    (image.planes > 1 ? "plane " + std::to_string(p + 1) + ": " : "") + error);
    }
  }
  runner.onTitle = nullptr;

  JobResult r;
  for (int p = 0; p < image.planes; ++p) {
    const PlaneResult& run = planes[static_cast<std::size_t>(p)];
    PlaneOutcome outcome;
    outcome.estimate = run.estimate;
    outcome.used = run.used;
    outcome.blanks = blanks[static_cast<std::size_t>(p)].where.size();
    outcome.fill = blanks[static_cast<std::size_t>(p)].fill;
    r.planes.push_back(outcome);
  }
  // An estimate-only run returns the per-plane outcomes alone, leaving result, psf and history
  // unset.
  if (settings.estimateOnly) return r;

  std::vector<float> resultPixels, psfPixels;
  for (int p = 0; p < image.planes; ++p) {
    PlaneResult& run = planes[static_cast<std::size_t>(p)];
    // Restored per plane before joining, since the recorded blanks belong to that plane. The PSF
    // has no blanks to restore.
    restoreBlanks(run.result.data(), blanks[static_cast<std::size_t>(p)]);
    resultPixels.insert(resultPixels.end(), run.result.begin(), run.result.end());
    psfPixels.insert(psfPixels.end(), run.psf.begin(), run.psf.end());
  }
  r.result = withPixels(image, std::move(resultPixels));
  if (settings.wantPsf) r.psf = withPixels(image, std::move(psfPixels));
  // Takes the fields as the user gave them, not those filled in from plane 0; what each plane used
  // is in r.planes.
  r.history = describeRun(settings.inputName, image, settings.fields, settings.eachPlane, r.planes);
  return r;
}

}  // namespace cli
