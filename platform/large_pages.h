// Large buffers on the system's large pages where it offers them.
//
// A fresh buffer of tens of megabytes is backed by the kernel as it is first touched,
// one fault for every 4 KB page, and faults that several threads take at once queue on
// the kernel's locks. A 2 MB page takes one fault for 512 of those. This is advice
// only: where the system refuses it, or has no such thing (Windows), nothing changes
// but the speed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>

#include "platform/thread_shares.h"
#endif

// Below this a buffer is not worth a large page of its own.
constexpr std::size_t LARGE_PAGE_BYTES = std::size_t{2} << 20;

// Asks for large pages under the whole pages of [data, data + bytes) that nothing has
// touched yet; pages already backed keep what they have.
inline void adviseLargePages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes < 2 * LARGE_PAGE_BYTES) return;
  constexpr std::uintptr_t SMALL_PAGE = 4096;
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (at + SMALL_PAGE - 1) & ~(SMALL_PAGE - 1);
  const std::uintptr_t end = (at + bytes) & ~(SMALL_PAGE - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

// malloc's block for `bytes`, large ones aligned to a large page and advised onto large
// pages; released with std::free. nullptr when the heap cannot supply it.
inline void* allocLarge(std::size_t bytes) {
#if defined(__linux__)
  if (bytes >= 2 * LARGE_PAGE_BYTES) {
    void* block = nullptr;
    if (posix_memalign(&block, LARGE_PAGE_BYTES, bytes) != 0) return nullptr;
    adviseLargePages(block, bytes);
    return block;
  }
#endif
  return std::malloc(bytes);
}

// An uncleared array of n elements on large pages where the system has them: a scratch
// array of megabytes otherwise takes a fault for every 4 KB page as it is first written,
// and as many page releases when it goes. Throws std::bad_alloc as new[] would.
struct LargeFree {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using LargeArray = std::unique_ptr<T[], LargeFree>;

template <class T>
LargeArray<T> makeLargeArray(std::size_t n) {
  static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);
  if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
  T* data = static_cast<T*>(allocLarge(n > 0 ? n * sizeof(T) : 1));
  if (data == nullptr) throw std::bad_alloc();
  return LargeArray<T>(data);
}

// How many threads may share the clearing of a new buffer's pages (populateLarge): a
// program sets it to the threads it was told to use. 1, the start, clears on the caller.
inline std::int32_t& largeBufferThreads() {
  static std::int32_t threads = 1;
  return threads;
}

// Backs the untouched whole pages of [data, data + bytes) now, with the clearing that
// the system does for every new page split over largeBufferThreads() threads: touched
// by one thread, a buffer of tens of megabytes is cleared at the speed of one core.
// Each thread writes into every page of its share, an atomic add of nothing that keeps
// what a page may already hold. A fault takes only its own area's lock; asking the
// system to populate a range (MADV_POPULATE_WRITE) holds the whole process's map lock
// for the range, so the threads still being started, and any other thread's mapping,
// waited on the shares already running: 64 MB took 12 to 80 ms that way against 6 to
// 10 ms touched, on 8 threads.
inline void populateLarge(void* data, std::size_t bytes) {
#if defined(__linux__)
  const std::int32_t threads = largeBufferThreads();
  if (threads <= 1 || bytes < 8 * LARGE_PAGE_BYTES) return;
  constexpr std::uintptr_t SMALL_PAGE = 4096;
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (at + SMALL_PAGE - 1) & ~(SMALL_PAGE - 1);
  const std::uintptr_t end = (at + bytes) & ~(SMALL_PAGE - 1);
  const std::uintptr_t share = ((end - begin) / static_cast<std::uintptr_t>(threads) + LARGE_PAGE_BYTES - 1) &
                               ~static_cast<std::uintptr_t>(LARGE_PAGE_BYTES - 1);
  runShares(begin, end, share, [end, share](std::uintptr_t from) {
    const std::uintptr_t to = from + share < end ? from + share : end;
    for (std::uintptr_t page = from; page < to; page += SMALL_PAGE)
      __atomic_fetch_add(reinterpret_cast<unsigned char*>(page), 0, __ATOMIC_RELAXED);
  });
#else
  (void)data;
  (void)bytes;
#endif
}

// An empty vector given room for n elements on large pages, backed before its first use.
template <class T>
void reserveLarge(std::vector<T>& v, std::size_t n) {
  v.reserve(n);
  adviseLargePages(v.data(), n * sizeof(T));
  populateLarge(v.data(), n * sizeof(T));
}
