// The HISTORY of a result: the tool, the input and every parameter with where it came
// from (given, the default, or the estimate), so that a result says how to make it
// again.
#pragma once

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

// The HISTORY line of an uncertainty left out of the result (a FITS file's UNCERT
// extension, a CCDData's uncertainty): it described the pixels before the run, so no
// front end carries it. where: which one, as "UNCERT, HDU 2", or "".
std::string uncertaintyNotCarried(const std::string& where = "");

}  // namespace cli
