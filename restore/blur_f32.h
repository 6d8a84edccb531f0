// The restoration's own blur: the engine's fitted PSF, tile by tile, as a rotated elliptical
// Gaussian with the engine's second moments, applied in float32. Not the plug-in's
// arithmetic (psf/ stays that); this one only has to be fast and to equal itself.
//
// Per tile of the engine's grid the PSF is two passes: one along x, then one along the
// sheared line (mu k, k), k = -R .. R, whose non-integer x positions are split between
// their two neighbouring columns. The shear gives the covariance's xy term, the line's
// weights its yy term, the x pass what is left of xx after the split's own spread. Both
// passes read with clamped coordinates, as the engine's passes do.
//
// What every path gives, bit for bit, defined by the plain loops of blur_f32.cpp:
//   forward:  each output pixel is, in the order of its tile's tap list, the first tap's
//             product and then each further product added, every product and sum a float
//             operation (no fused multiply-add);
//   adjoint:  the exact transpose. Each pixel of the padded plane collects, starting from
//             +0, the products of the taps that reach it from the pixels of each tile, in
//             ascending tile order (row of tiles, then column) and tap order; the padded
//             plane is then folded onto its clamped pixels: per row the pixel itself, then
//             the columns left of the image from -1 outward, then those right of it; per
//             output pixel its own row, then the rows above from -1 outward, then those
//             below.
// The SIMD forms compute every pixel as one lane with exactly those operations; threads
// split the rows, each pixel written by one of them. So the result does not depend on the
// instruction set or the number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/plugin_state.h"
#include "psf/blur_plan.h"
#include "psf/params.h"
#include "restore/blur_op.h"

namespace restore {

// Second moments in pixels squared.
struct Moments {
  double xx = 0, xy = 0, yy = 0;
};

// One pass of one tile: output (x, y) reads input (x + dx, y + dy) with weight w.
struct Taps {
  std::vector<std::int32_t> dx, dy;
  std::vector<float> w;
  std::int32_t dxMin = 0, dxMax = 0, dyMin = 0, dyMax = 0;
};

struct BlurF32Plan {
  std::int32_t width = 0, height = 0;
  TileRect tiles[TILE_COUNT][TILE_COUNT];  // the engine's tiles, [ty][tx]
  Taps pass[2][TILE_COUNT][TILE_COUNT];    // [0]: along x, [1]: along the sheared line
  std::int32_t marginX[2] = {0, 0};        // the largest |dx| and |dy| of each pass
  std::int32_t marginY[2] = {0, 0};
  Moments engine[TILE_COUNT][TILE_COUNT];   // the engine's PSF at each tile (its passes)
  Moments applied[TILE_COUNT][TILE_COUNT];  // this blur's, computed from its float taps
  std::vector<std::int32_t> rowTile, colTile;  // the tile row of each y, column of each x
};

// The second moments of the engine's PSF at a tile: `passes` passes of its kernel.
Moments engineMoments(const TileKernel& kernel, std::int32_t passes);

// Plans the blur for a geometry from the engine's plan of the same fields (planBlur).
// False when the geometry is empty or the plan cannot be allocated.
bool planBlurF32(const BlurPlan& engine, BlurF32Plan& plan);

// The plain passes: out = the pass applied to in, and out = its transpose applied to in.
// out != in; both width * height.
void passReference(const BlurF32Plan& plan, int pass, const float* in, float* out);
void passAdjointReference(const BlurF32Plan& plan, int pass, const float* in, float* out);

// The instruction set of the fast passes. Reference forces the plain loops; Scalar is the
// fast driver with plain C++ row loops.
enum class BlurF32Isa : std::int32_t { Auto = 0, Reference = 1, Scalar = 2, Avx2 = 3, Avx512 = 4 };

// Overrides the environment: DECONV_BLUR_F32=reference|scalar|avx2|avx512 (any other value or
// none: the widest set the processor has); DECONV_BLUR=reference (image/fast_path.h) forces
// the plain loops here too.
void setBlurF32Isa(BlurF32Isa isa);
// The set the passes really use: the one asked for, stepped down to what this processor
// and build run.
BlurF32Isa blurF32Isa();
const char* blurF32IsaName(BlurF32Isa isa);
// "avx512, 4 threads", for a benchmark's or a tool's report.
std::string describeBlurF32();

// One pass, forward (adjoint false) or transposed, on the chosen path over
// computeThreads() threads (image/fast_path.h). False, with out untouched, when its work
// space cannot be had.
bool runPass(const BlurF32Plan& plan, int pass, bool adjoint, const float* in, float* out);

// The blur for one geometry and set of PSF fields: the fast forms run both passes band by
// band, the plain loops through a plane of their own (allocated at their first call). One
// call at a time per object.
class BlurF32 final : public BlurOperator {
 public:
  // For the fields as the engine plans them; nullptr when the plan cannot be allocated.
  static std::unique_ptr<BlurF32> create(const PsfParams& params, std::int32_t width,
                                         std::int32_t height, PsfModel model);
  // The same Gaussians for any plan of tile kernels (the engine's, or a correction plan
  // of restore/centre_plan.h): each tile's second moments, its passes included.
  static std::unique_ptr<BlurF32> create(const BlurPlan& plan);

  // out = H in (out != in). False, out untouched, when work space cannot be had.
  bool forward(const float* in, float* out) override;
  // out = H^T in, the exact transpose of forward (out != in).
  bool adjoint(const float* in, float* out) override;
  // The same over its input, with no plane of its own on the fast forms (stripes of rows
  // in a buffer instead).
  bool adjointInPlace(float* plane) override;

  std::int32_t width() const override { return plan_->width; }
  std::int32_t height() const override { return plan_->height; }
  const BlurF32Plan& plan() const { return *plan_; }

 private:
  BlurF32() = default;
  bool usePlainPasses();
  std::unique_ptr<BlurF32Plan> plan_;
  std::vector<float> scratch_;
};

}  // namespace restore
