#include "tool/run/run_input.h"

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <strings.h>

#include "tool/input/file_format.h"
#include "tool/input/fits_layout.h"
#include "tool/input/input_file.h"
#include "tool/input/read_image.h"
#include "tool/input/tiff_file.h"
#include "tool/job/job.h"
#include "tool/job/run_history.h"
#include "tool/output/complete_output.h"
#include "tool/output/fits_output.h"
#include "tool/output/output_files.h"
#include "tool/report/compare_picture.h"
#include "tool/report/estimate_report.h"
#include "tool/report/json_out.h"
#include "tool/report/psf_pictures.h"

namespace cli {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

const char* outcomeNameOf(Outcome o) {
  switch (o) {
    case Outcome::Ok:
      return "ok";
    case Outcome::Skipped:
      return "skipped";
    case Outcome::Exists:
      return "exists";
    case Outcome::Usage:
      return "usage";
    default:
      return "failed";
  }
}

// A failed job's outcome, by the failure's kind.
Outcome outcomeOf(Reason reason) {
  switch (reason) {
    case Reason::Exists:
      return Outcome::Exists;
    case Reason::Usage:
      return Outcome::Usage;
    default:
      return Outcome::Failed;
  }
}

std::string baseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An output that is there already, to be refused or skipped. A directory is not one:
// it cannot be replaced, and the checks say so.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

double secondsSince(Clock::time_point start) {
  return std::round(std::chrono::duration<double>(Clock::now() - start).count() * 1000.0) / 1000.0;
}

// Where each field of a run came from, as the HISTORY says it.
Json fieldsUsed(const RunRequest& o, const std::vector<PlaneOutcome>& planes) {
  Json list = Json::array();
  for (std::size_t p = 0; p < planes.size(); ++p) {
    const bool shared = p > 0 && !o.eachPlane;
    auto origin = [&](const std::optional<std::string>& typed) {
      return typed ? "given" : shared ? "estimated on plane 1" : "estimated";
    };
    const FieldTexts& u = planes[p].used;
    const DialogFields& f = o.fields;
    list.push_back({
        {"iterations",
         {{"value", fieldNumber(u.iterations)},
          {"source", o.restoration.method == Method::Rl ? (o.restoration.iterations > 0 ? "given" : "auto")
                     : f.iterations                     ? "given"
                                                        : "default"}}},
        {"model", {{"value", modelName(u.model)}, {"source", f.model ? "given" : "default"}}},
        {"minor_radius", {{"value", fieldNumber(u.minorRadius)}, {"source", origin(f.minorRadius)}}},
        {"major_center", {{"value", fieldNumber(u.majorCenter)}, {"source", origin(f.majorCenter)}}},
        {"major_corner", {{"value", fieldNumber(u.majorCorner)}, {"source", origin(f.majorCorner)}}},
        {"center_x", {{"value", fieldNumber(u.centerX)}, {"source", origin(f.centerX)}}},
        {"center_y", {{"value", fieldNumber(u.centerY)}, {"source", origin(f.centerY)}}},
        {"blank_pixels", planes[p].blanks},
    });
  }
  return list;
}

// What the restoration did on each plane (--method rl).
Json restorationJson(const std::vector<PlaneOutcome>& planes) {
  Json list = Json::array();
  for (const PlaneOutcome& p : planes) {
    const RestoreReport& r = p.restoration;
    list.push_back({{"iterations", r.iterations},
                    {"stopped_by", r.stoppedBy},
                    {"goal_stars", r.goalStars},
                    {"width_ratio", r.widthRatio},
                    {"sky_noise", r.noise},
                    {"clipped_pixels", r.clipped}});
  }
  return list.size() == 1 ? list[0] : list;
}

// Where the PSF came from and what its checks found, per plane that has its own: the
// run report's short form of what --estimate shows.
Json psfChecksJson(const RunRequest& o, const JobResult& result) {
  const bool handTyped = o.fields.minorRadius && o.fields.majorCenter && o.fields.majorCorner &&
                         o.fields.centerX && o.fields.centerY;
  Json list = Json::array();
  for (std::size_t p = 0; p < result.planes.size(); ++p) {
    if (p > 0 && !o.eachPlane) break;
    const PlaneOutcome& plane = result.planes[p];
    Json entry = {{"source", handTyped ? "given" : o.psfFrom == PsfSource::Plugin ? "plugin" : "fit"}};
    if (plane.fit) {
      const psffit::PsfEstimate& fit = *plane.fit;
      entry["fit"] = {{"stars_used", fit.fit.starsUsed},
                      {"residual", std::isfinite(fit.fit.residual) ? Json(fit.fit.residual) : Json(nullptr)},
                      {"trusted", fit.trusted()},
                      {"failed_checks", fit.failed}};
    }
    entry["plugin_estimate"] = {
        {"residual", std::isfinite(plane.pluginCheck.residual) ? Json(plane.pluginCheck.residual) : Json(nullptr)},
        {"failed_checks", plane.pluginCheck.failed}};
    if (plane.given)
      entry["given_fields"] = {
          {"residual", std::isfinite(plane.givenCheck.residual) ? Json(plane.givenCheck.residual) : Json(nullptr)},
          {"failed_checks", plane.givenCheck.failed}};
    list.push_back(entry);
  }
  return list.size() == 1 ? list[0] : list;
}

// CCDData's companions of the image in HDU `image`: a MASK and an UNCERT extension of
// the same size.
struct Companions {
  const HduInfo* mask = nullptr;
  const HduInfo* uncert = nullptr;
  // A MASK extension that does not fit the image (another shape, other planes, no
  // image): why it is not used, "" when there is none or it fits.
  std::string maskMisfit;
};

std::string shapeOf(long width, long height, long planes) {
  return std::to_string(width) + " x " + std::to_string(height) +
         (planes > 1 ? " x " + std::to_string(planes) : "");
}

// Why a mask of this shape does not fit image, or "": one plane for every plane of the
// image, or one for each.
std::string maskMisfit(long width, long height, long planes, int number, const Image& image) {
  if (width == image.width && height == image.height && (planes == 1 || planes == image.planes)) return "";
  return "the MASK extension (HDU " + std::to_string(number) + ") is " + shapeOf(width, height, planes) +
         " and the image " + shapeOf(image.width, image.height, image.planes) +
         ": it is not used, and the pixels it flags are run as data";
}

Companions companionsOf(const std::vector<HduInfo>& layout, const Image& image) {
  Companions c;
  if (const HduInfo* m = findHdu(layout, "MASK"); m && m->number != image.hdu) {
    if (!m->image)
      c.maskMisfit = "the MASK extension (HDU " + std::to_string(m->number) +
                     ") holds no image: it is not used, and the pixels it flags are run as data";
    else
      c.maskMisfit = maskMisfit(m->width, m->height, m->planes, m->number, image);
    if (c.maskMisfit.empty()) c.mask = m;
  }
  // Left out of a FITS output whatever its shape: it described the pixels before the run.
  if (const HduInfo* u = findHdu(layout, "UNCERT"); u && u->image && u->number != image.hdu) c.uncert = u;
  return c;
}

}  // namespace

const char* outcomeName(Outcome outcome) { return outcomeNameOf(outcome); }

void tell(BatchProgress* progress, const std::string& file, const std::string& message) {
  if (progress) progress->clearLine();
  // Escaped: a name (or a message quoting one) must not drive the terminal.
  std::fprintf(stderr, "deconvolve: %s: %s\n", printableName(file).c_str(), printableName(message).c_str());
}

InputRunner::InputRunner(const RunRequest& request, PluginSource plugin, BatchProgress* progress)
    : request_(request),
      plugin_(std::move(plugin)),
      quiet_(stderr, ProgressStyle::Quiet, 1),
      progress_(progress ? progress : &quiet_) {}

// The failure's kind decides the input's outcome and is the record's reason.
Outcome InputRunner::fail(Json& record, const std::string& file, const Failure& failure) {
  tell(progress_, file, failure.message);
  record["message"] = (file == currentInput_ ? "" : file + ": ") + failure.message;
  record["reason"] = reasonCode(failure.reason);
  return outcomeOf(failure.reason);
}

bool InputRunner::appearedMeanwhile(const Failure& failure, const std::string& file, const InputPlan& plan) const {
  std::string why;
  return failure.reason == Reason::Exists && request_.skipExisting && file == plan.outputs.result &&
         completeOutput(file, why);
}

Outcome InputRunner::skipped(Json& record, const std::string& message) {
  record["message"] = message;
  record["reason"] = reasonCode(Reason::Exists);
  return Outcome::Skipped;
}

void InputRunner::warn(Json& record, const std::string& file, const Warning& warning) {
  tell(progress_, file, warning.message);
  record["warnings"].push_back({{"reason", reasonCode(warning.reason)}, {"message", warning.message}});
}

Outcome InputRunner::runSteps(const InputPlan& plan, Json& record) {
  const RunRequest& o_ = request_;
  const std::string& input = plan.input;
  const JobOutputs& outputs = plan.outputs;
  const Clock::time_point start = Clock::now();
  currentInput_ = input;
  putFileName(record, "input", input);
  record["output"] = nullptr;
  record["hdu"] = nullptr;
  record["warnings"] = Json::array();
  record["message"] = "";
  record["reason"] = nullptr;
  if (!o_.estimate) putFileName(record, "output", outputs.result);

  if (!o_.estimate && !o_.force) {
    for (const std::string& name : outputs.names()) {
      if (!exists(name)) continue;
      if (o_.skipExisting && name == outputs.result) {
        // Only a whole output is work done: an empty or truncated file, or a link that
        // leads nowhere, is refused as it stands rather than taken for a result.
        std::string why;
        if (!completeOutput(name, why))
          return fail(record, name,
                      {Reason::Exists, "exists but is no complete output (" + why + "), so it is not skipped: remove it, or use " +
                                           o_.words.force + " to replace it"});
        return skipped(record, "the output exists");
      }
      return fail(record, name,
                  {Reason::Exists, "already exists (use " + o_.words.force + " to replace it, or " + o_.words.skipExisting + ")"});
    }
  }

  // Nothing opens an input that is no regular file: a pipe would hang or be used up.
  if (std::string notFile = notAFile(input); !notFile.empty())
    return fail(record, input, {Reason::Unreadable, std::move(notFile)});

  // Every read below goes through this one open file (source), never the name again.
  Failure error;
  InputFile held;
  if (!held.open(input, error)) return fail(record, input, error);
  const std::string& source = held.path();
  // Nothing is shown or committed from an input that changed while it was read (the
  // copy of its other HDUs into a FITS output included).
  const auto changedFailure = [&held]() -> Failure {
    std::string why = held.changed();
    return why.empty() ? Failure{} : Failure{Reason::InputChanged, std::move(why)};
  };

  // The images to run: one HDU, or every image HDU with --hdu all.
  const bool fitsInput = sniffFormat(source) == FileFormat::Fits;
  std::vector<HduInfo> layout;
  // Its failure shows below, in the reader's words.
  if (fitsInput && !listFitsHdus(source, layout, error.message)) error.reason = Reason::CorruptFile;
  std::vector<std::string> selections;
  if (o_.hdu == "all") {
    if (!fitsInput) return fail(record, input, {Reason::NoSuchHdu, o_.words.hduAll + " applies to FITS files only"});
    // Where science images are named SCI (beside ERR, DQ and the like), those; otherwise
    // every image but CCDData's MASK and UNCERT, which describe another image.
    const bool named = findHdu(layout, "SCI") != nullptr;
    for (const HduInfo& h : layout) {
      const char* name = h.extname.c_str();
      if (h.image && (named ? strcasecmp(name, "SCI") == 0
                            : strcasecmp(name, "MASK") != 0 && strcasecmp(name, "UNCERT") != 0))
        selections.push_back(std::to_string(h.number));
    }
    if (selections.empty())
      return fail(record, input,
                  error.reason == Reason::None ? Failure{Reason::NotAnImage, "not an image: no HDU holds image data"} : error);
  } else {
    if (!o_.hdu.empty() && sniffFormat(source) == FileFormat::Tiff)
      return fail(record, input, {Reason::NoSuchHdu, o_.words.hdu + " applies to FITS files only"});
    selections.push_back(o_.hdu);
  }

  ReadChoices readChoices;
  readChoices.ignoreChecksums = o_.ignoreChecksums;
  readChoices.words = o_.words;
  std::vector<Image> images(selections.size());
  progress_->stage("reading");
  // With --hdu all an HDU that cannot be read or run fails alone: the others are run and
  // written, it is carried over unchanged with a word, and the job fails naming it.
  const bool eachHdu = o_.hdu == "all";
  std::vector<std::pair<int, Failure>> failedHdus;
  for (std::size_t i = 0; i < selections.size(); ++i)
    if (!readImage(source, selections[i], images[i], error, readChoices)) {
      if (!eachHdu) return fail(record, input, error);
      failedHdus.emplace_back(std::stoi(selections[i]), error);
      images[i] = Image{};
      images[i].hdu = -1;
    }
  images.erase(std::remove_if(images.begin(), images.end(), [](const Image& i) { return i.hdu < 0; }), images.end());
  if (images.empty()) {
    const auto& [hdu, why] = failedHdus.front();
    return fail(record, input, {why.reason, "HDU " + std::to_string(hdu) + ": " + why.message});
  }
  const double readSeconds = secondsSince(start);
  if (fitsInput) {
    Json hdus = Json::array();
    for (const Image& image : images) hdus.push_back(image.hdu);
    record["hdu"] = hdus.size() == 1 ? hdus[0] : hdus;
  }
  record["width"] = images[0].width;
  record["height"] = images[0].height;
  record["planes"] = images[0].planes;

  if (!o_.estimate) {
    std::string badName;
    const Failure problem = checkOutputs(input, outputs, o_.force, badName);
    if (appearedMeanwhile(problem, badName, plan)) return skipped(record, "the output appeared while this job ran; it is kept");
    if (problem.reason != Reason::None) return fail(record, badName, withHint(problem, o_.words));
  }

  std::string library;
  Failure missing;
  PluginRunner* runner = plugin_(library, missing);
  if (!runner) return fail(record, library, missing);

  const Clock::time_point runStart = Clock::now();
  std::vector<JobResult> results;
  std::map<int, HduChange> changes;
  Json estimates = Json::array(), fields = Json::array(), checks = Json::array(), scales = Json::array(),
       restorations = Json::array();
  std::vector<bool> ranImages;  // per image: its job succeeded (else it is in failedHdus)
  for (const Image& image : images) {
    // CCDData: flagged pixels are blanks for the estimate and the run.
    // A copy only then: the image may be most of the memory there is.
    const Image* runImage = &image;
    Image masked;
    std::vector<std::string> extraHistory;
    const Companions companions = fitsInput ? companionsOf(layout, image) : Companions{};
    if (!companions.maskMisfit.empty()) {
      warn(record, input, {Reason::InputNote, companions.maskMisfit});
      extraHistory.push_back(inputNoteLine(companions.maskMisfit));
    }
    if (companions.mask) {
      Image mask;
      if (!readImage(source, std::to_string(companions.mask->number), mask, error, readChoices))
        return fail(record, input, {error.reason, "MASK: " + error.message});
      for (const std::string& w : mask.warnings) {
        warn(record, input, {Reason::InputNote, "MASK: " + w});
        extraHistory.push_back(inputNoteLine("MASK: " + w));
      }
      // As read, not only as listed: the shape the pixels came with.
      const std::string misfit = maskMisfit(mask.width, mask.height, mask.planes, companions.mask->number, image);
      if (!misfit.empty()) {
        warn(record, input, {Reason::InputNote, misfit});
        extraHistory.push_back(inputNoteLine(misfit));
        mask = Image{};
      }
      // One mask plane flags every plane of the image; one per plane, its own plane.
      std::size_t flagged = 0;
      for (int q = 0; q < mask.planes; ++q)
        for (std::size_t i = 0; i < mask.planeSize(); ++i) {
          if (mask.plane(q)[i] == 0.0f) continue;
          if (!flagged++) {
            masked = image;
            runImage = &masked;
          }
          if (mask.planes == 1)
            for (int p = 0; p < masked.planes; ++p) masked.plane(p)[i] = std::nanf("");
          else
            masked.plane(q)[i] = std::nanf("");
        }
      if (flagged)
        extraHistory.push_back(maskedPixelsLine(flagged, companions.mask->number));
    }
    // What the input had that the output will not: said in the output's own history.
    for (const std::string& note : image.warnings) extraHistory.push_back(inputNoteLine(note));
    const std::size_t otherHdus = layout.empty() ? 0 : layout.size() - 1;
    if (!o_.estimate && fitsInput && formatFromName(outputs.result) == FileFormat::Tiff &&
        (!image.cards.empty() || otherHdus)) {
      const std::string lost = tiffDoesNotKeep(image.cards.size(), otherHdus);
      extraHistory.push_back(notKeptLine(lost));
      warn(record, input, {Reason::NotCarried, lost});
    }
    if (!image.description.empty())
      extraHistory.push_back(descriptionNotCarried());
    if (companions.uncert && formatFromName(outputs.result) == FileFormat::Fits) {
      changes[companions.uncert->number].drop = true;
      extraHistory.push_back(uncertaintyNotCarried(companions.uncert->number));
    }

    progress_->stage("estimating the PSF");
    JobSettings settings;
    static_cast<RunChoices&>(settings) = o_;
    settings.wantPsf = outputs.wantPsf() && results.empty();
    settings.estimateOnly = o_.estimate;
    settings.inputName = baseName(input);
    settings.onPlaneStart = [&, planes = image.planes](int plane) { progress_->startPlane(plane, planes); };
    settings.onTitle = [&](const std::string& title) { progress_->onTitle(title); };
    JobResult result = runJob(*runImage, settings, *runner);
    progress_->clearLine();
    // The pictures of the first image's PSF, written first: they are most useful when
    // the PSF is refused.
    if (!plan.picturePrefix.empty() && results.empty() && !result.planes.empty()) {
      PendingFiles pending;
      const std::vector<std::string> names = pictureNames(plan.picturePrefix);
      const std::string stars = pending.reserve(names[0]), widths = pending.reserve(names[1]);
      std::string failed;
      error = {Reason::WriteFailed, ""};
      if (!writePsfPictures(stars, widths, *runImage, result.planes[0], error.message) ||
          !pending.commit(o_.force, failed, error))
        return fail(record, failed.empty() ? names[0] : failed, withHint(error, o_.words));
    }
    for (const Warning& warning : result.warnings) warn(record, input, warning);
    if (!result.ok()) {
      const std::string where = images.size() > 1 || eachHdu ? "HDU " + std::to_string(image.hdu) + ": " : "";
      if (!eachHdu || result.reason == Reason::Usage) return fail(record, input, {result.reason, where + result.error});
      failedHdus.emplace_back(image.hdu, Failure{result.reason, result.error});
      ranImages.push_back(false);
      continue;
    }
    ranImages.push_back(true);
    // The result beside the input, for the first image of a run.
    if (!plan.picturePrefix.empty() && !o_.estimate && results.empty() && !result.planes.empty()) {
      PendingFiles pending;
      const std::string name = compareName(plan.picturePrefix), compare = pending.reserve(name);
      std::string failed;
      error = {Reason::WriteFailed, ""};
      if (!writeComparePicture(compare, *runImage, result.result, result.planes[0], error.message) ||
          !pending.commit(o_.force, failed, error))
        return fail(record, failed.empty() ? name : failed, withHint(error, o_.words));
    }
    estimates.push_back(estimateJson(input, image, result.planes)["planes"]);
    checks.push_back(psfChecksJson(o_, result));
    scales.push_back(std::ldexp(1.0, result.scaleExponent));
    if (!o_.estimate) fields.push_back(fieldsUsed(o_, result.planes));
    if (!o_.estimate && o_.restoration.method == Method::Rl) restorations.push_back(restorationJson(result.planes));
    result.history.insert(result.history.end(), extraHistory.begin(), extraHistory.end());
    results.push_back(std::move(result));
  }
  // The HDUs that failed are passed over by what follows, and carried over unchanged.
  if (!failedHdus.empty()) {
    if (results.empty()) {
      const auto& [hdu, why] = failedHdus.front();
      return fail(record, input, {why.reason, "HDU " + std::to_string(hdu) + ": " + why.message});
    }
    std::vector<Image> ran;
    for (std::size_t i = 0; i < images.size(); ++i)
      if (ranImages[i]) ran.push_back(std::move(images[i]));
    images = std::move(ran);
    Json hdus = Json::array();
    for (const Image& image : images) hdus.push_back(image.hdu);
    record["hdu"] = hdus.size() == 1 ? hdus[0] : hdus;
    for (const auto& [hdu, why] : failedHdus) {
      warn(record, input, {why.reason, "HDU " + std::to_string(hdu) + ": " + why.message +
                                           (o_.estimate ? "" : "; carried over unchanged")});
      changes[hdu].history.push_back(notProcessedLine(why.message));
    }
  }
  // Once the others are written (or shown), the job fails naming the HDUs that did.
  const auto hduFailure = [&]() {
    std::string which;
    for (const auto& [hdu, why] : failedHdus) which += (which.empty() ? "" : ", ") + std::to_string(hdu);
    const Failure& first = failedHdus.front().second;
    return fail(record, input,
                {first.reason, "HDU " + which + (failedHdus.size() == 1 ? " fails: " : " fail; the first: ") +
                                   first.message + (o_.estimate ? "; the others are shown" :
                                                                  "; the others are written, and it is carried "
                                                                  "over unchanged")});
  };
  record["estimate"] = estimates.size() == 1 ? estimates[0] : estimates;
  record["psf_checks"] = checks.size() == 1 ? checks[0] : checks;
  record["pixel_scale"] = scales.size() == 1 ? scales[0] : scales;
  const double runSeconds = secondsSince(runStart);

  if (o_.estimate) {
    if (const Failure changed = changedFailure(); changed.reason != Reason::None) return fail(record, input, changed);
    for (std::size_t i = 0; i < images.size(); ++i) {
      const std::string report = estimateReport(input, images[i], results[i].planes, o_.json, results[i].warnings);
      if (std::fwrite(report.data(), 1, report.size(), stdout) != report.size() || std::fflush(stdout) != 0)
        return fail(record, "standard output", {Reason::WriteFailed, "cannot write the estimate"});
    }
    record["timings"] = {{"read_s", readSeconds}, {"run_s", runSeconds}, {"total_s", secondsSince(start)}};
    return failedHdus.empty() ? Outcome::Ok : hduFailure();
  }
  record["fields"] = fields.size() == 1 ? fields[0] : fields;
  record["method"] = methodName(o_.restoration.method);
  if (o_.restoration.method == Method::Rl) {
    record["target"] = targetName(o_.restoration.target);
    record["rl_blur"] = blurName(o_.restoration.blur);
    record["restoration"] = restorations.size() == 1 ? restorations[0] : restorations;
    // The count the run took (of the first plane), whether given or chosen by -n auto.
    record["iterations_chosen"] = results.empty() || results[0].planes.empty()
                                      ? Json(nullptr)
                                      : Json(results[0].planes[0].restoration.iterations);
  }

  const Clock::time_point writeStart = Clock::now();
  progress_->stage("writing");
  const std::string& out = outputs.result;
  // With --bitpix same, the (first) image read gives the type.
  const PixelStorage storage = storageFor(o_, out, results.empty() ? nullptr : &results[0].result);
  // The file's history counts clipped pixels; a pipeline should not have to open it to
  // learn that values were lost.
  if (storage.isInteger())
    for (std::size_t i = 0; i < results.size(); ++i) {
      const IntegerConversion what =
          integerConversion(results[i].result.pixels, storage, formatFromName(out) == FileFormat::Fits);
      if (!what.clipped) continue;
      const IntegerRange r = rangeOf(storage);
      char range[64];
      std::snprintf(range, sizeof range, "%.0f to %.0f", r.low, r.high);
      const std::string warning = (images.size() > 1 ? "HDU " + std::to_string(images[i].hdu) + ": " : "") +
                                  std::to_string(what.clipped) + " pixels of the result lie outside " + range +
                                  " and are clipped in the output";
      warn(record, input, {Reason::Clipped, warning});
    }
  ResultWriter writer;
  if (formatFromName(out) == FileFormat::Fits && fitsInput) {
    for (std::size_t i = 0; i < images.size(); ++i) {
      HduChange& change = changes[images[i].hdu];
      change.image = &results[i].result;
      change.history.insert(change.history.begin(), results[i].history.begin(), results[i].history.end());
    }
    writer = [&](const std::string& tmp, std::string& why) {
      return writeFitsWhole(tmp, source, changes, storage, why);
    };
  } else if (formatFromName(out) == FileFormat::Fits) {
    writer = [&](const std::string& tmp, std::string& why) {
      return writeFitsImage(tmp, results[0].result, results[0].history, storage, why);
    };
  } else {
    if (images.size() > 1)
      return fail(record, out, {Reason::Usage, o_.words.hduAll + " writes every HDU into a FITS output, not TIFF"});
    writer = [&](const std::string& tmp, std::string& why) {
      return writeTiff(tmp, results[0].result, results[0].history, why, storage);
    };
  }
  if (const Failure changed = changedFailure(); changed.reason != Reason::None) return fail(record, input, changed);
  const ResultWriter readAndWritten = [&](const std::string& tmp, std::string& why) {
    if (!writer(tmp, why)) return false;
    why = held.changed();
    return why.empty();
  };
  std::string badName;
  if (!writeOutputs(images[0], results[0], outputs, o_.force, badName, error, readAndWritten)) {
    if (const Failure changed = changedFailure(); changed.reason != Reason::None) return fail(record, input, changed);
    if (appearedMeanwhile(error, badName, plan))
      return skipped(record, "the output appeared while this job ran; it is kept");
    return fail(record, badName, withHint(error, o_.words));
  }
  record["timings"] = {{"read_s", readSeconds},
                       {"run_s", runSeconds},
                       {"write_s", secondsSince(writeStart)},
                       {"total_s", secondsSince(start)}};
  return failedHdus.empty() ? Outcome::Ok : hduFailure();
}

Outcome InputRunner::run(const InputPlan& plan, Json& record) {
  const RunRequest& o_ = request_;
  const std::string& input = plan.input;
  const Clock::time_point start = Clock::now();
  Outcome outcome;
  try {
    outcome = runSteps(plan, record);
  } catch (const std::bad_alloc&) {
    // Each stage names what it ran short for; this is what lies between them. The next
    // job may still fit.
    outcome = fail(record, input, {Reason::Memory, "memory ran short: not enough memory to go on"});
  }
  // Every record says how long it took, a failed one included.
  if (!record.contains("timings")) record["timings"] = {{"total_s", secondsSince(start)}};
  record["status"] = outcomeNameOf(outcome);
  // --estimate --json gives every input its line, a failed one with its reason.
  if (o_.estimate && o_.json && outcome != Outcome::Ok) {
    Json line = {{"schema_version", kReportSchemaVersion}};
    putFileName(line, "file", input);
    for (const char* key : {"status", "reason", "message", "warnings"}) line[key] = record[key];
    const std::string text = jsonText(line);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  return outcome;
}

}  // namespace cli
