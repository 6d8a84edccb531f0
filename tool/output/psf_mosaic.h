// The PSF preview as a picture one can read. The "PSFs" window draws the model PSF at
// every star the plug-in picked, one a cell of a 10 x 10 grid, each a few pixels across
// in an image the size of the frame: shown whole it is a hundred dots. The mosaic keeps
// the grid and shows each cell's PSF cut out around its peak, enlarged and scaled to its
// own peak, so that shapes across the field can be compared.
#pragma once

#include "tool/job/image.h"

namespace cli {

// Each tile: the (2 h + 1)-pixel square around the brightest pixel of its cell, h being
// 3.5 times the widest PSF's spread about its peak (3 pixels at least, and at most half
// the smaller cell side or 16), enlarged by whole pixels to about 120 and divided by its
// own peak; a cell without a PSF stays black. Tiles are parted by 2 black pixels.
// Colour images: the cut is where the planes' sum peaks.
Image psfMosaic(const Image& psf, int cells = 10);

}  // namespace cli
