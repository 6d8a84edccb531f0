#include "psffit/kth_smallest.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

#include "psffit/parallel.h"
#include "platform/large_pages.h"

namespace psffit {

namespace {

// +0 for either zero: the zeros compare equal, so a selection may land on either.
template <class T>
T canonical(T value) {
  return value == 0 ? T(0) : value;
}

// Order keys: unsigned integers that order as the numbers do (negative numbers with
// every bit turned, positive ones with the sign bit set), -0 read as +0.
template <class T, class Key>
Key keyOf(T value) {
  constexpr int TOP = 8 * sizeof(Key) - 1;
  constexpr Key SIGN = Key{1} << TOP;
  Key bits = std::bit_cast<Key>(value);
  bits = bits == SIGN ? 0 : bits;
  return bits ^ (static_cast<Key>(Key{0} - (bits >> TOP)) | SIGN);
}

template <class T, class Key>
T valueOf(Key key) {
  constexpr Key SIGN = Key{1} << (8 * sizeof(Key) - 1);
  return std::bit_cast<T>((key & SIGN) ? (key & ~SIGN) : ~key);
}

// Keeps the keys of keys[0, n) that a pass counting from least, shifted by shift, puts in
// bin: packed at the front, in order, their count returned; low and high are lowered and
// raised to the least and the greatest of them. Without a branch: each key is written
// and kept only where it is in the bin, and a key outside it is made all ones for the
// least and zero for the greatest, where it changes neither. (Written as conditions, the
// compiler turned them into a branch on whether the key is in the bin, which the
// processor misses for about every other key; and low and high are held in registers,
// not stored through the references at every key.)
template <class Key>
std::size_t packBin(Key* keys, std::size_t n, Key least, int shift, std::size_t bin, Key& low, Key& high) {
  std::size_t kept = 0;
  Key lowest = low, highest = high;
  for (std::size_t j = 0; j < n; ++j) {
    const Key key = keys[j];
    const Key in = static_cast<Key>(static_cast<std::size_t>((key - least) >> shift) == bin);
    const Key mask = Key{0} - in;
    keys[kept] = key;
    kept += static_cast<std::size_t>(in);
    lowest = std::min(lowest, key | ~mask);
    highest = std::max(highest, key & mask);
  }
  low = lowest;
  high = highest;
  return kept;
}

// The k-th smallest of keys[0, n), which it overwrites; least and greatest are the
// least and the greatest of them. Each pass counts the keys into BINS bins over
// [least, greatest] and keeps, packed at the front, those of the bin that holds the k-th;
// the span shrinks by BINS / 2 times or more a pass, and a bin of one key value ends it.
// A few keys are left to nth_element.
template <class Key>
Key selectKey(Key* keys, std::size_t n, std::size_t k, Key least, Key greatest) {
  constexpr int BITS = 8;
  constexpr std::size_t BINS = std::size_t{1} << BITS;
  // Two sets of counts, for even and odd places: a run of keys in one bin then does not
  // wait on its own count from the key before.
  std::uint32_t counts[2][BINS];
  for (;;) {
    if (least == greatest) return least;
    if (n <= 32) break;
    const Key span = greatest - least;
    const int width = std::bit_width(span);
    const int shift = width > BITS ? width - BITS : 0;
    const std::size_t bins = static_cast<std::size_t>(span >> shift) + 1;
    std::fill(counts[0], counts[0] + bins, 0u);
    std::fill(counts[1], counts[1] + bins, 0u);
    std::size_t i = 0;
    for (; i + 1 < n; i += 2) {
      ++counts[0][(keys[i] - least) >> shift];
      ++counts[1][(keys[i + 1] - least) >> shift];
    }
    if (i < n) ++counts[0][(keys[i] - least) >> shift];
    std::size_t bin = 0;
    for (std::uint32_t c; k >= (c = counts[0][bin] + counts[1][bin]); ++bin) k -= c;
    Key low = greatest, high = least;
    n = packBin(keys, n, least, shift, bin, low, high);
    least = low;
    greatest = high;
  }
  std::nth_element(keys, keys + k, keys + n);
  return keys[k];
}

// The order keys of v[from, to) into keys[from, to); least and greatest are the least
// and the greatest of them.
template <class T, class Key>
void makeKeys(std::span<const T> v, std::size_t from, std::size_t to, Key* keys, Key& least, Key& greatest) {
  Key lowest = ~Key{0}, highest = 0;
  for (std::size_t i = from; i < to; ++i) {
    const Key key = keyOf<T, Key>(v[i]);
    keys[i] = key;
    lowest = std::min(lowest, key);
    highest = std::max(highest, key);
  }
  least = lowest;
  greatest = highest;
}

// The keys of a sky box or a ring fit on the stack; only a larger set (the frame's level
// on one thread) takes a buffer from the heap, whose cost its passes dwarf. No
// thread_local scratch: a pool worker's first use of one registers its destructor with
// the C library, which, where memory runs short, cannot fail but by ending the process.
constexpr std::size_t KEYS_ON_STACK = 4096;

template <class T, class Key>
T radix(std::span<const T> v, std::size_t k) {
  Key onStack[KEYS_ON_STACK];
  std::vector<Key> onHeap;
  Key* keys = onStack;
  if (v.size() > KEYS_ON_STACK) {
    onHeap.resize(v.size());
    keys = onHeap.data();
  }
  Key least, greatest;
  makeKeys(v, 0, v.size(), keys, least, greatest);
  return valueOf<T, Key>(selectKey(keys, v.size(), k, least, greatest));
}

// The first pass of selectKey over chunks of the keys, each made, counted and packed by
// whichever thread takes the chunk; the keys of the bin holding the k-th, closed up,
// then go on as in selectKey. Which bins a pass counts into decides only how fast the
// span shrinks: the k-th key is the same.
template <class T, class Key>
T radixOverChunks(std::span<const T> v, std::size_t k, std::int32_t threads) {
  constexpr std::size_t CHUNK = std::size_t{1} << 16;
  const std::size_t n = v.size();
  if (threads <= 1 || n < 4 * CHUNK) return radix<T, Key>(v, k);
  const std::size_t chunks = (n + CHUNK - 1) / CHUNK;
  // Left uncleared: its pages are first touched by the threads that make the keys.
  const LargeArray<Key> keys = makeLargeArray<Key>(n);
  struct Chunk {
    Key least, greatest;
    std::size_t kept;
  };
  std::vector<Chunk> chunk(chunks);
  auto make = [&](std::int32_t c, std::int32_t) {
    const std::size_t from = static_cast<std::size_t>(c) * CHUNK, to = std::min(n, from + CHUNK);
    Chunk& at = chunk[static_cast<std::size_t>(c)];
    makeKeys(v, from, to, keys.get(), at.least, at.greatest);
    at.kept = 0;
  };
  parallelForOrThrow(static_cast<std::int32_t>(chunks), threads, make);
  Key least = ~Key{0}, greatest = 0;
  for (const Chunk& c : chunk) {
    least = std::min(least, c.least);
    greatest = std::max(greatest, c.greatest);
  }
  if (least == greatest) return valueOf<T, Key>(least);

  constexpr int BITS = 11;
  const Key span = greatest - least;
  const int width = std::bit_width(span);
  const int shift = width > BITS ? width - BITS : 0;
  const std::size_t bins = static_cast<std::size_t>(span >> shift) + 1;
  std::vector<std::uint32_t> counts(chunks * bins, 0);
  auto count = [&](std::int32_t c, std::int32_t) {
    const std::size_t from = static_cast<std::size_t>(c) * CHUNK, to = std::min(n, from + CHUNK);
    std::uint32_t* mine = counts.data() + static_cast<std::size_t>(c) * bins;
    for (std::size_t i = from; i < to; ++i) ++mine[(keys[i] - least) >> shift];
  };
  parallelForOrThrow(static_cast<std::int32_t>(chunks), threads, count);
  std::size_t bin = 0;
  for (;; ++bin) {
    std::size_t inBin = 0;
    for (std::size_t c = 0; c < chunks; ++c) inBin += counts[c * bins + bin];
    if (k < inBin) break;
    k -= inBin;
  }
  auto pack = [&](std::int32_t c, std::int32_t) {
    const std::size_t from = static_cast<std::size_t>(c) * CHUNK, to = std::min(n, from + CHUNK);
    Key low = greatest, high = least;
    const std::size_t kept = packBin(keys.get() + from, to - from, least, shift, bin, low, high);
    chunk[static_cast<std::size_t>(c)] = {low, high, kept};
  };
  parallelForOrThrow(static_cast<std::int32_t>(chunks), threads, pack);
  std::size_t m = 0;
  Key low = greatest, high = least;
  for (std::size_t c = 0; c < chunks; ++c) {
    const Chunk& at = chunk[c];
    if (at.kept == 0) continue;
    if (m != c * CHUNK) std::copy_n(keys.get() + c * CHUNK, at.kept, keys.get() + m);
    m += at.kept;
    low = std::min(low, at.least);
    high = std::max(high, at.greatest);
  }
  return valueOf<T, Key>(selectKey(keys.get(), m, k, low, high));
}

template <class T>
T nth(std::span<T> v, std::size_t k) {
  const auto at = v.begin() + static_cast<std::ptrdiff_t>(k);
  std::nth_element(v.begin(), at, v.end());
  return canonical(*at);
}

}  // namespace

float nthSmallest(std::span<float> v, std::size_t k) { return nth(v, k); }
double nthSmallest(std::span<double> v, std::size_t k) { return nth(v, k); }
float radixSmallest(std::span<const float> v, std::size_t k) { return radix<float, std::uint32_t>(v, k); }
double radixSmallest(std::span<const double> v, std::size_t k) { return radix<double, std::uint64_t>(v, k); }
float radixSmallestShared(std::span<const float> v, std::size_t k, std::int32_t threads) {
  return radixOverChunks<float, std::uint32_t>(v, k, threads);
}

}  // namespace psffit
