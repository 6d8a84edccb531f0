#!/bin/sh
# Builds the fast-path tests (the erosion, the element-wise passes, the thread pool and
# the fast blur, the restoration's float32 blur) with ThreadSanitizer and runs them.
# Usage: tools/run-tsan.sh [build-dir]   (default: build/tsan)
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$src/build/tsan"}
flags="-fsanitize=thread -fno-omit-frame-pointer -g"
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread \
  -DDECONV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target image_fast_tests psf_fast_tests restore_f32_tests
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
"$build/tests/image/image_fast_tests"
"$build/tests/psf/psf_fast_tests" --gtest_filter=-BlurEnvironment.*
"$build/tests/restore/restore_f32_tests"
