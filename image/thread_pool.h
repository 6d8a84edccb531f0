// A small pool of persistent worker threads for data-parallel loops.
//
// The call is synchronous: the calling thread takes a share of the work and returns only
// when every index is done. Indices are handed out one at a time from a shared counter,
// so which thread runs an index varies from run to run; callers make each index write
// its own disjoint part of the output, which makes the result independent of that.
#pragma once

#include <cstdint>

// The most threads a call uses, whatever it asks for.
constexpr std::int32_t MAX_POOL_THREADS = 256;

// slot says which of the call's threads runs the index: 0 for the caller, 1 ... threads - 1
// for the workers, so that each can use scratch memory of its own.
using ParallelTask = void (*)(void* context, std::int32_t index, std::int32_t slot);

// Runs task(context, index, slot) for every index in [0, count) on up to `threads`
// threads, the caller included. Workers are started on first need and kept for later
// calls until stopWorkers. Calls from several threads at once are served one after another.
void runParallel(std::int32_t count, std::int32_t threads, ParallelTask task, void* context);

// Ends every worker and waits for its thread to exit; the next parallel call starts them
// anew. A library that a host may unload calls it before returning to the host, so that
// no thread of its own outlives the call (and none has to be joined under the loader
// lock). Never call it from inside a task.
void stopWorkers();

#ifndef _WIN32
// The pool's own account of where its threads' time goes, for benchmarks: the parallel
// calls of more than one thread since accounting began or was last taken. A thread of a
// call is, at every moment of the call, waking (posted, not yet running tasks), busy
// running them, or done and waiting for the others; so, call by call,
// threads x call time = waking + busy + waiting.
struct PoolAccount {
  std::int64_t calls = 0;
  double callSeconds = 0.0;    // the callers' time inside the calls
  double threadSeconds = 0.0;  // each call's time times its threads
  double wakingSeconds = 0.0;
  double busySeconds = 0.0;
  double busyCpuSeconds = 0.0;  // processor time while busy: unlike the rest, not stretched
                                // by other work that takes the processors meanwhile
  double waitingSeconds = 0.0;
};

// Starts accounting (the clocks are read only while it is on) from zero.
void startPoolAccounting();
// The account since it started or was last taken, and a fresh one from here on.
PoolAccount takePoolAccount();
#endif

// The number of hardware threads this process may run on, at least 1.
std::int32_t hardwareThreads();

// How many threads the fast passes ask for is one of the switches of image/fast_path.h.

// The same for any callable taking an index and a slot.
template <class F>
void parallelFor(std::int32_t count, std::int32_t threads, F& body) {
  runParallel(
      count, threads,
      [](void* context, std::int32_t index, std::int32_t slot) {
        (*static_cast<F*>(context))(index, slot);
      },
      &body);
}
