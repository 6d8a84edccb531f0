// The AVX-512 strip kernel: eight pixels a vector, their running sums held as doubles.
//
// Compiled with -mavx512f -mavx512vl -mfma and called only after the processor has been
// asked. The same operations per lane as the AVX2 kernel (one double FMA, then the sum
// rounded to float and back), so the same bits; what changes is the width and the
// register file. The round trip after every term puts some fifteen cycles between one
// term of a pixel and the next; with 32 registers a group keeps 24 independent vectors
// in flight, which leaves the kernel bound by the processor's throughput, not by that
// chain (AVX2's 16 registers hold 12).
//
// GCC 12's AVX-512 conversions fill their unused merge operand from a self-initialised
// variable (_mm512_undefined_pd), which its own -Wuninitialized then reports (GCC bug
// 105593, fixed in 13); the warning says nothing about this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "psf/blur_fast_strip.h"

namespace {

struct Avx512 {
  static constexpr std::int32_t LANES = 8;
  static constexpr std::int32_t MAX_VECTORS = 24;

  template <int U>
  static void block(const StripVector* v, const double* kd, std::size_t stride) {
    __m512d sum[U];
#pragma GCC unroll 24
    for (int u = 0; u < U; ++u) sum[u] = _mm512_setzero_pd();
    // The output lines asked for now, while the sums run: the stores at the end then find
    // them in the cache rather than each waiting on memory. Asked for to be written
    // (PREFETCHW, -mprfchw; every AVX-512 processor has it): with threads sharing the
    // planes, a line fetched only to be read often sits in other cores' caches too, and
    // the store must then wait again to take it from them.
#pragma GCC unroll 24
    for (int u = 0; u < U; ++u) __builtin_prefetch(v[u].out, 1, 3);
    for (int j = 0; j < 9; ++j) {
      const std::size_t row = static_cast<std::size_t>(j) * stride;
#pragma GCC unroll 9
      for (int i = 0; i < 9; ++i) {
        const __m512d k = _mm512_set1_pd(kd[j * 9 + i]);
#pragma GCC unroll 24
        for (int u = 0; u < U; ++u) {
          const __m512d t = _mm512_fmadd_pd(k, _mm512_loadu_pd(v[u].src + row + i), sum[u]);
          sum[u] = _mm512_cvtps_pd(_mm512_cvtpd_ps(t));
        }
      }
    }
#pragma GCC unroll 24
    for (int u = 0; u < U; ++u) _mm256_storeu_ps(v[u].out, _mm512_cvtpd_ps(sum[u]));
  }
};

}  // namespace

void blurStripAvx512(const double* src, std::size_t stride, std::int32_t rows, std::int32_t n,
                     const double* kd, float* out, std::size_t outStride) {
  // A strip narrower than one vector: the AVX2 kernel's four lanes still fit it.
  if (n < Avx512::LANES) {
    blurStripAvx2(src, stride, rows, n, kd, out, outStride);
    return;
  }
  blurStripVectors<Avx512>(src, stride, rows, n, kd, out, outStride);
}
