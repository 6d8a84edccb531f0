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
#include <optional>
#include <strings.h>

#include "tool/input/ccd_companions.h"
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
    // null where the plane's dialog did not open: there is no estimate of the plug-in's own.
    entry["plugin_estimate"] =
        plane.pluginEstimated
            ? Json{{"residual",
                    std::isfinite(plane.pluginCheck.residual) ? Json(plane.pluginCheck.residual) : Json(nullptr)},
                   {"failed_checks", plane.pluginCheck.failed}}
            : Json(nullptr);
    if (plane.given)
      entry["given_fields"] = {
          {"residual", std::isfinite(plane.givenCheck.residual) ? Json(plane.givenCheck.residual) : Json(nullptr)},
          {"failed_checks", plane.givenCheck.failed}};
    list.push_back(entry);
  }
  return list.size() == 1 ? list[0] : list;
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

namespace {

// A step's word on the run: an outcome that ends it, or nullopt to go on.
using Stop = std::optional<Outcome>;

// An image as its job takes it: the image read, or a copy of it where a MASK flags
// pixels (a copy only then: the image may be most of the memory there is), and the
// HISTORY lines of what the input brought and what the output leaves of it. The job may
// lend the pixels of the one it runs to the plug-in's host; they come back unchanged.
struct JobInput {
  explicit JobInput(Image& image) : read(image) {}
  const Image& pixels() const { return isMasked ? masked : read; }
  Image& pixels() { return isMasked ? masked : read; }

  Image& read;
  Image masked;
  bool isMasked = false;
  std::vector<std::string> history;
};

}  // namespace

// One input's run, step by step; each step leaves what the next needs here.
class InputRunner::Run {
 public:
  Run(InputRunner& owner, const InputPlan& plan, Json& record)
      : owner(owner), request(owner.request_), plan(plan), record(record) {}

  Outcome steps() {
    startRecord();
    if (const Stop stop = refuseExistingOutputs()) return *stop;
    if (const Stop stop = openInput()) return *stop;
    std::vector<std::string> selections;
    if (const Stop stop = chooseHdus(selections)) return *stop;
    if (const Stop stop = readImages(selections)) return *stop;
    if (const Stop stop = checkOutputsBeforeTheRun()) return *stop;
    if (const Stop stop = runJobs()) return *stop;
    if (const Stop stop = setAsideFailedHdus()) return *stop;
    recordEstimates();
    if (request.estimate) return showEstimates();
    recordFieldsUsed();
    return writeResult();
  }

 private:
  void startRecord();
  Stop refuseExistingOutputs();
  Stop openInput();
  Stop chooseHdus(std::vector<std::string>& selections);
  Stop readImages(const std::vector<std::string>& selections);
  void recordHdus();
  Stop checkOutputsBeforeTheRun();
  Stop runJobs();
  Stop runJobOn(Image& image, PluginRunner& runner);
  Stop applyMask(const Companions& companions, JobInput& job);
  void noteWhatIsNotCarried(const Companions& companions, JobInput& job);
  Stop writePsfPicturesOf(const JobInput& job, const JobResult& result);
  Stop writeComparePictureOf(const JobInput& job, const JobResult& result);
  void recordJob(const Image& image, const JobResult& result);
  Stop setAsideFailedHdus();
  void recordEstimates();
  Outcome showEstimates();
  void recordFieldsUsed();
  Outcome writeResult();
  void warnClipped(const PixelStorage& storage);
  Stop chooseWriter(const PixelStorage& storage, ResultWriter& writer);
  Outcome finish();

  // The runner's ways of ending and telling, for this input's record.
  Outcome fail(const std::string& file, const Failure& failure) { return owner.fail(record, file, failure); }
  Outcome skipped(const std::string& message) { return owner.skipped(record, message); }
  void warn(const std::string& file, const Warning& warning) { owner.warn(record, file, warning); }
  BatchProgress& progress() { return *owner.progress_; }

  const std::string& input() const { return plan.input; }
  const JobOutputs& outputs() const { return plan.outputs; }
  const std::string& source() const { return held.path(); }
  // Nothing is shown or committed from an input that changed while it was read (the
  // copy of its other HDUs into a FITS output included).
  Failure inputChanged() const {
    std::string why = held.changed();
    return why.empty() ? Failure{} : Failure{Reason::InputChanged, std::move(why)};
  }

  InputRunner& owner;
  const RunRequest& request;
  const InputPlan& plan;
  Json& record;
  const Clock::time_point start = Clock::now();
  InputFile held;               // every read goes through this one open file, never the name again
  bool fitsInput = false;
  std::vector<HduInfo> layout;  // a FITS input's HDUs
  ReadChoices readChoices;
  // With --hdu all an HDU that cannot be read or run fails alone: the others are run and
  // written, it is carried over unchanged with a word, and the job fails naming it.
  bool eachHdu = false;
  std::vector<std::pair<int, Failure>> failedHdus;
  std::vector<Image> images;         // read, then only those whose jobs succeeded
  std::vector<JobResult> results;    // one per image that ran
  std::vector<bool> ranImages;       // per image: its job succeeded (else it is in failedHdus)
  std::map<int, HduChange> changes;  // what a FITS output changes of the input's HDUs
  Json estimates = Json::array(), fields = Json::array(), checks = Json::array(), scales = Json::array(),
       restorations = Json::array();
  double readSeconds = 0, runSeconds = 0;
};

Outcome InputRunner::runSteps(const InputPlan& plan, Json& record) { return Run(*this, plan, record).steps(); }

void InputRunner::Run::startRecord() {
  owner.currentInput_ = input();
  putFileName(record, "input", input());
  record["output"] = nullptr;
  record["hdu"] = nullptr;
  record["warnings"] = Json::array();
  record["message"] = "";
  record["reason"] = nullptr;
  if (!request.estimate) putFileName(record, "output", outputs().result);
}

Stop InputRunner::Run::refuseExistingOutputs() {
  if (request.estimate || request.force) return std::nullopt;
  for (const std::string& name : outputs().names()) {
    if (!exists(name)) continue;
    if (request.skipExisting && name == outputs().result) {
      // Only a whole output is work done: an empty or truncated file, or a link that
      // leads nowhere, is refused as it stands rather than taken for a result.
      std::string why;
      if (!completeOutput(name, why))
        return fail(name,
                    {Reason::Exists, "exists but is no complete output (" + why +
                                         "), so it is not skipped: remove it, or use " + request.words.force +
                                         " to replace it"});
      return skipped("the output exists");
    }
    return fail(name, {Reason::Exists, "already exists (use " + request.words.force + " to replace it, or " +
                                           request.words.skipExisting + ")"});
  }
  return std::nullopt;
}

Stop InputRunner::Run::openInput() {
  // Nothing opens an input that is no regular file: a pipe would hang or be used up.
  if (std::string notFile = notAFile(input()); !notFile.empty())
    return fail(input(), {Reason::Unreadable, std::move(notFile)});
  Failure error;
  if (!held.open(input(), error)) return fail(input(), error);
  return std::nullopt;
}

// The images to run: one HDU, or every image HDU with --hdu all.
Stop InputRunner::Run::chooseHdus(std::vector<std::string>& selections) {
  fitsInput = sniffFormat(source()) == FileFormat::Fits;
  Failure error;
  // Its failure shows below, in the reader's words.
  if (fitsInput && !listFitsHdus(source(), layout, error.message)) error.reason = Reason::CorruptFile;
  if (request.hdu == "all") {
    if (!fitsInput)
      return fail(input(), {Reason::NoSuchHdu, request.words.hduAll + " applies to FITS files only"});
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
      return fail(input(),
                  error.reason == Reason::None ? Failure{Reason::NotAnImage, "not an image: no HDU holds image data"}
                                               : error);
  } else {
    if (!request.hdu.empty() && sniffFormat(source()) == FileFormat::Tiff)
      return fail(input(), {Reason::NoSuchHdu, request.words.hdu + " applies to FITS files only"});
    selections.push_back(request.hdu);
  }
  return std::nullopt;
}

Stop InputRunner::Run::readImages(const std::vector<std::string>& selections) {
  readChoices.ignoreChecksums = request.ignoreChecksums;
  readChoices.words = request.words;
  eachHdu = request.hdu == "all";
  images.resize(selections.size());
  progress().stage("reading");
  Failure error;
  for (std::size_t i = 0; i < selections.size(); ++i)
    if (!readImage(source(), selections[i], images[i], error, readChoices)) {
      if (!eachHdu) return fail(input(), error);
      failedHdus.emplace_back(std::stoi(selections[i]), error);
      images[i] = Image{};
      images[i].hdu = -1;
    }
  images.erase(std::remove_if(images.begin(), images.end(), [](const Image& i) { return i.hdu < 0; }), images.end());
  if (images.empty()) {
    const auto& [hdu, why] = failedHdus.front();
    return fail(input(), {why.reason, "HDU " + std::to_string(hdu) + ": " + why.message});
  }
  readSeconds = secondsSince(start);
  if (fitsInput) recordHdus();
  record["width"] = images[0].width;
  record["height"] = images[0].height;
  record["planes"] = images[0].planes;
  return std::nullopt;
}

void InputRunner::Run::recordHdus() {
  Json hdus = Json::array();
  for (const Image& image : images) hdus.push_back(image.hdu);
  record["hdu"] = hdus.size() == 1 ? hdus[0] : hdus;
}

Stop InputRunner::Run::checkOutputsBeforeTheRun() {
  if (request.estimate) return std::nullopt;
  std::string badName;
  const Failure problem = checkOutputs(input(), outputs(), request.force, badName);
  if (owner.appearedMeanwhile(problem, badName, plan))
    return skipped("the output appeared while this job ran; it is kept");
  if (problem.reason != Reason::None) return fail(badName, withHint(problem, request.words));
  return std::nullopt;
}

Stop InputRunner::Run::runJobs() {
  std::string library;
  Failure missing;
  PluginRunner* runner = owner.plugin_(library, missing);
  if (!runner) return fail(library, missing);
  const Clock::time_point runStart = Clock::now();
  for (Image& image : images)
    if (const Stop stop = runJobOn(image, *runner)) return *stop;
  runSeconds = secondsSince(runStart);
  return std::nullopt;
}

Stop InputRunner::Run::runJobOn(Image& image, PluginRunner& runner) {
  JobInput job(image);
  const Companions companions = fitsInput ? companionsOf(layout, image) : Companions{};
  if (const Stop stop = applyMask(companions, job)) return *stop;
  noteWhatIsNotCarried(companions, job);

  progress().stage("estimating the PSF");
  JobSettings settings;
  static_cast<RunChoices&>(settings) = request;
  settings.wantPsf = outputs().wantPsf() && results.empty();
  settings.estimateOnly = request.estimate;
  // The PSF pictures draw the plug-in's own estimate beside the fit.
  settings.wantPluginEstimate = !plan.picturePrefix.empty() && results.empty();
  settings.inputName = baseName(input());
  settings.onPlaneStart = [&, planes = image.planes](int plane) { progress().startPlane(plane, planes); };
  settings.onTitle = [&](const std::string& title) { progress().onTitle(title); };
  JobResult result = runJob(job.pixels(), settings, runner);
  progress().clearLine();

  // The pictures of the first image's PSF, written first: they are most useful when
  // the PSF is refused.
  const bool first = results.empty() && !result.planes.empty();
  if (first)
    if (const Stop stop = writePsfPicturesOf(job, result)) return *stop;
  for (const Warning& warning : result.warnings) warn(input(), warning);
  if (!result.ok()) {
    const std::string where =
        images.size() > 1 || eachHdu ? "HDU " + std::to_string(image.hdu) + ": " : "";
    if (!eachHdu || result.reason == Reason::Usage)
      return fail(input(), {result.reason, where + result.error});
    failedHdus.emplace_back(image.hdu, Failure{result.reason, result.error});
    ranImages.push_back(false);
    return std::nullopt;
  }
  ranImages.push_back(true);
  if (first)
    if (const Stop stop = writeComparePictureOf(job, result)) return *stop;
  recordJob(image, result);
  result.history.insert(result.history.end(), job.history.begin(), job.history.end());
  results.push_back(std::move(result));
  return std::nullopt;
}

// CCDData: the pixels a MASK extension flags are blanks for the estimate and the run.
Stop InputRunner::Run::applyMask(const Companions& companions, JobInput& job) {
  if (!companions.maskMisfit.empty()) {
    warn(input(), {Reason::InputNote, companions.maskMisfit});
    job.history.push_back(inputNoteLine(companions.maskMisfit));
  }
  if (!companions.mask) return std::nullopt;
  Image mask;
  Failure error;
  if (!readImage(source(), std::to_string(companions.mask->number), mask, error, readChoices))
    return fail(input(), {error.reason, "MASK: " + error.message});
  for (const std::string& w : mask.warnings) {
    warn(input(), {Reason::InputNote, "MASK: " + w});
    job.history.push_back(inputNoteLine("MASK: " + w));
  }
  // As read, not only as listed: the shape the pixels came with.
  const std::string misfit = maskMisfit(mask.width, mask.height, mask.planes, companions.mask->number, job.read);
  if (!misfit.empty()) {
    warn(input(), {Reason::InputNote, misfit});
    job.history.push_back(inputNoteLine(misfit));
    mask = Image{};
  }
  const std::size_t flagged = blankFlagged(mask, job.read, job.masked);
  job.isMasked = flagged > 0;
  if (flagged) job.history.push_back(maskedPixelsLine(flagged, companions.mask->number));
  return std::nullopt;
}

// What the input had that the output will not: said in the output's own history.
void InputRunner::Run::noteWhatIsNotCarried(const Companions& companions, JobInput& job) {
  const Image& image = job.read;
  for (const std::string& note : image.warnings) job.history.push_back(inputNoteLine(note));
  const std::string& result = outputs().result;
  const std::size_t otherHdus = layout.empty() ? 0 : layout.size() - 1;
  if (!request.estimate && fitsInput && formatFromName(result) == FileFormat::Tiff &&
      (!image.cards.empty() || otherHdus)) {
    const std::string lost = tiffDoesNotKeep(image.cards.size(), otherHdus);
    job.history.push_back(notKeptLine(lost));
    warn(input(), {Reason::NotCarried, lost});
  }
  if (!image.description.empty()) job.history.push_back(descriptionNotCarried());
  if (companions.uncert && formatFromName(result) == FileFormat::Fits) {
    changes[companions.uncert->number].drop = true;
    job.history.push_back(uncertaintyNotCarried(companions.uncert->number));
  }
}

Stop InputRunner::Run::writePsfPicturesOf(const JobInput& job, const JobResult& result) {
  if (plan.picturePrefix.empty()) return std::nullopt;
  PendingFiles pending;
  const std::vector<std::string> names = pictureNames(plan.picturePrefix);
  const std::string stars = pending.reserve(names[0]), widths = pending.reserve(names[1]);
  std::string failed;
  Failure error{Reason::WriteFailed, ""};
  if (!writePsfPictures(stars, widths, job.pixels(), result.planes[0], error.message) ||
      !pending.commit(request.force, failed, error))
    return fail(failed.empty() ? names[0] : failed, withHint(error, request.words));
  return std::nullopt;
}

// The result beside the input, for the first image of a run.
Stop InputRunner::Run::writeComparePictureOf(const JobInput& job, const JobResult& result) {
  if (plan.picturePrefix.empty() || request.estimate) return std::nullopt;
  PendingFiles pending;
  const std::string name = compareName(plan.picturePrefix), compare = pending.reserve(name);
  std::string failed;
  Failure error{Reason::WriteFailed, ""};
  if (!writeComparePicture(compare, job.pixels(), result.result, result.planes[0], error.message) ||
      !pending.commit(request.force, failed, error))
    return fail(failed.empty() ? name : failed, withHint(error, request.words));
  return std::nullopt;
}

// What the report says of an image's job, gathered for the record.
void InputRunner::Run::recordJob(const Image& image, const JobResult& result) {
  estimates.push_back(estimateJson(input(), image, result.planes)["planes"]);
  checks.push_back(psfChecksJson(request, result));
  scales.push_back(std::ldexp(1.0, result.scaleExponent));
  if (!request.estimate) fields.push_back(fieldsUsed(request, result.planes));
  if (!request.estimate && request.restoration.method == Method::Rl)
    restorations.push_back(restorationJson(result.planes));
}

// The HDUs that failed are passed over by what follows, and carried over unchanged.
Stop InputRunner::Run::setAsideFailedHdus() {
  if (!failedHdus.empty()) {
    if (results.empty()) {
      const auto& [hdu, why] = failedHdus.front();
      return fail(input(), {why.reason, "HDU " + std::to_string(hdu) + ": " + why.message});
    }
    std::vector<Image> ran;
    for (std::size_t i = 0; i < images.size(); ++i)
      if (ranImages[i]) ran.push_back(std::move(images[i]));
    images = std::move(ran);
    recordHdus();
    for (const auto& [hdu, why] : failedHdus) {
      warn(input(), {why.reason, "HDU " + std::to_string(hdu) + ": " + why.message +
                                                     (request.estimate ? "" : "; carried over unchanged")});
      changes[hdu].history.push_back(notProcessedLine(why.message));
    }
  }
  return std::nullopt;
}

void InputRunner::Run::recordEstimates() {
  record["estimate"] = estimates.size() == 1 ? estimates[0] : estimates;
  record["psf_checks"] = checks.size() == 1 ? checks[0] : checks;
  record["pixel_scale"] = scales.size() == 1 ? scales[0] : scales;
}

// Once the others are written (or shown), the job fails naming the HDUs that did.
Outcome InputRunner::Run::finish() {
  if (failedHdus.empty()) return Outcome::Ok;
  std::string which;
  for (const auto& [hdu, why] : failedHdus) which += (which.empty() ? "" : ", ") + std::to_string(hdu);
  const Failure& first = failedHdus.front().second;
  return fail(input(),
              {first.reason, "HDU " + which + (failedHdus.size() == 1 ? " fails: " : " fail; the first: ") +
                                 first.message +
                                 (request.estimate ? "; the others are shown"
                                                    : "; the others are written, and it is carried over unchanged")});
}

Outcome InputRunner::Run::showEstimates() {
  if (const Failure why = inputChanged(); why.reason != Reason::None)
    return fail(input(), why);
  for (std::size_t i = 0; i < images.size(); ++i) {
    const JobResult& result = results[i];
    const std::string report = estimateReport(input(), images[i], result.planes, request.json, result.warnings);
    if (std::fwrite(report.data(), 1, report.size(), stdout) != report.size() || std::fflush(stdout) != 0)
      return fail("standard output", {Reason::WriteFailed, "cannot write the estimate"});
  }
  record["timings"] = {
      {"read_s", readSeconds}, {"run_s", runSeconds}, {"total_s", secondsSince(start)}};
  return finish();
}

void InputRunner::Run::recordFieldsUsed() {
  const RestoreChoice& restoration = request.restoration;
  record["fields"] = fields.size() == 1 ? fields[0] : fields;
  record["method"] = methodName(restoration.method);
  if (restoration.method != Method::Rl) return;
  record["target"] = targetName(restoration.target);
  record["rl_blur"] = blurName(restoration.blur);
  record["restoration"] = restorations.size() == 1 ? restorations[0] : restorations;
  // The count the run took (of the first plane), whether given or chosen by -n auto.
  record["iterations_chosen"] = results.empty() || results[0].planes.empty()
                                    ? Json(nullptr)
                                    : Json(results[0].planes[0].restoration.iterations);
}

Outcome InputRunner::Run::writeResult() {
  const Clock::time_point writeStart = Clock::now();
  progress().stage("writing");
  const std::string& out = outputs().result;
  // With --bitpix same, the (first) image read gives the type.
  const PixelStorage storage = storageFor(request, out, results.empty() ? nullptr : &results[0].result);
  warnClipped(storage);
  ResultWriter writer;
  if (const Stop stop = chooseWriter(storage, writer)) return *stop;
  if (const Failure why = inputChanged(); why.reason != Reason::None)
    return fail(input(), why);
  const ResultWriter readAndWritten = [&](const std::string& tmp, std::string& why) {
    if (!writer(tmp, why)) return false;
    why = held.changed();
    return why.empty();
  };
  std::string badName;
  Failure error;
  if (!writeOutputs(images[0], results[0], outputs(), request.force, badName, error, readAndWritten)) {
    if (const Failure why = inputChanged(); why.reason != Reason::None)
      return fail(input(), why);
    if (owner.appearedMeanwhile(error, badName, plan))
      return skipped("the output appeared while this job ran; it is kept");
    return fail(badName, withHint(error, request.words));
  }
  record["timings"] = {{"read_s", readSeconds},
                           {"run_s", runSeconds},
                           {"write_s", secondsSince(writeStart)},
                           {"total_s", secondsSince(start)}};
  return finish();
}

// The file's history counts clipped pixels; a pipeline should not have to open it to
// learn that values were lost.
void InputRunner::Run::warnClipped(const PixelStorage& storage) {
  if (!storage.isInteger()) return;
  const bool fits = formatFromName(outputs().result) == FileFormat::Fits;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const IntegerConversion what = integerConversion(results[i].result.pixels, storage, fits);
    if (!what.clipped) continue;
    const IntegerRange r = rangeOf(storage);
    char range[64];
    std::snprintf(range, sizeof range, "%.0f to %.0f", r.low, r.high);
    const std::string warning = (images.size() > 1 ? "HDU " + std::to_string(images[i].hdu) + ": " : "") +
                                std::to_string(what.clipped) + " pixels of the result lie outside " + range +
                                " and are clipped in the output";
    warn(input(), {Reason::Clipped, warning});
  }
}

// A FITS output of a FITS input is the input's file with the results in place of their
// HDUs; any other output holds the one result.
Stop InputRunner::Run::chooseWriter(const PixelStorage& storage, ResultWriter& writer) {
  const bool fitsOutput = formatFromName(outputs().result) == FileFormat::Fits;
  if (fitsOutput && fitsInput) {
    for (std::size_t i = 0; i < images.size(); ++i) {
      HduChange& change = changes[images[i].hdu];
      change.image = &results[i].result;
      change.history.insert(change.history.begin(), results[i].history.begin(), results[i].history.end());
    }
    writer = [this, &storage](const std::string& tmp, std::string& why) {
      return writeFitsWhole(tmp, source(), changes, storage, why);
    };
  } else if (fitsOutput) {
    writer = [this, &storage](const std::string& tmp, std::string& why) {
      return writeFitsImage(tmp, results[0].result, results[0].history, storage, why);
    };
  } else {
    if (images.size() > 1)
      return fail(outputs().result,
                  {Reason::Usage, request.words.hduAll + " writes every HDU into a FITS output, not TIFF"});
    writer = [this, &storage](const std::string& tmp, std::string& why) {
      return writeTiff(tmp, results[0].result, results[0].history, why, storage);
    };
  }
  return std::nullopt;
}

Outcome InputRunner::run(const InputPlan& plan, Json& record) {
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
  if (request_.estimate && request_.json && outcome != Outcome::Ok) {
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
