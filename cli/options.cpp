/*
 * Turns the command line into an Options request, or into the exit status to leave with.
 * parseOptions first declares each option to CLI11, bound either straight to a member of Options
 * or, where its meaning takes more than a copy, to a member of Typed. After the parse a fixed
 * series of steps reads Typed, fills in the rest of Options and returns a message at the first
 * thing wrong. The order of the steps carries data as well as messages: takeRunChoices may turn on
 * estimate, which takePaths reads, and checkOutputChoices needs the storage and the paths already
 * settled.
 */
#include "cli/options.h"

#include "tool/report/progress.h"

#include <CLI/CLI.hpp>

#include <array>
#include <cctype>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>

#include "tool/input/file_format.h"
#include "tool/job/field_limits.h"
#include "psf/blur_fast.h"
#include "tool/job/version.h"


namespace cli {

namespace {

const char* const DESCRIPTION =
    "deconvolve: sharpen an astronomical image by Richardson-Lucy deconvolution with a\n"
    "point-spread function that varies across the field, estimated from the image's stars.\n"
    "It runs the Deconvolution plug-in (libdeconvolution.so) as its host and as the user\n"
    "of its dialog; the output holds exactly the pixels of the plug-in's result window.\n";

// A raw string, so its line breaks and quotes reach the terminal as they stand here. The defaults,
// exit statuses and word lists in it are written by hand and follow nothing in the code: a change
// to Typed's defaults, to a take step or to the accepted words has to be repeated here.
const char* const FOOTER = R"(Dialog fields:
  A PSF field that is not given is typed from the tool's fit to the image's clean stars
  (--psf-from fit, the default) or keeps what the plug-in's own estimate put there
  (--psf-from plugin). Either is checked first: a fit that fails a check (too few
  stars, radii the stars do not show, a poor match) ends with exit status 1 and says
  what failed; fields given by hand, and the plug-in's estimate asked for by name, run
  with a warning instead. Otherwise 10 iterations and the coma/field-curvature model.
  --estimate (or --estimate --json) shows both estimates against the stars, and
  --report PREFIX draws them: PREFIX-stars.png, the image with the stars used (green
  rings) and the sources rejected (crosses coloured by reason) and the engine's PSF as
  ellipses, and PREFIX-widths.png, every star's widths against its distance from the
  optical centre with the fit's curves and the plug-in's (see Report below).

Usage:
  deconvolve [options] INPUT OUTPUT
  deconvolve [options] INPUT... --output-dir DIR [--suffix TEXT] [--format EXT]
  deconvolve --estimate [--json] INPUT...
  Each input is a job of its own; one that fails does not stop the others. A batch
  names each output DIR/STEM+TEXT.EXT (DIR must exist), where STEM is the input's name without its
  directory and extension and EXT is the input's own (.fits, .fits.fz, .tif) unless
  --format gives one. --skip-existing passes over inputs whose output exists.

Files:
  INPUT is FITS (any BITPIX, BZERO/BSCALE applied; the first HDU holding an image unless
  --hdu says otherwise; --hdu all runs every image HDU, or every SCI one where they
  are so named) or TIFF (8/16/32-bit integer,
  32/64-bit float). gzip-compressed (.fits.gz) and tile-compressed (.fits.fz) FITS are
  read through cfitsio. Pixels keep the file's units; integer samples are not normalised.
  The plug-in is handed them times a power of two that brings the brightest near 2^16
  (integer data up to 65535, and data already peaking between 2^12 and 2^17, as they
  are), and its result is scaled back exactly, so that the result does not depend on
  the units; --scale 1 turns this off.
  OUTPUT is FITS (.fits .fit .fts, tile-compressed when the name ends in .fz) or TIFF
  (.tif .tiff), by its extension, with 32-bit float pixels unless --bitpix says
  otherwise, so that every value of the result is stored exactly. A FITS output of a
  FITS input keeps every HDU of the input in order, primary header included, with the
  processed image replaced; its header keeps the input's cards (WCS included), gets a
  fresh DATE and HISTORY lines with the tool's version and every parameter used.
  CCDData files: pixels flagged in a MASK extension are run as blanks; an UNCERT
  extension is left out (it described the pixels before the run), as HISTORY says.

Storage:
  --bitpix 8|16|u16|32|-32|-64 stores the result as unsigned bytes, 16-bit signed
  (without BZERO) or unsigned (u16; FITS: BZERO 32768) or 32-bit signed integers, or
  floats. --bitpix same stores it as the input was stored (a 16-bit file with BZERO
  32768, such as a camera's or Siril's, comes back as one; with --hdu all, as the first
  image HDU was). Integers are rounded to the nearest and clipped to the type's range;
  HISTORY (TIFF: the description) counts the clipped pixels; FITS blanks get a BLANK
  value. TIFF takes 8, 16 (unsigned samples), -32 and -64. The default stays 32-bit
  float: a sharpened result is not whole numbers.
  --compress rice|gzip (or a name ending in .fz) tile-compresses a FITS result, losslessly:
  float pixels are quantised only with --quantize Q (cfitsio's level; larger keeps more),
  and Rice takes integers or quantised floats. The default for .fz is Rice for integers
  and gzip for floats.

Report:
  --report FILE.json writes one record per input: input and HDU, output, every field
  used and where it came from, the estimate, warnings, status and message, timings.
  File names that are not valid UTF-8 are shown with U+FFFD and given exactly, as
  hexadecimal bytes, in a member of the same name with "_hex" added. A --report name
  that does not end in .json is a PREFIX for pictures of the PSF estimate
  (PREFIX-stars.png, PREFIX-widths.png) and of the run's result beside its input
  (PREFIX-compare.png: the centre and the corners at one stretch, with the stars' FWHM
  and elongation; not with --estimate); in a batch PREFIX-STEM-stars.png and so on,
  for each input; --report may be given twice, once for each.

Files written:
  The input is never modified. Outputs are written to a temporary file beside them and
  renamed when complete; an existing file is replaced only with --force.

Blank pixels:
  FITS blanks (BLANK in integer data) are read as NaN, like NaN and infinities in float
  data. The plug-in would spread a blank over the PSF's reach at every iteration, so that
  a few blank pixels blank the whole result; they are therefore filled with the plane's
  median for the run and set back to NaN in the output. The output then holds the
  plug-in's result for the filled image everywhere but at the blanks. --keep-blanks
  passes the NaN to the plug-in instead.

Colour:
  A 3-plane image (NAXIS3 = 3, or RGB TIFF) is deconvolved plane by plane, one run of the
  plug-in each. By default the PSF estimated on the first plane is used for all three,
  so that the planes are sharpened alike and stars keep their colour; with --each-plane
  every plane keeps its own estimate. Fields given on the command line apply to all.
  --estimate prints every plane's own estimate.

Exit status: 0 when every input succeeded (or was skipped), 1 when any failed, 2 for a
  usage error (nothing is run), 3 when none failed but existing outputs were refused
  (neither --force nor --skip-existing): a pipeline can tell "already done" from
  "broken input".

Environment:
  DECONVOLVE_PLUGIN  the plug-in library, when --plugin is not given
  DECONV_THREADS     worker threads of the plug-in (set by --threads)
  SOURCE_DATE_EPOCH  seconds since 1970 to write as FITS DATE instead of the time of
                     writing, for outputs that are the same bytes on every run
  DECONV_BLUR        the plug-in's compute path: reference (the plain loops) or the fast
                     path's instruction set, scalar, sse2, avx2 or avx512; the same pixels
                     on every path. --version shows the path taken.

Examples:
  deconvolve --make-sample sample.fits
  deconvolve --estimate sample.fits
  deconvolve -n 20 --preview out/sample sample.fits sample-sharp.fits
  deconvolve --model tracking --major-center 2.5 --major-corner 2.5 in.tif out.tif
  deconvolve --skip-existing --report run.json raw/*.fits --output-dir sharp
  deconvolve --bitpix u16 --format fits.fz frame.fits --output-dir archive
)";

// Reports a usage error in CLI11's manner and yields its exit status.
int usageError(const std::string& message) {
  // The whole message goes through printableName, because most messages quote a path or a word the
  // user typed.
  std::cerr << "deconvolve: " << printableName(message) << "\nRun with --help for more information.\n";
  return 2;
}

// The command line's words as CLI11 reads them, for the options whose meaning in the
// run request takes more than a copy; the rest go straight into Options.
struct Typed {
  std::vector<std::string> paths;  // INPUT... and OUTPUT
  // Kept as text so that an empty string means "not given": the take steps then leave the matching
  // member of Options alone. A number would have no such value to spare, 0 being a column or row
  // that can be asked for.
  std::string iterations, minor, majorCenter, majorCorner, centerX, centerY, model;
  std::string threads;
  // method and target start at their defaults, so the steps can compare them directly. rlBlur
  // starts empty instead, which lets takeMethod see that --rl-blur was given at all and refuse it
  // without --method rl.
  std::string method = "plugin", target = "point", rlBlur;
  std::string psfFrom = "fit";
  // NaN stands for "not given"; takeRunChoices passes on a level only when this has become a
  // number.
  double saturation = std::nan("");
  // 0 stands for "not given", which is free to use because no power of two is 0.
  double scale = 0;
  std::vector<std::string> reports;
  std::string bitpix, compress;
  float quantize = 0;
  // Points into the CLI::App, which owns the option, so it may be used only while the app lives.
  // declareStorage sets it, and takeStorage reads it without a null test, so the declarations must
  // have run first.
  const CLI::Option* quantizeOption = nullptr;  // whether --quantize was given
};

// Whole numbers are taken as decimal digits only: CLI11 would read 0x10 as 16 and 010
// as 8, where a user counting iterations means ten.
CLI::Validator wholeNumber(const std::string& name, long long max) {
  // name and max are captured by value: the validator is stored in the app and runs during the
  // parse, long after this function has returned. CLI11 takes an empty string as acceptance and
  // anything else as the error to show.
  return CLI::Validator(
      [name, max](std::string& text) -> std::string {
        // Needed only to call parseDecimal. The text itself goes on to Typed, and number() turns
        // it into a value later.
        long long value = 0;
        return parseDecimal(text, max, value) ? "" : wholeNumberProblem(name, 0, max);
      },
      "");
}

// Accepts auto or a count from 0 to the limit, whatever the method. Which of them suits the method
// cannot be judged here, since --method may come later on the command line; takeMethod refuses
// auto for the plug-in's run and 0 for rl.
CLI::Validator iterationCount() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        long long value = 0;
        if (text == "auto" || parseDecimal(text, FieldLimits::maxIterations, value)) return "";
        return wholeNumberProblem("the number of iterations", 0, FieldLimits::maxIterations) +
               ", or auto with --method rl";
      },
      "");
}

// Every radius is checked before anything is read: a number of pixels the plug-in can
// draw (FieldLimits), named with its range where it is not.
CLI::Validator radius(const std::string& name) {
  // radiusProblem's answer is handed to CLI11 unchanged, so an empty string from it accepts the
  // radius. The empty second argument is the validator's description, which would otherwise appear
  // in --help beside the type name.
  return CLI::Validator([name](std::string& text) { return radiusProblem(name, text); }, "");
}

// The dialog gets the number itself, without the leading zeros a user may type.
long long number(const std::string& text) {
  // The result of the parse is not looked at, so the text must already have passed one of the
  // validators above; callers rule out an empty string and auto first. No tighter limit than the
  // type's is needed for the same reason. "007" gives 7.
  long long value = 0;
  parseDecimal(text, std::numeric_limits<long long>::max(), value);
  return value;
}

// Everything here goes to Typed and nothing to Options, so that a field the user left out stays
// unset there and can be filled from an estimate. Ranges in the help come from FieldLimits, and a
// changed limit shows up in them by itself.
void declareFields(CLI::App& app, Typed& t) {
  char radiusRange[96];
  // %g prints the limit without trailing zeros, where std::to_string would add six decimals to a
  // floating-point number.
  std::snprintf(radiusRange, sizeof radiusRange, "above 0, at most %g", FieldLimits::maxRadius);
  const std::string sigma = std::string(" (the engine's kernel sigma in pixels, not the star's width; ") +
                            radiusRange + ")";
  const std::string centreRange = "0 to " + std::to_string(FieldLimits::maxCenter);
  auto* fields = app.add_option_group("Dialog fields");
  // The default of 10 is only told here, not stored: without -n the text stays empty, and
  // takeMethod leaves the dialog's count alone or, for rl, passes on 0 for auto.
  fields->add_option("-n,--iterations", t.iterations,
                     "Richardson-Lucy iterations (default 10; with --method rl: auto, the default, or a count)")
      ->check(iterationCount())
      ->type_name("N|auto");
  fields->add_option("--minor-radius", t.minor, "PSF minor radius" + sigma)
      ->check(radius("the minor radius"))
      ->type_name("R");
  fields->add_option("--major-center", t.majorCenter, "PSF major radius at the optical centre" + sigma)
      ->check(radius("the major radius at the centre"))
      ->type_name("R");
  fields->add_option("--major-corner", t.majorCorner, "PSF major radius at the image corner" + sigma)
      ->check(radius("the major radius at the corner"))
      ->type_name("R");
  fields->add_option("--center-x", t.centerX, "Optical centre, column, " + centreRange + " (default: image centre)")
      ->check(wholeNumber("the optical centre's column", FieldLimits::maxCenter))
      ->type_name("X");
  fields->add_option("--center-y", t.centerY, "Optical centre, row, " + centreRange + " (default: image centre)")
      ->check(wholeNumber("the optical centre's row", FieldLimits::maxCenter))
      ->type_name("Y");
  // IsMember compares letter for letter, so "Coma" is refused. Its description is emptied, here
  // and for the other word lists, because type_name already shows the choices and --help would
  // list them twice.
  fields->add_option("--model", t.model, "PSF model: coma (coma/field curvature) or tracking (tracking error)")
      ->check(CLI::IsMember({"coma", "tracking"}).description(""))
      ->type_name("coma|tracking");
}

// These are bound straight to Options, so CLI11 writes into the caller's object while it parses.
// Whether the names make sense is asked later: takePaths looks at --make-sample,
// checkOutputChoices at --psf.
void declareOtherOutputs(CLI::App& app, Options& o) {
  auto* outputs = app.add_option_group("Other outputs");
  outputs->add_flag("--estimate", o.estimate, "Print the PSF estimate and exit (OUTPUT not needed)");
  // Sets only its own flag; takeRunChoices makes --json alone mean --estimate too.
  outputs->add_flag("--json", o.json, "With --estimate: print it as JSON");
  outputs->add_option("--psf", o.psfFile, "Also write the PSF preview (the \"PSFs\" window) to FILE (.fits/.tif exact, .png each PSF enlarged)")
      ->type_name("FILE");
  outputs->add_option("--preview", o.previewPrefix,
                      "Also write PREFIX-input.png, PREFIX-result.png and PREFIX-psf.png, stretched for viewing")
      ->type_name("PREFIX");
  outputs->add_option("--make-sample", o.makeSample,
                      "Write the synthetic sample star field to FILE and exit (INPUT/OUTPUT not needed)")
      ->type_name("FILE");
}

void declareReading(CLI::App& app, Options& o, Typed& t) {
  // The only option of this group that passes through Typed. The validator's range begins at 0,
  // and takeRunChoices turns 0 away afterwards with a message of its own.
  app.add_option("-j,--threads", t.threads, "Worker threads for the plug-in's blur (DECONV_THREADS)")
      ->check(wholeNumber("the number of threads", FieldLimits::maxThreads))
      ->type_name("N");
  app.add_option("--hdu", o.hdu, "FITS HDU to read: number (0 = primary) or EXTNAME")
      ->type_name("HDU");
  app.add_flag("--each-plane", o.eachPlane, "Colour: estimate the PSF on each plane separately");
  app.add_flag("--keep-blanks", o.keepBlanks, "Give blank pixels to the plug-in as NaN instead of filling them");
  app.add_flag("--ignore-checksums", o.ignoreChecksums,
               "Read a FITS HDU whose CHECKSUM or DATASUM does not verify (refused as damaged otherwise), "
               "with a warning and a HISTORY line");
  app.add_option("--plugin", o.pluginPath, "The plug-in library (default: DECONVOLVE_PLUGIN, then beside the tool)")
      ->type_name("FILE");
}

// None of these can check here that it fits the others, because options may come in any order on
// the command line. takeMethod compares them once all are read.
void declareRestoration(CLI::App& app, Typed& t) {
  auto* restoration = app.add_option_group("Restoration");
  restoration->add_option("--method", t.method,
                          "What runs on the PSF: plugin (the plug-in's own run, default) or rl (the tool's "
                          "Richardson-Lucy: the whole star against the sky, the engine's exact PSF)")
      ->check(CLI::IsMember({"plugin", "rl"}).description(""))
      ->type_name("plugin|rl");
  // Both spellings are accepted while the help shows one. takeMethod treats whatever is not
  // "point" as the centre, so a further target word would need a case there.
  restoration->add_option("--target", t.target,
                          "With --method rl: point (sharpen as far as the stopping rule allows, default) or centre "
                          "(undo only the PSF beyond the optical centre's own: every star like the centre's)")
      ->check(CLI::IsMember({"point", "centre", "center"}).description(""))
      ->type_name("point|centre");
  // The default is not stored in Typed: an empty string becomes f32 in takeMethod, and any word at
  // all without --method rl is an error.
  restoration->add_option("--rl-blur", t.rlBlur,
                          "With --method rl: the blur it iterates with, f32 (its own float32 Gaussians of the "
                          "engine's PSF moments, default) or exact (the engine's tile kernels, slower)")
      ->check(CLI::IsMember({"f32", "exact"}).description(""))
      ->type_name("f32|exact");
}

void declarePsf(CLI::App& app, Typed& t) {
  auto* psf = app.add_option_group("PSF");
  psf->add_option("--psf-from", t.psfFrom,
                  "Fields not given come from: fit (the tool's fit to the clean stars, default) or plugin "
                  "(the plug-in's own estimate)")
      ->check(CLI::IsMember({"fit", "plugin"}).description(""))
      ->type_name("fit|plugin");
  // No validator: takeRunChoices refuses an infinite level after the parse.
  psf->add_option("--saturation", t.saturation,
                  "Pixel level at which the detector clips: stars reaching it are left out of the fit "
                  "(default: the header's SATURATE)")
      ->type_name("LEVEL");
  // CLI11 only makes sure that this is a number. That it is a power of two is tested in
  // takeRunChoices, where it becomes an exponent.
  psf->add_option("--scale", t.scale,
                  "Hand the plug-in the pixels times S, a power of two, and scale the result back; "
                  "1 turns scaling off (default: chosen from the data)")
      ->type_name("S");
}

// These options are read the same way with or without --output-dir; takePaths is what refuses
// --suffix and --format when a single OUTPUT is named.
void declareBatch(CLI::App& app, Options& o, Typed& t) {
  auto* batch = app.add_option_group("Batches");
  batch->add_option("--output-dir", o.outputDir, "Write each input's output into DIR")->type_name("DIR");
  batch->add_option("--suffix", o.suffix, "Add TEXT to each output's name (m51.fits -> m51TEXT.fits)")
      ->type_name("TEXT");
  batch->add_option("--format", o.format, "Output extension of a batch: fits, fits.fz, tif (default: the input's)")
      ->type_name("EXT");
  batch->add_flag("--skip-existing", o.skipExisting, "Pass over inputs whose output exists (not an error)");
  // An option bound to a vector would by default swallow the words that follow it. With one value
  // expected and no extra arguments, "--report run.json a.fits" leaves a.fits to INPUT, while
  // TakeAll keeps the value of each repeated --report instead of only one. takeReports sorts them
  // by kind.
  batch->add_option("--report", t.reports,
                    "FILE.json: a JSON record of every input; any other name: PREFIX of pictures of the "
                    "PSF estimate and of the result beside the input; may be given twice, once for each")
      ->type_name("FILE")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);  // one file per --report, not the INPUTs after it
}

// N is deduced, so lists of different lengths share this one function. IsMember gets strings,
// which it compares by their text.
template <std::size_t N>
std::vector<std::string> wordsOf(const std::array<const char*, N>& words) {
  return {words.begin(), words.end()};
}

// The words accepted come from OutputChoices, but the help texts and type names beside them are
// typed by hand and have to be kept in step with those lists.
void declareStorage(CLI::App& app, Typed& t) {
  auto* storage = app.add_option_group("Storage");
  storage->add_option("--bitpix", t.bitpix,
                      "Store the result as 8, 16 (signed), u16, 32 (integers), -32 or -64 (floats), or same: "
                      "the input's own type")
      ->check(CLI::IsMember(wordsOf(OutputChoices::bitpix)).description(""))
      ->type_name("8|16|u16|32|-32|-64|same");
  storage->add_option("--compress", t.compress, "Tile-compress a FITS result: rice or gzip (lossless)")
      ->check(CLI::IsMember(wordsOf(OutputChoices::compressions)).description(""))
      ->type_name("rice|gzip");
  // The option itself is remembered because the number alone cannot tell whether --quantize was
  // given. The range is cast to float to match t.quantize, the variable CLI11 converts into.
  t.quantizeOption =
      storage->add_option("--quantize", t.quantize, "Quantise compressed float pixels with level Q (not lossless)")
          ->check(CLI::Range(static_cast<float>(OutputChoices::minQuantize),
                              static_cast<float>(OutputChoices::maxQuantize))
                       .description(""))
          ->type_name("Q");
}

void declareTelling(CLI::App& app, Options& o) {
  app.add_flag("-f,--force", o.force, "Replace existing output files");
  app.add_flag("-q,--quiet", o.quiet, "No progress: neither the bar nor the lines");
  // The word goes to Options as typed, auto included; without the option the member stays empty.
  app.add_option("--progress", o.progress,
                 "How progress is told on stderr: bar (a line that changes in place), lines (one as each "
                 "input starts and ends, and a summary) or json (one object a line); default: a bar on a "
                 "terminal, lines elsewhere")
      ->check(CLI::IsMember({"auto", "bar", "lines", "json"}).description(""))
      ->type_name("auto|bar|lines|json");
}

// Every option, in the order --help lists them, each bound to where its words go.
void declareOptions(CLI::App& app, Options& o, Typed& t) {
  // Read only when --help is printed, but set with the rest so that the whole interface is
  // declared before the parse.
  app.footer(FOOTER);
  // The plug-in reads the same switches in the same way, so the path printed is the one
  // its run takes on this machine.
  app.set_version_flag("--version",
                       [] { return "deconvolve " DECONV_VERSION "\ncompute path: " + describeComputePath(); });
  // Option names and their types get 34 columns of --help before the description starts.
  app.get_formatter()->column_width(34);
  // One list takes every word that belongs to no option. It is not split into inputs and output
  // here, since whether the last word is an OUTPUT depends on --output-dir and --estimate. Nor is
  // it marked as required, because --make-sample takes none; takePaths reports a missing INPUT.
  // The empty type name keeps CLI11 from showing one after INPUT.
  app.add_option("INPUT", t.paths, "Images to deconvolve (FITS or TIFF), then OUTPUT unless --output-dir or --estimate")
      ->type_name("");
  declareFields(app, t);
  declareOtherOutputs(app, o);
  declareReading(app, o, t);
  declareRestoration(app, t);
  declarePsf(app, t);
  declareBatch(app, o, t);
  // Must run before takeStorage, which reads the option pointer stored by it.
  declareStorage(app, t);
  declareTelling(app, o);
}

// -1 when the words were read, else the exit status: 0 after --help or --version, 2
// after CLI11's own usage error.
int readCommandLine(CLI::App& app, int argc, char** argv) {
  // CLI11 reports everything but a normal parse by throwing, --help and --version included; those
  // two carry exit code 0 and are told from real errors by it.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // exit() prints the help or the version text and returns the code, here 0.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    // CLI11's own words, with what it quotes of the command line escaped.
    std::cerr << printableName(e.what()) << "\nRun with --help for more information.\n";
    // CLI11 has an exit code of its own for each kind of error; they are all turned into the one
    // status that the help promises for usage errors.
    return 2;
  }
  return -1;
}

// Each step below makes part of the run request from what was typed, or says what is
// wrong with it (the usage error; "" for none).

// The method, and the iteration count that belongs to it: the dialog's for the
// plug-in's run, the restoration's own for --method rl.
std::string takeMethod(const Typed& t, Options& o) {
  // The validators have let only the listed words through, so each comparison with one word
  // settles the choice: the other branch means plugin, either spelling of centre, or, for the
  // blur, f32 or nothing given.
  o.restoration.method = t.method == "rl" ? Method::Rl : Method::Plugin;
  o.restoration.target = t.target == "point" ? RestoreTarget::Point : RestoreTarget::Centre;
  o.restoration.blur = t.rlBlur == "exact" ? RestoreBlur::Exact : RestoreBlur::Float32;
  if (o.restoration.method == Method::Rl) {
    // A typed 0 (or 00) has to be refused here, because 0 is what the line below stores for auto:
    // let through, it would silently ask for the stopping rule instead of no iterations.
    if (!t.iterations.empty() && t.iterations != "auto" && number(t.iterations) == 0)
      return "--iterations: --method rl runs at least 1 iteration (or auto)";
    // The dialog's own count is left alone: the restoration keeps its own.
    o.restoration.iterations =
        t.iterations.empty() || t.iterations == "auto" ? 0 : static_cast<int>(number(t.iterations));
    return "";
  }
  // Reached only for the plug-in's run, as the rl branch has returned. Options that would have no
  // effect on it are refused rather than ignored. The target is compared with its default, so
  // "--target point" passes even when it was typed.
  if (t.iterations == "auto") return "--iterations auto needs --method rl";
  if (t.target != "point") return "--target needs --method rl";
  if (!t.rlBlur.empty()) return "--rl-blur needs --method rl";
  // Through number() and back to text, so that "010" reaches the dialog as "10".
  if (!t.iterations.empty()) o.fields.iterations = std::to_string(number(t.iterations));
  return "";
}

// The PSF fields typed, each only where it was given.
std::string takeFields(const Typed& t, Options& o) {
  // The radii go on exactly as typed, having been checked by radiusProblem during the parse. The
  // centre's coordinates below pass through number() instead and lose their leading zeros.
  if (!t.minor.empty()) o.fields.minorRadius = t.minor;
  if (!t.majorCenter.empty()) o.fields.majorCenter = t.majorCenter;
  if (!t.majorCorner.empty()) o.fields.majorCorner = t.majorCorner;
  if (!t.centerX.empty()) o.fields.centerX = std::to_string(number(t.centerX));
  if (!t.centerY.empty()) o.fields.centerY = std::to_string(number(t.centerY));
  // An absent --model leaves the field unset, which is not the same as choosing coma by name.
  if (!t.model.empty()) o.fields.model = t.model == "tracking" ? Model::Tracking : Model::Coma;
  // Nothing can fail here; the return value is there so that the function fits the list of steps
  // in parseOptions.
  return "";
}

std::string takeRunChoices(const Typed& t, Options& o) {
  if (!t.threads.empty()) {
    // Needed although the text was validated: the shared whole-number check accepts 0.
    if (number(t.threads) < 1) return "--threads: the number of threads must be at least 1";
    o.threads = static_cast<int>(number(t.threads));
  }
  // Has to happen before takePaths and checkOutputChoices, which both branch on estimate: "--json
  // a.fits" is then an estimate of one input and not a run that lacks its OUTPUT.
  if (o.json) o.estimate = true;
  o.psfFrom = t.psfFrom == "plugin" ? PsfSource::Plugin : PsfSource::Fit;
  // NaN is the mark for "not given", so it is tested apart from the infinities, which are an
  // error.
  if (!std::isnan(t.saturation)) {
    if (!std::isfinite(t.saturation)) return "--saturation must be a finite pixel level";
    o.saturation = t.saturation;
  }
  // 0 is the mark for "not given". Otherwise the factor is turned into its power of two, and only
  // that exponent goes into the request; --scale 1 is passed on like the others, which is how
  // scaling is turned off.
  if (t.scale != 0) {
    int exponent = 0;
    if (!scaleExponentOf(t.scale, exponent)) return scaleProblem("--scale");
    o.scaleExponent = exponent;
  }
  return "";
}

// --report FILE.json and --report PREFIX, at most one of each.
std::string takeReports(const Typed& t, Options& o) {
  for (const std::string& r : t.reports) {
    // The name's last five characters choose the slot, and the checks below then work on either
    // through the reference. "run.json" is the record and "out/m51" a prefix; a bare ".json" is
    // too short and counts as a prefix, as does "run.JSON", since case matters.
    std::string& slot = r.size() > 5 && r.compare(r.size() - 5, 5, ".json") == 0 ? o.reportJson : o.reportPrefix;
    // A filled slot means that a report of this kind came earlier on the command line.
    if (!slot.empty()) return "--report " + r + ": a second report of the same kind";
    slot = r;
  }
  return "";
}

std::string takeStorage(const Typed& t, Options& o) {
  if (t.bitpix == "same") {
    // Only noted, because the input's type is not known until the file is read; o.bitpix keeps the
    // value it had.
    o.bitpixSame = true;
  } else if (!t.bitpix.empty()) {
    // u16 is split into a flag and a width of 16. It must not reach stoi, which throws on text
    // that does not start with a number, so any new word that is not a number needs a case of its
    // own here; "-32" simply gives -32.
    o.unsigned16 = t.bitpix == "u16";
    o.bitpix = o.unsigned16 ? 16 : std::stoi(t.bitpix);
  }
  if (!t.compress.empty()) o.compression = t.compress == "rice" ? Compression::Rice : Compression::Gzip;
  // Asks whether the option was given, not what it holds. Left unset otherwise, which
  // checkOutputChoices reads as "no quantising".
  if (t.quantizeOption->count()) o.quantize = t.quantize;
  return "";
}

// Both flags answer the question of what to do with an existing output, one by replacing it and
// one by passing over the input.
std::string refuseContradictions(const Typed&, Options& o) {
  if (o.force && o.skipExisting) return "--force and --skip-existing contradict each other";
  return "";
}

// The paths typed, as the inputs and the output of what is asked: the sample, an
// estimate of each input, one input into OUTPUT, or a batch into --output-dir.
std::string takePaths(const Typed& t, Options& o) {
  // Comes before the test for an empty list, since a sample is written without any INPUT. The
  // format is judged from the name alone, and one that is recognised but is neither FITS nor TIFF
  // is refused as well.
  if (!o.makeSample.empty()) {
    if (!t.paths.empty()) return "--make-sample takes no INPUT or OUTPUT";
    const FileFormat f = formatFromName(o.makeSample);
    if (f != FileFormat::Fits && f != FileFormat::Tiff)
      return o.makeSample + ": the sample is written as FITS or TIFF; name it .fits or .tif";
    return "";
  }
  if (t.paths.empty()) return "INPUT is required";
  // Every path is an input here, the last one too: "--estimate a.fits b.fits" estimates two files
  // and never takes b.fits for an output. o.output stays empty.
  if (o.estimate) {
    if (!o.outputDir.empty()) return "--estimate writes nothing: give no --output-dir";
    o.inputs = t.paths;
    return "";
  }
  // In a batch, too, every path is an input. The outputs' names are made later, one per input, so
  // only the extension can be checked now.
  if (!o.outputDir.empty()) {
    o.inputs = t.paths;
    if (o.format.empty()) return "";
    // "--format .tif" and "--format tif" mean the same.
    if (o.format[0] == '.') o.format.erase(0, 1);
    const FileFormat f = formatFromName("x." + o.format);
    if (f != FileFormat::Fits && f != FileFormat::Tiff)
      return "--format " + o.format + ": give fits, fit, fts, fits.fz, tif or tiff";
    return "";
  }
  // From here on exactly one INPUT and one OUTPUT are left as a valid answer. Three or more paths
  // are refused instead of guessing that the last is the output, which could name a file meant as
  // an input.
  if (t.paths.size() == 1) return "OUTPUT is required (or use --output-dir DIR, or --estimate)";
  if (t.paths.size() > 2) return "several inputs need --output-dir DIR for their outputs";
  if (!o.suffix.empty() || !o.format.empty())
    return "--suffix and --format name the outputs of --output-dir; OUTPUT is named already";
  o.inputs = {t.paths[0]};
  o.output = t.paths[1];
  const FileFormat out = formatFromName(o.output);
  if (out != FileFormat::Fits && out != FileFormat::Tiff)
    return o.output + ": cannot tell the output format; name it .fits, .fit, .fts, .fits.fz, .tif or .tiff";
  return "";
}

// What the files written can hold (not asked of the sample or an estimate, which
// write none of them).
std::string checkOutputChoices(const Typed&, Options& o) {
  if (!o.makeSample.empty() || o.estimate) return "";
  // Any format the name is known by will do, PNG included, unlike the main output, which has to be
  // FITS or TIFF.
  if (!o.psfFile.empty() && formatFromName(o.psfFile) == FileFormat::Unknown)
    return o.psfFile + ": name the PSF file .fits, .tif or .png";
  // The input's type is still unknown, so the combination is refused even though an integer input
  // would have worked. Tested ahead of the next check because with "same" o.bitpix says nothing
  // about what will be stored.
  if (o.compression == Compression::Rice && !o.quantize && o.bitpixSame)
    return "--compress rice: Rice compresses integers, and --bitpix same may be a float type; "
           "give --compress gzip, or --quantize Q, or an integer --bitpix";
  // Negative values of bitpix are the float types, -32 and -64. Quantising turns their pixels into
  // integers, so Rice is accepted once --quantize is given.
  if (o.compression == Compression::Rice && !o.quantize && o.bitpix < 0)
    return "--compress rice: Rice compresses integers; float pixels take --compress gzip, "
           "or --quantize Q, or an integer --bitpix";
  // Refused only for a single output whose name is known not to be compressed. With --output-dir
  // the names follow from each input, and some may end in .fz, so a batch is let through.
  if (o.quantize && !o.compression && o.outputDir.empty() && !isCompressedFitsName(o.output))
    return "--quantize applies to compressed FITS outputs (--compress, or a name ending in .fz)";
  return "";
}

}  // namespace

bool parseDecimal(const std::string& text, long long max, long long& value) {
  if (text.empty()) return false;
  // Written from here on even if the text turns out to be bad: after a false return value holds
  // the digits read so far, and callers must go by the result first.
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const int digit = c - '0';
    // Tested before multiplying, so the sum below cannot overflow, even with the largest long long
    // as max. With max 65535 and value 6553, a next digit 5 gives (65535 - 5) / 10 = 6553 and
    // passes; a 6 gives 6552 and is refused.
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

int parseOptions(int argc, char** argv, Options& o) {
  // The app keeps references to o and typed and writes through them while parsing, so both must
  // stay in place until readCommandLine has returned. It also owns the option that
  // typed.quantizeOption points to and therefore has to outlive the take steps.
  CLI::App app{DESCRIPTION, "deconvolve"};
  Typed typed;
  declareOptions(app, o, typed);
  // Any status from 0 up ends the program, 0 included, as the help or version text has then been
  // printed. Otherwise the steps run one after the other and the first message stops them; o may
  // be partly filled by then and is not to be used unless -1 is returned.
  if (const int status = readCommandLine(app, argc, argv); status >= 0) return status;
  // In this order, so that of several faults the same one is named first every time.
  for (auto* take : {takeMethod, takeFields, takeRunChoices, takeReports, takeStorage, refuseContradictions, takePaths,
                     checkOutputChoices})
    if (const std::string problem = take(typed, o); !problem.empty()) return usageError(problem);
  return -1;
}

}  // namespace cli
