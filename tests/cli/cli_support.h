// Helpers for the command-line tool's tests: running the tool, making fixture files,
// reading its outputs independently of its own readers, and running the plug-in
// in-process as a reference host would.
#pragma once

#include <fitsio.h>

#include <string>
#include <vector>

#include "tool/job/image.h"

namespace clitest {

struct RunResult {
  int status = -1;
  std::string out, err;
};

// Runs the deconvolve executable with args (each passed as one argument) through
// /bin/sh; prefix is shell text put before the command (such as "ulimit -f 50;").
RunResult runTool(const std::vector<std::string>& args, const std::string& prefix = "");

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  std::vector<std::string> names() const;  // the entries, sorted

 private:
  std::string path_;
};

// The entries of a directory, sorted.
std::vector<std::string> listDirectory(const std::string& path);

std::vector<float> starField(int width, int height, unsigned seed = 1);
// A one-plane image as the tool holds one read from FITS.
cli::Image greyImage(int width, int height, std::vector<float> pixels);

// A FITS file of float or integer pixels (bitpix), with extra header cards. For
// integer bitpix the values are stored raw (no scaling applied here).
void writeFitsFixture(const std::string& path, int bitpix, int width, int height, int planes,
                      const std::vector<double>& values, const std::vector<std::string>& cards = {});

struct FitsData {
  int bitpix = 0;
  std::vector<long> axes;
  std::vector<float> pixels;
  std::vector<std::string> cards;  // every header card
};
FitsData readFitsFile(const std::string& path);
// The cards of the current HDU of an open file, as cfitsio reads them.
std::vector<std::string> headerCards(fitsfile* f, int& status);
std::string keywordValue(const FitsData& f, const std::string& key);  // "" when absent
// The first HDU's CHECKSUM and DATASUM are there and hold, as cfitsio checks them.
void expectChecksumsHold(const std::string& path);
// Gives every HDU of a FITS file CHECKSUM and DATASUM cards that hold.
void addChecksums(const std::string& path);

// A TIFF of spp samples per pixel (values plane after plane), stored with the given
// bits and sample format (SAMPLEFORMAT_UINT/INT/IEEEFP), as strips or 16 x 16 tiles,
// interleaved or in separate planes.
void writeTiffFixture(const std::string& path, int width, int height, int spp, int bits, int format,
                      bool tiled, bool separate, const std::vector<double>& values);
struct TiffData {
  int width = 0, height = 0, spp = 0, bits = 0, format = 0;
  std::vector<float> pixels;  // 32-bit float samples only, plane after plane
  std::string description;
};
TiffData readFloatTiff(const std::string& path);

// The dialog as the reference user fills it: empty texts are not typed.
struct Fields {
  std::string iterations = "", minorRadius = "", majorCenter = "", majorCorner = "", centerX = "", centerY = "";
  bool tracking = false;
};
struct PluginOutput {
  std::vector<float> result;
  std::vector<float> psf;
  Fields estimate;  // the field texts when the dialog opened
};
struct Activation {
  std::vector<float> pixels;
  int width, height;
  Fields fields;
  bool showPsf;
};
// The activations, in order, in a freshly loaded plug-in library (a child process).
std::vector<PluginOutput> runPluginSequence(const std::vector<Activation>& activations);
// One activation in a freshly loaded library.
PluginOutput runPluginInProcess(const std::vector<float>& pixels, int width, int height,
                                const Fields& fields, bool showPsf);

bool sameBits(const std::vector<float>& a, const std::vector<float>& b);
std::string readBytes(const std::string& path);

}  // namespace clitest
