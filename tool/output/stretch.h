// The stretch that turns an image into a picture for looking at rather than reading
// numbers: an automatic astronomical stretch (black point just below the sky, a midtones
// curve that lifts the faint parts) to [0, 1], as the PNG previews show it.
#pragma once

#include "tool/job/image.h"

namespace cli {

// Per plane: the black point, the white point and the midtones balance that map the
// pixel values to [0, 1].
struct Stretch {
  float black[3] = {0, 0, 0};
  float white[3] = {1, 1, 1};
  float midtones[3] = {0.5f, 0.5f, 0.5f};
};

// The usual automatic screen stretch: black at median - 2.8 x the normalised median
// absolute deviation, white at the brightest pixel, midtones so that the median lands
// at a quarter of full scale. Non-finite pixels are ignored.
Stretch autoStretch(const Image& image);
// For a picture that is zero except for sources (the PSF map): black at zero, white at
// the brightest pixel, and a strong midtones curve so that the wings show.
Stretch peakStretch(const Image& image);

// The midtones transfer function: 0 -> 0, m -> 0.5, 1 -> 1.
double midtonesTransfer(double m, double x);

// A pixel of plane p (0 to 2) as its 8-bit level under the stretch: every picture of
// the tool (the previews, the report's pictures) draws its pixels with this. A value
// that is not finite, or a stretch without range (a constant image), is black.
unsigned char stretchedLevel(const Stretch& stretch, int p, float value);

}  // namespace cli
