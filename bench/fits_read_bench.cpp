// Reading a 4096 x 4096 FITS image, the size the goals are set at, stored as 32-bit
// floats, as a camera's unsigned 16-bit frame (BZERO 32768) and tile-compressed (Rice,
// 16-bit). Each read goes from the file (in the page cache after the first) to the
// tool's pixels:
//   BM_ReadPix          cfitsio's fits_read_pix of the whole image into a vector, the
//                       library's own way, for scale;
//   BM_ReadInProcess    the tool's reader in this process (readImageInProcess);
//   BM_ReadThroughChild the tool's reader in its child process, the pixels handed back
//                       on the pipe (readImage), as every job reads.
// The tool once read a large image in bands on its threads, into memory handed over
// uncleared, and copied the pixels out of the child's memory (process_vm_readv) into
// room made while the child read. Medians of 5 to 7 on a busy machine, 8 threads, against
// these plain ways: through the child floats 15-28 ms against 121-134 ms, 16-bit
// 28-58 against 124-138 ms, compressed 114-149 against 208-230 ms; each of those ways
// alone earned 5 to 40 ms and all of them together about 0.1 s, some 8 to 10 % of a
// default run's 1.0 to 1.1 s on 15 threads, where a fast form has to earn 10 %. So they
// went, and cfitsio and the pipe carry the pixels alone.
#include <benchmark/benchmark.h>
#include <fitsio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_field.h"
#include "tool/input/read_image.h"
#include "tool/output/fits_output.h"

namespace {

struct Stored {
  const char* name;
  int bitpix;
  bool unsigned16;
  cli::Compression compression;
};

const Stored STORED[] = {{"float.fits", -32, false, cli::Compression::None},
                         {"u16.fits", 16, true, cli::Compression::None},
                         {"rice16.fits.fz", 16, true, cli::Compression::Rice}};

// The field in a camera's range, so that its 16-bit forms hold its shape.
const cli::Image& field4096() {
  static const cli::Image image = [] {
    cli::Image i;
    i.width = i.height = 4096;
    i.planes = 1;
    i.pixels = benchField(4096, 4096 * 4096 / 450);
    const float top = *std::max_element(i.pixels.begin(), i.pixels.end());
    for (float& v : i.pixels) v = v / top * 60000.0f + 500.0f;
    return i;
  }();
  return image;
}

// The three files, written once into a folder that lives as long as the program.
std::string fileFor(int which) {
  static const std::string folder = [] {
    char name[] = "/tmp/fits-read-bench-XXXXXX";
    return std::string(mkdtemp(name) ? name : "");
  }();
  static bool written[3] = {};
  const Stored& s = STORED[which];
  const std::string path = folder + "/" + s.name;
  if (!written[which] && !folder.empty()) {
    cli::PixelStorage storage;
    storage.bitpix = s.bitpix;
    storage.unsigned16 = s.unsigned16;
    storage.compression = s.compression;
    std::string error;
    written[which] = cli::writeFitsImage(path, field4096(), {"a benchmark's input"}, storage, error);
    if (!written[which]) std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
  }
  return written[which] ? path : std::string();
}

void cleanUp() {
  for (int which = 0; which < 3; ++which) {
    const std::string path = fileFor(which);
    if (path.empty()) continue;
    std::remove(path.c_str());
    if (which == 2) rmdir(path.substr(0, path.rfind('/')).c_str());
  }
}

void BM_ReadPix(benchmark::State& state) {
  const std::string path = fileFor(static_cast<int>(state.range(0)));
  if (path.empty()) {
    state.SkipWithError("no input");
    return;
  }
  for (auto _ : state) {
    fitsfile* f = nullptr;
    int status = 0, type = 0, anyNull = 0;
    fits_open_diskfile(&f, path.c_str(), READONLY, &status);
    if (STORED[state.range(0)].compression != cli::Compression::None) fits_movabs_hdu(f, 2, &type, &status);
    std::vector<float> pixels(std::size_t{4096} * 4096);
    long first[2] = {1, 1};
    fits_read_pix(f, TFLOAT, first, static_cast<LONGLONG>(pixels.size()), nullptr, pixels.data(), &anyNull,
                  &status);
    fits_close_file(f, &status);
    if (status) state.SkipWithError("cfitsio failed");
    benchmark::DoNotOptimize(pixels.data());
  }
}

template <bool child>
void BM_Read(benchmark::State& state) {
  const std::string path = fileFor(static_cast<int>(state.range(0)));
  if (path.empty()) {
    state.SkipWithError("no input");
    return;
  }
  for (auto _ : state) {
    cli::Image image;
    std::string error;
    const bool ok = child ? cli::readImage(path, "", image, error) : cli::readImageInProcess(path, "", image, error);
    if (!ok) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(image.pixels.data());
  }
}

void BM_ReadInProcess(benchmark::State& state) { BM_Read<false>(state); }
void BM_ReadThroughChild(benchmark::State& state) { BM_Read<true>(state); }
void args(benchmark::internal::Benchmark* b) {
  b->DenseRange(0, 2)->ArgName("stored")->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_ReadPix)->Apply(args);
BENCHMARK(BM_ReadInProcess)->Apply(args);
BENCHMARK(BM_ReadThroughChild)->Apply(args);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  cleanUp();
  return 0;
}
