// The fast blur pass: the same results as blurPassReference, bit for bit, from SIMD
// kernels spread over a pool of threads.
//
// The contract, and what keeps it:
//   - every output pixel is one SIMD lane and sums its 81 terms in the reference's order
//     (j outer, i inner), starting from +0, rounding the running sum to float after every
//     term. Neighbouring pixels of a tile share one kernel, so a vector of pixels shares
//     one broadcast weight per term and no pixel's sum is ever reordered;
//   - a float times a float is exact in double, so a double fused multiply-add rounds
//     exactly like the reference's double multiply and then add. A float FMA would not;
//   - rows outside the image are clamped by choosing the row pointers, which is what the
//     clamped read does; only columns within four pixels of the left or right edge need
//     clamped reads, and they take the scalar loop;
//   - each thread writes a disjoint set of output pixels and reads only the pass input,
//     so the split over threads cannot change a bit.
// One caveat no x86 compiler lets us keep: when two NaNs of different sign or payload
// meet in one addition, the result takes one of them by operand order, which compilers
// swap freely. A NaN stays a NaN on every path; only which NaN may differ.
#pragma once

#include <cstdint>

#include "psf/psf.h"

enum class BlurPath : std::int32_t {
  Fast = 0,       // SIMD and threads (the default)
  Reference = 1,  // blurPassReference, the plain loop
};

// Which instruction set the fast pass uses. Auto picks the widest the processor has.
enum class BlurIsa : std::int32_t {
  Auto = 0,
  Scalar = 1,  // plain C++, unclamped in the interior
  Sse2 = 2,
  Avx2 = 3,    // AVX2 with FMA; native builds only
};

// The switches below start from the environment, read once at first use:
//   DECONV_BLUR=reference   the plain path, for the erosion too (image/filters_fast.h);
//                           any other value, or none: the fast path
//   DECONV_BLUR=scalar|sse2|avx2   the fast path with that instruction set
//   DECONV_THREADS=N        N threads (0, unset or invalid: all hardware threads)
// A setter overrides the environment for the rest of the process. setBlurPath sets the
// erosion's path as well.
void setBlurPath(BlurPath path);
BlurPath blurPath();
void setBlurIsa(BlurIsa isa);
// The instruction set the fast pass really uses: Auto resolved, and Avx2 stepped down to
// Sse2 where the processor or the build lacks it.
BlurIsa blurIsa();
// 0 = all hardware threads.
void setBlurThreads(std::int32_t threads);
std::int32_t blurThreads();  // resolved, at least 1

// One pass as blurPassReference defines it (out != in), on the chosen path.
void runBlurPassSelected(const float* in, float* out, const BlurPlan& plan);

// One pass on the fast path with the current instruction set and thread count.
void blurPassFast(const float* in, float* out, const BlurPlan& plan);
