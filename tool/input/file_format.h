// Which kind of image file a name or a file's first bytes stand for.
#pragma once

#include <string>

#include "tool/job/image.h"

namespace cli {

// The format of an existing file from its first bytes; Unknown when it is neither FITS
// nor TIFF (or cannot be read). gzip-compressed data count as FITS: cfitsio reads them,
// and says so when they hold no FITS file.
// Only a regular file is looked at: anything else is Unknown, and left unopened.
FileFormat sniffFormat(const std::string& path);
bool isGzipFile(const std::string& path);
// Why the input at path is no file the tool can read, "" for a regular file (or for a
// name that stands for nothing, which the reader reports). Looked at before anything
// opens it: a pipe (a FIFO, a process substitution's /dev/fd/N) blocks without a writer
// and gives its bytes only once, and the tool reads its input more than once; a device
// or a socket is no image either.
std::string notAFile(const std::string& path);
// The format to write from the file name's extension (.fits .fit .fts, each optionally
// followed by .fz, .tif .tiff .png, any letter case); Unknown otherwise.
FileFormat formatFromName(const std::string& path);
// A name ending in .fz: a FITS output to tile-compress.
bool isCompressedFitsName(const std::string& path);
// The name without its directory and without its image extension(s): "m51" for
// "data/m51.fits.gz", "data/m51.fits.fz" or "m51.tif".
std::string stemOf(const std::string& path);
// The image extension(s) of the name as written ("fits.fz", "FIT", "tif"), "" if none;
// a trailing .gz is not one: the tool does not write gzip files.
std::string extensionOf(const std::string& path);

}  // namespace cli
