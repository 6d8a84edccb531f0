// Whole-buffer reads and writes on a descriptor: the pipes of the child processes that read
// images (and run reference plug-ins in the tests), and the file a gzip input inflates into.
#pragma once

#include <cstddef>

namespace cli {

// Both retry on EINTR and return false on end of file or an error before size bytes.
bool writeAll(int fd, const void* data, std::size_t size);
bool readAll(int fd, void* data, std::size_t size);

}  // namespace cli
