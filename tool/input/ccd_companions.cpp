/*
 * Matches a FITS image with its MASK and UNCERT extensions and blanks the pixels the mask flags.
 * companionsOf looks both up in the layout and yields either a usable mask or the reason it is
 * refused. blankFlagged relies on a mask that passed maskMisfit, since it indexes both images with
 * the same offsets and compares no sizes.
 */
#include "tool/input/ccd_companions.h"

#include <cmath>

namespace cli {

namespace {

std::string shapeOf(long width, long height, long planes) {
  return std::to_string(width) + " x " + std::to_string(height) +
         (planes > 1 ? " x " + std::to_string(planes) : "");
}

}  // namespace

std::string maskMisfit(long width, long height, long planes, int number, const Image& image) {
  if (width == image.width && height == image.height && (planes == 1 || planes == image.planes)) return "";
  return "the MASK extension (HDU " + std::to_string(number) + ") is " + shapeOf(width, height, planes) +
         " and the image " + shapeOf(image.width, image.height, image.planes) +
         ": it is not used, and the pixels it flags are run as data";
}

Companions companionsOf(const std::vector<HduInfo>& layout, const Image& image) {
  Companions c;
  if (const HduInfo* m = findHdu(layout, "MASK"); m && m->number != image.hdu) {
    if (!m->image)
      c.maskMisfit = "the MASK extension (HDU " + std::to_string(m->number) +
                     ") holds no image: it is not used, and the pixels it flags are run as data";
    else
      c.maskMisfit = maskMisfit(m->width, m->height, m->planes, m->number, image);
    // An empty reason is what admits the mask, so mask and maskMisfit are never both set.
    if (c.maskMisfit.empty()) c.mask = m;
  }
  // Left out of a FITS output whatever its shape: it described the pixels before the run.
  if (const HduInfo* u = findHdu(layout, "UNCERT"); u && u->image && u->number != image.hdu) c.uncert = u;
  return c;
}

std::size_t blankFlagged(const Image& mask, const Image& image, Image& masked) {
  std::size_t flagged = 0;
  for (int q = 0; q < mask.planes; ++q)
    for (std::size_t i = 0; i < mask.planeSize(); ++i) {
      if (mask.plane(q)[i] == 0.0f) continue;
      // The count is tested before it is raised, so only the first flagged pixel makes the copy; a
      // later one would wipe the NaNs already written.
      if (!flagged++) masked = image;
      if (mask.planes == 1)
        for (int p = 0; p < masked.planes; ++p) masked.plane(p)[i] = std::nanf("");
      else
        masked.plane(q)[i] = std::nanf("");
    }
  return flagged;
}

}  // namespace cli
