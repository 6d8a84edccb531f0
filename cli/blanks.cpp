/*
 * Sets the non-finite samples of a plane aside and later marks them again. fillBlanks records
 * their indices in a Blanks and overwrites them with the median of the finite samples;
 * restoreBlanks needs that same record to write them back as NaN, so an infinity also returns as
 * NaN.
 */
#include "cli/blanks.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace cli {

bool anyBlank(const float* plane, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i)
    if (!std::isfinite(plane[i])) return true;
  return false;
}

bool fillBlanks(float* plane, std::size_t size, Blanks& blanks) {
  blanks = Blanks{};
  for (std::size_t i = 0; i < size; ++i)
    if (!std::isfinite(plane[i])) blanks.where.push_back(i);
  if (blanks.where.empty()) return true;
  // With no finite sample there is no median: the plane stays untouched and the record is emptied.
  if (blanks.where.size() == size) {
    blanks = Blanks{};
    return false;
  }
  // The finite values are gathered only for a plane that has blanks.
  std::vector<float> finite;
  finite.reserve(size - blanks.where.size());
  for (std::size_t i = 0; i < size; ++i)
    if (std::isfinite(plane[i])) finite.push_back(plane[i]);
  // An even count takes the upper middle value: of 4, the third smallest.
  std::nth_element(finite.begin(), finite.begin() + static_cast<long>(finite.size() / 2), finite.end());
  blanks.fill = finite[finite.size() / 2];
  for (std::size_t i : blanks.where) plane[i] = blanks.fill;
  return true;
}

void restoreBlanks(float* plane, const Blanks& blanks) {
  for (std::size_t i : blanks.where) plane[i] = std::numeric_limits<float>::quiet_NaN();
}

}  // namespace cli
