// xorshift32: the same sequence on every platform and C library, unlike the standard
// library's distributions, so that test planes and sample fields are reproducible.
#pragma once

#include <cstdint>

struct Xorshift32 {
  std::uint32_t state;  // must not be 0
  std::uint32_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
};
