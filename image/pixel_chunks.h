// Element-wise work over a plane, cut into fixed chunks of pixels and spread over the
// thread pool. Pixel i of an element-wise pass depends only on element i of its inputs,
// so the split cannot change a bit; the plain path (image/fast_path.h) runs the whole
// range in one call on the calling thread.
#pragma once

#include <cstdint>

#include "image/fast_path.h"
#include "image/thread_pool.h"

constexpr std::int64_t CHUNK_PIXELS = std::int64_t{1} << 16;

// body(begin, end) for consecutive ranges covering [0, n).
template <class Body>
void forEachChunk(std::int64_t n, Body body) {
  const std::int32_t threads = pathThreads();
  if (threads <= 1 || n < 4 * CHUNK_PIXELS) {
    body(std::int64_t{0}, n);
    return;
  }
  const auto chunks = static_cast<std::int32_t>((n + CHUNK_PIXELS - 1) / CHUNK_PIXELS);
  auto chunk = [&](std::int32_t index, std::int32_t) {
    const std::int64_t begin = index * CHUNK_PIXELS;
    body(begin, begin + CHUNK_PIXELS < n ? begin + CHUNK_PIXELS : n);
  };
  parallelFor(chunks, threads, chunk);
}
