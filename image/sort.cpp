#include "image/sort.h"

#include "image/plane.h"

void sortFloats(float* array, std::int32_t lo, std::int32_t hi) {
  // Elements equal to the pivot all go to the right part, so n equal values would nest
  // n calls deep. Recursing only into the smaller part and looping on the larger keeps
  // the depth below log2 of the count; every partition step is unchanged.
  //
  // A NaN compares smaller than nothing: as pivot it keeps its place at the start of its
  // range and everything else goes right. The numbers among the elements still end up
  // in ascending order; where the NaNs land among them depends on the input.
  while (lo < hi) {
    // In 64 bits so that lo + hi cannot overflow; the same midpoint wherever it doesn't.
    const auto middle =
        static_cast<std::int32_t>((static_cast<std::int64_t>(lo) + hi) / 2);
    swapFloats(array, lo, middle);
    std::int32_t last = lo;
    for (std::int32_t i = lo + 1; i <= hi; ++i) {
      if (array[i] < array[lo]) {
        ++last;
        swapFloats(array, last, i);
      }
    }
    swapFloats(array, lo, last);
    if (last - lo < hi - last) {
      sortFloats(array, lo, last - 1);
      lo = last + 1;
    } else {
      sortFloats(array, last + 1, hi);
      hi = last - 1;
    }
  }
}
