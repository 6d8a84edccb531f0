#include "image/thread_pool.h"

#include <atomic>
#include <cstdlib>
#include <new>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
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

#ifndef _WIN32
double clockSeconds(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// One thread's part in the current call, while accounting is on.
struct SlotTimes {
  double start = 0.0, end = 0.0;  // when it began and ended running tasks (monotonic)
  double cpu = 0.0;               // its processor time meanwhile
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
  std::atomic<bool> accounting{false};
  SlotTimes slots[MAX_POOL_THREADS];  // by slot, for the current call
  PoolAccount account;                // guarded by `callers`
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

#ifndef _WIN32
// drain, timed into the thread's slot while accounting is on.
void drainAccounted(Pool& pool, std::int32_t slot) {
  if (!pool.accounting.load(std::memory_order_relaxed)) {
    drain(pool, slot);
    return;
  }
  SlotTimes& times = pool.slots[slot];
  const double cpu = clockSeconds(CLOCK_THREAD_CPUTIME_ID);
  times.start = clockSeconds(CLOCK_MONOTONIC);
  drain(pool, slot);
  times.end = clockSeconds(CLOCK_MONOTONIC);
  times.cpu = clockSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu;
}
#endif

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
    drainAccounted(pool, id + 1);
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

#ifndef _WIN32
// DECONV_POOL_ACCOUNT=FILE: a benchmark's view into a whole run of a program that loads
// the plug-in. Each pool of the process (the plug-in's, and the program's own where it
// links one) keeps its account from its first call on and appends it to FILE as one line
// of JSON at stopWorkers and at exit, starting afresh after each.
const char* accountFile() {
  static const char* file = std::getenv("DECONV_POOL_ACCOUNT");
  return file && *file ? file : nullptr;
}

// The file name of the program or library this pool is part of, to tell the pools apart.
const char* moduleName() {
  Dl_info info;
  if (dladdr(reinterpret_cast<const void*>(&accountFile), &info) == 0 || !info.dli_fname) return "";
  const char* slash = std::strrchr(info.dli_fname, '/');
  return slash ? slash + 1 : info.dli_fname;
}

void appendAccount(const PoolAccount& a, const char* at) {
  std::FILE* out = std::fopen(accountFile(), "ae");
  if (!out) return;
  std::fprintf(out,
               "{\"in\": \"%s\", \"at\": \"%s\", \"calls\": %lld, \"call_s\": %.6f, \"thread_s\": %.6f, \"waking_s\": %.6f, "
               "\"busy_s\": %.6f, \"busy_cpu_s\": %.6f, \"waiting_s\": %.6f}\n",
               moduleName(), at, static_cast<long long>(a.calls), a.callSeconds, a.threadSeconds, a.wakingSeconds,
               a.busySeconds, a.busyCpuSeconds, a.waitingSeconds);
  std::fclose(out);
}
#endif

Pool& thePool() {
  static Pool pool;
#ifndef _WIN32
  static const bool childHandled = pthread_atfork(nullptr, nullptr, forgetWorkersInChild) == 0;
  (void)childHandled;
  static const bool fromEnvironment = [] {
    if (!accountFile()) return false;
    pool.accounting.store(true, std::memory_order_relaxed);
    // A pool that no one stops (a program's own, beside the plug-in's) reports at exit.
    std::atexit([] {
      Pool& p = thePool();
      Guard one(p.callers);
      if (p.account.calls > 0) appendAccount(p.account, "exit");
    });
    return true;
  }();
  (void)fromEnvironment;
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
#ifndef _WIN32
  const bool accounting = pool.accounting.load(std::memory_order_relaxed);
  const double posted = accounting ? clockSeconds(CLOCK_MONOTONIC) : 0.0;
#endif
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
#ifdef _WIN32
  drain(pool, 0);
#else
  drainAccounted(pool, 0);
#endif
  Guard g(pool.mutex);
  while (pool.busy > 0) pool.finished.wait(g);
#ifndef _WIN32
  if (accounting) {
    const double ended = clockSeconds(CLOCK_MONOTONIC);
    const std::int32_t taking = pool.helpers + 1;
    PoolAccount& a = pool.account;
    ++a.calls;
    a.callSeconds += ended - posted;
    a.threadSeconds += (ended - posted) * taking;
    for (std::int32_t slot = 0; slot < taking; ++slot) {
      const SlotTimes& t = pool.slots[slot];
      a.wakingSeconds += t.start - posted;
      a.busySeconds += t.end - t.start;
      a.busyCpuSeconds += t.cpu;
      a.waitingSeconds += ended - t.end;
    }
  }
#endif
}

#ifndef _WIN32
void startPoolAccounting() {
  Pool& pool = thePool();
  Guard one(pool.callers);
  pool.account = PoolAccount();
  pool.accounting.store(true, std::memory_order_relaxed);
}

PoolAccount takePoolAccount() {
  Pool& pool = thePool();
  Guard one(pool.callers);
  const PoolAccount taken = pool.account;
  pool.account = PoolAccount();
  return taken;
}
#endif

void stopWorkers() {
  Pool& pool = thePool();
  Guard one(pool.callers);
  if (pool.started > 0) pool.joinWorkers();
#ifndef _WIN32
  if (accountFile() && pool.account.calls > 0) {
    appendAccount(pool.account, "stop");
    pool.account = PoolAccount();
  }
#endif
}

