/*
 * Words a run as plain text lines for a result's HISTORY. runHistory is the full account: it
 * starts from describeRun's lines on the input and each plane's parameters, then appends where the
 * PSF came from, the restoration's outcome and the pixel scale. The remaining functions each word
 * a single line, or part of one, about what the input held or the output leaves out. Nothing here
 * touches a file or cuts a line to a card's width; a caller passes the strings on.
 */
#include "tool/job/run_history.h"
#include "tool/job/restore_run.h"
#include "tool/job/version.h"

#include <cmath>
#include <cstdio>
#include <optional>


namespace cli {

namespace {

// A file name as a HISTORY card can hold it: cards take printable ASCII only, so any
// other byte (a name's UTF-8 included) is written as \xNN and a backslash as \\,
// which gives the name's exact bytes back.
std::string asciiWorded(const std::string& name) {
  std::string out;
  for (const char c : name) {
    // Plain char may be signed: without the cast, byte 0xc3 would be negative and would print as
    // ffffffc3 rather than c3.
    const auto byte = static_cast<unsigned char>(c);
    // Tested before the printable range, which includes the backslash. Left single, a name that
    // really contains the four characters \x41 would read like an escaped byte.
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte >= 0x20 && byte < 0x7f) {
      out += c;
    } else {
      // Room for the backslash, the x, two hex digits and the closing null. A UTF-8 é, bytes c3
      // a9, comes out as \xc3\xa9.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> describeRun(const std::string& inputName, const Image& input, const DialogFields& given,
                                     bool eachPlane, const std::vector<PlaneOutcome>& planes,
                                     const RestoreChoice* restoration) {
  std::vector<std::string> lines;
  lines.push_back("deconvolve " DECONV_VERSION ": Richardson-Lucy deconvolution, field-varying PSF");
  std::string source = "deconvolve input: " + asciiWorded(inputName);
  if (input.format == FileFormat::Fits) source += " HDU " + std::to_string(input.hdu);
  lines.push_back(source);
  // A typed value wins over sharing: a field the user gave says "(given)" on every plane, even
  // where the other fields come from plane 1's estimate.
  auto origin = [](const std::optional<std::string>& typed, bool shared) {
    return typed ? " (given)" : shared ? " (estimated on plane 1)" : " (estimated)";
  };
  const DialogFields& f = given;
  for (std::size_t p = 0; p < planes.size(); ++p) {
    const FieldTexts& u = planes[p].used;
    // Without eachPlane the planes after the first run on plane 1's estimate. Plane 1 itself then
    // says "(estimated)" and plane 2 "(estimated on plane 1)".
    const bool shared = p > 0 && !eachPlane;
    const std::string prefix = planes.size() > 1 ? "deconvolve plane " + std::to_string(p + 1) + ": " : "deconvolve ";
    // The tool's restoration carries its own count, where zero or less means it was chosen
    // automatically. For the plug-in, an iterations field left untyped means the default.
    const char* count = restoration ? (restoration->iterations > 0 ? " (given)" : " (auto)")
                                    : f.iterations ? " (given)" : " (default)";
    lines.push_back(prefix + "iterations=" + trimmed(u.iterations) + count +
                    " model=" + modelName(u.model) + (f.model ? " (given)" : " (default)"));
    lines.push_back(prefix + "minor_radius=" + trimmed(u.minorRadius) + origin(f.minorRadius, shared));
    lines.push_back(prefix + "major_center=" + trimmed(u.majorCenter) + origin(f.majorCenter, shared));
    lines.push_back(prefix + "major_corner=" + trimmed(u.majorCorner) + origin(f.majorCorner, shared));
    lines.push_back(prefix + "center_x=" + trimmed(u.centerX) + origin(f.centerX, shared) +
                    " center_y=" + trimmed(u.centerY) + origin(f.centerY, shared));
  }
  // A second pass, so that the notes on blanks follow the parameters of all planes. Planes without
  // blanks add no line.
  for (std::size_t p = 0; p < planes.size(); ++p)
    if (planes[p].blanks) {
      char fill[32];
      // Nine significant digits are enough to give a 32-bit float back exactly.
      std::snprintf(fill, sizeof fill, "%.9g", static_cast<double>(planes[p].fill));
      lines.push_back("deconvolve " + (planes.size() > 1 ? "plane " + std::to_string(p + 1) + ": " : std::string()) +
                      std::to_string(planes[p].blanks) + " blank pixels: run as the median " + fill +
                      ", NaN in the result");
    }
  return lines;
}

std::string inputNoteLine(const std::string& note) { return "deconvolve input: " + note; }

// For 12 pixels and hdu 3 this reads "12 pixels flagged in MASK (HDU 3) run as blanks"; a negative
// hdu says "the mask" instead.
std::string maskedPixelsLine(std::size_t flagged, int hdu) {
  return "deconvolve: " + std::to_string(flagged) + " pixels flagged in " +
         (hdu < 0 ? std::string("the mask") : "MASK (HDU " + std::to_string(hdu) + ")") + " run as blanks";
}

std::string uncertaintyNotCarried(int hdu) {
  return "deconvolve: the uncertainty" + (hdu < 0 ? std::string() : " (UNCERT, HDU " + std::to_string(hdu) + ")") +
         " is not carried: it described the input's pixels, not the deconvolved ones";
}

std::string tiffDoesNotKeep(std::size_t cards, std::size_t otherHdus) {
  std::string kept = "the FITS header's " + std::to_string(cards) + " cards";
  // With no other HDUs the sentence speaks of the cards alone, rather than of "0 other HDUs".
  if (otherHdus) kept += " and the file's " + std::to_string(otherHdus) + " other HDUs";
  return "a TIFF output does not keep " + kept + "; a FITS output does";
}

std::string notKeptLine(const std::string& what) { return "deconvolve: " + what; }

std::string descriptionNotCarried() { return "deconvolve: the input's ImageDescription is not carried over"; }

std::string notProcessedLine(const std::string& why) { return "deconvolve: this HDU was not processed: " + why; }

// outcomes must hold at least one plane when handTyped is set. On the fit's path it must hold an
// entry with its fit set for each plane the loop visits: all of them with eachPlane, otherwise the
// first.
std::vector<std::string> runHistory(const Image& image, const JobSettings& settings,
                                   const std::vector<PlaneOutcome>& outcomes, bool handTyped, bool centreFromPlugin,
                                   int scale) {
  const bool rl = settings.restoration.method == Method::Rl;
  // The pointer also tells describeRun how to word the iteration count's origin, so it is null
  // unless the tool's own restoration ran.
  std::vector<std::string> history = describeRun(settings.inputName, image, settings.fields, settings.eachPlane, outcomes,
                                                  rl ? &settings.restoration : nullptr);
  char line[160];
  if (handTyped) {
    const double misfit = outcomes[0].givenCheck.residual;
    // The figure is plane 1's, so it is quoted only where it can stand for the whole run: a single
    // plane, or fields shared by all. A misfit that is not finite is left out too.
    if (std::isfinite(misfit) && (image.planes == 1 || !settings.eachPlane)) {
      // The residual is a fraction: 0.034 is written as 3.4 %.
      std::snprintf(line, sizeof line, "deconvolve PSF: the fields as given, median width misfit %.1f %%",
                    100 * misfit);
      history.push_back(line);
    } else {
      history.push_back("deconvolve PSF: the fields as given");
    }
  } else if (centreFromPlugin) {
    history.push_back("deconvolve PSF: the radii as given, about the image centre (the fit was refused)");
  } else if (settings.psfFrom == PsfSource::Plugin) {
    history.push_back("deconvolve PSF: the plug-in's own estimate");
  } else {
    for (int p = 0; p < image.planes; ++p) {
      // A shared fit is told once, without a plane number; with eachPlane each plane has its own
      // line.
      if (p > 0 && !settings.eachPlane) break;
      const psffit::PsfEstimate& fit = *outcomes[static_cast<std::size_t>(p)].fit;
      // The temporary string behind c_str() lives until the whole call has ended, so snprintf can
      // read it.
      std::snprintf(line, sizeof line, "deconvolve %sPSF: fitted to %d stars, median width misfit %.1f %%",
                    image.planes > 1 && settings.eachPlane ? ("plane " + std::to_string(p + 1) + " ").c_str() : "",
                    fit.fit.starsUsed, 100 * fit.fit.residual);
      history.push_back(line);
      // Fields typed over the fit make other fields than the fit's: their misfit is the run's.
      const PlaneOutcome& outcome = outcomes[static_cast<std::size_t>(p)];
      if (outcome.given && std::isfinite(outcome.givenCheck.residual)) {
        std::snprintf(line, sizeof line, "deconvolve %sPSF: with the fields given, median width misfit %.1f %%",
                      image.planes > 1 && settings.eachPlane ? ("plane " + std::to_string(p + 1) + " ").c_str() : "",
                      100 * outcome.givenCheck.residual);
        history.push_back(line);
      }
    }
  }
  // One line per plane even where the PSF is shared, since each plane has its own restoration
  // outcome.
  if (rl)
    for (std::size_t p = 0; p < outcomes.size(); ++p)
      history.push_back((outcomes.size() > 1 ? "plane " + std::to_string(p + 1) + ": " : std::string()) +
                        describeRestoration(settings.restoration, outcomes[p].restoration));
  // A scale of 0 means times 1, which changes nothing and is not told. A scale of 3 is written as
  // 2^3, so the plug-in saw the pixels times 8.
  if (scale != 0 && !rl) {
    std::snprintf(line, sizeof line, "deconvolve pixels: times 2^%d for the plug-in, its result scaled back",
                  scale);
    history.push_back(line);
  }
  return history;
}

}  // namespace cli
