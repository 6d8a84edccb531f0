// What the DLL pays for its workers: they start at the first parallel pass of an
// activation and are joined before pi_activate returns. One round here is one parallel
// call on a started pool followed by stopWorkers, against the same call on a pool kept
// from round to round; the difference is the start and the join of the workers.
//
//   pool_bench [--threads N] [--rounds R]
//
// Built for both targets: natively, and as a static Windows program that runs under Wine
// (where the threads are Wine's), since the DLL's figure is the one that matters. It
// prints the median and the quartiles of each kind of round, in microseconds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "image/thread_pool.h"

namespace {

std::atomic<std::int64_t> sink{0};

void touch(void*, std::int32_t index, std::int32_t) { sink.fetch_add(index, std::memory_order_relaxed); }

struct Spread {
  double low, median, high;
};

Spread quartiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return {v[n / 4], v[n / 2], v[(3 * n) / 4]};
}

double microsecondsOf(std::int32_t threads, bool stopAfter) {
  const auto start = std::chrono::steady_clock::now();
  // As many indices as threads, so that every worker takes part.
  runParallel(threads * 4, threads, touch, nullptr);
  if (stopAfter) stopWorkers();
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::micro>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::int32_t threads = hardwareThreads();
  int rounds = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--threads") == 0) threads = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: pool_bench [--threads N] [--rounds R]\n");
      return 2;
    }
  }
  if (threads < 2 || rounds < 4) {
    std::fprintf(stderr, "pool_bench: at least 2 threads and 4 rounds\n");
    return 2;
  }

  // Alternated, so that a change of the machine's load falls on both kinds alike.
  std::vector<double> kept, restarted;
  for (int r = 0; r < rounds; ++r) {
    microsecondsOf(threads, false);  // the pool started, untimed
    kept.push_back(microsecondsOf(threads, false));
    stopWorkers();
    restarted.push_back(microsecondsOf(threads, true));
  }
  const Spread k = quartiles(kept), s = quartiles(restarted);
  std::printf("threads %d, rounds %d (microseconds: median [quartiles])\n", threads, rounds);
  std::printf("  parallel call, pool kept:             %8.1f [%.1f .. %.1f]\n", k.median, k.low, k.high);
  std::printf("  parallel call with start and join:    %8.1f [%.1f .. %.1f]\n", s.median, s.low, s.high);
  std::printf("  start and join of %d workers:         %8.1f\n", threads - 1, s.median - k.median);
  return 0;
}
