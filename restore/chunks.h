// Element-wise passes over a plane in fixed chunks, whatever the thread count, so that
// sums made chunk by chunk and added in chunk order come out the same however the
// chunks are shared among the threads.
#pragma once

#include <algorithm>
#include <cstdint>

#include "image/fast_path.h"
#include "image/thread_pool.h"

namespace restore {

constexpr std::int64_t PLANE_CHUNK = 1 << 16;

inline std::int32_t chunkCount(std::int64_t pixels) {
  return static_cast<std::int32_t>((pixels + PLANE_CHUNK - 1) / PLANE_CHUNK);
}

// body(chunk, begin, end) over [0, pixels), the chunks over the fast path's threads.
template <class F>
void forChunks(std::int64_t pixels, F&& body) {
  auto task = [&](std::int32_t c, std::int32_t) {
    const std::int64_t begin = c * PLANE_CHUNK;
    body(c, begin, std::min(begin + PLANE_CHUNK, pixels));
  };
  parallelFor(chunkCount(pixels), pathThreads(), task);
}

// The same with the slot of the thread that runs the chunk, below pathThreads(), for
// work space of its own.
template <class F>
void forChunksWithSlot(std::int64_t pixels, F&& body) {
  auto task = [&](std::int32_t c, std::int32_t slot) {
    const std::int64_t begin = c * PLANE_CHUNK;
    body(c, slot, begin, std::min(begin + PLANE_CHUNK, pixels));
  };
  parallelFor(chunkCount(pixels), pathThreads(), task);
}

}  // namespace restore
