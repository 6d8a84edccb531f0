#include "tool/job/job.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <system_error>

#include "tool/job/blanks.h"
#include "tool/job/image_limits.h"
#include "tool/job/pixel_scale.h"
#include "tool/job/psf_choice.h"
#include "tool/job/psf_gain.h"
#include "tool/job/run_history.h"
#include "image/fast_path.h"
#include "platform/large_pages.h"

namespace cli {

namespace {

// An image like `like` (its size, header and origin) holding other pixels.
Image withPixels(const Image& like, std::vector<float> pixels) {
  Image out;
  out.width = like.width;
  out.height = like.height;
  out.planes = like.planes;
  out.format = like.format;
  out.cards = like.cards;
  out.hdu = like.hdu;
  out.checksum = like.checksum;
  out.storedBitpix = like.storedBitpix;
  out.storedUnsigned16 = like.storedUnsigned16;
  out.description = like.description;
  out.pixels = std::move(pixels);
  return out;
}

JobResult failed(Reason kind, std::string why) {
  JobResult r;
  r.reason = kind;
  r.error = std::move(why);
  return r;
}

JobResult failed(const std::string& plane, const Failure& failure) {
  // The plug-in says how memory ran short; the tool says that it did.
  return failed(failure.reason, plane + (failure.reason == Reason::Memory ? "memory ran short: " : "") +
                                    failure.message);
}

std::string planeName(const Image& image, int p) {
  return image.planes > 1 ? "plane " + std::to_string(p + 1) + ": " : "";
}

// A fit refused for want of stars rather than for what the stars show: fewer used
// stars than its checks ask for.
bool tooFewStars(const psffit::PsfEstimate& fit) {
  int used = 0;
  for (const psffit::Star& s : fit.search.stars) used += s.used() ? 1 : 0;
  return used < psffit::CheckLimits{}.minStars;
}

// The title the plug-in's image window has: a host shows the file's name.
std::string windowTitle(const std::string& inputName) {
  std::string title = inputName;
  if (title.size() > 60) title.resize(60);
  return title;
}

// Checks the planes' results and makes them the result's pixels: scaled back, blanks
// restored, the planes joined (one plane taken over rather than copied). Returns why
// they are no result (NotFinite), or "".
//
// Every plane the plug-in was handed finite is checked, a plane whose blanks were filled
// too (it was handed their fill), and in the caller's units: a result the plug-in could
// carry may still overflow a float once scaled back up. Only a plane handed over with
// its blanks in (keepBlanks) is left alone: it spreads them, as asked.
std::string finishPixels(const Image& image, const JobSettings& settings, std::vector<PlaneResult>& planes,
                         const std::vector<Blanks>& blanks, int scale, Image& result, Image& psf) {
  for (int p = 0; p < image.planes; ++p) {
    std::vector<float>& pixels = planes[static_cast<std::size_t>(p)].result;
    const bool spreadsBlanks = settings.keepBlanks && anyBlank(image.plane(p), image.planeSize());
    const std::size_t invented = spreadsBlanks ? 0 : countBlanks(pixels.data(), pixels.size());
    if (invented)
      return planeName(image, p) + "the result holds " + std::to_string(invented) +
             " NaN or infinite pixels where the image is finite: its pixel values are beyond what "
             "the plug-in's float arithmetic can carry (scale the image's values down)";
    scaleByPowerOfTwo(pixels.data(), pixels.size(), -scale);
    // Scaled down, a finite value stays finite; scaled up, it may not.
    const std::size_t overflowed = spreadsBlanks || scale >= 0 ? 0 : countBlanks(pixels.data(), pixels.size());
    if (overflowed)
      return planeName(image, p) + "the result holds " + std::to_string(overflowed) +
             " pixels beyond the largest float once scaled back to the image's units (times 2^" +
             std::to_string(-scale) + "): its pixel values are too close to the float range's end";
  }

  std::vector<float> resultPixels, psfPixels;
  for (int p = 0; p < image.planes; ++p) {
    PlaneResult& run = planes[static_cast<std::size_t>(p)];
    restoreBlanks(run.result.data(), blanks[static_cast<std::size_t>(p)]);
    // One plane is the whole result: taken over rather than copied.
    if (image.planes == 1) {
      resultPixels = std::move(run.result);
      psfPixels = std::move(run.psf);
      break;
    }
    resultPixels.insert(resultPixels.end(), run.result.begin(), run.result.end());
    psfPixels.insert(psfPixels.end(), run.psf.begin(), run.psf.end());
  }
  result = withPixels(image, std::move(resultPixels));
  if (settings.wantPsf) psf = withPixels(image, std::move(psfPixels));
  return "";
}

// What a plane's run and its blanks say of it, before any fit is held against it.
PlaneOutcome outcomeOfRun(const PlaneResult& run, const Blanks& blanks) {
  PlaneOutcome outcome;
  outcome.estimate = run.estimate;
  outcome.used = run.used;
  outcome.blanks = blanks.where.size();
  outcome.fill = blanks.fill;
  return outcome;
}

JobResult runPlanes(const Image& image, const JobSettings& settings, PluginRunner& runner) {
  if (const std::string size = checkSize(image.width, image.height); !size.empty())
    return failed(Reason::Usage, size);
  if (image.planes != 1 && image.planes != 3) return failed(Reason::Usage, planesProblem(image.planes));
  if (image.pixels.size() != image.planeSize() * static_cast<std::size_t>(image.planes))
    return failed(Reason::Usage, "the image does not hold as many pixels as its size says");

  // The stars are measured on the file's own pixels, blanks as blanks. The search and
  // the fit read nothing the plug-in writes, so they go on beside the plane's
  // preparation and its dialog start; what needs them waits for them.
  // On one thread (-j 1), or where no thread can be started (memory short), it runs
  // where it is first needed instead.
  const bool handTyped = allPsfFieldsGiven(settings.fields);
  // The plug-in's own run, whose blur's gain must stay within floats; the restoration
  // blurs with normalised kernels of its own.
  const bool pluginRun = !settings.estimateOnly && settings.restoration.method != Method::Rl;
  const auto gainProblem = [&](const DialogFields& typed, const FieldTexts& shown, const std::string& shownFrom) {
    return psfGainProblem(image.width, image.height, fitModel(settings.fields), settings.fields,
                          fieldValues(typed, shown), shownFrom, settings.words);
  };
  // Fields typed whole are checked before anything else is done with them.
  if (pluginRun && handTyped)
    if (const std::string why = gainProblem(settings.fields, {}, ""); !why.empty()) return failed(Reason::Usage, why);

  psffit::StarOptions starOptions;
  starOptions.saturation = settings.saturation ? settings.saturation : saturationFromHeader(image.cards);
  const psffit::Model model = fitModel(settings.fields);
  using PendingFit = std::future<std::shared_ptr<const psffit::PsfEstimate>>;
  const auto startFit = [&image, model, &starOptions](int p) {
    const auto estimate = [&image, p, model, &starOptions] {
      return std::make_shared<const psffit::PsfEstimate>(
          psffit::measurePsf({image.plane(p), image.width, image.height}, model, starOptions));
    };
    const bool beside = computePath() == ComputePath::Fast && computeThreads() > 1;
    try {
      return std::async(beside ? std::launch::async : std::launch::deferred, estimate);
    } catch (const std::system_error&) {
      return std::async(std::launch::deferred, estimate);
    }
  };
  PendingFit firstFit = startFit(0);

  // Only a plane with blanks is copied to be filled; the others run as they were read.
  std::vector<Blanks> blanks(static_cast<std::size_t>(image.planes));
  std::vector<std::vector<float>> filled(static_cast<std::size_t>(image.planes));
  if (!settings.keepBlanks)
    for (int p = 0; p < image.planes; ++p) {
      if (!anyBlank(image.plane(p), image.planeSize())) continue;
      std::vector<float>& copy = filled[static_cast<std::size_t>(p)];
      copy.assign(image.plane(p), image.plane(p) + image.planeSize());
      if (!fillBlanks(copy.data(), copy.size(), blanks[static_cast<std::size_t>(p)]))
        return failed(Reason::AllBlank, "every pixel is blank");
    }

  // The plug-in offsets the image by 1 and works in floats: hand it the pixels in units
  // where that is small, by a power of two, exact both ways.
  const int scale = settings.scaleExponent ? *settings.scaleExponent
                                           : chooseScaleExponent(image.pixels.data(), image.pixels.size());
  if (scale != 0)
    for (int p = 0; p < image.planes; ++p) {
      std::vector<float>& copy = filled[static_cast<std::size_t>(p)];
      if (!copy.empty()) {
        scaleByPowerOfTwo(copy.data(), copy.size(), scale);
        continue;
      }
      // Backed over the threads and written in one pass with its scaling: a copy made
      // and then scaled was a fresh plane's pages cleared and written on one thread.
      reserveLarge(copy, image.planeSize());
      copy.resize(image.planeSize());
      copyScaledByPowerOfTwo(image.plane(p), copy.data(), copy.size(), scale);
    }
  // What the plug-in is handed: the plane with its blanks filled and in its units, or,
  // where neither changes a pixel, the plane as read.
  const auto runPlane = [&](int p) {
    const std::vector<float>& copy = filled[static_cast<std::size_t>(p)];
    return copy.empty() ? image.plane(p) : copy.data();
  };

  std::vector<Warning> warnings;
  // The fit was refused and the radii given run about the plug-in's own optical centre.
  bool centreFromPlugin = false;

  runner.onTitle = settings.onTitle;
  const std::string title = windowTitle(settings.inputName);
  std::vector<PlaneResult> planes(static_cast<std::size_t>(image.planes));
  const bool rl = settings.restoration.method == Method::Rl && !settings.estimateOnly;
  // The restoration needs the fields as the dialog reads them, not its Ok.
  struct StopBeforeOk {
    PluginRunner& runner;
    StopBeforeOk(PluginRunner& r, bool on) : runner(r) { runner.stopBeforeOk = on; }
    ~StopBeforeOk() { runner.stopBeforeOk = false; }
  } stopBeforeOk(runner, rl);
  std::vector<RestoreReport> restorations(static_cast<std::size_t>(image.planes));
  std::vector<std::shared_ptr<const psffit::PsfEstimate>> fits(static_cast<std::size_t>(image.planes));
  for (int p = 0; p < image.planes; ++p) {
    const bool ownEstimate = p == 0 || settings.eachPlane;
    const std::string plane = planeName(image, p);
    std::shared_ptr<const psffit::PsfEstimate>& planeFit = fits[static_cast<std::size_t>(p)];
    PendingFit pendingFit;
    if (ownEstimate) {
      pendingFit = p == 0 ? std::move(firstFit) : startFit(p);
    } else {
      planeFit = fits[0];
    }
    const auto fitOf = [&]() -> const psffit::PsfEstimate& {
      if (pendingFit.valid()) planeFit = pendingFit.get();
      return *planeFit;
    };

    DialogFields fields = settings.fields;
    std::function<bool(DialogFields&)> complete;
    bool refused = false;
    // Fields the plug-in's blur cannot carry, found once they are complete.
    std::string cannotRun;
    std::vector<std::string> problems;
    if (!settings.estimateOnly && ownEstimate) {
      if (handTyped) {
        // What the user typed is used as typed: the fit only checks it, after the run.
      } else if (settings.psfFrom == PsfSource::Fit) {
        complete = [&](DialogFields& typed) {
          const psffit::PsfEstimate& fit = fitOf();
          if (!fit.trusted()) {
            // The three radii typed need only an optical centre: the plug-in's own, the
            // image centre, as its estimate puts it in the dialog.
            if (radiiGiven(settings.fields)) {
              centreFromPlugin = true;
              warnings.push_back({Reason::ImageCentre,
                                  plane + "the PSF fit cannot be trusted (" + joined(fit.failed) +
                                      "): the radii given run about the image centre, the plug-in's own optical centre"});
              // The centre the dialog shows: the run reads the estimate in before it
              // calls complete.
              const FieldTexts& shown = planes[static_cast<std::size_t>(p)].estimate;
              cannotRun = pluginRun ? gainProblem(typed, shown, "the plug-in's estimate") : "";
              return cannotRun.empty();
            }
            refused = true;
            return false;
          }
          typeFit(fit.fit.fields, typed);
          if (pluginRun) cannotRun = gainProblem(typed, {}, "from the fit");
          if (!cannotRun.empty()) return false;
          problems = psffit::assessFields(fit, fieldValues(typed, {}), fieldRounding(typed, {})).failed;
          return true;
        };
      } else {
        // The plug-in's own estimate, looked at before it is used.
        PlaneResult look;
        Failure error;
        if (!runner.run(runPlane(p), image.width, image.height, title, fields, true, false, look, error))
          return failed(plane, error);
        // Radii that are no numbers (an image too small for its grid, or without any
        // signal: it divides by nothing) would run a blur of no PSF and be reported as a
        // result; the plug-in's dialog takes them, the tool does not.
        const psffit::FieldValues taken = fieldValues(fields, look.estimate);
        if (!std::isfinite(taken.minorRadius) || !std::isfinite(taken.majorCenter) ||
            !std::isfinite(taken.majorCorner)) {
          char radii[160];
          std::snprintf(radii, sizeof radii, "minor %g, major %g at the centre, %g at the corner", taken.minorRadius,
                        taken.majorCenter, taken.majorCorner);
          return failed(Reason::PsfRefused, plane + "the plug-in's own PSF estimate has radii that are no numbers (" +
                                                radii + "): it found nothing to measure in this image. Give the PSF "
                                                "fields by hand (" + settings.words.radii + ")");
        }
        // Asked for by name, it is used as the plug-in alone would use it, with a word
        // where it fails a check.
        if (pluginRun)
          if (const std::string why = gainProblem(fields, look.estimate, "the plug-in's estimate"); !why.empty())
            return failed(Reason::Usage, plane + why);
        const psffit::FieldsAssessment a =
            psffit::assessFields(fitOf(), taken, fieldRounding(fields, look.estimate));
        for (const std::string& f : a.failed)
          warnings.push_back({Reason::PluginPsfCheck, plane + "the plug-in's own PSF estimate: " + f});
      }
    } else if (!settings.estimateOnly && settings.psfFrom == PsfSource::Fit && !handTyped && !centreFromPlugin) {
      typeFit(fits[0]->fit.fields, fields);
    }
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
    Failure error;
    // A copy made for the run is handed over, with no copy of it made again: nothing
    // below reads it.
    std::vector<float>& copy = filled[static_cast<std::size_t>(p)];
    const bool ran =
        copy.empty() ? runner.run(image.plane(p), image.width, image.height, title, fields, settings.estimateOnly,
                                  settings.wantPsf, planes[static_cast<std::size_t>(p)], error, complete)
                     : runner.run(std::move(copy), image.width, image.height, title, fields, settings.estimateOnly,
                                  settings.wantPsf, planes[static_cast<std::size_t>(p)], error, complete);
    if (!cannotRun.empty()) return failed(Reason::Usage, plane + cannotRun);
    const psffit::PsfEstimate& fit = fitOf();
    // A fit that cannot be trusted is the reason, even where the run also fell short.
    if (refused || (!ran && complete && !fit.trusted())) {
      JobResult r = failed(tooFewStars(fit) ? Reason::NoStars : Reason::PsfRefused,
                           plane + refusal("the PSF fit", fit.failed, settings.words));
      PlaneOutcome refusedPlane;
      refusedPlane.fit = planeFit;
      r.planes.push_back(refusedPlane);
      return r;
    }
    if (!ran) return failed(plane, error);
    if (!settings.estimateOnly && ownEstimate && handTyped)
      problems = psffit::assessFields(fit, fieldValues(fields, {}), fieldRounding(fields, {})).failed;
    // What the user typed is used as typed, but not without a word where it looks wrong.
    for (const std::string& f : problems) warnings.push_back({Reason::GivenPsfCheck, plane + "the PSF fields given: " + f});

    if (rl) {
      // On the image's own pixels (blanks NaN), in its own units, handed back in the
      // units the plug-in's result would be in so that the result is finished alike.
      PlaneResult& run = planes[static_cast<std::size_t>(p)];
      RestoreReport& report = restorations[static_cast<std::size_t>(p)];
      const int total = settings.restoration.iterations > 0 ? settings.restoration.iterations : AUTO_ITERATION_LIMIT;
      const auto progress = [&](int i, int) {
        if (!settings.onTitle) return;
        char text[64];
        std::snprintf(text, sizeof text, "Iteration %d/%d", i, total);
        settings.onTitle(text);
      };
      if (settings.onTitle) settings.onTitle("Iteration 0/" + std::to_string(total));
      Failure restoreError;
      if (!restoreOnPlane(image.plane(p), image.width, image.height, run.used, settings.restoration, &fit,
                          starOptions.saturation, progress, run.result, report, restoreError))
        return failed(plane, restoreError);
      scaleByPowerOfTwo(run.result.data(), run.result.size(), scale);
      run.used.iterations = std::to_string(report.iterations);
      char text[100];
      std::snprintf(text, sizeof text, "%s Deconvolved (%3d Iters)", title.c_str(), report.iterations);
      run.resultTitle = text;
      // The count the run took, for a progress line that showed the limit while it went.
      if (settings.onTitle) settings.onTitle("Iteration " + std::to_string(report.iterations) + "/" +
                                             std::to_string(report.iterations));
      if (settings.onTitle) settings.onTitle(text);
    }
  }

  JobResult r;
  for (int p = 0; p < image.planes; ++p) {
    const PlaneResult& run = planes[static_cast<std::size_t>(p)];
    PlaneOutcome outcome = outcomeOfRun(run, blanks[static_cast<std::size_t>(p)]);
    outcome.fit = fits[static_cast<std::size_t>(p)];
    outcome.restoration = restorations[static_cast<std::size_t>(p)];
    outcome.pluginCheck = psffit::assessFields(*outcome.fit, fieldValues({}, run.estimate),
                                               fieldRounding({}, run.estimate));
    if (anyPsfFieldGiven(settings.fields)) {
      const bool overFit = !handTyped && settings.psfFrom == PsfSource::Fit;
      if (!overFit || outcome.fit->fit.ok) {
        // A plane without its own estimate takes the first plane's, as the run types it.
        const FieldTexts& own = p > 0 && !settings.eachPlane ? planes[0].estimate : run.estimate;
        const FieldTexts under = overFit && !centreFromPlugin ? fitTexts(outcome.fit->fit.fields, own.model) : own;
        outcome.given = fieldValues(settings.fields, under);
        outcome.givenCheck =
            psffit::assessFields(*outcome.fit, *outcome.given, fieldRounding(settings.fields, under));
      }
    }
    r.planes.push_back(outcome);
  }
  r.warnings = warnings;
  r.scaleExponent = scale;
  if (settings.estimateOnly) return r;

  if (const std::string why = finishPixels(image, settings, planes, blanks, scale, r.result, r.psf); !why.empty())
    return failed(Reason::NotFinite, why);
  r.history = runHistory(image, settings, r.planes, handTyped, centreFromPlugin, scale);
  return r;
}

}  // namespace

JobResult runJob(const Image& image, const JobSettings& settings, PluginRunner& runner) {
  runner.startJob();
  JobResult r;
  try {
    r = runPlanes(image, settings, runner);
  } catch (const std::bad_alloc&) {
    // The plug-in reports its own shortage; this is the job's copies of the planes.
    r = failed(Reason::Memory, "memory ran short: not enough memory to run the plug-in on this image");
  } catch (...) {
    // A run stopped by its caller (host::StopRun from a hook), or a hook's own failure.
    runner.onTitle = nullptr;
    throw;
  }
  runner.onTitle = nullptr;
  std::vector<Warning> notes;
  for (const std::string& note : image.warnings) notes.push_back({Reason::InputNote, note});
  r.warnings.insert(r.warnings.begin(), notes.begin(), notes.end());
  return r;
}

}  // namespace cli
