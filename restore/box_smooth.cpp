#include "restore/box_smooth.h"

#include <algorithm>
#include <vector>

#include "image/fast_path.h"
#include "image/thread_pool.h"

namespace restore {

namespace {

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

// Columns a block of the column pass holds: their rows' stretch is a few cache lines,
// and the ring of prefix sums stays in the first-level cache.
constexpr std::int32_t COLUMN_BLOCK = 64;

// The column pass over columns [x0, x1) with boxPass's sums, down all the columns of the
// block at once: the rows are read in order, the prefix sums of the last 2 radius + 2
// rows kept in a ring, and each output row written once the prefix sum it needs is
// there, always after the row itself was read.
void boxColumns(float* plane, std::int32_t width, std::int32_t height, std::int32_t x0, std::int32_t x1,
                std::int32_t radius, std::vector<double>& ring) {
  const std::int64_t n = x1 - x0;
  const std::int64_t depth = 2 * static_cast<std::int64_t>(radius) + 2;
  ring.assign(static_cast<std::size_t>(depth * n), 0.0);  // the prefix sum of no rows
  auto sums = [&](std::int64_t t) { return ring.data() + (t % depth) * n; };
  auto emit = [&](std::int64_t i, std::int64_t hi) {
    const double* upper = sums(hi);
    const double* lower = sums(std::max<std::int64_t>(0, i - radius));
    float* row = plane + i * width + x0;
    for (std::int64_t j = 0; j < n; ++j) row[j] = static_cast<float>((upper[j] - lower[j]) / (2 * radius + 1));
  };
  for (std::int64_t t = 0; t < height; ++t) {
    const double* before = sums(t);
    double* after = sums(t + 1);
    const float* row = plane + t * width + x0;
    for (std::int64_t j = 0; j < n; ++j) after[j] = before[j] + row[j];
    if (t >= radius) emit(t - radius, t + 1);
  }
  for (std::int64_t i = std::max<std::int64_t>(0, height - radius); i < height; ++i) emit(i, height);
}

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
  const std::int32_t threads = std::min(pathThreads(), MAX_POOL_THREADS);
  // Each thread's line or ring, made here so that no worker allocates.
  std::vector<std::vector<double>> scratch(static_cast<std::size_t>(threads));
  const std::size_t most = std::max<std::size_t>(static_cast<std::size_t>(width) + 1,
                                                 static_cast<std::size_t>(2 * radius + 2) * COLUMN_BLOCK);
  for (std::vector<double>& s : scratch) s.reserve(most);
  const std::int32_t blocks = (width + COLUMN_BLOCK - 1) / COLUMN_BLOCK;
  for (int pass = 0; pass < 3; ++pass) {
    auto rows = [&](std::int32_t y, std::int32_t slot) {
      boxPass(plane + static_cast<std::int64_t>(y) * width, width, 1, radius, scratch[static_cast<std::size_t>(slot)]);
    };
    parallelFor(height, threads, rows);
    auto columns = [&](std::int32_t b, std::int32_t slot) {
      const std::int32_t x0 = b * COLUMN_BLOCK;
      boxColumns(plane, width, height, x0, std::min(width, x0 + COLUMN_BLOCK), radius,
                 scratch[static_cast<std::size_t>(slot)]);
    };
    parallelFor(blocks, threads, columns);
  }
}

}  // namespace restore
