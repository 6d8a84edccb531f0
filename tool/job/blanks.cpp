#include "tool/job/blanks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace cli {

namespace {

// A float is not finite when its exponent bits are all ones. Tested on the bits and
// counted without a branch, the loop vectorises: a whole plane is scanned at the speed
// of memory rather than a compare and jump a pixel.
std::uint32_t nonFiniteIn(const float* pixels, std::size_t count) {
  std::uint32_t found = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, pixels + i, sizeof bits);
    found += (bits & 0x7f800000u) == 0x7f800000u ? 1u : 0u;
  }
  return found;
}

// Short enough for the scan to stop soon after a blank, and for a count never to wrap.
constexpr std::size_t SCAN_BLOCK = std::size_t{1} << 14;

}  // namespace

bool anyBlank(const float* plane, std::size_t size) {
  for (std::size_t at = 0; at < size; at += SCAN_BLOCK)
    if (nonFiniteIn(plane + at, std::min(SCAN_BLOCK, size - at)) != 0) return true;
  return false;
}

std::size_t countBlanks(const float* plane, std::size_t size) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < size; at += SCAN_BLOCK) count += nonFiniteIn(plane + at, std::min(SCAN_BLOCK, size - at));
  return count;
}

bool fillBlanks(float* plane, std::size_t size, Blanks& blanks) {
  blanks = Blanks{};
  for (std::size_t i = 0; i < size; ++i)
    if (!std::isfinite(plane[i])) blanks.where.push_back(i);
  if (blanks.where.empty()) return true;
  if (blanks.where.size() == size) {
    blanks = Blanks{};
    return false;
  }
  // The finite values are gathered only for a plane that has blanks.
  std::vector<float> finite;
  finite.reserve(size - blanks.where.size());
  for (std::size_t i = 0; i < size; ++i)
    if (std::isfinite(plane[i])) finite.push_back(plane[i]);
  std::nth_element(finite.begin(), finite.begin() + static_cast<long>(finite.size() / 2), finite.end());
  blanks.fill = finite[finite.size() / 2];
  for (std::size_t i : blanks.where) plane[i] = blanks.fill;
  return true;
}

void restoreBlanks(float* plane, const Blanks& blanks) {
  for (std::size_t i : blanks.where) plane[i] = std::numeric_limits<float>::quiet_NaN();
}

}  // namespace cli
