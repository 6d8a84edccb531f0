// deconvolution._native: the tool's job, reader and writers for Python, in-process.
//
// The plug-in keeps one state for the whole process and its host callback has no user
// data, so there is one plug-in runner per process and one job at a time: every call
// takes its turn (PluginTurn) with the GIL released, so other Python threads go on
// while the plug-in works and several callers simply queue. A call from inside a run on
// the same thread (a progress callback's) is refused, since it would wait for its own
// run; a process forked while another thread's run goes on starts its own afresh.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tool/input/file_format.h"
#include "tool/job/field_limits.h"
#include "tool/job/image_limits.h"
#include "tool/job/version.h"
#include "tool/job/job.h"
#include "tool/job/run_history.h"
#include "tool/output/file_identity.h"
#include "tool/output/fits_output.h"
#include "tool/output/job_outputs.h"
#include "tool/report/json_out.h"
#include "tool/output/output_files.h"
#include "tool/report/progress.h"
#include "tool/report/psf_report.h"
#include "tool/run/batch_names.h"
#include "tool/run/run_input.h"

namespace py = pybind11;

namespace {

// Loaded and registered with its host on first use, and kept for the life of the
// process: the plug-in registers once, and the interpreter gives no safe point at exit
// to finalize it after the last call.
cli::PluginRunner* runner = nullptr;
std::string runnerPath;

cli::PluginRunner& loadedRunner(const std::string& library) {
  if (runner) return *runner;
  auto fresh = std::make_unique<cli::PluginRunner>();
  std::string error;
  if (!fresh->load(library, error)) throw py::value_error(library + ": " + error);
  runner = fresh.release();
  runnerPath = library;
  return *runner;
}

// --- One job at a time -----------------------------------------------------------------

// A pointer, so that a forked child can take a fresh one: the child's copy may be held
// by a thread it does not have.
std::mutex* pluginLock = new std::mutex;
std::atomic<bool> jobRunning{false};
thread_local bool jobOnThisThread = false;

// Before the GIL is released: a run started on the thread that is running one (from its
// progress callback) would wait for itself for ever.
void refuseReentry(const char* what) {
  if (jobOnThisThread)
    throw std::runtime_error(std::string(what) +
                             " was called while a run on this thread is still going (from its progress callback): "
                             "the plug-in runs one job at a time, so this call would wait for that run for ever; "
                             "make it after the run has returned");
}

// The plug-in for the length of one job; taken with the GIL released.
class PluginTurn {
 public:
  PluginTurn() : lock_(*pluginLock) {
    jobOnThisThread = true;
    jobRunning = true;
  }
  ~PluginTurn() {
    jobRunning = false;
    jobOnThisThread = false;
  }
  PluginTurn(const PluginTurn&) = delete;
  PluginTurn& operator=(const PluginTurn&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
};

// A child forked while another thread's job runs has neither that thread nor the end of
// its run: it takes a fresh lock, and the runner, which stopped half way there, is left
// as it is; the child's first call registers the plug-in with a new host. (The thread
// pools start afresh in a child by themselves.) A fork from the running thread itself
// (inside its progress callback) carries that run on in the child: nothing changes.
void startCleanInChild() {
  if (jobOnThisThread) return;
  pluginLock = new std::mutex;
  if (jobRunning) runner = nullptr;
  jobRunning = false;
}

// --- Images between numpy and the tool -----------------------------------------------

const char* formatName(cli::FileFormat f) {
  switch (f) {
    case cli::FileFormat::Fits:
      return "fits";
    case cli::FileFormat::Tiff:
      return "tiff";
    case cli::FileFormat::Png:
      return "png";
    default:
      return "";
  }
}

cli::FileFormat formatOf(const std::string& name) {
  if (name == "fits") return cli::FileFormat::Fits;
  if (name == "tiff") return cli::FileFormat::Tiff;
  return cli::FileFormat::Unknown;
}

// Pixels move into the array without a copy; the array owns them from then on.
py::array_t<float> planesArray(std::vector<float>&& pixels, int planes, int height, int width) {
  auto* owned = new std::vector<float>(std::move(pixels));
  py::capsule free(owned, [](void* p) { delete static_cast<std::vector<float>*>(p); });
  return py::array_t<float>({static_cast<py::ssize_t>(planes), static_cast<py::ssize_t>(height),
                             static_cast<py::ssize_t>(width)},
                            owned->data(), free);
}

py::dict imageDict(cli::Image&& image) {
  py::dict d;
  d["format"] = formatName(image.format);
  d["cards"] = image.cards;
  d["hdu"] = image.hdu;
  d["checksum"] = image.checksum;
  d["description"] = image.description;
  d["pixels"] = planesArray(std::move(image.pixels), image.planes, image.height, image.width);
  return d;
}

// An image dict with pixels of shape (planes, rows, columns); only "pixels" is required.
cli::Image imageFrom(const py::dict& d) {
  cli::Image image;
  auto pixels = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(d["pixels"]);
  if (!pixels || pixels.ndim() != 3) throw py::value_error("pixels must be an array of (planes, rows, columns)");
  image.planes = static_cast<std::int32_t>(pixels.shape(0));
  image.height = static_cast<std::int32_t>(pixels.shape(1));
  image.width = static_cast<std::int32_t>(pixels.shape(2));
  image.pixels.assign(pixels.data(), pixels.data() + pixels.size());
  if (d.contains("format")) image.format = formatOf(d["format"].cast<std::string>());
  if (d.contains("cards")) image.cards = d["cards"].cast<std::vector<std::string>>();
  if (d.contains("hdu")) image.hdu = d["hdu"].cast<int>();
  if (d.contains("checksum")) image.checksum = d["checksum"].cast<bool>();
  if (d.contains("description")) image.description = d["description"].cast<std::string>();
  return image;
}

py::dict fieldsDict(const cli::FieldTexts& f) {
  py::dict d;
  d["iterations"] = cli::trimmed(f.iterations);
  d["minor_radius"] = cli::trimmed(f.minorRadius);
  d["major_center"] = cli::trimmed(f.majorCenter);
  d["major_corner"] = cli::trimmed(f.majorCorner);
  d["center_x"] = cli::trimmed(f.centerX);
  d["center_y"] = cli::trimmed(f.centerY);
  d["model"] = cli::modelName(f.model);
  return d;
}

std::optional<std::string> text(const py::dict& d, const char* key) {
  if (!d.contains(key) || d[key].is_none()) return std::nullopt;
  return d[key].cast<std::string>();
}

cli::DialogFields dialogFields(const py::dict& d) {
  cli::DialogFields f;
  f.iterations = text(d, "iterations");
  // Each radius by the tool's one rule, as the package words its keyword.
  auto radius = [&](const char* key) {
    std::optional<std::string> t = text(d, key);
    if (t)
      if (const std::string problem = cli::radiusProblem(key, *t); !problem.empty()) throw py::value_error(problem);
    return t;
  };
  f.minorRadius = radius("minor_radius");
  f.majorCenter = radius("major_center");
  f.majorCorner = radius("major_corner");
  f.centerX = text(d, "center_x");
  f.centerY = text(d, "center_y");
  if (const auto model = text(d, "model")) {
    if (*model != "coma" && *model != "tracking")
      throw py::value_error("the model is coma or tracking, not \"" + *model + "\"");
    f.model = *model == "tracking" ? cli::Model::Tracking : cli::Model::Coma;
  }
  return f;
}

// The run's titles as progress(done, total) over all planes of the job, and the points
// where Python gets a say: at each iteration's title and each plane's start, its signal
// handlers run (Ctrl-C's KeyboardInterrupt) and the callback is called. The first
// Python error, the callback's or a handler's, is kept (the callback is not called
// again) and ends the run where it stands at the next of those points: host::StopRun
// goes up through the plug-in, between two iterations, and runJob raises the error. An
// error at the final title is raised once the run has returned.
struct ProgressRelay {
  py::object callback;
  int planes = 1;
  long iterations = 0;
  int plane = 0;
  long reported = -1;
  std::optional<py::error_already_set> pending;

  // With the GIL: the signal handlers, then the callback when `done` is news.
  void look(std::optional<long> done) {
    if (pending) return;
    py::gil_scoped_acquire gil;
    try {
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      // A plane's last title and the next plane's first one mark the same point.
      if (!done || callback.is_none() || iterations <= 0 || *done <= reported) return;
      reported = *done;
      callback(*done, static_cast<long>(planes) * iterations);
    } catch (py::error_already_set& e) {
      pending = std::move(e);
    }
  }
  void stopIfPending() const {
    if (pending) throw host::StopRun{};
  }
  void onPlaneStart(int p) {
    plane = p;
    look(std::nullopt);
    stopIfPending();
  }
  void onTitle(const std::string& title) {
    long index = 0, count = 0;
    if (cli::Progress::parseIteration(title, index, count)) {
      look(plane * iterations + index);
      stopIfPending();
    } else if (title.find(" Deconvolved (") != std::string::npos) {
      look((plane + 1) * iterations);
    }
  }
  // With the GIL, after the job.
  void raisePending() {
    if (pending) throw *pending;
  }
};

// The job's settings by their Python names. The package's JOB_OPTIONS lists the ones a
// caller sets beyond the dialog's fields; a setting the job gains is read here and
// added there.
cli::JobSettings jobSettings(const py::dict& d) {
  cli::JobSettings settings;
  settings.words = cli::pythonWording();  // messages name the keywords, not the tool's options
  settings.fields = dialogFields(d);
  auto flag = [&](const char* key) { return d.contains(key) && d[key].cast<bool>(); };
  settings.eachPlane = flag("each_plane");
  settings.keepBlanks = flag("keep_blanks");
  settings.wantPsf = flag("want_psf");
  settings.estimateOnly = flag("estimate_only");
  if (const auto name = text(d, "input_name")) settings.inputName = *name;
  if (const auto from = text(d, "psf_from")) {
    if (*from != "fit" && *from != "plugin") throw py::value_error("psf_from is fit or plugin, not \"" + *from + "\"");
    settings.psfFrom = *from == "plugin" ? cli::PsfSource::Plugin : cli::PsfSource::Fit;
  }
  if (d.contains("saturation") && !d["saturation"].is_none()) settings.saturation = d["saturation"].cast<double>();
  if (const auto method = text(d, "method")) {
    if (*method != "plugin" && *method != "rl") throw py::value_error("method is plugin or rl, not \"" + *method + "\"");
    settings.restoration.method = *method == "rl" ? cli::Method::Rl : cli::Method::Plugin;
  }
  if (const auto target = text(d, "target")) {
    if (*target != "point" && *target != "centre") throw py::value_error("target is point or centre, not \"" + *target + "\"");
    settings.restoration.target = *target == "centre" ? cli::RestoreTarget::Centre : cli::RestoreTarget::Point;
  }
  if (const auto blur = text(d, "rl_blur")) {
    if (*blur != "f32" && *blur != "exact") throw py::value_error("rl_blur is f32 or exact, not \"" + *blur + "\"");
    settings.restoration.blur = *blur == "exact" ? cli::RestoreBlur::Exact : cli::RestoreBlur::Float32;
  }
  if (d.contains("rl_iterations") && !d["rl_iterations"].is_none()) {
    const long long n = d["rl_iterations"].cast<long long>();
    if (n < 0 || n > 2147483647LL) throw py::value_error("iterations must be a whole number from 1 to 2147483647, or \"auto\"");
    settings.restoration.iterations = static_cast<int>(n);
  }
  if (d.contains("scale") && !d["scale"].is_none()) {
    // The factor as the tool's --scale takes it: a power of two, 1 for none.
    int exponent = 0;
    if (!cli::scaleExponentOf(d["scale"].cast<double>(), exponent)) throw py::value_error(cli::scaleProblem("scale"));
    settings.scaleExponent = exponent;
  }
  return settings;
}

// Progress of a job through relay, which lives as long as the job.
void relayProgress(cli::JobSettings& settings, ProgressRelay& relay, const py::object& progress, int planes) {
  relay.callback = progress;
  relay.planes = planes;
  relay.iterations = settings.fields.iterations ? std::strtol(settings.fields.iterations->c_str(), nullptr, 10) : 10;
  // The restoration's count, or under -n auto the most it may run (its last title says
  // where it stopped).
  if (settings.restoration.method == cli::Method::Rl)
    relay.iterations = settings.restoration.iterations > 0 ? settings.restoration.iterations : cli::AUTO_ITERATION_LIMIT;
  settings.onPlaneStart = [&relay](int plane) { relay.onPlaneStart(plane); };
  settings.onTitle = [&relay](const std::string& title) { relay.onTitle(title); };
}

// The tool's fit and the plug-in's estimate against the stars, as --estimate --json has
// them, with every star or (listStars false) without the list, which a run has no use
// for and which costs the engine's PSF at every star, twice.
std::string psfFitText(const cli::PlaneOutcome& plane, bool listStars) {
  if (listStars || !plane.fit) return cli::jsonText(cli::psfFitJson(plane));
  auto unlisted = std::make_shared<psffit::PsfEstimate>(*plane.fit);
  unlisted->search.stars.clear();
  cli::PlaneOutcome brief = plane;
  brief.fit = unlisted;
  nlohmann::json out = cli::psfFitJson(brief);
  out.erase("stars");
  return cli::jsonText(out);
}

// What a job says about itself, without its pixels.
py::dict jobDict(const cli::JobResult& r, bool listStars) {
  py::dict out;
  out["ok"] = r.ok();
  out["reason"] = cli::reasonCode(r.reason);  // the kind of failure, which decides the exception
  out["error"] = r.error;
  py::list planes;
  for (const cli::PlaneOutcome& p : r.planes) {
    py::dict d;
    // None where the plane's dialog did not open (method="rl" needed nothing of it).
    d["estimate"] = p.pluginEstimated ? py::object(fieldsDict(p.estimate)) : py::object(py::none());
    d["used"] = fieldsDict(p.used);
    d["blanks"] = p.blanks;
    d["fill"] = p.fill;
    d["psf_fit"] = psfFitText(p, listStars);  // parsed by the package
    if (p.restoration.ran) {
      py::dict rd;
      rd["iterations"] = p.restoration.iterations;
      rd["stopped_by"] = p.restoration.stoppedBy;
      rd["goal_stars"] = p.restoration.goalStars;
      rd["width_ratio"] = p.restoration.widthRatio;
      rd["sky_noise"] = p.restoration.noise;
      rd["clipped_pixels"] = p.restoration.clipped;
      d["restoration"] = rd;
    } else {
      d["restoration"] = py::none();
    }
    planes.append(d);
  }
  out["planes"] = planes;
  out["history"] = r.history;
  py::list warnings;
  for (const cli::Warning& w : r.warnings) warnings.append(py::make_tuple(cli::reasonCode(w.reason), w.message));
  out["warnings"] = warnings;  // (reason, message)
  out["scale"] = std::ldexp(1.0, r.scaleExponent);
  return out;
}

// Runs the tool's job on one in-memory image. settings: the dialog fields as texts
// (iterations, minor_radius, major_center, major_corner, center_x, center_y, model),
// each_plane, keep_blanks, want_psf, estimate_only, input_name, psf_from ("fit" or
// "plugin"), saturation (a pixel level), scale (the factor, a power of two); and
// list_stars, every star measured in the answer's psf_fit.
py::dict runJob(const std::string& library, const py::dict& imageIn, const py::dict& settingsIn,
                const py::object& progress) {
  // The job's own copy of the array, which it may lend to the plug-in's host.
  cli::Image image = imageFrom(imageIn);
  cli::JobSettings settings = jobSettings(settingsIn);
  ProgressRelay relay;
  relayProgress(settings, relay, progress, image.planes);

  refuseReentry(settingsIn.contains("estimate_only") && settingsIn["estimate_only"].cast<bool>() ? "estimate()"
                                                                                                    : "deconvolve()");
  cli::JobResult r;
  try {
    py::gil_scoped_release released;
    PluginTurn turn;
    r = cli::runJob(image, settings, loadedRunner(library));
  } catch (const host::StopRun&) {
    // Ended where it stood, for the reason the relay keeps.
  }
  relay.raisePending();

  py::dict out = jobDict(r, settingsIn.contains("list_stars") && settingsIn["list_stars"].cast<bool>());
  const bool hasResult = !r.result.pixels.empty();
  const bool hasPsf = !r.psf.pixels.empty();
  out["result"] = hasResult ? py::object(imageDict(std::move(r.result))) : py::none();
  out["psf"] = hasPsf ? py::object(imageDict(std::move(r.psf))) : py::none();
  return out;
}

// One file as the tool runs it, through the tool's own per-input run: read, job, the
// outputs written as the tool writes them, with its checks in its order. Returns the
// record the tool's --report gives for it, as JSON text; nothing raises for the file's
// own faults. settings: as for runJob, without want_psf and estimate_only.
// The output choices of a file's run by their Python names (bitpix "8", "16", "u16",
// "32", "-32", "-64" or "same"; compress "rice" or "gzip"; quantize, the level;
// skip_existing), checked by the package beforehand, into the run request.
void takeOutputChoices(const py::dict& d, cli::RunRequest& request) {
  if (const auto bitpix = text(d, "bitpix")) {
    if (*bitpix == "same") {
      request.bitpixSame = true;
    } else {
      request.unsigned16 = *bitpix == "u16";
      request.bitpix = request.unsigned16 ? 16 : std::stoi(*bitpix);
    }
  }
  if (const auto compress = text(d, "compress"))
    request.compression = *compress == "rice" ? cli::Compression::Rice : cli::Compression::Gzip;
  if (d.contains("quantize") && !d["quantize"].is_none()) request.quantize = d["quantize"].cast<float>();
  request.skipExisting = d.contains("skip_existing") && d["skip_existing"].cast<bool>();
}

// What the output choices cannot do for a result at `result`, in the package's words; "".
std::string outputProblem(const std::string& result, const std::string& hdu, const py::dict& choices) {
  cli::RunRequest request;
  request.words = cli::pythonWording();
  request.hdu = hdu;
  takeOutputChoices(choices, request);
  return cli::outputChoicesProblem(request, result);
}

// One file as the tool runs it, through the tool's own per-input run: read, job, the
// outputs written as the tool writes them, with its checks in its order. Returns the
// record the tool's --report gives for it, as JSON text; nothing raises for the file's
// own faults. settings: as for runJob, without want_psf and estimate_only; choices: as
// for takeOutputChoices.
std::string runFile(const std::string& library, const std::string& input, const std::string& hdu,
                    const py::dict& outputsIn, const py::dict& settingsIn, const py::dict& choices, bool force) {
  cli::InputPlan plan;
  plan.input = input;
  cli::JobOutputs& outputs = plan.outputs;
  outputs.result = outputsIn["result"].cast<std::string>();
  if (const auto psf = text(outputsIn, "psf")) outputs.psf = *psf;
  if (const auto prefix = text(outputsIn, "preview")) outputs.previewPrefix = *prefix;
  if (const auto prefix = text(outputsIn, "pictures")) plan.picturePrefix = *prefix;
  cli::RunRequest request;
  static_cast<cli::RunChoices&>(request) = jobSettings(settingsIn);
  takeOutputChoices(choices, request);
  request.hdu = hdu;
  request.force = force;

  refuseReentry("deconvolve_file()");
  py::gil_scoped_release released;
  PluginTurn turn;
  cli::PluginRunner& plugin = loadedRunner(library);
  cli::InputRunner runner(request, [&plugin](std::string&, cli::Failure&) { return &plugin; });
  nlohmann::json record = nlohmann::json::object();
  runner.run(plan, record);
  return record.dump();
}

// The tool's writers leave SIGINT, SIGTERM and SIGHUP to a handler that removes
// unfinished files and ends the process: right for the tool, wrong inside an
// interpreter, where Ctrl-C must stay a KeyboardInterrupt. The handlers go in once per
// process, on the first pending file, so that happens here, and the interpreter's own
// handlers are put back at once; an unfinished file is still removed on unwinding.
void keepInterpreterSignals() {
  const int signals[3] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction saved[3];
  for (int i = 0; i < 3; ++i) sigaction(signals[i], nullptr, &saved[i]);
  { cli::PendingFiles installsTheHandlers; }
  for (int i = 0; i < 3; ++i) sigaction(signals[i], &saved[i], nullptr);
}

}  // namespace

PYBIND11_MODULE(_native, m) {
  keepInterpreterSignals();
  pthread_atfork(nullptr, nullptr, startCleanInChild);
  m.doc() = "The deconvolve tool's job, with its reader and writers, in-process.";
  m.def("run_job", &runJob, py::arg("library"), py::arg("image"), py::arg("settings"),
        py::arg("progress") = py::none());
  m.def("run_file", &runFile, py::arg("library"), py::arg("input"), py::arg("hdu"), py::arg("outputs"),
        py::arg("settings"), py::arg("choices"), py::arg("force") = false);
  m.def("output_problem", &outputProblem, py::arg("result"), py::arg("hdu"), py::arg("choices"));
  m.def("format_from_name", [](const std::string& path) { return formatName(cli::formatFromName(path)); });
  m.def("size_problem", [](long width, long height) { return cli::checkSize(width, height); },
        py::arg("width"), py::arg("height"));
  // The tool's rule for two names being one file (str, or bytes as os.fsencode gives
  // them): equal strings are one file, existing or to be written.
  m.def("file_identity", &cli::fileIdentity, py::arg("path"));
  // The tool's batch rules: the name of a batch's output, and the checks that span it.
  m.def("batch_output_name", &cli::batchOutputName, py::arg("input"), py::arg("output_dir"), py::arg("suffix") = "",
        py::arg("format") = "");
  m.def("batch_names_problem", &cli::batchNamesProblem, py::arg("inputs"), py::arg("outputs"));
  m.def("picture_prefix", &cli::picturePrefixFor, py::arg("prefix"), py::arg("input"), py::arg("inputs"));
  m.def("picture_names", &cli::picturesOf, py::arg("prefix"), py::arg("estimate") = false);
  m.def("loaded_library", []() { return runnerPath; });
  // The fields' limits and rules, declared once in the tool (tool/job/field_limits.h).
  py::dict limits;
  limits["max_iterations"] = cli::FieldLimits::maxIterations;
  limits["max_center"] = cli::FieldLimits::maxCenter;
  limits["max_threads"] = cli::FieldLimits::maxThreads;
  limits["radius_text"] = cli::FieldLimits::radiusText;
  limits["max_radius"] = cli::FieldLimits::maxRadius;
  limits["max_scale_exponent"] = cli::FieldLimits::maxScaleExponent;
  py::list bitpix, compressions;
  for (const char* word : cli::OutputChoices::bitpix) bitpix.append(word);
  for (const char* word : cli::OutputChoices::compressions) compressions.append(word);
  limits["bitpix"] = py::tuple(bitpix);
  limits["compressions"] = py::tuple(compressions);
  limits["quantize_range"] = py::make_tuple(cli::OutputChoices::minQuantize, cli::OutputChoices::maxQuantize);
  m.attr("limits") = limits;
  m.def("radius_problem", &cli::radiusProblem, py::arg("name"), py::arg("text"));
  m.def(
      "scale_exponent",
      [](double factor) -> std::optional<int> {
        int exponent = 0;
        return cli::scaleExponentOf(factor, exponent) ? std::optional<int>(exponent) : std::nullopt;
      },
      py::arg("factor"));
  m.def("scale_problem", &cli::scaleProblem, py::arg("name"));
  m.attr("version") = DECONV_VERSION;
  m.attr("report_schema_version") = cli::kReportSchemaVersion;
  // HISTORY lines of a CCDData's own mask and uncertainty, in the tool's words for a file's.
  m.attr("uncertainty_not_carried") = cli::uncertaintyNotCarried();
  m.def("masked_pixels_line", [](std::size_t flagged) { return cli::maskedPixelsLine(flagged); }, py::arg("flagged"));
  // A HISTORY line as the tool's FITS writer breaks it into cards: between words.
  m.def("wrap_history", &cli::wrapHistory, py::arg("line"));
}
