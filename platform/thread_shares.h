// A range cut into equal shares, one a thread, for work that is not the pool's: the
// system's clearing of new pages, a library's reading on handles of its own, copies out
// of another process, passes that run while another thread holds the pool. Each share
// runs on a thread started for it, the first on the caller; where no thread can be
// started, the caller runs the rest itself. A share that throws (memory short) does so
// on the caller, once every thread has been joined: an exception left on a thread of its
// own would end the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

// The first exception of any of a call's threads, kept to be thrown again on the caller
// once they are all done. Claimed by one thread only, so that no lock is needed; read
// only after the threads have been joined (or the pool's call has returned).
struct ThreadFailure {
  std::atomic<bool> claimed{false};
  std::exception_ptr first;

  // Runs work(), keeping what it throws.
  template <class Work>
  void guard(Work&& work) noexcept {
    try {
      work();
    } catch (...) {
      if (!claimed.exchange(true)) first = std::current_exception();
    }
  }
  bool failed() const { return claimed.load(std::memory_order_relaxed); }
  void rethrow() const {
    if (first) std::rethrow_exception(first);
  }
};

// share(from) for from = begin, begin + step, ... below end; returns once every one has,
// or throws what the first share to fail threw, once every one has ended.
template <class Share>
void runShares(std::uintptr_t begin, std::uintptr_t end, std::uintptr_t step, Share share) {
  if (begin >= end) return;
  ThreadFailure failure;
  const auto guarded = [&failure, &share](std::uintptr_t from) { failure.guard([&] { share(from); }); };
  std::vector<std::thread> helpers;
  std::uintptr_t from = begin + step;  // the caller takes the first share
  try {
    helpers.reserve(static_cast<std::size_t>((end - from + step - 1) / step));
    for (; from < end; from += step) helpers.emplace_back(guarded, from);
  } catch (...) {
    // No thread (or no room to note one) to be had: the rest run here.
  }
  for (; from < end; from += step) guarded(from);
  guarded(begin);
  for (std::thread& helper : helpers) helper.join();
  failure.rethrow();
}

// How many threads started for a loop over `chunks` chunks are worth it: at least four
// chunks a thread (starting one costs about what a few chunks do), at most `most`, and
// never fewer than one, the caller.
inline std::int32_t threadsForChunks(std::size_t chunks, std::int32_t most) {
  if (most <= 1 || chunks < 8) return 1;
  const std::size_t useful = chunks / 4;
  return useful < static_cast<std::size_t>(most) ? static_cast<std::int32_t>(useful) : most;
}

// body(index, slot) for every index in [0, count), taken one after another from a shared
// counter by `threads` threads started for the call (slot 0 the caller): the pool's
// parallelFor for a loop that must not wait for the pool, which serves one caller at a
// time. Each index writes its own part of the output, so which thread runs it changes
// nothing.
template <class Body>
void runIndexed(std::int32_t count, std::int32_t threads, Body body) {
  if (count <= 0) return;
  const std::int32_t used = threads < 1 ? 1 : threads < count ? threads : count;
  std::atomic<std::int32_t> next{0};
  runShares(0, static_cast<std::uintptr_t>(used), 1, [&next, count, &body](std::uintptr_t slot) {
    for (std::int32_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;)
      body(i, static_cast<std::int32_t>(slot));
  });
}
