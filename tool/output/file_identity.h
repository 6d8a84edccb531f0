// Which file a name stands for, however it is spelt: the one rule by which the tool, its
// batches and the Python package's batches tell that two names are one file (an output
// that is an input, two outputs that would write one file, one input given twice).
#pragma once

#include <string>

namespace cli {

// An existing file is its device and inode, so that a hard link, a symbolic link, a
// directory reached through a link or a bind mount, and "./o.fits" for "o.fits" all
// give the same. A name not there yet is its directory's device and inode with the name
// in it: the file that writing it would make. Where the directory is not there either,
// the name as given (such a name is refused before anything is written to it). Equal
// strings are one file; the string is for comparing, not for showing.
std::string fileIdentity(const std::string& path);

}  // namespace cli
