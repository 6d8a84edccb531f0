// The fast path's switches, in one place: whether the blur, the erosion and the
// element-wise passes take their fast forms or the plain reference loops, which
// instruction set the fast blur uses, and how many threads the fast passes spread over.
// Both paths give the same bits; the switches exist to compare them and to measure.
//
// They start from the environment, read once, at the first use of any of them:
//   DECONV_BLUR=reference          the plain path everywhere
//   DECONV_BLUR=scalar|sse2|avx2|avx512
//                                  the fast path with that instruction set, or the widest
//                                  below it that the processor and the build have (any
//                                  other value, or none: the fast path, the widest set)
//   DECONV_THREADS=N               N threads, 1 to 4096 (0, unset or invalid: all hardware
//                                  threads)
// A setter overrides the environment for the rest of the process.
#pragma once

#include <cstdint>

enum class ComputePath : std::int32_t {
  Fast = 0,       // SIMD and threads (the default)
  Reference = 1,  // the plain single-threaded loops
};

// The instruction set of the fast blur. Auto picks the widest the processor has.
enum class SimdIsa : std::int32_t {
  Auto = 0,
  Scalar = 1,  // plain C++, unclamped in the interior
  Sse2 = 2,
  Avx2 = 3,    // AVX2 with FMA; native builds only
  Avx512 = 4,  // AVX-512F/VL with FMA; native builds only
};

void setComputePath(ComputePath path);
ComputePath computePath();

// As asked for; the blur resolves it against the processor (psf/blur_fast.h, blurIsa).
void setSimdIsa(SimdIsa isa);
SimdIsa requestedSimdIsa();

// 0 = all hardware threads.
void setComputeThreads(std::int32_t threads);
std::int32_t computeThreads();  // resolved, at least 1; the plain path uses one whatever it says
// The threads a pass spreads over: computeThreads() on the fast path, one on the plain
// path. Every parallel pass asks this, so that the plain path stays on one thread.
std::int32_t pathThreads();

// The lower-case name of an instruction set: "auto", "scalar", "sse2", "avx2",
// "avx512".
const char* simdIsaName(SimdIsa isa);
