// The FITS writer on a 4096 x 4096 result, the size the goals are set at. Each
// iteration writes a new file in a temporary folder (a fresh file's pages are part of
// what writing costs) and removes it. A writer of the tool's own (the pixels made
// big-endian over threads, written in order) took 19 ms against cfitsio's 39 ms for
// floats, 68 against 73 ms for 16-bit integers (medians of 7, a busy machine): some
// 20 ms of a default run's 9 s on 8 threads, so it went, and cfitsio writes alone.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/large_pages.h"
#include "bench/bench_field.h"
#include "tool/output/fits_output.h"

namespace {

const cli::Image& result4096() {
  static const cli::Image image = [] {
    cli::Image i;
    i.width = i.height = 4096;
    i.planes = 1;
    i.pixels = benchField(4096, 4096 * 4096 / 450);
    return i;
  }();
  return image;
}

void BM_WriteFits(benchmark::State& state) {
  const int bitpix = static_cast<int>(state.range(0));
  const cli::Image& image = result4096();
  largeBufferThreads() = static_cast<std::int32_t>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));  // as the tool sets it
  char folder[] = "/tmp/fits-write-bench-XXXXXX";
  if (!mkdtemp(folder)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string path = std::string(folder) + "/out.fits";
  cli::PixelStorage storage;
  storage.bitpix = bitpix;
  const std::vector<std::string> history = {"deconvolve: a benchmark's result"};
  for (auto _ : state) {
    std::string error;
    if (!cli::writeFitsImage(path, image, history, storage, error)) state.SkipWithError(error.c_str());
    state.PauseTiming();
    std::remove(path.c_str());
    state.ResumeTiming();
  }
  rmdir(folder);
  largeBufferThreads() = 1;
}


}  // namespace

BENCHMARK(BM_WriteFits)->Arg(-32)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
