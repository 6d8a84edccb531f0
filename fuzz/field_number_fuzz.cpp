// parseFieldNumber on any text: it must read nothing beyond the terminating NUL, and
// on text made only of the characters a decimal number uses (so that the C library's
// own reader cannot take "inf", "nan" or hexadecimal forms) it must give exactly what
// strtod gives, rounded to float.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "psf/params.h"

namespace {

bool onlyDecimalCharacters(const char* text) {
  for (const char* p = text; *p; ++p) {
    if (!std::strchr(" \t\n\v\f\r0123456789.eE+-", *p)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy: a read past the NUL lands in ASan's redzone.
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  const float value = parseFieldNumber(text.data());

  if (std::strlen(text.data()) == size && onlyDecimalCharacters(text.data())) {
    const float expected = static_cast<float>(std::strtod(text.data(), nullptr));
    if (std::memcmp(&value, &expected, sizeof value) != 0) std::abort();
  }
  return 0;
}
