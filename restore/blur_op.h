// The blur the restoration iterates with, behind two calls: the forward blur and its
// adjoint, on float planes of one geometry. The engine's tile kernels are one such blur;
// any other form of the same operator (a faster one, in other precision) plugs in here.
#pragma once

#include <cstdint>
#include <memory>

#include "psf/blur_plan.h"

namespace restore {

class BlurOperator {
 public:
  virtual ~BlurOperator() = default;
  virtual std::int32_t width() const = 0;
  virtual std::int32_t height() const = 0;
  // out = H in, and out = H^T in (out != in). False, with out undefined, when work space
  // cannot be had.
  virtual bool forward(const float* in, float* out) = 0;
  virtual bool adjoint(const float* in, float* out) = 0;
  // plane = H^T plane, the values adjoint gives into another plane. This one goes through
  // a plane of its own for the call; a blur that needs none says so by overriding it.
  virtual bool adjointInPlace(float* plane);
};

// The engine's tile kernels do not sum to 1 (the bilinear turn of a kernel off the axes
// gains a few per cent a pass): scaled here so that each does, which keeps the shape the
// PSF fit matched (the fit sees normalised moments) and makes the blur keep light.
void normaliseKernels(BlurPlan& plan);

// The transpose of one pass of blurPassReference: out[p] = the sum over the pass's
// outputs q of the weight with which q read p, times in[q]. A source tile's kernel
// flipped, gathered in the forward pass's order of terms (j outer, i inner, rounded to
// float after each) over a window grown by the clamped edge; pixels on the edge then add
// the reads that the clamp folded onto them, in raster order of the folded positions.
void adjointPassReference(const float* in, float* out, const BlurPlan& plan);
// The same bits: the forward fast pass on the flipped kernels (flipPlan) wherever a
// pixel's window lies inside its own tile, the plain sum on the strips along tile borders
// and edges. False, with out undefined, when the fast pass has no work space.
void flipPlan(const BlurPlan& plan, BlurPlan& flipped);
bool adjointPassFast(const float* in, float* out, const BlurPlan& plan, const BlurPlan& flipped);

// The plan's passes, forward and transposed; the plain or the fast pass as
// image/fast_path.h says.
class PlanBlur final : public BlurOperator {
 public:
  // False-y (null) when its planes cannot be allocated.
  static std::unique_ptr<PlanBlur> make(const BlurPlan& plan);
  ~PlanBlur() override;
  std::int32_t width() const override { return plan_->width; }
  std::int32_t height() const override { return plan_->height; }
  std::int32_t passes() const { return plan_->passes; }
  const BlurPlan& plan() const { return *plan_; }
  bool forward(const float* in, float* out) override;
  bool adjoint(const float* in, float* out) override;
  // Through a plane of its own, kept from its first call on for the next.
  bool adjointInPlace(float* plane) override;

 private:
  PlanBlur() = default;
  bool run(const float* in, float* out, bool transposed);
  std::unique_ptr<BlurPlan> plan_;
  std::unique_ptr<BlurPlan> flipped_;
  float* spare_ = nullptr;
  std::unique_ptr<float[]> input_;  // adjointInPlace's copy of its input
};

}  // namespace restore
