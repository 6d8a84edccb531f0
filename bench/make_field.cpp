// Writes the synthetic star field at a given size as raw little-endian float32 rows,
// for the whole-run benchmark script.
#include <cstdio>
#include <cstdlib>

#include "starfield/starfield.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s WIDTH HEIGHT OUT.raw\n", argv[0]);
    return 2;
  }
  StarFieldOptions o;
  o.width = std::atoi(argv[1]);
  o.height = std::atoi(argv[2]);
  if (o.width <= 0 || o.height <= 0) {
    std::fprintf(stderr, "%s: sizes must be positive\n", argv[0]);
    return 2;
  }
  // The same density of stars as the default 256 x 256 field.
  o.starCount = static_cast<std::int32_t>(150.0 * o.width / 256.0 * o.height / 256.0);
  return writeRawFloats(argv[3], makeStarField(o)) ? 0 : 1;
}
