// Makes one chosen allocation fail. The test executable is linked with malloc wrapped,
// which reaches the calls that the project's own static libraries make (planes, noise
// samples), not those inside shared libraries such as the C++ runtime.
#pragma once

#include <cstddef>

namespace failing_malloc {

// From now on, the nth allocation (1 = the next) of exactly `bytes` answers nullptr.
void failNth(std::size_t bytes, int nth);
// Back to normal; true when the armed failure has happened.
bool disarm();

}  // namespace failing_malloc
