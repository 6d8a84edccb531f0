#!/usr/bin/env bash
# Sets up the machine, builds the optimised native tools and the Windows plug-in, and
# runs the main job.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

tools/setup-debian.sh

jobs=$(nproc)
for preset in release win32; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
done

dll=$root/build/win32/plugin/deconvolution.dll
[ -f "$dll" ] || { echo "run-sample: $dll was not built"; exit 1; }
echo "The plug-in: $dll"
echo "  (copy it into the host application's plug-in folder)"

# The main job: deconvolving a sample with the command-line tool.
