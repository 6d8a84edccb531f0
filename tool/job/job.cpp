#include "tool/job/job.h"

#include <cctype>
#include <chrono>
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

// A fit in the making, on a thread of its own beside the plug-in, or deferred to where
// it is first needed.
using PendingFit = std::future<std::shared_ptr<const psffit::PsfEstimate>>;

// A job's run over the planes of one image, step by step: the image checked, each
// plane prepared for the plug-in (blanks filled, the pixels scaled), the star search
// and fit started beside, then for each plane the PSF fields chosen, the plug-in's
// dialog run (and the restoration on its fields, for --method rl), and at the end the
// outcomes, the result's pixels and its history.
//
// A grey image's own pixels are lent to the plug-in's host rather than copied where
// nothing has to change in them (no blank to fill), scaled in place by the power of two
// when that is exact both ways: the star search then reads the host's very pixels,
// times 2^-k, which are the image's own again, and once the fit is done they are
// scaled back, bit for bit, before anything else reads them. The image is as it was
// whenever the job returns, or throws.
class PlaneRun {
 public:
  PlaneRun(const Image& image, Image* lender, const JobSettings& settings, PluginRunner& runner)
      : image_(image), lender_(lender), settings_(settings), runner_(runner), model_(fitModel(settings.fields)),
        handTyped_(allPsfFieldsGiven(settings.fields)), title_(windowTitle(settings.inputName)),
        rl_(settings.restoration.method == Method::Rl && !settings.estimateOnly),
        pluginRun_(!settings.estimateOnly && settings.restoration.method != Method::Rl),
        mayStayClosed_(rl_ && !settings.wantPsf && !settings.wantPluginEstimate &&
                       (handTyped_ || settings.psfFrom == PsfSource::Fit)) {
    const std::size_t n = static_cast<std::size_t>(image.planes);
    blanks_.resize(n);
    copies_.resize(n);
    handedReady_.assign(n, !mayStayClosed_);
    opened_.assign(n, true);
    pending_.resize(n);
    fits_.resize(n);
    planes_.resize(n);
    restorations_.resize(n);
    starOptions_.saturation = settings.saturation ? settings.saturation : saturationFromHeader(image.cards);
  }
  PlaneRun(const PlaneRun&) = delete;
  PlaneRun& operator=(const PlaneRun&) = delete;
  ~PlaneRun() { endLoan(); }

  bool fieldsCarried(JobResult& failure) const;
  bool prepare(JobResult& failure);
  bool runPlane(int p, JobResult& failure);
  JobResult finish();

 private:
  bool fillBlanks(JobResult& failure);
  void scalePixels();
  void scalePlane(int p);
  void readyHandOver(int p);
  bool lendsExactly() const;
  bool knownWithoutDialog(int p);
  PendingFit startFit(int p);
  const psffit::PsfEstimate& fitOf(int p);
  bool choosePsf(int p, DialogFields& fields, std::function<bool(DialogFields&)>& complete, bool& refused,
                 std::string& cannotRun, std::vector<std::string>& problems, JobResult& failure);
  std::string gainProblem(const DialogFields& typed, const FieldTexts& shown, const std::string& shownFrom) const;
  bool handOver(int p, bool last, const DialogFields& fields, bool estimateOnly, bool showPsf, PlaneResult& out,
                Failure& error, const std::function<bool(DialogFields&)>& complete = {});
  bool restorePlane(int p, const psffit::PsfEstimate& fit, JobResult& failure);
  void endLoan();

  const Image& image_;
  Image* lender_;  // the image itself, where its pixels may be lent; null when they may not
  const JobSettings& settings_;
  PluginRunner& runner_;
  const psffit::Model model_;
  const bool handTyped_;    // every PSF field typed: the fit only checks them
  const std::string title_;
  const bool rl_;           // the tool's restoration runs on the fields, not the plug-in's Ok
  // The plug-in's own run, whose blur's gain must stay within floats; the restoration
  // blurs with normalised kernels of its own.
  const bool pluginRun_;
  // --method rl may need nothing of the dialog: every PSF field known before it would
  // open (typed, or the fit's once it is trusted), no PSF preview and no estimate of the
  // plug-in's own asked for. Then what the plug-in would be handed is prepared only for
  // a plane whose dialog opens after all (a fit refused: the fallbacks need it).
  const bool mayStayClosed_;
  psffit::StarOptions starOptions_;

  // Per plane: its blanks and what the plug-in is handed instead of the plane as read
  // (filled, scaled); empty where the plane itself (or its loan) goes.
  std::vector<Blanks> blanks_;
  std::vector<std::vector<float>> copies_;
  int scale_ = 0;
  bool lend_ = false;      // a grey image's own pixels go to the host
  bool inPlace_ = false;   // ... times 2^scale_ until endLoan
  bool mayLend_ = false;   // a grey plane with nothing to fill
  bool firstBlank_ = false;  // the first plane has blanks (kept, where it may be lent)
  std::vector<char> handedReady_;  // per plane: its hand-over (scaled copy or loan) is prepared
  std::vector<char> opened_;       // per plane: its dialog opened

  std::vector<PendingFit> pending_;
  std::vector<std::shared_ptr<const psffit::PsfEstimate>> fits_;
  std::vector<PlaneResult> planes_;
  std::vector<RestoreReport> restorations_;
  std::vector<Warning> warnings_;
  // The fit was refused and the radii given run about the plug-in's own optical centre.
  bool centreFromPlugin_ = false;
};

// Fields the plug-in's blur cannot carry, found once they are complete: typed whole, they
// are checked before anything else is done with them.
std::string PlaneRun::gainProblem(const DialogFields& typed, const FieldTexts& shown,
                                  const std::string& shownFrom) const {
  return psfGainProblem(image_.width, image_.height, fitModel(settings_.fields), settings_.fields,
                        fieldValues(typed, shown), shownFrom, settings_.words);
}

bool PlaneRun::fieldsCarried(JobResult& failure) const {
  if (!pluginRun_ || !handTyped_) return true;
  const std::string why = gainProblem(settings_.fields, {}, "");
  if (!why.empty()) failure = failed(Reason::Usage, why);
  return why.empty();
}

// The search reads the plane beside its preparation, unless the preparation changes the
// very pixels it reads (a loan scaled in place): then it starts after.
bool PlaneRun::prepare(JobResult& failure) {
  firstBlank_ = anyBlank(image_.plane(0), image_.planeSize());
  // A grey plane with nothing to fill may be lent.
  const bool mayLend = lender_ && image_.planes == 1 && (settings_.keepBlanks || !firstBlank_);
  mayLend_ = mayLend;
  if (!mayLend || mayStayClosed_) pending_[0] = startFit(0);
  // The plug-in offsets the image by 1 and works in floats: hand it the pixels in units
  // where that is small, by a power of two, exact both ways. (The restoration's result
  // goes through the same scale and back, so it is chosen alike whether or not the
  // plug-in is handed anything.)
  scale_ = settings_.scaleExponent ? *settings_.scaleExponent
                                   : chooseScaleExponent(image_.pixels.data(), image_.pixels.size());
  // The blanks are found (and filled in a copy) in any case: their count and fill go
  // into the outcome and HISTORY, and the result marks them again.
  if (mayStayClosed_) return fillBlanks(failure);
  if (mayLend) {
    lend_ = lendsExactly();
    inPlace_ = lend_ && scale_ != 0;
    if (!inPlace_) pending_[0] = startFit(0);
  }
  if (!fillBlanks(failure)) return false;
  scalePixels();
  if (inPlace_) pending_[0] = startFit(0);
  return true;
}

// Only a plane with blanks is copied to be filled; the others run as they were read.
bool PlaneRun::fillBlanks(JobResult& failure) {
  if (settings_.keepBlanks) return true;
  for (int p = 0; p < image_.planes; ++p) {
    if (!anyBlank(image_.plane(p), image_.planeSize())) continue;
    std::vector<float>& copy = copies_[static_cast<std::size_t>(p)];
    copy.assign(image_.plane(p), image_.plane(p) + image_.planeSize());
    if (!cli::fillBlanks(copy.data(), copy.size(), blanks_[static_cast<std::size_t>(p)])) {
      failure = failed(Reason::AllBlank, "every pixel is blank");
      return false;
    }
  }
  return true;
}

void PlaneRun::scalePixels() {
  if (scale_ == 0) return;
  if (inPlace_) {
    scaleByPowerOfTwo(lender_->pixels.data(), lender_->pixels.size(), scale_);
    return;
  }
  for (int p = 0; p < image_.planes; ++p) scalePlane(p);
}

void PlaneRun::scalePlane(int p) {
  std::vector<float>& copy = copies_[static_cast<std::size_t>(p)];
  if (!copy.empty()) {
    scaleByPowerOfTwo(copy.data(), copy.size(), scale_);
    return;
  }
  // Backed over the threads and written in one pass with its scaling: a copy made
  // and then scaled was a fresh plane's pages cleared and written on one thread.
  reserveLarge(copy, image_.planeSize());
  copy.resize(image_.planeSize());
  copyScaledByPowerOfTwo(image_.plane(p), copy.data(), copy.size(), scale_);
}

// Whether the lendable grey plane goes to the host as it is, scaled in place: only where
// the scaling comes back exactly. A scale the tool chose upwards always does (the largest
// value lands below 2^16, and no value loses a bit going up; NaN aside), any other is
// checked.
bool PlaneRun::lendsExactly() const {
  const bool chosenUp = !settings_.scaleExponent && scale_ > 0 && !firstBlank_;
  return scale_ == 0 || chosenUp || scalesExactly(image_.plane(0), image_.planeSize(), scale_);
}

// What plane p's dialog is handed, prepared where prepare left it for later (the dialog
// might have stayed closed): as prepare would have made it, the loan scaled in place
// only once the star search that reads the plane is done.
void PlaneRun::readyHandOver(int p) {
  if (handedReady_[static_cast<std::size_t>(p)]) return;
  handedReady_[static_cast<std::size_t>(p)] = 1;
  if (mayLend_) {
    lend_ = lendsExactly();
    if (lend_ && scale_ != 0) {
      fitOf(0);
      inPlace_ = true;
      scaleByPowerOfTwo(lender_->pixels.data(), lender_->pixels.size(), scale_);
      return;
    }
    if (lend_) return;
  }
  if (scale_ != 0) scalePlane(p);
}

// Whether plane p can go without its dialog, where nothing else asks for it: its PSF
// fields all known (typed, or the trusted fit's; a plane sharing the first plane's
// fields takes the fit's too, unless the first ran about the plug-in's own centre), or
// a refused fit with no radii given, which ends the job whatever the dialog shows.
// Waits for the fit.
bool PlaneRun::knownWithoutDialog(int p) {
  if (!mayStayClosed_) return false;
  if (handTyped_) return true;
  const bool ownEstimate = p == 0 || settings_.eachPlane;
  return ownEstimate ? fitOf(p).trusted() || !radiiGiven(settings_.fields) : !centreFromPlugin_;
}

// The stars are measured on the file's own pixels, blanks as blanks (a plane lent scaled
// is read times 2^-k, which is the same). The search and the fit read nothing the
// plug-in writes, so they go on beside its dialog start; what needs them waits for them.
// On one thread (-j 1), or where no thread can be started (memory short), it runs where
// it is first needed instead.
PendingFit PlaneRun::startFit(int p) {
  psffit::ImageView view{image_.plane(p), image_.width, image_.height};
  if (inPlace_) view = {lender_->pixels.data(), image_.width, image_.height, std::ldexp(1.0f, -scale_)};
  const auto estimate = [view, model = model_, options = starOptions_] {
    return std::make_shared<const psffit::PsfEstimate>(psffit::measurePsf(view, model, options));
  };
  const bool beside = computePath() == ComputePath::Fast && computeThreads() > 1;
  try {
    return std::async(beside ? std::launch::async : std::launch::deferred, estimate);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, estimate);
  }
}

const psffit::PsfEstimate& PlaneRun::fitOf(int p) {
  PendingFit& pending = pending_[static_cast<std::size_t>(p)];
  if (pending.valid()) fits_[static_cast<std::size_t>(p)] = pending.get();
  return *fits_[static_cast<std::size_t>(p)];
}

// The image's own pixels back as they were read, once nothing reads them scaled: the
// search is waited for (one deferred has not begun, and reads nothing).
void PlaneRun::endLoan() {
  if (!inPlace_) return;
  for (PendingFit& pending : pending_)
    if (pending.valid() && pending.wait_for(std::chrono::seconds(0)) != std::future_status::deferred) pending.wait();
  inPlace_ = false;
  scaleByPowerOfTwo(lender_->pixels.data(), lender_->pixels.size(), -scale_);
}

// What the plug-in is handed for plane p: the copy made for it (lent for a look before
// the last activation, given up at the last: nothing below reads it), the image's own
// pixels lent, or a copy of the plane.
bool PlaneRun::handOver(int p, bool last, const DialogFields& fields, bool estimateOnly, bool showPsf,
                        PlaneResult& out, Failure& error, const std::function<bool(DialogFields&)>& complete) {
  readyHandOver(p);
  std::vector<float>& copy = copies_[static_cast<std::size_t>(p)];
  if (!copy.empty() && last)
    return runner_.run(std::move(copy), image_.width, image_.height, title_, fields, estimateOnly, showPsf, out,
                       error, complete);
  if (!copy.empty())
    return runner_.runLent(copy, image_.width, image_.height, title_, fields, estimateOnly, showPsf, out, error,
                           complete);
  if (lend_)
    return runner_.runLent(lender_->pixels, image_.width, image_.height, title_, fields, estimateOnly, showPsf, out,
                           error, complete);
  return runner_.run(image_.plane(p), image_.width, image_.height, title_, fields, estimateOnly, showPsf, out, error,
                     complete);
}

// The PSF fields of plane p: those typed, the rest from the fit (typed once the dialog
// shows its estimate, or refused) or the plug-in's own estimate (looked at first), or,
// on a plane without an estimate of its own, the first plane's.
bool PlaneRun::choosePsf(int p, DialogFields& fields, std::function<bool(DialogFields&)>& complete, bool& refused,
                         std::string& cannotRun, std::vector<std::string>& problems, JobResult& failure) {
  const bool ownEstimate = p == 0 || settings_.eachPlane;
  const std::string plane = planeName(image_, p);
  if (!settings_.estimateOnly && ownEstimate) {
    if (handTyped_) {
      // What the user typed is used as typed: the fit only checks it, after the run.
    } else if (settings_.psfFrom == PsfSource::Fit) {
      complete = [this, p, plane, &refused, &cannotRun, &problems](DialogFields& typed) {
        const psffit::PsfEstimate& fit = fitOf(p);
        if (!fit.trusted()) {
          // The three radii typed need only an optical centre: the plug-in's own, the
          // image centre, as its estimate puts it in the dialog.
          if (radiiGiven(settings_.fields)) {
            centreFromPlugin_ = true;
            warnings_.push_back({Reason::ImageCentre,
                                 plane + "the PSF fit cannot be trusted (" + joined(fit.failed) +
                                     "): the radii given run about the image centre, the plug-in's own optical centre"});
            // The centre the dialog shows: the run reads the estimate in before it
            // calls complete.
            const FieldTexts& shown = planes_[static_cast<std::size_t>(p)].estimate;
            cannotRun = pluginRun_ ? gainProblem(typed, shown, "the plug-in's estimate") : "";
            return cannotRun.empty();
          }
          refused = true;
          return false;
        }
        typeFit(fit.fit.fields, typed);
        if (pluginRun_) cannotRun = gainProblem(typed, {}, "from the fit");
        if (!cannotRun.empty()) return false;
        problems = psffit::assessFields(fit, fieldValues(typed, {}), fieldRounding(typed, {})).failed;
        return true;
      };
    } else {
      // The plug-in's own estimate, looked at before it is used.
      PlaneResult look;
      Failure error;
      if (!handOver(p, false, fields, true, false, look, error)) {
        failure = failed(plane, error);
        return false;
      }
      // Radii that are no numbers (an image too small for its grid, or without any
      // signal: it divides by nothing) would run a blur of no PSF and be reported as a
      // result; the plug-in's dialog takes them, the tool does not.
      const psffit::FieldValues taken = fieldValues(fields, look.estimate);
      if (!std::isfinite(taken.minorRadius) || !std::isfinite(taken.majorCenter) ||
          !std::isfinite(taken.majorCorner)) {
        char radii[160];
        std::snprintf(radii, sizeof radii, "minor %g, major %g at the centre, %g at the corner", taken.minorRadius,
                      taken.majorCenter, taken.majorCorner);
        failure = failed(Reason::PsfRefused, plane + "the plug-in's own PSF estimate has radii that are no numbers (" +
                                                 radii + "): it found nothing to measure in this image. Give the PSF "
                                                 "fields by hand (" + settings_.words.radii + ")");
        return false;
      }
      // Asked for by name, it is used as the plug-in alone would use it, with a word
      // where it fails a check.
      if (pluginRun_)
        if (const std::string why = gainProblem(fields, look.estimate, "the plug-in's estimate"); !why.empty()) {
          failure = failed(Reason::Usage, plane + why);
          return false;
        }
      const psffit::FieldsAssessment a = psffit::assessFields(fitOf(p), taken, fieldRounding(fields, look.estimate));
      for (const std::string& f : a.failed)
        warnings_.push_back({Reason::PluginPsfCheck, plane + "the plug-in's own PSF estimate: " + f});
    }
  } else if (!settings_.estimateOnly && settings_.psfFrom == PsfSource::Fit && !handTyped_ && !centreFromPlugin_) {
    typeFit(fits_[0]->fit.fields, fields);
  }
  if (p > 0 && !settings_.eachPlane) {
    // The first plane's estimate, typed into this plane's dialog.
    const FieldTexts& first = planes_[0].estimate;
    if (!fields.minorRadius) fields.minorRadius = trimmed(first.minorRadius);
    if (!fields.majorCenter) fields.majorCenter = trimmed(first.majorCenter);
    if (!fields.majorCorner) fields.majorCorner = trimmed(first.majorCorner);
    if (!fields.centerX) fields.centerX = trimmed(first.centerX);
    if (!fields.centerY) fields.centerY = trimmed(first.centerY);
  }
  return true;
}

// Plane p from its PSF fields to its result: the dialog run (its Ok, or its fields
// only, for the restoration), the fit's verdict on the fields, the restoration.
bool PlaneRun::runPlane(int p, JobResult& failure) {
  const bool ownEstimate = p == 0 || settings_.eachPlane;
  const std::string plane = planeName(image_, p);
  if (!ownEstimate) {
    fits_[static_cast<std::size_t>(p)] = fits_[0];
  } else if (p > 0) {
    pending_[static_cast<std::size_t>(p)] = startFit(p);
  }

  DialogFields fields = settings_.fields;
  std::function<bool(DialogFields&)> complete;
  bool refused = false;
  // Fields the plug-in's blur cannot carry, found once they are complete.
  std::string cannotRun;
  std::vector<std::string> problems;
  if (!choosePsf(p, fields, complete, refused, cannotRun, problems, failure)) return false;

  if (settings_.onPlaneStart) settings_.onPlaneStart(p);
  Failure error;
  PlaneResult& run = planes_[static_cast<std::size_t>(p)];
  bool ran = false;
  if (knownWithoutDialog(p)) {
    // The fields typed as the dialog would read them, without it: no estimate of its
    // own, and nothing handed to the plug-in (its copy, made for the blanks, goes).
    opened_[static_cast<std::size_t>(p)] = 0;
    std::vector<float>().swap(copies_[static_cast<std::size_t>(p)]);
    std::string problem;
    ran = (!complete || complete(fields)) && typedWithoutDialog(fields, run.used, problem);
    if (!ran) error = {Reason::PluginFailed, problem};
  } else {
    ran = handOver(p, true, fields, settings_.estimateOnly, settings_.wantPsf, run, error, complete);
  }
  if (!cannotRun.empty()) {
    failure = failed(Reason::Usage, plane + cannotRun);
    return false;
  }
  const psffit::PsfEstimate& fit = fitOf(p);
  endLoan();
  // A fit that cannot be trusted is the reason, even where the run also fell short.
  if (refused || (!ran && complete && !fit.trusted())) {
    failure = failed(tooFewStars(fit) ? Reason::NoStars : Reason::PsfRefused,
                     plane + refusal("the PSF fit", fit.failed, settings_.words));
    PlaneOutcome refusedPlane;
    refusedPlane.fit = fits_[static_cast<std::size_t>(p)];
    failure.planes.push_back(refusedPlane);
    return false;
  }
  if (!ran) {
    failure = failed(plane, error);
    return false;
  }
  if (!settings_.estimateOnly && ownEstimate && handTyped_)
    problems = psffit::assessFields(fit, fieldValues(fields, {}), fieldRounding(fields, {})).failed;
  // What the user typed is used as typed, but not without a word where it looks wrong.
  for (const std::string& f : problems) warnings_.push_back({Reason::GivenPsfCheck, plane + "the PSF fields given: " + f});
  return !rl_ || restorePlane(p, fit, failure);
}

// The tool's restoration of plane p on the fields its dialog read: on the image's own
// pixels (blanks NaN), in its own units, handed back in the units the plug-in's result
// would be in so that the result is finished alike.
bool PlaneRun::restorePlane(int p, const psffit::PsfEstimate& fit, JobResult& failure) {
  PlaneResult& run = planes_[static_cast<std::size_t>(p)];
  RestoreReport& report = restorations_[static_cast<std::size_t>(p)];
  const std::function<void(const std::string&)>& onTitle = settings_.onTitle;
  const int total = settings_.restoration.iterations > 0 ? settings_.restoration.iterations : AUTO_ITERATION_LIMIT;
  const auto progress = [&](int i, int) {
    if (!onTitle) return;
    char text[64];
    std::snprintf(text, sizeof text, "Iteration %d/%d", i, total);
    onTitle(text);
  };
  if (onTitle) onTitle("Iteration 0/" + std::to_string(total));
  Failure restoreError;
  if (!restoreOnPlane(image_.plane(p), image_.width, image_.height, run.used, settings_.restoration, &fit,
                      starOptions_.saturation, progress, run.result, report, restoreError)) {
    failure = failed(planeName(image_, p), restoreError);
    return false;
  }
  scaleByPowerOfTwo(run.result.data(), run.result.size(), scale_);
  run.used.iterations = std::to_string(report.iterations);
  char text[100];
  std::snprintf(text, sizeof text, "%s Deconvolved (%3d Iters)", title_.c_str(), report.iterations);
  run.resultTitle = text;
  // The count the run took, for a progress line that showed the limit while it went.
  if (onTitle) onTitle("Iteration " + std::to_string(report.iterations) + "/" + std::to_string(report.iterations));
  if (onTitle) onTitle(text);
  return true;
}

// Every plane's outcome (the fit and the plug-in's estimate held against its stars, and
// the fields given against them), then the result's pixels and its history.
JobResult PlaneRun::finish() {
  JobResult r;
  for (int p = 0; p < image_.planes; ++p) {
    const PlaneResult& run = planes_[static_cast<std::size_t>(p)];
    PlaneOutcome outcome = outcomeOfRun(run, blanks_[static_cast<std::size_t>(p)]);
    outcome.fit = fits_[static_cast<std::size_t>(p)];
    outcome.restoration = restorations_[static_cast<std::size_t>(p)];
    outcome.pluginEstimated = opened_[static_cast<std::size_t>(p)] != 0;
    if (outcome.pluginEstimated)
      outcome.pluginCheck = psffit::assessFields(*outcome.fit, fieldValues({}, run.estimate),
                                                 fieldRounding({}, run.estimate));
    if (anyPsfFieldGiven(settings_.fields)) {
      const bool overFit = !handTyped_ && settings_.psfFrom == PsfSource::Fit;
      if (!overFit || outcome.fit->fit.ok) {
        // A plane without its own estimate takes the first plane's, as the run types it.
        const FieldTexts& own = p > 0 && !settings_.eachPlane ? planes_[0].estimate : run.estimate;
        const FieldTexts under = overFit && !centreFromPlugin_ ? fitTexts(outcome.fit->fit.fields, own.model) : own;
        outcome.given = fieldValues(settings_.fields, under);
        outcome.givenCheck =
            psffit::assessFields(*outcome.fit, *outcome.given, fieldRounding(settings_.fields, under));
      }
    }
    r.planes.push_back(outcome);
  }
  r.warnings = warnings_;
  r.scaleExponent = scale_;
  if (settings_.estimateOnly) return r;

  if (const std::string why = finishPixels(image_, settings_, planes_, blanks_, scale_, r.result, r.psf); !why.empty()) {
    // Where the PSF's own gain is far from 1, that says more than the pixel values do.
    const FieldTexts& used = planes_[0].used;
    const psffit::Model model = used.model == Model::Tracking ? psffit::Model::Tracking : psffit::Model::Coma;
    return failed(Reason::NotFinite,
                  why + (pluginRun_ ? psfGainNote(image_.width, image_.height, model, fieldValues({}, used)) : ""));
  }
  r.history = runHistory(image_, settings_, r.planes, handTyped_, centreFromPlugin_, scale_);
  return r;
}

// The image as a job takes it: a size the plug-in takes, one plane or three, and as many
// pixels as its size says. "" when it is.
std::string imageProblem(const Image& image) {
  if (std::string size = checkSize(image.width, image.height); !size.empty()) return size;
  if (image.planes != 1 && image.planes != 3) return planesProblem(image.planes);
  if (image.pixels.size() != image.planeSize() * static_cast<std::size_t>(image.planes))
    return "the image does not hold as many pixels as its size says";
  return "";
}

JobResult runPlanes(const Image& image, Image* lender, const JobSettings& settings, PluginRunner& runner) {
  if (const std::string problem = imageProblem(image); !problem.empty()) return failed(Reason::Usage, problem);
  runner.onTitle = settings.onTitle;
  PlaneRun run(image, lender, settings, runner);
  JobResult failure;
  if (!run.fieldsCarried(failure) || !run.prepare(failure)) return failure;
  // The restoration needs the fields as the dialog reads them, not its Ok.
  struct StopBeforeOk {
    PluginRunner& runner;
    StopBeforeOk(PluginRunner& r, bool on) : runner(r) { runner.stopBeforeOk = on; }
    ~StopBeforeOk() { runner.stopBeforeOk = false; }
  } stopBeforeOk(runner, settings.restoration.method == Method::Rl && !settings.estimateOnly);
  for (int p = 0; p < image.planes; ++p)
    if (!run.runPlane(p, failure)) return failure;
  return run.finish();
}

}  // namespace

namespace {

JobResult runJobOn(const Image& image, Image* lender, const JobSettings& settings, PluginRunner& runner) {
  runner.startJob();
  JobResult r;
  try {
    r = runPlanes(image, lender, settings, runner);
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

}  // namespace

JobResult runJob(const Image& image, const JobSettings& settings, PluginRunner& runner) {
  return runJobOn(image, nullptr, settings, runner);
}

JobResult runJob(Image& image, const JobSettings& settings, PluginRunner& runner) {
  return runJobOn(image, &image, settings, runner);
}

}  // namespace cli
