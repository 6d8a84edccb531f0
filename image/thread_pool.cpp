#include "image/thread_pool.h"

#include <atomic>
#include <cstdlib>
#include <new>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <sched.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>
#endif

namespace {

// The locks and signals, on the threads of the platform. The 32-bit Windows build uses
// the system's own primitives, so it needs neither a threads runtime DLL nor a compiler
// built with one.
#ifdef _WIN32
struct Mutex {
  SRWLOCK lock = SRWLOCK_INIT;
};
struct Guard {
  Mutex& m;
  explicit Guard(Mutex& mutex) : m(mutex) { AcquireSRWLockExclusive(&m.lock); }
  ~Guard() { ReleaseSRWLockExclusive(&m.lock); }
};
struct Condition {
  CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
  void wait(Guard& g) { SleepConditionVariableSRW(&cv, &g.m.lock, INFINITE, 0); }
  void notifyAll() { WakeAllConditionVariable(&cv); }
};
#else
struct Mutex {
  std::mutex lock;
};
struct Guard {
  std::unique_lock<std::mutex> held;
  explicit Guard(Mutex& mutex) : held(mutex.lock) {}
};
struct Condition {
  std::condition_variable cv;
  void wait(Guard& g) { cv.wait(g.held); }
  void notifyAll() { cv.notify_all(); }
};
#endif

struct Pool {
  Mutex callers;  // one job at a time
  Mutex mutex;    // guards everything below except `next`
  Condition wake;
  Condition finished;

  ParallelTask task = nullptr;
  void* context = nullptr;
  std::int32_t count = 0;
  std::atomic<std::int32_t> next{0};
  std::int32_t helpers = 0;  // workers 0 .. helpers - 1 take part in the current job
  std::int32_t busy = 0;     // of those, the ones not done yet
  std::uint64_t generation = 0;
  bool stopping = false;
  std::int32_t started = 0;
#ifdef _WIN32
  HANDLE threads[MAX_POOL_THREADS] = {};
#else
  std::vector<std::thread> threads;
  ~Pool() { joinWorkers(); }
#endif

  // Tells every worker to return and waits until each thread has ended.
  void joinWorkers() {
    {
      Guard g(mutex);
      stopping = true;
    }
    wake.notifyAll();
#ifdef _WIN32
    for (std::int32_t i = 0; i < started; ++i) {
      WaitForSingleObject(threads[i], INFINITE);
      CloseHandle(threads[i]);
      threads[i] = nullptr;
    }
#else
    for (std::thread& t : threads) t.join();
    threads.clear();
#endif
    started = 0;
    Guard g(mutex);
    stopping = false;
  }
};

void drain(Pool& pool, std::int32_t slot) {
  for (;;) {
    const std::int32_t index = pool.next.fetch_add(1, std::memory_order_relaxed);
    if (index >= pool.count) return;
    pool.task(pool.context, index, slot);
  }
}

// `seen` is the generation current when the worker was created: a worker that gets to
// run only after the next job was posted must still take part in it.
void workerLoop(Pool& pool, std::int32_t id, std::uint64_t seen) {
  Guard g(pool.mutex);
  for (;;) {
    while (!pool.stopping && pool.generation == seen) pool.wake.wait(g);
    if (pool.stopping) return;
    seen = pool.generation;
    if (id >= pool.helpers) continue;
#ifdef _WIN32
    ReleaseSRWLockExclusive(&pool.mutex.lock);
    drain(pool, id + 1);
    AcquireSRWLockExclusive(&pool.mutex.lock);
#else
    g.held.unlock();
    drain(pool, id + 1);
    g.held.lock();
#endif
    if (--pool.busy == 0) pool.finished.notifyAll();
  }
}

#ifdef _WIN32
struct WorkerStart {
  Pool* pool;
  std::int32_t id;
  std::uint64_t seen;
};

DWORD WINAPI workerEntry(LPVOID argument) {
  WorkerStart start = *static_cast<WorkerStart*>(argument);
  delete static_cast<WorkerStart*>(argument);
  workerLoop(*start.pool, start.id, start.seen);
  return 0;
}

bool startWorker(Pool& pool, std::int32_t id) {
  WorkerStart* start = new WorkerStart{&pool, id, pool.generation};
  HANDLE thread = CreateThread(nullptr, 0, workerEntry, start, 0, nullptr);
  if (thread == nullptr) {
    delete start;
    return false;
  }
  pool.threads[id] = thread;
  return true;
}
#else
bool startWorker(Pool& pool, std::int32_t id) {
  try {
    const std::uint64_t seen = pool.generation;
    pool.threads.emplace_back([&pool, id, seen] { workerLoop(pool, id, seen); });
  } catch (...) {
    return false;
  }
  return true;
}
#endif

// In the DLL the workers block inside the library, so none may be left when it unloads;
// nor can they be joined then, under the loader lock that their own exit needs. The
// library joins them itself, through stopWorkers, before it returns to its host, and
// the record has no destructor there: by the time one would run there is nothing to stop.
Pool& thePool();

#ifndef _WIN32
// A child forked while workers run has none of them, yet its copy of the record counts
// them, and its locks and signals may list waiters that do not exist there: its first
// parallel call would wait for them for ever. The child starts from an empty record
// instead, and its first parallel call starts workers of its own. The old record is
// left as it is, neither joined nor destroyed: its threads are not the child's.
void forgetWorkersInChild() { new (&thePool()) Pool; }
#endif

Pool& thePool() {
  static Pool pool;
#ifndef _WIN32
  static const bool childHandled = pthread_atfork(nullptr, nullptr, forgetWorkersInChild) == 0;
  (void)childHandled;
#endif
  return pool;
}

}  // namespace

std::int32_t hardwareThreads() {
#ifdef _WIN32
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  const std::int32_t n = static_cast<std::int32_t>(info.dwNumberOfProcessors);
#else
  // The affinity mask, so that taskset and container limits are honoured.
  cpu_set_t set;
  std::int32_t n = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = static_cast<std::int32_t>(std::thread::hardware_concurrency());
#endif
  if (n < 1) return 1;
  return n < MAX_POOL_THREADS ? n : MAX_POOL_THREADS;
}

void runParallel(std::int32_t count, std::int32_t threads, ParallelTask task, void* context) {
  if (count <= 0) return;
  if (threads > MAX_POOL_THREADS) threads = MAX_POOL_THREADS;
  if (threads > count) threads = count;
  if (threads <= 1) {
    for (std::int32_t i = 0; i < count; ++i) task(context, i, 0);
    return;
  }
  Pool& pool = thePool();
  Guard one(pool.callers);
  // Workers that fail to start are simply not used: fewer threads, same result.
  while (pool.started < threads - 1 && startWorker(pool, pool.started)) ++pool.started;
  {
    Guard g(pool.mutex);
    pool.task = task;
    pool.context = context;
    pool.count = count;
    pool.next.store(0, std::memory_order_relaxed);
    pool.helpers = threads - 1 < pool.started ? threads - 1 : pool.started;
    pool.busy = pool.helpers;
    ++pool.generation;
  }
  pool.wake.notifyAll();
  drain(pool, 0);
  Guard g(pool.mutex);
  while (pool.busy > 0) pool.finished.wait(g);
}

void stopWorkers() {
  Pool& pool = thePool();
  Guard one(pool.callers);
  if (pool.started > 0) pool.joinWorkers();
}

