// The HISTORY of a result: the tool, the input and every parameter with where it came
// from (given, the default, or the estimate), so that a result says how to make it
// again.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tool/job/image.h"
#include "tool/job/job.h"

namespace cli {

// inputName: the input file's name without its directory. given: what the user typed.
// restoration: the tool's restoration ran (its count is the planes' used iterations,
// given or chosen by -n auto), or null for the plug-in's run.
std::vector<std::string> describeRun(const std::string& inputName, const Image& input, const DialogFields& given,
                                     bool eachPlane, const std::vector<PlaneOutcome>& planes,
                                     const RestoreChoice* restoration = nullptr);

// Every HISTORY line of a job's run, in order: describeRun's, then where the PSF came
// from (the fields given, the plug-in's own, or the fit, with its stars and misfit), the
// restoration's, and the pixel scale. handTyped: every PSF field given; centreFromPlugin:
// the fit was refused and the radii given ran about the image centre; scale: the power
// of two the plug-in was handed the pixels times.
std::vector<std::string> runHistory(const Image& image, const JobSettings& settings,
                                    const std::vector<PlaneOutcome>& outcomes, bool handTyped, bool centreFromPlugin,
                                    int scale);

// The lines of what the input brought to the run and what the output leaves of it,
// beside the run's own. The tool's per-input run and the Python package's CCDData
// helper both take their words from here. hdu: the FITS extension concerned, or -1 for
// a CCDData's own mask or uncertainty.

// A note on the input (a reader's warning, a MASK extension not used), as told.
std::string inputNoteLine(const std::string& note);

// The pixels a mask flagged, run as blanks: of a file's MASK extension, or a CCDData's.
std::string maskedPixelsLine(std::size_t flagged, int hdu = -1);

// An uncertainty left out of the result (a file's UNCERT extension, a CCDData's
// uncertainty): it described the pixels before the run, so no front end carries it.
std::string uncertaintyNotCarried(int hdu = -1);

// What a TIFF output of a FITS input does not keep of it: the header's cards and the
// file's other HDUs. The words of the warning; notKeptLine is its HISTORY line.
std::string tiffDoesNotKeep(std::size_t cards, std::size_t otherHdus);
std::string notKeptLine(const std::string& what);

// A TIFF input's ImageDescription, which no output carries over.
std::string descriptionNotCarried();

// An HDU of --hdu all whose job failed, carried over unchanged: why, in its own history.
std::string notProcessedLine(const std::string& why);

}  // namespace cli
