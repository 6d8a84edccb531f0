// The k-th smallest of a set of numbers, exactly: the star search's medians (sky boxes,
// rings around each candidate, the frame's level) are taken by the thousand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace psffit {

// The k-th smallest (0-based, k < v.size()) of v, whose numbers are all finite or
// infinite, never NaN. v's order is left unspecified. A zero comes back as +0 whichever
// zeros v holds, so that every way of selecting gives the same bits.
//
// nthSmallest orders v in part with std::nth_element: a comparison whose outcome the
// processor cannot guess for every other number. radixSmallest counts the numbers' order
// keys (their bits, read so that they order as the numbers do) into bins over the span
// between the least and the greatest, keeps the bin that holds the k-th and does it again
// in that bin: a few passes without a guess to miss. It leaves v as it was and uses a
// scratch buffer of its own for each thread.
float nthSmallest(std::span<float> v, std::size_t k);
double nthSmallest(std::span<double> v, std::size_t k);
float radixSmallest(std::span<const float> v, std::size_t k);
double radixSmallest(std::span<const double> v, std::size_t k);

// radixSmallest for a set of millions (the frame's level): its keys made and its first
// pass counted over `threads` of the pool, the rest as radixSmallest. The same number.
// Not from inside a parallel task: it runs parallel tasks itself.
float radixSmallestShared(std::span<const float> v, std::size_t k, std::int32_t threads);

}  // namespace psffit
