#include "psffit/select.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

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
    // Packed without a branch: each key is written and kept only where it is in the bin.
    std::size_t kept = 0;
    Key low = greatest, high = least;
    for (std::size_t j = 0; j < n; ++j) {
      const Key key = keys[j];
      const bool in = static_cast<std::size_t>((key - least) >> shift) == bin;
      keys[kept] = key;
      kept += in ? 1 : 0;
      low = in && key < low ? key : low;
      high = in && key > high ? key : high;
    }
    n = kept;
    least = low;
    greatest = high;
  }
  std::nth_element(keys, keys + k, keys + n);
  return keys[k];
}

template <class T, class Key>
T radix(std::span<const T> v, std::size_t k) {
  thread_local std::vector<Key> keys;
  keys.resize(v.size());
  Key least = ~Key{0}, greatest = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const Key key = keyOf<T, Key>(v[i]);
    keys[i] = key;
    least = std::min(least, key);
    greatest = std::max(greatest, key);
  }
  return valueOf<T, Key>(selectKey(keys.data(), keys.size(), k, least, greatest));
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

}  // namespace psffit
