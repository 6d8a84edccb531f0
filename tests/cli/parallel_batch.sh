#!/bin/sh
# A batch through GNU parallel, as the README's recipe runs one: a job per input, one of
# them broken, and each job's exit status read back from parallel's job log. Then the
# same batch again, with --skip-existing (done is done) and without (existing outputs
# are refused with 3, which a pipeline tells from the broken input's 1).
set -eu
tool=$1
command -v parallel >/dev/null || { echo "GNU parallel is not installed"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/in" "$work/out"
for n in 1 2 3; do "$tool" --make-sample "$work/in/frame$n.fits"; done
printf 'SIMPLE  =                    T / and nothing more' > "$work/in/broken.fits"

failures=0
batch() {
  rm -f "$work/log"
  set +e
  parallel --will-cite --jobs 2 --joblog "$work/log" "$tool" -q -n 1 "$@" {} --output-dir "$work/out" \
    ::: "$work"/in/*.fits 2>"$work/stderr"
  parallel_status=$?
  set -e
}
# expect NAME STATUS: the job of input NAME ended with STATUS.
expect() {
  got=$(awk -v name="/$1 " 'NR > 1 && index($0 " ", name) { print $7 }' "$work/log")
  if [ "$got" != "$2" ]; then
    echo "FAIL: $1 ended with '$got', expected $2 ($3)"
    failures=$((failures + 1))
  fi
}

batch
expect broken.fits 1 "first run"
for n in 1 2 3; do expect "frame$n.fits" 0 "first run"; done
[ "$parallel_status" -eq 1 ] || { echo "FAIL: parallel counted $parallel_status failed jobs, expected 1"; failures=$((failures + 1)); }
grep -q "broken.fits" "$work/stderr" || { echo "FAIL: no message names broken.fits"; failures=$((failures + 1)); }
listing=$(cd "$work/out" && ls | tr '\n' ' ')
[ "$listing" = "frame1.fits frame2.fits frame3.fits " ] || { echo "FAIL: outputs are '$listing'"; failures=$((failures + 1)); }
before=$(cksum "$work/out/frame2.fits")

batch --skip-existing
expect broken.fits 1 "with --skip-existing"
for n in 1 2 3; do expect "frame$n.fits" 0 "with --skip-existing"; done

batch
expect broken.fits 1 "again"
for n in 1 2 3; do expect "frame$n.fits" 3 "again, outputs present"; done
[ "$(cksum "$work/out/frame2.fits")" = "$before" ] || { echo "FAIL: an existing output was changed"; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] && echo "GNU parallel batch: every status and output as expected"
exit "$failures"
