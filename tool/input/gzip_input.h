// A gzip-compressed FITS input, inflated once for its whole job. cfitsio inflates such
// a file whole into memory at every open, so a few megabytes that inflate to gigabytes
// cost that much memory at each of the job's opens (its HDU list, every HDU of
// --hdu all, the copy of the other HDUs), and a header whose data never come is found
// out only once everything has been inflated.
//
// Here the file is inflated once, HDU by HDU, into an unnamed temporary file that the
// readers then read as a plain FITS file: each header is read first and the size of
// the data it announces checked (against what the tool can take at most, and the room
// there is to hold it) before any of those data are inflated; nothing is inflated past
// the data the last header announces; and a stream that ends early leaves a file that
// the readers report as truncated, before they set memory aside for its pixels.
#pragma once

#include "tool/job/failure.h"

namespace cli {

// Inflates the gzip-compressed FITS file open at `compressed` (read from its current
// offset). Returns the descriptor of the inflated file (close-on-exec, unnamed:
// nothing is left behind), or -1 with error set.
int inflateFits(int compressed, Failure& error);

}  // namespace cli
