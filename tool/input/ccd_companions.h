// CCDData's companions of an image in a FITS file: a MASK extension, whose non-zero
// pixels flag the image's pixels to leave out, and an UNCERT extension, the pixels'
// uncertainty. Found by the file's layout; the MASK is read as any image is.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tool/input/fits_layout.h"
#include "tool/job/image.h"

namespace cli {

// The companions of the image read from HDU image.hdu: a MASK and an UNCERT extension
// of the same size.
struct Companions {
  const HduInfo* mask = nullptr;    // a MASK extension that fits the image, or null
  const HduInfo* uncert = nullptr;  // an UNCERT extension holding an image, whatever its shape, or null
  // A MASK extension that does not fit the image (another shape, other planes, no
  // image): why it is not used, "" when there is none or it fits.
  std::string maskMisfit;
};

Companions companionsOf(const std::vector<HduInfo>& layout, const Image& image);

// Why a mask of this shape (from HDU number) does not fit image, or "": one plane for
// every plane of the image, or one for each.
std::string maskMisfit(long width, long height, long planes, int number, const Image& image);

// The image with the pixels mask flags made blanks, into masked: one mask plane flags
// every plane of the image, one per plane its own plane. masked is a copy of image made
// only where the mask flags a pixel (the image may be most of the memory there is), and
// left alone otherwise. Returns the mask's pixels that flag.
std::size_t blankFlagged(const Image& mask, const Image& image, Image& masked);

}  // namespace cli
