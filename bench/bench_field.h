// The synthetic star field the benchmarks run on, made once per size and star count.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "starfield/starfield.h"

inline const std::vector<float>& benchField(std::int32_t size, std::int32_t starCount) {
  static std::map<std::pair<std::int32_t, std::int32_t>, std::vector<float>> fields;
  auto it = fields.find({size, starCount});
  if (it == fields.end()) {
    StarFieldOptions o;
    o.width = size;
    o.height = size;
    o.starCount = starCount;
    it = fields.emplace(std::make_pair(size, starCount), makeStarField(o)).first;
  }
  return it->second;
}
