// deconvolve: the plug-in for scripts and pipelines. The tool is the plug-in's host and
// the user of its dialog; everything the image goes through happens in the plug-in.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "cli/image_io.h"
#include "cli/options.h"
#include "cli/output_files.h"
#include "cli/plugin_run.h"
#include "cli/preview.h"
#include "cli/progress.h"
#include "tests/support/starfield.h"

#ifndef DECONV_VERSION
#define DECONV_VERSION "0.0.0"
#endif
#ifndef DECONV_DEFAULT_PLUGIN
#define DECONV_DEFAULT_PLUGIN ""
#endif

namespace {

using namespace cli;

int fail(const std::string& file, const std::string& problem) {
  std::fprintf(stderr, "deconvolve: %s: %s\n", file.c_str(), problem.c_str());
  return 1;
}

std::string baseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool exists(const std::string& path) { return !path.empty() && access(path.c_str(), F_OK) == 0; }

std::string executableDirectory() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "";
  std::string path(buffer, static_cast<std::size_t>(n));
  return path.substr(0, path.find_last_of('/'));
}

// --plugin, then DECONVOLVE_PLUGIN, then beside the tool (or in ../lib), then where the
// build put it.
std::string findPlugin(const std::string& option) {
  if (!option.empty()) return option;
  if (const char* env = std::getenv("DECONVOLVE_PLUGIN"); env && *env) return env;
  const std::string dir = executableDirectory();
  for (const std::string& candidate :
       {dir + "/libdeconvolution.so", dir + "/../lib/libdeconvolution.so", std::string(DECONV_DEFAULT_PLUGIN)})
    if (exists(candidate)) return candidate;
  return "";
}

const char* modelName(Model m) { return m == Model::Tracking ? "tracking" : "coma"; }

// A dialog text as a JSON number, or null when it is not one (such as "nan").
std::string jsonNumber(const std::string& text) {
  const std::string t = trimmed(text);
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  if (i >= t.size() || !std::isdigit(static_cast<unsigned char>(t[i]))) return "null";
  if (t[i] == '0' && i + 1 < t.size() && std::isdigit(static_cast<unsigned char>(t[i + 1]))) return "null";
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (i >= t.size() || !std::isdigit(static_cast<unsigned char>(t[i]))) return "null";
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
  }
  return i == t.size() ? t : "null";
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void printEstimate(const Options& o, const Image& image, const std::vector<PlaneResult>& planes) {
  static const char* const colour[] = {"red", "green", "blue"};
  if (o.json) {
    std::printf("{\"file\": %s, \"width\": %d, \"height\": %d, \"planes\": [", jsonString(o.input).c_str(),
                image.width, image.height);
    for (std::size_t p = 0; p < planes.size(); ++p) {
      const FieldTexts& e = planes[p].estimate;
      std::printf(
          "%s{\"minor_radius\": %s, \"major_radius_center\": %s, \"major_radius_corner\": %s, "
          "\"center_x\": %s, \"center_y\": %s, \"model\": \"%s\", \"iterations\": %s}",
          p ? ", " : "", jsonNumber(e.minorRadius).c_str(), jsonNumber(e.majorCenter).c_str(),
          jsonNumber(e.majorCorner).c_str(), jsonNumber(e.centerX).c_str(), jsonNumber(e.centerY).c_str(),
          modelName(e.model), jsonNumber(e.iterations).c_str());
    }
    std::printf("]}\n");
    return;
  }
  std::printf("%s: %d x %d, %d plane%s\n", o.input.c_str(), image.width, image.height, image.planes,
              image.planes == 1 ? "" : "s");
  for (std::size_t p = 0; p < planes.size(); ++p) {
    const FieldTexts& e = planes[p].estimate;
    if (planes.size() > 1) std::printf("plane %zu (%s):\n", p + 1, colour[p % 3]);
    std::printf("  minor radius             %s\n", trimmed(e.minorRadius).c_str());
    std::printf("  major radius at centre   %s\n", trimmed(e.majorCenter).c_str());
    std::printf("  major radius at corner   %s\n", trimmed(e.majorCorner).c_str());
    std::printf("  optical centre           %s, %s\n", trimmed(e.centerX).c_str(), trimmed(e.centerY).c_str());
    std::printf("  model                    %s\n", modelName(e.model));
    std::printf("  iterations               %s\n", trimmed(e.iterations).c_str());
  }
}

// The HISTORY of a result: the tool, the input and every parameter with where it came
// from.
std::vector<std::string> describeRun(const Options& o, const Image& image, const std::vector<PlaneResult>& planes) {
  std::vector<std::string> lines;
  lines.push_back("deconvolve " DECONV_VERSION ": Richardson-Lucy deconvolution, field-varying PSF");
  std::string source = "deconvolve input: " + baseName(o.input);
  if (image.format == FileFormat::Fits) source += " HDU " + std::to_string(image.hdu);
  lines.push_back(source);
  auto origin = [](const std::optional<std::string>& given, bool shared) {
    return given ? " (given)" : shared ? " (estimated on plane 1)" : " (estimated)";
  };
  const DialogFields& f = o.fields;
  for (std::size_t p = 0; p < planes.size(); ++p) {
    const FieldTexts& u = planes[p].used;
    const bool shared = p > 0 && !o.eachPlane;
    const std::string prefix = planes.size() > 1 ? "deconvolve plane " + std::to_string(p + 1) + ": " : "deconvolve ";
    lines.push_back(prefix + "iterations=" + trimmed(u.iterations) + (f.iterations ? " (given)" : " (default)") +
                    " model=" + modelName(u.model) + (f.model ? " (given)" : " (default)"));
    lines.push_back(prefix + "minor-radius=" + trimmed(u.minorRadius) + origin(f.minorRadius, shared));
    lines.push_back(prefix + "major-center=" + trimmed(u.majorCenter) + origin(f.majorCenter, shared));
    lines.push_back(prefix + "major-corner=" + trimmed(u.majorCorner) + origin(f.majorCorner, shared));
    lines.push_back(prefix + "center-x=" + trimmed(u.centerX) + origin(f.centerX, shared) +
                    " center-y=" + trimmed(u.centerY) + origin(f.centerY, shared));
  }
  return lines;
}

Image withPixels(const Image& like, std::vector<float> pixels) {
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

bool writeAs(const std::string& finalName, const std::string& tmp, const Image& image,
             const std::vector<std::string>& history, const Stretch& stretch, bool bottomUp, std::string& error) {
  switch (formatFromName(finalName)) {
    case FileFormat::Fits:
      return writeFits(tmp, image, history, error);
    case FileFormat::Tiff:
      return writeTiff(tmp, image, history, error);
    case FileFormat::Png:
      return writePng(tmp, image, stretch, bottomUp, error);
    default:
      error = "unknown output format";
      return false;
  }
}

int makeSample(const Options& o) {
  const std::string problem = checkOutputPath(o.makeSample, o.force);
  if (!problem.empty()) return fail(o.makeSample, problem);
  Image sample;
  sample.width = 256;
  sample.height = 256;
  sample.planes = 1;
  StarFieldOptions field;
  field.width = sample.width;
  field.height = sample.height;
  sample.pixels = makeStarField(field);
  sample.cards = {"OBJECT  = 'synthetic star field'", "COMMENT Stars widen and stretch radially towards the corners,",
                  "COMMENT over a sky with a gentle gradient and Gaussian noise."};
  PendingFiles pending;
  const std::string tmp = pending.reserve(o.makeSample);
  std::string error, failed;
  const std::vector<std::string> history = {"deconvolve " DECONV_VERSION ": synthetic sample, seed 1"};
  const bool ok = formatFromName(o.makeSample) == FileFormat::Fits ? writeFits(tmp, sample, history, error)
                                                                   : writeTiff(tmp, sample, history, error);
  if (!ok) return fail(o.makeSample, error);
  if (!pending.commit(o.force, failed, error)) return fail(failed, error);
  return 0;
}

int runJob(const Options& o) {
  if (!o.output.empty() && sameFile(o.input, o.output))
    return std::fprintf(stderr, "deconvolve: %s: OUTPUT is the input file, which is never modified\n",
                        o.output.c_str()),
           2;

  Image image;
  std::string error;
  if (!readImage(o.input, o.hdu, image, error)) return fail(o.input, error);

  // Check every output before the long run, not after it.
  std::vector<std::string> outputs;
  if (!o.estimate) {
    outputs.push_back(o.output);
    if (!o.psfFile.empty()) outputs.push_back(o.psfFile);
    if (!o.previewPrefix.empty())
      for (const char* what : {"-input.png", "-result.png", "-psf.png"}) outputs.push_back(o.previewPrefix + what);
  }
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j)
      if (outputs[i] == outputs[j]) return fail(outputs[i], "named for two outputs");
    if (sameFile(o.input, outputs[i])) return fail(outputs[i], "is the input file, which is never modified");
    const std::string problem = checkOutputPath(outputs[i], o.force);
    if (!problem.empty()) return fail(outputs[i], problem);
  }

  // The plug-in reads its thread count at first use.
  if (o.threads) setenv("DECONV_THREADS", std::to_string(*o.threads).c_str(), 1);
  const std::string library = findPlugin(o.pluginPath);
  if (library.empty())
    return fail("libdeconvolution.so", "cannot find the plug-in (give --plugin FILE or set DECONVOLVE_PLUGIN)");
  PluginRunner runner;
  if (!runner.load(library, error)) return fail(library, error);

  Progress progress(stderr, !o.quiet && !o.estimate && isatty(STDERR_FILENO), image.planes);
  runner.onTitle = [&](const std::string& title) { progress.onTitle(title); };

  // Blank pixels: each NaN would spread over the PSF's reach in every blur, so a few of
  // them would blank the whole result. The run sees the plane's median instead, and the
  // output marks them blank again.
  // Only a plane with blanks is copied to be filled; the others run as read.
  std::vector<std::size_t> blanks[3];
  std::vector<float> fills(static_cast<std::size_t>(image.planes), 0.0f);
  std::vector<std::vector<float>> filled(static_cast<std::size_t>(image.planes));
  if (!o.keepBlanks) {
    for (int p = 0; p < image.planes; ++p) {
      const float* plane = image.plane(p);
      for (std::size_t i = 0; i < image.planeSize(); ++i)
        if (!std::isfinite(plane[i])) blanks[p].push_back(i);
      if (blanks[p].empty()) continue;
      if (blanks[p].size() == image.planeSize()) return fail(o.input, "every pixel is blank");
      std::vector<float> finite;
      finite.reserve(image.planeSize() - blanks[p].size());
      for (std::size_t i = 0; i < image.planeSize(); ++i)
        if (std::isfinite(plane[i])) finite.push_back(plane[i]);
      std::nth_element(finite.begin(), finite.begin() + static_cast<long>(finite.size() / 2), finite.end());
      const float fill = finite[finite.size() / 2];
      fills[static_cast<std::size_t>(p)] = fill;
      std::vector<float>& copy = filled[static_cast<std::size_t>(p)];
      copy.assign(plane, plane + image.planeSize());
      for (std::size_t i : blanks[p]) copy[i] = fill;
    }
  }

  const bool wantPsf = !o.psfFile.empty() || !o.previewPrefix.empty();
  std::string title = baseName(o.input);
  if (title.size() > 60) title.resize(60);
  std::vector<PlaneResult> planes(static_cast<std::size_t>(image.planes));
  for (int p = 0; p < image.planes; ++p) {
    DialogFields fields = o.fields;
    if (p > 0 && !o.eachPlane) {
      // The first plane's estimate, typed into this plane's dialog.
      const FieldTexts& first = planes[0].estimate;
      if (!fields.minorRadius) fields.minorRadius = trimmed(first.minorRadius);
      if (!fields.majorCenter) fields.majorCenter = trimmed(first.majorCenter);
      if (!fields.majorCorner) fields.majorCorner = trimmed(first.majorCorner);
      if (!fields.centerX) fields.centerX = trimmed(first.centerX);
      if (!fields.centerY) fields.centerY = trimmed(first.centerY);
    }
    progress.startPlane(p);
    const std::vector<float>& filledPlane = filled[static_cast<std::size_t>(p)];
    if (!runner.run(filledPlane.empty() ? image.plane(p) : filledPlane.data(), image.width, image.height, title, fields, o.estimate, wantPsf,
                    planes[static_cast<std::size_t>(p)], error)) {
      progress.finish();
      return fail(o.input, (image.planes > 1 ? "plane " + std::to_string(p + 1) + ": " : "") + error);
    }
  }
  progress.finish();

  if (o.estimate) {
    printEstimate(o, image, planes);
    return 0;
  }

  std::vector<float> resultPixels, psfPixels;
  for (int p = 0; p < image.planes; ++p) {
    PlaneResult& r = planes[static_cast<std::size_t>(p)];
    for (std::size_t i : blanks[p]) r.result[i] = std::numeric_limits<float>::quiet_NaN();
    // One plane is the whole result: taken over rather than copied.
    if (image.planes == 1) {
      resultPixels = std::move(r.result);
      psfPixels = std::move(r.psf);
      break;
    }
    resultPixels.insert(resultPixels.end(), r.result.begin(), r.result.end());
    psfPixels.insert(psfPixels.end(), r.psf.begin(), r.psf.end());
  }
  const Image result = withPixels(image, std::move(resultPixels));
  std::vector<std::string> history = describeRun(o, image, planes);
  for (int p = 0; p < image.planes; ++p)
    if (!blanks[p].empty()) {
      char fill[32];
      std::snprintf(fill, sizeof fill, "%.9g", static_cast<double>(fills[static_cast<std::size_t>(p)]));
      history.push_back("deconvolve " + (image.planes > 1 ? "plane " + std::to_string(p + 1) + ": " : std::string()) +
                        std::to_string(blanks[p].size()) + " blank pixels: run as the median " + fill +
                        ", NaN in the result");
    }
  const bool bottomUp = image.format == FileFormat::Fits;

  PendingFiles pending;
  auto write = [&](const std::string& name, const Image& picture, const std::vector<std::string>& lines,
                   const Stretch& stretch) {
    const std::string tmp = pending.reserve(name);
    if (!writeAs(name, tmp, picture, lines, stretch, bottomUp, error)) {
      fail(name, error);
      return false;
    }
    return true;
  };
  if (!write(o.output, result, history, Stretch{})) return 1;
  if (wantPsf) {
    Image psf = withPixels(image, std::move(psfPixels));
    std::vector<std::string> psfHistory = history;
    psfHistory.insert(psfHistory.begin() + 1, "deconvolve: the PSF preview (\"PSFs\" window) of this run");
    if (!o.psfFile.empty() && !write(o.psfFile, psf, psfHistory, peakStretch(psf))) return 1;
    if (!o.previewPrefix.empty()) {
      const Stretch look = autoStretch(image);  // one stretch for both, so they compare
      if (!write(o.previewPrefix + "-input.png", image, {}, look) ||
          !write(o.previewPrefix + "-result.png", result, {}, look) ||
          !write(o.previewPrefix + "-psf.png", psf, {}, peakStretch(psf)))
        return 1;
    }
  }
  std::string failed;
  if (!pending.commit(o.force, failed, error)) return fail(failed, error);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int status = parseOptions(argc, argv, options);
  if (status >= 0) return status;
  if (!options.makeSample.empty()) return makeSample(options);
  return runJob(options);
}
