#!/usr/bin/env bash
# Sets up the machine, builds the native, win32 and sanitizer configurations and runs
# every test: the native unit tests, the DLL under Wine (and the native build against
# it, bit for bit) and the unit tests under ASan and UBSan; then the fuzz targets for a
# bounded time. Exits non-zero when anything fails to build or any test fails.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

tools/setup-debian.sh || exit 1

jobs=$(nproc)
for preset in native win32 asan; do
  echo "=== build: $preset"
  cmake --preset "$preset" >/dev/null || { echo "configure $preset failed"; exit 1; }
  cmake --build --preset "$preset" -j"$jobs" || { echo "build $preset failed"; exit 1; }
done

# The native tests compare with the win32 build's DLL; here it has been built, so a
# missing one is a failure rather than a skip.
export DECONV_REQUIRE_WIN32=1

status=0
summary=""
total_passed=0
total_failed=0
# win32 first: the native comparison reuses nothing of it but its DLL and test host.
for preset in win32 native asan; do
  echo "=== test: $preset"
  log=build/$preset/ctest-summary.log
  ctest --preset "$preset" -j"$jobs" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  [ "$rc" -eq 0 ] || status=1
  line=$(grep -E '% tests passed' "$log" | tail -1)
  summary+="$preset: $line"$'\n'
  # "100% tests passed, 0 tests failed out of 26"
  if [[ $line =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    total_failed=$((total_failed + BASH_REMATCH[1]))
    total_passed=$((total_passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
  else
    total_failed=$((total_failed + 1))
  fi
  failed=$(sed -n '/The following tests FAILED/,$p' "$log" | grep -E '^[[:space:]]+[0-9]+ - ' || true)
  [ -z "$failed" ] || summary+="$failed"$'\n'
done

# The fast-path tests (thread pool, erosion, element-wise passes, fast blur) under ThreadSanitizer.
echo "=== tsan"
if tools/run-tsan.sh build/tsan > build/tsan-summary.log 2>&1; then
  summary+="tsan: fast-path tests passed"$'\n'
else
  tail -40 build/tsan-summary.log
  summary+="tsan: fast-path tests FAILED (build/tsan-summary.log)"$'\n'
  status=1
fi

# The fuzz targets: corpora and crash cases replayed, then each fuzzed for a bounded
# time with ASan and UBSan (tools/fuzz.sh).
echo "=== fuzz"
fuzz_log=build/fuzz-summary.log
mkdir -p build
tools/fuzz.sh 2>&1 | tee "$fuzz_log"
[ "${PIPESTATUS[0]}" -eq 0 ] || status=1
summary+="$(grep -E '^fuzz_[a-z_]+: ' "$fuzz_log")"$'\n'

echo "=== summary"
printf '%s' "$summary"
[ $status -eq 0 ] && echo "all tests passed" || echo "SOME TESTS FAILED"
echo "ctest: $total_passed passed, $total_failed failed"
exit $status
