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
#include <string>

#include "image/fast_path.h"
#include "psf/blur_plan.h"

// The instruction set the fast pass really uses: the one asked for (image/fast_path.h)
// with Auto resolved to the widest there is, and Avx512 or Avx2 stepped down to the widest
// below it where the processor or the build lacks it.
SimdIsa blurIsa();

// One pass as blurPassReference defines it (out != in), on the fast path with the current
// instruction set and thread count. False, with out untouched, when its few hundred
// kilobytes of work space cannot be had; the plain pass gives the same bits without them.
bool blurPassFast(const float* in, float* out, const BlurPlan& plan);

// `passes` passes, each reading the one before: pass 0 reads src, and pass p writes
// `even` for even p and `odd` for odd p (src may be odd, never even). The same bits as
// blurPassFast pass by pass, without a barrier between the passes. False, with nothing
// written, when its work space cannot be had.
bool blurPassesFast(const float* src, float* even, float* odd, std::int32_t passes, const BlurPlan& plan);

// The path the blur takes as the switches stand, for a benchmark's or a tool's report:
// "fast (avx512, 15 threads)" or "reference (1 thread)".
std::string describeComputePath();
