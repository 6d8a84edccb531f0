#include "psf/blur.h"

#include <cstdint>
#include <memory>
#include <new>

#include "base/plugin_state.h"
#include "image/fast_path.h"
#include "image/plane.h"
#include "psf/blur_fast.h"
#include "psf/blur_plan.h"
#include "psf/blur_reference.h"

namespace {

// The fast pass unless the plain one is asked for (image/fast_path.h): the same bits
// either way. The plain pass also stands in when the fast one cannot get its work space.
void runBlurPass(const float* in, float* out, const BlurPlan& plan) {
  if (computePath() == ComputePath::Fast && blurPassFast(in, out, plan)) return;
  blurPassReference(in, out, plan);
}

}  // namespace

bool blurWithPsf(const float* src, float* dst, const PsfParams& params) {
  // About 40 KB of kernels: kept off the host's thread stack.
  const std::unique_ptr<BlurPlan> plan(new (std::nothrow) BlurPlan);
  if (!plan) return false;
  const Plane passInput = takeScratchPlane();
  if (passInput == nullptr) return false;
  planBlur(params, plugin.width, plugin.height, plugin.psfModel, *plan);

  const float* in = passInput;
  float* out = dst;
  if (computePath() == ComputePath::Fast && src != dst) {
    // The first pass reads the source itself and the passes alternate between dst and
    // the private plane, starting on the side that puts the last pass into dst: the
    // same passes over the same inputs, without a copy.
    in = src;
    out = plan->passes % 2 == 1 ? dst : passInput;
  } else {
    // The source is read only here, so dst may be src.
    copyPlane(src, passInput);
  }
  // Each pass reads the previous pass's output whole. Alternating the two planes gives
  // exactly that without copying the output back after every pass; only an even pass
  // count leaves the last output in the pass input, to be copied once.
  float* const other = out == dst ? passInput : dst;
  if (computePath() == ComputePath::Fast && plan->passes > 0 && blurPassesFast(in, out, other, plan->passes, *plan)) {
    in = plan->passes % 2 == 1 ? out : other;
  } else {
    for (std::int32_t pass = 0; pass < plan->passes; ++pass) {
      runBlurPass(in, out, *plan);
      in = out;
      out = out == dst ? passInput : dst;
    }
  }
  if (in != dst) copyPlane(in, dst);
  giveBackScratchPlane(passInput);
  return true;
}
