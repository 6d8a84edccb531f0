#include "cli/options.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>

#include "cli/file_format.h"

#ifndef DECONV_VERSION
#define DECONV_VERSION "0.0.0"
#endif

namespace cli {

namespace {

const char* const DESCRIPTION =
    "deconvolve: sharpen an astronomical image by Richardson-Lucy deconvolution with a\n"
    "point-spread function that varies across the field, estimated from the image's stars.\n"
    "It runs the Deconvolution plug-in (libdeconvolution.so) as its host and as the user\n"
    "of its dialog; the output holds exactly the pixels of the plug-in's result window.\n";

const char* const FOOTER = R"(Dialog fields:
  A field that is not given keeps what the plug-in's estimate put there, as for a user
  who only presses Ok: 10 iterations, the coma/field-curvature model, the radii measured
  from the stars and the image centre as the optical centre. Print the estimate with
  --estimate (or --estimate --json) to see them.

Files:
  INPUT is FITS (any BITPIX, BZERO/BSCALE applied; the first HDU holding an image unless
  --hdu says otherwise) or TIFF (8/16/32-bit integer, 32/64-bit float). Pixels keep
  the file's units; integer samples are not normalised.
  OUTPUT is FITS (.fits .fit .fts) or TIFF (.tif .tiff), by its extension, always with
  32-bit float pixels so that every value of the result is stored exactly. A FITS output
  keeps the input's header (WCS included) and adds HISTORY lines with the tool's version
  and every parameter used.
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

Exit status: 0 on success, 2 for a usage error, 1 for anything else.

Environment:
  DECONVOLVE_PLUGIN  the plug-in library, when --plugin is not given
  DECONV_THREADS     worker threads of the plug-in (set by --threads)

Examples:
  deconvolve --make-sample sample.fits
  deconvolve --estimate sample.fits
  deconvolve -n 20 --preview out/sample sample.fits sample-sharp.fits
  deconvolve --model tracking --major-center 2.5 --major-corner 2.5 in.tif out.tif
)";

// Reports a usage error in CLI11's manner and yields its exit status.
int usageError(const std::string& message) {
  std::cerr << "deconvolve: " << message << "\nRun with --help for more information.\n";
  return 2;
}

}  // namespace

bool parseDecimal(const std::string& text, long long max, long long& value) {
  if (text.empty()) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const int digit = c - '0';
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

bool isDecimalNumber(const std::string& text) {
  if (text.empty() || text.size() > 19) return false;
  std::size_t i = 0;
  if (text[i] == '+' || text[i] == '-') ++i;
  std::size_t digits = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponentDigits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++exponentDigits;
    if (exponentDigits == 0) return false;
  }
  if (i != text.size()) return false;
  // A float's range: a larger value would reach the plug-in as infinity.
  const double value = std::strtod(text.c_str(), nullptr);
  return value > -3.4e38 && value < 3.4e38;
}

int parseOptions(int argc, char** argv, Options& o) {
  CLI::App app{DESCRIPTION, "deconvolve"};
  app.footer(FOOTER);
  app.set_version_flag("--version", "deconvolve " DECONV_VERSION);
  app.get_formatter()->column_width(34);

  app.add_option("INPUT", o.input, "Image to deconvolve (FITS or TIFF)")->type_name("");
  app.add_option("OUTPUT", o.output, "Where to write the result (FITS or TIFF)")->type_name("");

  // Whole numbers are taken as decimal digits only: CLI11 would read 0x10 as 16 and 010
  // as 8, where a user counting iterations means ten.
  std::string iterations, centerX, centerY, threads;
  auto whole = [](const std::string& name, long long max) {
    return CLI::Validator(
        [name, max](std::string& text) -> std::string {
          long long value = 0;
          if (!parseDecimal(text, max, value))
            return name + " must be a whole number of decimal digits from 0 to " + std::to_string(max);
          return "";
        },
        "");
  };
  std::string minor, majorCenter, majorCorner, model;
  auto* fieldGroup = app.add_option_group("Dialog fields");
  fieldGroup->add_option("-n,--iterations", iterations, "Richardson-Lucy iterations (default 10)")
      ->check(whole("the number of iterations", 2147483647LL))
      ->type_name("N");
  auto radius = [](const std::string& name, bool nonNegative) {
    return CLI::Validator(
        [name, nonNegative](std::string& text) -> std::string {
          if (!isDecimalNumber(text)) return name + " must be a decimal number of at most 19 characters";
          if (nonNegative && std::strtod(text.c_str(), nullptr) < 0)
            return name + " cannot be negative: the PSF's long axis has no negative size";
          return "";
        },
        "");
  };
  fieldGroup->add_option("--minor-radius", minor, "PSF minor radius, pixels")
      ->check(radius("the minor radius", false))
      ->type_name("R");
  fieldGroup->add_option("--major-center", majorCenter, "PSF major radius at the optical centre")
      ->check(radius("the major radius at the centre", true))
      ->type_name("R");
  fieldGroup->add_option("--major-corner", majorCorner, "PSF major radius at the image corner")
      ->check(radius("the major radius at the corner", true))
      ->type_name("R");
  fieldGroup->add_option("--center-x", centerX, "Optical centre, column, 0 to 32767 (default: image centre)")
      ->check(whole("the optical centre's column", 32767LL))
      ->type_name("X");
  fieldGroup->add_option("--center-y", centerY, "Optical centre, row, 0 to 32767 (default: image centre)")
      ->check(whole("the optical centre's row", 32767LL))
      ->type_name("Y");
  fieldGroup->add_option("--model", model, "PSF model: coma (coma/field curvature) or tracking (tracking error)")
      ->check(CLI::IsMember({"coma", "tracking"}).description(""))
      ->type_name("coma|tracking");

  auto* outputs = app.add_option_group("Other outputs");
  outputs->add_flag("--estimate", o.estimate, "Print the PSF estimate and exit (OUTPUT not needed)");
  outputs->add_flag("--json", o.json, "With --estimate: print it as JSON");
  outputs->add_option("--psf", o.psfFile, "Also write the PSF preview (the \"PSFs\" window) to FILE (.fits/.tif exact, .png stretched)")
      ->type_name("FILE");
  outputs->add_option("--preview", o.previewPrefix,
                      "Also write PREFIX-input.png, PREFIX-result.png and PREFIX-psf.png, stretched for viewing")
      ->type_name("PREFIX");
  outputs->add_option("--make-sample", o.makeSample,
                      "Write the synthetic sample star field to FILE and exit (INPUT/OUTPUT not needed)")
      ->type_name("FILE");

  app.add_option("-j,--threads", threads, "Worker threads for the plug-in's blur (DECONV_THREADS)")
      ->check(whole("the number of threads", 1024LL))
      ->type_name("N");
  app.add_option("--hdu", o.hdu, "FITS HDU to read: number (0 = primary) or EXTNAME")
      ->type_name("HDU");
  app.add_flag("--each-plane", o.eachPlane, "Colour: estimate the PSF on each plane separately");
  app.add_flag("--keep-blanks", o.keepBlanks, "Give blank pixels to the plug-in as NaN instead of filling them");
  app.add_option("--plugin", o.pluginPath, "The plug-in library (default: DECONVOLVE_PLUGIN, then beside the tool)")
      ->type_name("FILE");
  app.add_flag("-f,--force", o.force, "Replace existing output files");
  app.add_flag("-q,--quiet", o.quiet, "No progress bar");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? 0 : 2;
  }

  // The dialog gets the number itself, without the leading zeros a user may type.
  auto number = [](const std::string& text) {
    long long value = 0;
    parseDecimal(text, std::numeric_limits<long long>::max(), value);
    return value;
  };
  if (!iterations.empty()) o.fields.iterations = std::to_string(number(iterations));
  if (!minor.empty()) o.fields.minorRadius = minor;
  if (!majorCenter.empty()) o.fields.majorCenter = majorCenter;
  if (!majorCorner.empty()) o.fields.majorCorner = majorCorner;
  if (!centerX.empty()) o.fields.centerX = std::to_string(number(centerX));
  if (!centerY.empty()) o.fields.centerY = std::to_string(number(centerY));
  if (!model.empty()) o.fields.model = model == "tracking" ? Model::Tracking : Model::Coma;
  if (!threads.empty()) {
    if (number(threads) < 1) return usageError("--threads: the number of threads must be at least 1");
    o.threads = static_cast<int>(number(threads));
  }
  if (o.json) o.estimate = true;

  if (!o.makeSample.empty()) {
    if (!o.input.empty()) return usageError("--make-sample takes no INPUT or OUTPUT");
    const FileFormat f = formatFromName(o.makeSample);
    if (f != FileFormat::Fits && f != FileFormat::Tiff)
      return usageError(o.makeSample + ": the sample is written as FITS or TIFF; name it .fits or .tif");
    return -1;
  }
  if (o.input.empty()) return usageError("INPUT is required");
  if (o.estimate) {
    if (!o.output.empty()) return usageError("--estimate writes nothing: give no OUTPUT");
    return -1;
  }
  if (o.output.empty()) return usageError("OUTPUT is required (or use --estimate)");
  const FileFormat out = formatFromName(o.output);
  if (out != FileFormat::Fits && out != FileFormat::Tiff)
    return usageError(o.output + ": cannot tell the output format; name it .fits, .fit, .fts, .tif or .tiff");
  if (!o.psfFile.empty() && formatFromName(o.psfFile) == FileFormat::Unknown)
    return usageError(o.psfFile + ": name the PSF file .fits, .tif or .png");
  return -1;
}

}  // namespace cli
