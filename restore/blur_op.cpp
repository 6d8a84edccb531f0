#include "restore/blur_op.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "image/fast_path.h"
#include "image/thread_pool.h"
#include "psf/blur_fast.h"
#include "psf/blur_reference.h"

namespace restore {

namespace {

// The tile a coordinate falls in along one axis: tiles of `tile` pixels, the last one
// running to the edge (all of a side under 10 pixels, when tile is 0).
std::int32_t tileOf(std::int32_t v, std::int32_t tile) {
  if (tile == 0) return TILE_COUNT - 1;
  return std::min(v / tile, TILE_COUNT - 1);
}

// The kernels turned by half a turn: the weight a pass gave offset d becomes that of -d.
void flipKernels(const BlurPlan& plan, BlurPlan& flipped) {
  flipped = plan;
  for (std::int32_t ty = 0; ty < TILE_COUNT; ++ty)
    for (std::int32_t tx = 0; tx < TILE_COUNT; ++tx)
      for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 9; ++j) flipped.kernels[ty][tx].k[i][j] = plan.kernels[ty][tx].k[8 - i][8 - j];
}

// What the transposed pass gathers at position (qx, qy) of the plane grown by four
// pixels on every side: the sources inside the image, each with its own tile's kernel.
float gatherAt(const float* in, const BlurPlan& plan, const std::int32_t* tileX, const std::int32_t* tileY,
               std::int32_t qx, std::int32_t qy) {
  const std::int32_t width = plan.width;
  const std::int32_t height = plan.height;
  float sum = 0.0f;
  for (int j = 0; j < 9; ++j) {
    const std::int32_t sy = qy + j - 4;
    if (sy < 0 || sy >= height) continue;
    for (int i = 0; i < 9; ++i) {
      const std::int32_t sx = qx + i - 4;
      if (sx < 0 || sx >= width) continue;
      const float k = plan.kernels[tileY[sy]][tileX[sx]].k[8 - i][8 - j];
      const float v = in[static_cast<std::int64_t>(sy) * width + sx];
      sum = static_cast<float>(static_cast<double>(sum) + static_cast<double>(k) * static_cast<double>(v));
    }
  }
  return sum;
}

// The transposed pass at one pixel: its own gather, and on the edge the gathers of the
// grown plane's positions that the clamp reads from it, in raster order.
float adjointAt(const float* in, const BlurPlan& plan, const std::int32_t* tileX, const std::int32_t* tileY,
                std::int32_t x, std::int32_t y) {
  const std::int32_t width = plan.width;
  const std::int32_t height = plan.height;
  const std::int32_t qx0 = x == 0 ? -4 : x, qx1 = x == width - 1 ? x + 4 : x;
  const std::int32_t qy0 = y == 0 ? -4 : y, qy1 = y == height - 1 ? y + 4 : y;
  if (qx0 == qx1 && qy0 == qy1) return gatherAt(in, plan, tileX, tileY, x, y);
  bool first = true;
  float sum = 0.0f;
  for (std::int32_t qy = qy0; qy <= qy1; ++qy) {
    for (std::int32_t qx = qx0; qx <= qx1; ++qx) {
      const float g = gatherAt(in, plan, tileX, tileY, qx, qy);
      sum = first ? g : sum + g;
      first = false;
    }
  }
  return sum;
}

struct TileIndex {
  std::vector<std::int32_t> x, y;
  explicit TileIndex(const BlurPlan& plan) : x(static_cast<std::size_t>(plan.width)), y(static_cast<std::size_t>(plan.height)) {
    for (std::int32_t v = 0; v < plan.width; ++v) x[static_cast<std::size_t>(v)] = tileOf(v, plan.tileWidth);
    for (std::int32_t v = 0; v < plan.height; ++v) y[static_cast<std::size_t>(v)] = tileOf(v, plan.tileHeight);
  }
};

// Whether a pixel's nine-pixel window along one axis lies inside the image and inside
// the pixel's own tile.
std::vector<char> insideOwnTile(std::int32_t size, const std::vector<std::int32_t>& tiles) {
  std::vector<char> inside(static_cast<std::size_t>(size), 0);
  for (std::int32_t v = 4; v + 4 < size; ++v) {
    inside[static_cast<std::size_t>(v)] =
        tiles[static_cast<std::size_t>(v - 4)] == tiles[static_cast<std::size_t>(v)] &&
        tiles[static_cast<std::size_t>(v + 4)] == tiles[static_cast<std::size_t>(v)];
  }
  return inside;
}

}  // namespace

void adjointPassReference(const float* in, float* out, const BlurPlan& plan) {
  const TileIndex tiles(plan);
  for (std::int32_t y = 0; y < plan.height; ++y)
    for (std::int32_t x = 0; x < plan.width; ++x)
      out[static_cast<std::int64_t>(y) * plan.width + x] = adjointAt(in, plan, tiles.x.data(), tiles.y.data(), x, y);
}

void normaliseKernels(BlurPlan& plan) {
  for (std::int32_t ty = 0; ty < TILE_COUNT; ++ty)
    for (std::int32_t tx = 0; tx < TILE_COUNT; ++tx) {
      TileKernel& k = plan.kernels[ty][tx];
      double sum = 0;
      for (int j = 0; j < 9; ++j)
        for (int i = 0; i < 9; ++i) sum += k.k[i][j];
      if (!(sum > 0) || !std::isfinite(sum)) continue;
      for (int j = 0; j < 9; ++j)
        for (int i = 0; i < 9; ++i) k.k[i][j] = static_cast<float>(k.k[i][j] / sum);
    }
}

void flipPlan(const BlurPlan& plan, BlurPlan& flipped) { flipKernels(plan, flipped); }

bool adjointPassFast(const float* in, float* out, const BlurPlan& plan, const BlurPlan& flipped) {
  if (!blurPassFast(in, out, flipped)) return false;
  const TileIndex tiles(plan);
  const std::vector<char> insideX = insideOwnTile(plan.width, tiles.x);
  const std::vector<char> insideY = insideOwnTile(plan.height, tiles.y);
  // The columns whose window crosses a tile border or the edge, once for every row.
  std::vector<std::int32_t> strips;
  for (std::int32_t x = 0; x < plan.width; ++x)
    if (!insideX[static_cast<std::size_t>(x)]) strips.push_back(x);
  auto row = [&](std::int32_t y, std::int32_t) {
    float* line = out + static_cast<std::int64_t>(y) * plan.width;
    if (!insideY[static_cast<std::size_t>(y)]) {
      for (std::int32_t x = 0; x < plan.width; ++x) line[x] = adjointAt(in, plan, tiles.x.data(), tiles.y.data(), x, y);
    } else {
      for (std::int32_t x : strips) line[x] = adjointAt(in, plan, tiles.x.data(), tiles.y.data(), x, y);
    }
  };
  parallelFor(plan.height, computeThreads(), row);
  return true;
}

bool BlurOperator::adjointInPlace(float* plane) {
  const std::int64_t pixels = static_cast<std::int64_t>(width()) * height();
  const std::unique_ptr<float[]> in(new (std::nothrow) float[static_cast<std::size_t>(std::max<std::int64_t>(pixels, 1))]);
  if (!in) return false;
  std::copy(plane, plane + pixels, in.get());
  return adjoint(in.get(), plane);
}

std::unique_ptr<PlanBlur> PlanBlur::make(const BlurPlan& plan) {
  std::unique_ptr<PlanBlur> blur(new (std::nothrow) PlanBlur);
  if (!blur) return nullptr;
  blur->plan_.reset(new (std::nothrow) BlurPlan(plan));
  blur->flipped_.reset(new (std::nothrow) BlurPlan);
  const std::int64_t pixels = static_cast<std::int64_t>(plan.width) * plan.height;
  blur->spare_ = new (std::nothrow) float[static_cast<std::size_t>(std::max<std::int64_t>(pixels, 1))];
  if (!blur->plan_ || !blur->flipped_ || !blur->spare_) return nullptr;
  flipKernels(plan, *blur->flipped_);
  return blur;
}

PlanBlur::~PlanBlur() { delete[] spare_; }

bool PlanBlur::forward(const float* in, float* out) { return run(in, out, false); }
bool PlanBlur::adjoint(const float* in, float* out) { return run(in, out, true); }

bool PlanBlur::adjointInPlace(float* plane) {
  const std::int64_t pixels = static_cast<std::int64_t>(plan_->width) * plan_->height;
  if (!input_) input_.reset(new (std::nothrow) float[static_cast<std::size_t>(std::max<std::int64_t>(pixels, 1))]);
  if (!input_) return false;
  std::copy(plane, plane + pixels, input_.get());
  return run(input_.get(), plane, true);
}

bool PlanBlur::run(const float* in, float* out, bool transposed) {
  const BlurPlan& plan = *plan_;
  const bool fast = computePath() == ComputePath::Fast;
  // The passes alternate between out and the spare plane, starting on the side that
  // leaves the last pass in out.
  const float* from = in;
  float* to = plan.passes % 2 == 1 ? out : spare_;
  if (!transposed && fast && plan.passes > 0) {
    float* other = to == out ? spare_ : out;
    if (blurPassesFast(in, to, other, plan.passes, plan)) return true;
  }
  for (std::int32_t pass = 0; pass < plan.passes; ++pass) {
    if (transposed) {
      if (!fast || !adjointPassFast(from, to, plan, *flipped_)) adjointPassReference(from, to, plan);
    } else if (!fast || !blurPassFast(from, to, plan)) {
      blurPassReference(from, to, plan);
    }
    from = to;
    to = to == out ? spare_ : out;
  }
  if (plan.passes == 0) std::copy(in, in + static_cast<std::int64_t>(plan.width) * plan.height, out);
  return true;
}

}  // namespace restore
