// A deterministic synthetic star field for the sample run, tests and benchmarks: sky
// background with a gentle gradient, Gaussian noise, and stars whose images stretch
// along the line from the field centre and widen towards the corners, the way coma and
// field curvature blur a real field.
//
// Native only: the field is made with the C library's exp and log, whose last bits vary
// between C libraries, so a Windows test reads a field written by the native build
// rather than making its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct StarFieldOptions {
  std::int32_t width = 256;
  std::int32_t height = 256;
  std::uint32_t seed = 1;
  std::int32_t starCount = 150;
  float sky = 100.0f;          // background level at the centre
  float noise = 2.0f;          // standard deviation of the added noise
  float minorSigma = 1.0f;     // star width across the radial direction, everywhere
  float majorSigmaCenter = 1.2f;
  float majorSigmaCorner = 3.0f;  // along the radial direction at the corners
};

std::vector<float> makeStarField(const StarFieldOptions& options);

// Raw little-endian float32 rows, no header.
bool writeRawFloats(const std::string& path, const std::vector<float>& pixels);
bool readRawFloats(const std::string& path, std::vector<float>& pixels, std::size_t count);
