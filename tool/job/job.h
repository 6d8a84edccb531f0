// One deconvolution job in memory: an image already read, the fields a user would type
// into the plug-in's dialog, and what came out, without touching a file or a terminal.
// The tool reads the input, runs the job, then prints and writes what it returns; other
// front ends (batch runs, the Python module) do the same with their own input and
// output.
//
// The job is the plug-in's user and nothing more: every pixel of the result is the
// plug-in's own. What the job adds around the run is what a careful user would do by
// hand: blank (non-finite) pixels are run as the plane's median and marked blank again
// in the result, a colour image is run plane by plane (the first plane's estimate typed
// into the others unless eachPlane), and the parameters are recorded as HISTORY lines.
//
//   cli::PluginRunner runner;
//   runner.load(library, error);
//   cli::JobSettings settings;
//   settings.inputName = "m51.fits";
//   settings.fields.iterations = "25";
//   const cli::JobResult r = cli::runJob(image, settings, runner);
//   if (!r.ok()) report(r.error);  // the message does not name the input
//
// A result with NaN or infinite pixels where the plane handed over was finite fails
// the job: values beyond what the plug-in's float arithmetic carries make those. Steps
// that change what the plug-in is handed, or check what it gave back, belong inside
// runJob, so that every front end gets them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tool/job/failure.h"
#include "tool/job/image.h"
#include "tool/job/plugin_run.h"
#include "tool/job/wording.h"
#include "tool/job/restore_run.h"
#include "psffit/estimate.h"

namespace cli {

struct JobResult;

// Where the PSF fields that the user leaves empty come from.
enum class PsfSource {
  Fit,     // the tool's fit to the image's clean stars, typed into the dialog
  Plugin,  // the plug-in's own estimate, left in the dialog as it opens
};

// The choices of a run that a user makes (the dialog's fields and the tool's own),
// declared once: a job's settings hold them, and so does a front end's request for a
// run of one input (tool/run), which hands them to every job it runs.
struct RunChoices {
  DialogFields fields;        // what to type into the dialog; empty fields keep the estimate
  bool eachPlane = false;     // colour: estimate every plane on its own
  bool keepBlanks = false;    // hand non-finite pixels to the plug-in as they are
  PsfSource psfFrom = PsfSource::Fit;
  // The level at which the detector clips; the header's SATURATE when not given.
  std::optional<double> saturation;
  // The plug-in is handed the image times 2^scaleExponent and its result is scaled
  // back; chosen from the data when not given (0 turns scaling off).
  std::optional<int> scaleExponent;
  // What runs on the fields: the plug-in's Ok (its iterations are fields.iterations), or
  // the tool's restoration with its own count (fields.iterations unused).
  RestoreChoice restoration;
  Wording words;              // how the front end names its choices in messages
};

struct JobSettings : RunChoices {
  bool wantPsf = false;       // press Show PSF and keep the "PSFs" window
  bool estimateOnly = false;  // open the dialog, read the estimate, Cancel
  // Open the dialog for its own estimate even where the run needs nothing of it (--method
  // rl with every PSF field known beforehand): the PSF pictures draw that estimate.
  bool wantPluginEstimate = false;
  // The input's file name without its directory: the image window's title (its first 60
  // characters, as a host shows it) and the HISTORY's record of the input.
  std::string inputName;

  // Progress, called on the calling thread: a plane's activation begins (0-based), and
  // the plug-in sets a window title ("Iteration 3/10" before each iteration).
  std::function<void(int plane)> onPlaneStart;
  std::function<void(const std::string& title)> onTitle;
};

// Per plane: the dialog's fields when it opened and when Ok was pressed, and the blank
// pixels the job filled.
struct PlaneOutcome {
  // The tool's fit on this plane's stars (for a colour image without eachPlane, every
  // plane shares the first plane's), and the plug-in's own estimate held against the
  // same stars.
  std::shared_ptr<const psffit::PsfEstimate> fit;
  psffit::FieldsAssessment pluginCheck;
  // Where any PSF field was typed: the fields a run takes (those typed, the others from
  // the fit, or from the plug-in's own estimate with --psf-from plugin) against the same
  // stars. Unset when no field was typed, or when a run would refuse the failed fit.
  std::optional<psffit::FieldValues> given;
  psffit::FieldsAssessment givenCheck;
  // The dialog opened on this plane and showed its own estimate (`estimate`, and
  // `pluginCheck` against the stars). --method rl leaves it closed where every PSF field
  // is known beforehand (typed, or the trusted fit) and nothing else asks for it: then
  // false, `estimate` empty and `pluginCheck` not made.
  bool pluginEstimated = true;
  FieldTexts estimate;
  FieldTexts used;          // only after a run, not for estimateOnly
  RestoreReport restoration;  // --method rl: what the restoration did
  std::size_t blanks = 0;   // non-finite input pixels run as `fill`
  float fill = 0.0f;        // the plane's median of the finite pixels
};

struct JobResult {
  // What kind of failure (Usage: the settings or the image cannot make a job; any
  // other: the job started and failed), None on success; the kind decides, error only
  // explains.
  Reason reason = Reason::None;
  std::string error;  // why, without the input's name; empty on success

  std::vector<PlaneOutcome> planes;
  // The result window's pixels of every plane, blanks restored as NaN, with the input's
  // header, format and HDU so that it can be written in its place. Empty for
  // estimateOnly.
  Image result;
  Image psf;                          // the "PSFs" window of every plane, when wantPsf
  std::vector<std::string> history;   // what the run was: for HISTORY cards or a description
  // Worth telling the user, whether or not the job succeeded: the image's own warnings
  // (what its reader noticed, as InputNote) first.
  std::vector<Warning> warnings;
  int scaleExponent = 0;  // the power of two the plug-in's input was scaled by

  bool ok() const { return reason == Reason::None; }
};

// Runs the plug-in on every plane of image. runner must be loaded. The image is not
// changed. Nothing is printed and no file is touched.
JobResult runJob(const Image& image, const JobSettings& settings, PluginRunner& runner);
// The same on an image whose pixels the job may lend to the plug-in's host instead of
// copying them (a grey image's, scaled in place meanwhile where that is exact both
// ways), one image-sized plane fewer at the run's peak. They are the same bits again
// whenever this returns or throws; meanwhile nothing else may touch the image.
JobResult runJob(Image& image, const JobSettings& settings, PluginRunner& runner);

}  // namespace cli
