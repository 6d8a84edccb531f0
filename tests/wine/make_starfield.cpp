// Writes the synthetic star field as raw float32 for the Windows test host, which
// cannot make it itself: the field comes from the C library's exp and log, and those
// differ in their last bits between glibc and Windows' C runtime.
//   make_starfield <out.raw> <width> <height> [seed]
#include <cstdio>
#include <cstdlib>

#include "tests/support/starfield.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: make_starfield <out.raw> <width> <height> [seed]\n");
    return 2;
  }
  StarFieldOptions options;
  options.width = std::atoi(argv[2]);
  options.height = std::atoi(argv[3]);
  if (argc > 4) options.seed = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10));
  if (options.width <= 0 || options.height <= 0) {
    std::fprintf(stderr, "make_starfield: bad size\n");
    return 2;
  }
  if (!writeRawFloats(argv[1], makeStarField(options))) {
    std::fprintf(stderr, "make_starfield: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
