// Writes the synthetic star field as raw float32 for the Windows test host, which
// cannot make it itself: the field comes from the C library's exp and log, and those
// differ in their last bits between glibc and Windows' C runtime.
//   make_starfield <out.raw> <width> <height> [plain|nan-block]
// nan-block puts a 5 x 5 block of NaN pixels (blank pixels, as from a FITS file) into
// the field, where SIMD and plain code are most likely to part ways.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "starfield/starfield.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: make_starfield <out.raw> <width> <height> [plain|nan-block]\n");
    return 2;
  }
  StarFieldOptions options;
  options.width = std::atoi(argv[2]);
  options.height = std::atoi(argv[3]);
  const bool nanBlock = argc > 4 && std::strcmp(argv[4], "nan-block") == 0;
  if (options.width < 70 || options.height < 60 || (argc > 4 && !nanBlock && std::strcmp(argv[4], "plain") != 0)) {
    std::fprintf(stderr, "make_starfield: bad size or variant\n");
    return 2;
  }
  std::vector<float> field = makeStarField(options);
  if (nanBlock)
    for (int y = 50; y < 55; ++y)
      for (int x = 60; x < 65; ++x) field[x + y * options.width] = std::numeric_limits<float>::quiet_NaN();
  if (!writeRawFloats(argv[1], field)) {
    std::fprintf(stderr, "make_starfield: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
