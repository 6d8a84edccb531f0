#include "restore/box_smooth.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "image/fast_path.h"
#include "image/thread_pool.h"
#include "restore/blur_f32.h"

namespace restore {

namespace {

// The row group's and the column block's loops are written once (inlined into each form)
// and compiled for the plain vectors and for the wider ones, chosen as the float32 blur's
// row loops are (restore/blur_f32.h): their quotients go as many at once as the vectors
// hold. Division and the conversion to float round exactly in any width, and the loops
// have no product to fuse, so every form gives the same bits.
#define INLINED inline __attribute__((always_inline))

// One pass along a line of count values stride apart: the prefix sums first, then each
// output from two of them.
void boxPass(float* plane, std::int64_t count, std::int64_t stride, std::int32_t radius, std::vector<double>& line) {
  line.assign(static_cast<std::size_t>(count) + 1, 0.0);
  for (std::int64_t i = 0; i < count; ++i) line[static_cast<std::size_t>(i) + 1] = line[static_cast<std::size_t>(i)] + plane[i * stride];
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t lo = std::max<std::int64_t>(0, i - radius), hi = std::min<std::int64_t>(count, i + radius + 1);
    plane[i * stride] = static_cast<float>((line[static_cast<std::size_t>(hi)] - line[static_cast<std::size_t>(lo)]) / (2 * radius + 1));
  }
}

// Rows the fast row pass takes at once. boxPass's chain of additions along a line waits
// on each sum before the next; eight lines' chains, their sums side by side, overlap, and
// each output's eight quotients are one vector's (a quotient is the same in any width).
constexpr std::int32_t ROW_GROUP = 8;
typedef double GroupSums __attribute__((vector_size(ROW_GROUP * sizeof(double))));
typedef float GroupValues __attribute__((vector_size(ROW_GROUP * sizeof(float))));

// boxPass along rows y0 .. y0 + ROW_GROUP - 1, with its sums and quotients.
INLINED void rowGroupLoops(float* plane, std::int32_t width, std::int32_t y0, std::int32_t radius, std::vector<double>& line) {
  float* rows[ROW_GROUP];
  for (std::int32_t g = 0; g < ROW_GROUP; ++g) rows[g] = plane + static_cast<std::int64_t>(y0 + g) * width;
  line.resize((static_cast<std::size_t>(width) + 1) * ROW_GROUP);
  double* sums = line.data();
  GroupSums sum = {};
  std::memcpy(sums, &sum, sizeof sum);
  for (std::int64_t i = 0; i < width; ++i) {
    GroupValues v;
    for (std::int32_t g = 0; g < ROW_GROUP; ++g) v[g] = rows[g][i];
    sum += __builtin_convertvector(v, GroupSums);
    std::memcpy(sums + (i + 1) * ROW_GROUP, &sum, sizeof sum);
  }
  const double boxSize = 2 * radius + 1;
  for (std::int64_t i = 0; i < width; ++i) {
    const std::int64_t lo = std::max<std::int64_t>(0, i - radius), hi = std::min<std::int64_t>(width, i + radius + 1);
    GroupSums upper, lower;
    std::memcpy(&upper, sums + hi * ROW_GROUP, sizeof upper);
    std::memcpy(&lower, sums + lo * ROW_GROUP, sizeof lower);
    const GroupSums q = (upper - lower) / boxSize;
    const GroupValues out = __builtin_convertvector(q, GroupValues);
    for (std::int32_t g = 0; g < ROW_GROUP; ++g) rows[g][i] = out[g];
  }
}

// Columns a block of the column pass holds: their rows' stretch is a few cache lines,
// and the ring of prefix sums stays in the first-level cache.
constexpr std::int32_t COLUMN_BLOCK = 256;

// The column pass over columns [x0, x1) with boxPass's sums, down all the columns of the
// block at once, rows [t0, t1) of it: the rows are read in order, the prefix sums of the
// last 2 radius + 2 rows kept in ring (all 0 before the first row), and each output row
// written once the prefix sum it needs is there, always after the row itself was read.
// Rows up to t1 - radius are written (all of them once t1 is the height); the ring
// carries the sums on to the next stretch.
INLINED void emitColumnRow(float* plane, std::int32_t width, std::int32_t x0, std::int64_t n, std::int32_t radius,
                           const double* upper, const double* lower, std::int64_t i) {
  float* row = plane + i * width + x0;
  for (std::int64_t j = 0; j < n; ++j) row[j] = static_cast<float>((upper[j] - lower[j]) / (2 * radius + 1));
}

INLINED void columnLoops(float* plane, std::int32_t width, std::int32_t height, std::int32_t x0, std::int32_t x1,
                         std::int32_t radius, double* ring, std::int64_t t0, std::int64_t t1) {
  const std::int64_t n = x1 - x0;
  const std::int64_t depth = 2 * static_cast<std::int64_t>(radius) + 2;
  for (std::int64_t t = t0; t < t1; ++t) {
    const double* before = ring + (t % depth) * n;
    double* after = ring + ((t + 1) % depth) * n;
    const float* row = plane + t * width + x0;
    for (std::int64_t j = 0; j < n; ++j) after[j] = before[j] + row[j];
    if (t >= radius)
      emitColumnRow(plane, width, x0, n, radius, after, ring + (std::max<std::int64_t>(0, t - 2 * radius) % depth) * n,
                    t - radius);
  }
  if (t1 == height)
    for (std::int64_t i = std::max<std::int64_t>(0, height - radius); i < height; ++i)
      emitColumnRow(plane, width, x0, n, radius, ring + (height % depth) * n,
                    ring + (std::max<std::int64_t>(0, i - radius) % depth) * n, i);
}

using RowGroupLoops = void (*)(float*, std::int32_t, std::int32_t, std::int32_t, std::vector<double>&);
using ColumnLoops = void (*)(float*, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, double*,
                             std::int64_t, std::int64_t);

void rowGroupPlain(float* plane, std::int32_t width, std::int32_t y0, std::int32_t radius, std::vector<double>& line) {
  rowGroupLoops(plane, width, y0, radius, line);
}
void columnsPlain(float* plane, std::int32_t width, std::int32_t height, std::int32_t x0, std::int32_t x1,
                  std::int32_t radius, double* ring, std::int64_t t0, std::int64_t t1) {
  columnLoops(plane, width, height, x0, x1, radius, ring, t0, t1);
}
#if defined(DECONV_HAVE_AVX2)
__attribute__((target("avx2"))) void rowGroupAvx2(float* plane, std::int32_t width, std::int32_t y0,
                                                  std::int32_t radius, std::vector<double>& line) {
  rowGroupLoops(plane, width, y0, radius, line);
}
__attribute__((target("avx2"))) void columnsAvx2(float* plane, std::int32_t width, std::int32_t height,
                                                 std::int32_t x0, std::int32_t x1, std::int32_t radius, double* ring,
                                                 std::int64_t t0, std::int64_t t1) {
  columnLoops(plane, width, height, x0, x1, radius, ring, t0, t1);
}
#endif
#if defined(DECONV_HAVE_AVX512)
__attribute__((target("avx512f"))) void rowGroupAvx512(float* plane, std::int32_t width, std::int32_t y0,
                                                       std::int32_t radius, std::vector<double>& line) {
  rowGroupLoops(plane, width, y0, radius, line);
}
__attribute__((target("avx512f"))) void columnsAvx512(float* plane, std::int32_t width, std::int32_t height,
                                                      std::int32_t x0, std::int32_t x1, std::int32_t radius,
                                                      double* ring, std::int64_t t0, std::int64_t t1) {
  columnLoops(plane, width, height, x0, x1, radius, ring, t0, t1);
}
#endif

struct Loops {
  RowGroupLoops rows;
  ColumnLoops columns;
};

Loops loopsFor(BlurF32Isa isa) {
  switch (isa) {
#if defined(DECONV_HAVE_AVX512)
    case BlurF32Isa::Avx512:
      return {rowGroupAvx512, columnsAvx512};
#endif
#if defined(DECONV_HAVE_AVX2)
    case BlurF32Isa::Avx2:
      return {rowGroupAvx2, columnsAvx2};
#endif
    default:
      return {rowGroupPlain, columnsPlain};
  }
}

// Rows the fast form takes through all six passes before the next: the three row passes
// and three column passes each go as far down as the pass before has written, so that
// the plane is read from memory and written back once, not six times, while a band and
// the rows the column passes lag behind stay in the cache.
constexpr std::int64_t BAND = 512;

}  // namespace

void smoothBoxesReference(float* plane, std::int32_t width, std::int32_t height, std::int32_t radius) {
  std::vector<double> line;
  for (int pass = 0; pass < 3; ++pass) {
    for (std::int32_t y = 0; y < height; ++y) boxPass(plane + static_cast<std::int64_t>(y) * width, width, 1, radius, line);
    for (std::int32_t x = 0; x < width; ++x) boxPass(plane + x, height, width, radius, line);
  }
}

void smoothBoxes(float* plane, std::int32_t width, std::int32_t height, std::int32_t radius) {
  if (computePath() != ComputePath::Fast) {
    smoothBoxesReference(plane, width, height, radius);
    return;
  }
  if (width <= 0 || height <= 0) return;
  const std::int32_t threads = std::min(pathThreads(), MAX_POOL_THREADS);
  const Loops loops = loopsFor(blurF32Isa());
  // Each thread's line, each pass's rings of the column blocks, made here so that no
  // worker allocates.
  std::vector<std::vector<double>> lines(static_cast<std::size_t>(threads));
  for (std::vector<double>& l : lines) l.reserve((static_cast<std::size_t>(width) + 1) * ROW_GROUP);
  const std::int32_t blocks = (width + COLUMN_BLOCK - 1) / COLUMN_BLOCK;
  const std::size_t ringSize = static_cast<std::size_t>(2 * radius + 2) * COLUMN_BLOCK;
  std::vector<double> rings[3];
  for (std::vector<double>& r : rings) r.assign(ringSize * static_cast<std::size_t>(blocks), 0.0);
  // Rows each of the six passes has written, and each column pass has read.
  std::int64_t done[6] = {}, read[3] = {};
  for (std::int64_t band = std::min<std::int64_t>(BAND, height);; band = std::min<std::int64_t>(band + BAND, height)) {
    for (int pass = 0; pass < 3; ++pass) {
      // Row groups as far as the pass before has gone, and at the end the rows left over
      // one at a time.
      const std::int64_t ready = pass == 0 ? band : done[2 * pass - 1];
      const std::int64_t from = done[2 * pass];
      const std::int64_t whole = ready / ROW_GROUP * ROW_GROUP;
      const std::int64_t last = ready == height ? height : whole;
      const auto groups = static_cast<std::int32_t>((whole - from) / ROW_GROUP);
      auto rows = [&](std::int32_t t, std::int32_t slot) {
        std::vector<double>& line = lines[static_cast<std::size_t>(slot)];
        if (t < groups) {
          loops.rows(plane, width, static_cast<std::int32_t>(from + t * ROW_GROUP), radius, line);
          return;
        }
        boxPass(plane + (whole + (t - groups)) * width, width, 1, radius, line);
      };
      if (last > from) parallelFor(static_cast<std::int32_t>(groups + (last - whole)), threads, rows);
      done[2 * pass] = last;
      // The column blocks down as far as the row pass has gone.
      const std::int64_t t0 = read[pass], t1 = last;
      auto columns = [&](std::int32_t b, std::int32_t) {
        const std::int32_t x0 = b * COLUMN_BLOCK;
        loops.columns(plane, width, height, x0, std::min(width, x0 + COLUMN_BLOCK), radius,
                      rings[pass].data() + ringSize * static_cast<std::size_t>(b), t0, t1);
      };
      if (t1 > t0) parallelFor(blocks, threads, columns);
      read[pass] = t1;
      done[2 * pass + 1] = t1 == height ? height : std::max<std::int64_t>(0, t1 - radius);
    }
    if (band == height) break;
  }
}

void smoothOnes(float* plane, std::int32_t width, std::int32_t height, std::int32_t radius) {
  const std::int64_t side = 6 * static_cast<std::int64_t>(radius) + 1;
  const bool small = computePath() == ComputePath::Fast && radius > 0 && width >= side && height >= side &&
                     std::max(width, height) < (1 << 24);
  if (!small) {
    const std::int64_t pixels = static_cast<std::int64_t>(width) * height;
    std::fill(plane, plane + pixels, 1.0f);
    smoothBoxes(plane, width, height, radius);
    return;
  }
  // The small plane's pixel for each of the large one's: the same distance to the nearer
  // edge within 3 radius of an edge, its middle (3 radius from both) elsewhere.
  const auto s = static_cast<std::int32_t>(side), reach = 3 * radius;
  std::vector<float> ones(static_cast<std::size_t>(side * side), 1.0f);
  smoothBoxesReference(ones.data(), s, s, radius);
  auto at = [reach, s](std::int32_t v, std::int32_t size) {
    return v < reach ? v : v >= size - reach ? v - size + s : reach;
  };
  auto row = [&](std::int32_t y, std::int32_t) {
    const float* from = ones.data() + static_cast<std::int64_t>(at(y, height)) * s;
    float* to = plane + static_cast<std::int64_t>(y) * width;
    std::copy(from, from + reach, to);
    std::fill(to + reach, to + width - reach, from[reach]);
    std::copy(from + s - reach, from + s, to + width - reach);
  };
  parallelFor(height, std::min(pathThreads(), MAX_POOL_THREADS), row);
}

}  // namespace restore
