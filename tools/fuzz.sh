#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan (the fuzz preset), replays
# their corpora and kept crash cases, then fuzzes each target for a bounded time.
#
#   tools/fuzz.sh [SECONDS]     seconds per target, default 75 (FUZZ_SECONDS too)
#
# FUZZ_BUILD_DIR names the build tree (default build/fuzz). New corpus entries stay in
# it, under corpus/; a finding is written to findings/ there and fails the run: keep it under fuzz/regressions/<target>/ with
# a name that says what it breaks, once it is fixed. Exits non-zero on any failure.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

seconds=${1:-${FUZZ_SECONDS:-75}}
build=${FUZZ_BUILD_DIR:-build/fuzz}
targets=(field_number dialog_fields image_load)

echo "=== build: fuzz"
cmake --preset fuzz -B "$build" >/dev/null || { echo "configure fuzz failed"; exit 1; }
# Only the targets: the plug-in's shared library does not link against clang's static
# sanitizer runtime, and the targets link its code in directly.
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz_}" || { echo "build fuzz failed"; exit 1; }

echo "=== replay: fuzz corpora and regressions"
ctest --test-dir "$build" --output-on-failure --no-tests=error || exit 1

# A damaged header can make cfitsio ask for petabytes: the allocation fails and the
# read reports it, as in the tool's own build, instead of the sanitizer stopping.
export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1:quarantine_size_mb=64
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# The plug-in's blur would start a thread per core for every tiny image.
export DECONV_THREADS=1

status=0
mkdir -p "$build/findings"
for target in "${targets[@]}"; do
  corpus=$build/corpus/$target
  mkdir -p "$corpus"
  cp -n fuzz/corpus/"$target"/* "$corpus"/ 2>/dev/null || true
  inputs=("$corpus")
  [ -d fuzz/regressions/"$target" ] && inputs+=(fuzz/regressions/"$target")
  log=$build/fuzz-$target.log
  echo "=== fuzz: $target for ${seconds}s"
  "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=3000 \
    -print_final_stats=1 -artifact_prefix="$build/findings/$target-" "${inputs[@]}" >"$log" 2>&1
  rc=$?
  runs=$(grep -E '^stat::number_of_executed_units:' "$log" | awk '{print $2}')
  if [ "$rc" -ne 0 ]; then
    unit=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
    # A crash inside cfitsio or libtiff that the tool's reading child survives is the
    # library's, not ours: reported, kept, but not a failure.
    if [ "$target" = image_load ] && [ -n "$unit" ] &&
       DECONV_FUZZ_THROUGH_CHILD=1 "$build/fuzz/fuzz_$target" "$unit" >"$log.child" 2>&1; then
      echo "fuzz_$target: a library fault after ${runs:-?} executions, contained by the reading child: $unit"
    else
      status=1
      echo "fuzz_$target: FINDING after ${runs:-?} executions (log: $log)"
      grep -E 'ERROR|SUMMARY|Test unit written' "$log" | head -5
    fi
  else
    echo "fuzz_$target: ${runs:-?} executions, no finding"
  fi
done
exit $status
