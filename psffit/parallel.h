// The plug-in's pool for the fit's loops, whose bodies allocate (Ceres's problems, the
// search's scratch) and so may throw where memory runs short. An exception on a pool
// worker would end the process; here it is kept, the indices not yet begun are passed
// over, and it is thrown again on the caller once the call has returned, where the
// tool's front ends turn it into "memory ran short".
#pragma once

#include <cstdint>

#include "image/thread_pool.h"
#include "platform/thread_shares.h"

namespace psffit {

template <class F>
void parallelForOrThrow(std::int32_t count, std::int32_t threads, F& body) {
  ThreadFailure failure;
  auto guarded = [&failure, &body](std::int32_t index, std::int32_t slot) {
    if (!failure.failed()) failure.guard([&] { body(index, slot); });
  };
  parallelFor(count, threads, guarded);
  failure.rethrow();
}

}  // namespace psffit
