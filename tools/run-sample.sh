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
cli=$root/build/release/cli/deconvolve
out=$root/build/sample
mkdir -p "$out"
"$cli" --force --make-sample "$out/starfield.fits"
"$cli" --estimate "$out/starfield.fits"
"$cli" --force --psf "$out/starfield-psf.fits" --preview "$out/starfield" --report "$out/starfield-fit" \
  "$out/starfield.fits" "$out/starfield-deconvolved.fits"
echo "The sample: $out/starfield.fits, deconvolved: $out/starfield-deconvolved.fits"
echo "  previews: $out/starfield-input.png, $out/starfield-result.png, $out/starfield-psf.png"
echo "  the PSF fit: $out/starfield-fit-stars.png, $out/starfield-fit-widths.png"
echo "  on your own file: $cli [options] INPUT.fits OUTPUT.fits  (see --help)"
