/*
 * Holds three process-wide atomics that the setters store and the getters load. The first call
 * that touches any of them builds all three from the environment, so a setter's value always lands
 * on top. Each is read separately, so a change during a pass may reach only its later reads.
 */
#include "image/fast_path.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "image/thread_pool.h"

namespace {

struct Switches {
  std::atomic<std::int32_t> path{static_cast<std::int32_t>(ComputePath::Fast)};
  std::atomic<std::int32_t> isa{static_cast<std::int32_t>(SimdIsa::Auto)};
  std::atomic<std::int32_t> threads{0};

  Switches() {
    if (const char* blur = std::getenv("DECONV_BLUR")) {
      // Choosing the reference path leaves isa at Auto, so a later setComputePath(Fast) runs with
      // the widest set.
      if (std::strcmp(blur, "reference") == 0)
        path = static_cast<std::int32_t>(ComputePath::Reference);
      else if (std::strcmp(blur, "scalar") == 0)
        isa = static_cast<std::int32_t>(SimdIsa::Scalar);
      else if (std::strcmp(blur, "sse2") == 0)
        isa = static_cast<std::int32_t>(SimdIsa::Sse2);
      else if (std::strcmp(blur, "avx2") == 0)
        isa = static_cast<std::int32_t>(SimdIsa::Avx2);
      else if (std::strcmp(blur, "avx512") == 0)
        isa = static_cast<std::int32_t>(SimdIsa::Avx512);
    }
    if (const char* count = std::getenv("DECONV_THREADS")) {
      char* end = nullptr;
      const long n = std::strtol(count, &end, 10);
      // The whole string must be a number: "8" passes, "8x" and "" do not. Overflow makes strtol
      // return LONG_MAX or LONG_MIN, which the range check rejects before the narrowing cast.
      if (end != count && *end == '\0' && n > 0 && n <= 4096) threads = static_cast<std::int32_t>(n);
    }
  }
};

Switches& switches() {
  static Switches s;
  return s;
}

}  // namespace

void setComputePath(ComputePath path) { switches().path = static_cast<std::int32_t>(path); }

ComputePath computePath() { return static_cast<ComputePath>(switches().path.load()); }

void setSimdIsa(SimdIsa isa) { switches().isa = static_cast<std::int32_t>(isa); }

SimdIsa requestedSimdIsa() { return static_cast<SimdIsa>(switches().isa.load()); }

void setComputeThreads(std::int32_t threads) { switches().threads = threads > 0 ? threads : 0; }

std::int32_t computeThreads() {
  const std::int32_t n = switches().threads.load();
  // Zero is resolved at each call, so hardwareThreads() is asked afresh.
  return n > 0 ? n : hardwareThreads();
}

std::int32_t pathThreads() { return computePath() == ComputePath::Fast ? computeThreads() : 1; }

const char* simdIsaName(SimdIsa isa) {
  switch (isa) {
    case SimdIsa::Scalar:
      return "scalar";
    case SimdIsa::Sse2:
      return "sse2";
    case SimdIsa::Avx2:
      return "avx2";
    case SimdIsa::Avx512:
      return "avx512";
    default:
      return "auto";
  }
}
