// PREFIX-compare.png, the picture a user judges a run's result by: the centre and the
// four corners before and after at one stretch, the stars' FWHM and elongation written
// beside each, and how both run with the distance from the optical centre before and
// after. Any run draws it, whatever restored the image.
#pragma once

#include <string>
#include <vector>

#include "psffit/stars.h"
#include "tool/job/image.h"
#include "tool/job/job.h"

namespace cli {

// A star's shape from its second moments: the FWHM of the Gaussian with those moments
// (the geometric mean of its two axes) and the ratio of its axes.
struct StarShape {
  double x = 0, y = 0;
  double fwhm = 0, elongation = 0;
};

// The star at each of `at`, measured in `image` with the local sky (the median of a
// square ring outside the moments' window) taken off, under a Gaussian weight of the
// star's own moments (as the search measured it in the input) that is then undone, so
// that a Gaussian star gives its own covariance before and after a restoration alike.
// Adaptive moments would not do for a result: on stars sharpened below a pixel across
// they collapse. Left out: stars whose centroid does not settle within 2 px of where it
// was (an edge, blanks, nothing above the sky) or whose moments are no narrower than
// the weight.
std::vector<StarShape> measureShapes(const psffit::ImageView& image, const std::vector<psffit::Star>& at);

std::string compareName(const std::string& prefix);

// before: the image the run was given; after: the run's result, of the same size; the
// first plane of each. The stars measured are those the PSF search kept (used by the fit
// or only far from it); the optical centre is the one the run used.
bool writeComparePicture(const std::string& path, const Image& before, const Image& after, const PlaneOutcome& plane,
                         std::string& error);

}  // namespace cli
