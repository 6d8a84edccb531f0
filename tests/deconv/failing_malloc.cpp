/*
 * Counts down malloc requests of one exact size and fails the one that reaches zero.
 */
#include "failing_malloc.h"

extern "C" void* __real_malloc(std::size_t size);

namespace {

std::size_t failBytes = 0;
int remaining = 0;
bool failed = false;

}  // namespace

extern "C" void* __wrap_malloc(std::size_t size) {
  // Other sizes never reach the decrement; from 2, the first match passes, the second fails, and 0
  // disarms.
  if (remaining > 0 && size == failBytes && --remaining == 0) {
    failed = true;
    return nullptr;
  }
  return __real_malloc(size);
}

namespace failing_malloc {

void failNth(std::size_t bytes, int nth) {
  failBytes = bytes;
  remaining = nth;
  failed = false;
}

bool disarm() {
  remaining = 0;
  return failed;
}

}  // namespace failing_malloc
