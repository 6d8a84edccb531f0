// A range cut into equal shares, one a thread, for work that is not the pool's: the
// system's clearing of new pages, a library's reading on handles of its own, copies out
// of another process. Each share runs on a thread started for it, the first on the
// caller; where no thread can be started, the caller runs the rest itself.
#pragma once

#include <cstdint>
#include <thread>
#include <vector>

// share(from) for from = begin, begin + step, ... below end; returns once every one has.
template <class Share>
void runShares(std::uintptr_t begin, std::uintptr_t end, std::uintptr_t step, Share share) {
  if (begin >= end) return;
  std::vector<std::thread> helpers;
  std::uintptr_t from = begin + step;  // the caller takes the first share
  try {
    for (; from < end; from += step) helpers.emplace_back(share, from);
  } catch (...) {
    for (; from < end; from += step) share(from);  // no thread to be had: here
  }
  share(begin);
  for (std::thread& helper : helpers) helper.join();
}
