#!/bin/sh
# The package's sdist and wheel, built offline with Debian's python3-build as a packager
# builds them: the sdist from the repository, then the wheel from the unpacked sdist
# alone, so that the sdist must carry every source the build reads. The wheel is then
# installed into a fresh venv and run.
#   build-dist.sh WORK_DIR
set -eu
case $1 in /*) work=$1 ;; *) work=$PWD/$1 ;; esac
root=$(cd "$(dirname "$0")/../.." && pwd)
python=${DECONV_PYTHON:-/usr/bin/python3}

rm -rf "$work"
mkdir -p "$work/dist" "$work/unpacked"
"$python" -m build --no-isolation --sdist --outdir "$work/dist" "$root/python"
tar -xzf "$work"/dist/deconvolution-*.tar.gz -C "$work/unpacked"
"$python" -m build --no-isolation --wheel --outdir "$work/dist" "$work"/unpacked/deconvolution-*/
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install --quiet --no-index "$work"/dist/deconvolution-*.whl

cd "$work"
"$work/venv/bin/python" - <<'PY'
import numpy as np
import deconvolution

image = np.random.default_rng(7).random((64, 64), dtype=np.float32)
sharp = deconvolution.deconvolve(image, iterations=2, minor_radius=1.2, major_center=1.5, major_corner=2.0,
                                 center=(32, 32))
assert sharp.shape == image.shape and np.isfinite(sharp).all()
print("wheel", deconvolution.__version__, "runs")
PY
