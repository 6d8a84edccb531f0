// The pool: every index exactly once, whatever the counts, and callers on several
// threads at once served one after another. Run under ThreadSanitizer by tools/run-tsan.sh.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "image/thread_pool.h"

namespace {

void expectEachIndexOnce(std::int32_t count, std::int32_t threads) {
  std::vector<std::atomic<std::int32_t>> hits(static_cast<std::size_t>(count > 0 ? count : 0));
  // A slot is one thread's scratch: in range, and never in use by two threads at once.
  std::vector<std::atomic<bool>> inUse(static_cast<std::size_t>(threads));
  std::atomic<bool> slotsOk{true};
  auto body = [&](std::int32_t i, std::int32_t slot) {
    if (slot < 0 || slot >= threads || inUse[static_cast<std::size_t>(slot)].exchange(true)) {
      slotsOk = false;
      return;
    }
    hits[static_cast<std::size_t>(i)].fetch_add(1);
    inUse[static_cast<std::size_t>(slot)] = false;
  };
  parallelFor(count, threads, body);
  ASSERT_TRUE(slotsOk.load()) << count << " on " << threads << " threads";
  for (std::int32_t i = 0; i < count; ++i)
    ASSERT_EQ(1, hits[static_cast<std::size_t>(i)].load()) << "index " << i << " of " << count
                                                           << " on " << threads << " threads";
}

TEST(ThreadPool, RunsEveryIndexExactlyOnce) {
  // No work, fewer indices than threads, one thread, more threads than the machine has,
  // and the pool growing and shrinking between calls.
  const std::int32_t cases[][2] = {{0, 4}, {1, 8}, {3, 16}, {1000, 1}, {1000, 2},
                                   {1000, 7}, {5000, 64}, {17, 3}, {100000, 7}};
  // The index runs of the last case are tiny, so the threads really contend.
  for (const auto& c : cases) expectEachIndexOnce(c[0], c[1]);
}

TEST(ThreadPool, WritesOfWorkersAreVisibleToTheCaller) {
  // Plain (non-atomic) writes: the caller must see them all once the call returns.
  for (int round = 0; round < 50; ++round) {
    std::vector<std::int32_t> out(4096, -1);
    auto body = [&out, round](std::int32_t i, std::int32_t) {
      out[static_cast<std::size_t>(i)] = i + round;
    };
    parallelFor(static_cast<std::int32_t>(out.size()), 7, body);
    for (std::int32_t i = 0; i < 4096; ++i) ASSERT_EQ(i + round, out[static_cast<std::size_t>(i)]);
  }
}

TEST(ThreadPool, CallersOnSeveralThreadsAreServedInTurn) {
  std::vector<std::thread> callers;
  std::atomic<bool> ok{true};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&ok, t] {
      for (int round = 0; round < 20; ++round) {
        std::vector<std::int32_t> out(777, 0);
        auto body = [&out](std::int32_t i, std::int32_t) { out[static_cast<std::size_t>(i)] += i; };
        parallelFor(777, 2 + t, body);
        for (std::int32_t i = 0; i < 777; ++i)
          if (out[static_cast<std::size_t>(i)] != i) ok = false;
      }
    });
  }
  for (std::thread& c : callers) c.join();
  EXPECT_TRUE(ok.load());
}

std::size_t threadsOfThisProcess() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A joined thread has finished, but the kernel may list it for a moment longer while it
// tears the thread down: the count, once it has fallen to `expected` or after 2 s.
std::size_t threadsOnceSettledAt(std::size_t expected) {
  std::size_t n = threadsOfThisProcess();
  for (int i = 0; i < 200 && n > expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = threadsOfThisProcess();
  }
  return n;
}

TEST(ThreadPool, StoppedWorkersAreGoneAndStartAgainOnTheNextCall) {
  stopWorkers();
  // Workers of earlier tests in this process may still be on their way out.
  std::size_t before = threadsOfThisProcess();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::size_t now = threadsOfThisProcess();
    if (now == before) break;
    before = now;
  }
  for (int round = 0; round < 3; ++round) {
    expectEachIndexOnce(1000, 6);
    EXPECT_EQ(threadsOfThisProcess(), before + 5) << "round " << round;
    stopWorkers();
    EXPECT_EQ(threadsOnceSettledAt(before), before) << "round " << round;
  }
  stopWorkers();  // with none running
  expectEachIndexOnce(100, 3);
}

// A process forked while the workers wait (a test's reference run, a reading child) has
// none of them: its parallel calls must start their own instead of waiting for ever.
TEST(ThreadPool, AForkedChildRunsParallelCallsOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not start threads in a child forked from several";
#endif
  expectEachIndexOnce(1000, 8);  // the parent's workers are up and idle
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);  // a child that hangs ends, and fails the test, rather than the test run
    std::atomic<std::int32_t> sum{0};
    auto body = [&](std::int32_t i, std::int32_t) { sum.fetch_add(i); };
    parallelFor(1000, 8, body);
    parallelFor(1000, 3, body);
    _exit(sum.load() == 2 * 999 * 1000 / 2 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  expectEachIndexOnce(1000, 8);  // and the parent's pool still serves
}

TEST(ThreadPool, TheAccountSplitsEachThreadsTimeOfACall) {
  // One index sleeps, so one thread is busy but uses no processor, and the other three
  // spend the call waking or waiting; a call on one thread is no parallel call.
  startPoolAccounting();
  auto body = [](std::int32_t i, std::int32_t) {
    if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  parallelFor(4, 4, body);
  parallelFor(4, 1, body);
  const PoolAccount a = takePoolAccount();
  EXPECT_EQ(1, a.calls);
  EXPECT_GE(a.callSeconds, 0.02);
  EXPECT_NEAR(4 * a.callSeconds, a.threadSeconds, 1e-9);
  EXPECT_NEAR(a.threadSeconds, a.wakingSeconds + a.busySeconds + a.waitingSeconds, 1e-9);
  EXPECT_GE(a.busySeconds, 0.02);
  EXPECT_GE(a.wakingSeconds + a.waitingSeconds, 0.05);
  EXPECT_LT(a.busyCpuSeconds, a.busySeconds);
  EXPECT_EQ(0, takePoolAccount().calls);
}

TEST(ThreadPool, HardwareThreadsIsPositive) { EXPECT_GE(hardwareThreads(), 1); }

}  // namespace
