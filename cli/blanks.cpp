#include "cli/blanks.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace cli {

bool fillBlanks(float* plane, std::size_t size, Blanks& blanks) {
  blanks = Blanks{};
  std::vector<float> finite;
  for (std::size_t i = 0; i < size; ++i) {
    if (std::isfinite(plane[i]))
      finite.push_back(plane[i]);
    else
      blanks.where.push_back(i);
  }
  if (blanks.where.empty()) return true;
  if (finite.empty()) {
    blanks = Blanks{};
    return false;
  }
  std::nth_element(finite.begin(), finite.begin() + static_cast<long>(finite.size() / 2), finite.end());
  blanks.fill = finite[finite.size() / 2];
  for (std::size_t i : blanks.where) plane[i] = blanks.fill;
  return true;
}

void restoreBlanks(float* plane, const Blanks& blanks) {
  for (std::size_t i : blanks.where) plane[i] = std::numeric_limits<float>::quiet_NaN();
}

}  // namespace cli
