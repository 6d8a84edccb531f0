#!/usr/bin/python3
"""Whole runs, estimate plus iterations, on the synthetic star field: the fast blur against
the plain one (DECONV_BLUR=reference) and against scikit-image's richardson_lucy with a
comparable, spatially invariant Gaussian PSF.

Each run is one process, timed from start to exit, its peak memory from the operating
system's accounting. The fast and the plain run must write the same bits; the script
says so or fails.

  bench/bench_run.py --build build/release [--sizes 1024 4096] [--iterations 10]
                     [--reference-up-to 4096] [--threads N] [--keep DIR]

The plain path costs about half a microsecond a pixel and pass: at 4096 x 4096 its run
takes many minutes. --reference-up-to skips it above a size.
"""

import argparse
import json
import math
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from astropy.io import fits


def run_usage(cmd, env=None):
    """Runs cmd; returns (wall seconds, its resource usage). Fails on a non-zero exit."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    err = proc.stderr.read().decode()
    proc.stderr.close()
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit("failed (%d): %s\n%s" % (code, " ".join(cmd), err))
    return wall, usage


def run_measured(cmd, env=None):
    """Runs cmd; returns (wall seconds, its own peak resident MiB). Fails on a non-zero exit."""
    wall, usage = run_usage(cmd, env)
    return wall, usage.ru_maxrss / 1024.0


def cpu_count(cpus):
    """The processors a taskset list such as "0-3,8" names."""
    n = 0
    for part in cpus.split(","):
        lo, _, hi = part.partition("-")
        n += int(hi or lo) - int(lo) + 1
    return n


def pass_count(est, width, height):
    """The blur's N for the estimate, as the plug-in derives it from the dialog's fields."""
    f32 = np.float32
    minor = f32(est["minor_radius"])
    c = f32(minor * minor)
    a = f32(math.sqrt(est["major_center"]))
    corner_root = f32(math.sqrt(est["major_corner"]))
    diagonal = f32(math.sqrt(width * width + height * height))
    half = f32(diagonal * f32(0.5))
    b = f32((corner_root - a) / half)
    t = f32(b * diagonal / 2 + a)
    t = f32(t * t)
    vmax = f32(t * t)
    return int((vmax if vmax > c else c) / 2) + 1


def built_tools(build):
    """deconvolve and make_field of an optimised build; exits when either is missing."""
    deconvolve = os.path.join(build, "cli", "deconvolve")
    make_field = os.path.join(build, "bench", "make_field")
    for tool in (deconvolve, make_field):
        if not os.access(tool, os.X_OK):
            sys.exit("not built: " + tool)
    return deconvolve, make_field


def make_fits_field(make_field, size, work):
    """The synthetic star field of size x size as a FITS file in work; returns its path."""
    raw = os.path.join(work, "field%d.raw" % size)
    image = os.path.join(work, "field%d.fits" % size)
    subprocess.run([make_field, str(size), str(size), raw], check=True)
    fits.writeto(image, np.fromfile(raw, dtype="<f4").reshape(size, size), overwrite=True)
    os.remove(raw)
    return image


SKIMAGE_RUN = r"""
import sys, math
import numpy as np
from astropy.io import fits
from skimage import restoration
path, iterations, sigma_major, sigma_minor = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
image = fits.getdata(path).astype(np.float32)
# The plug-in works on the image lifted above 1; so does this run.
image = image - image.min() + 1
r = max(4, int(math.ceil(3 * sigma_major)))
y, x = np.mgrid[-r:r + 1, -r:r + 1]
psf = np.exp(-0.5 * ((x / sigma_major) ** 2 + (y / sigma_minor) ** 2)).astype(np.float32)
psf /= psf.sum()
result = restoration.richardson_lucy(image, psf, num_iter=iterations, clip=False)
assert result.shape == image.shape
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, help="an optimised build directory")
    parser.add_argument("--sizes", type=int, nargs="+", default=[1024, 4096])
    parser.add_argument("--iterations", type=int, default=10)
    parser.add_argument("--reference-up-to", type=int, default=4096,
                        help="run the plain path only at sizes up to this")
    parser.add_argument("--threads", type=int, default=0, help="DECONV_THREADS (0: all)")
    parser.add_argument("--keep", help="keep the images and results in this directory")
    args = parser.parse_args()

    deconvolve, make_field = built_tools(args.build)

    work = args.keep or tempfile.mkdtemp(prefix="bench_run_")
    os.makedirs(work, exist_ok=True)
    env_fast = dict(os.environ)
    env_fast.pop("DECONV_BLUR", None)
    if args.threads > 0:
        env_fast["DECONV_THREADS"] = str(args.threads)
    else:
        env_fast.pop("DECONV_THREADS", None)
    env_ref = dict(env_fast, DECONV_BLUR="reference")

    rows = []
    for size in args.sizes:
        image = make_fits_field(make_field, size, work)

        out = subprocess.run([deconvolve, "--estimate", "--json", image], check=True,
                             capture_output=True, text=True, env=env_fast).stdout
        est = json.loads(out)["planes"][0]
        n = pass_count(est, size, size)
        passes = 2 * n * args.iterations
        common = ["-q", "-f", "-n", str(args.iterations)]

        fast_out = os.path.join(work, "fast%d.fits" % size)
        fast_s, fast_mb = run_measured([deconvolve] + common + [image, fast_out], env_fast)

        ref_s = ref_mb = None
        if size <= args.reference_up_to:
            ref_out = os.path.join(work, "reference%d.fits" % size)
            ref_s, ref_mb = run_measured([deconvolve] + common + [image, ref_out], env_ref)
            a = fits.getdata(fast_out)
            b = fits.getdata(ref_out)
            if not np.array_equal(a.view(np.uint32), b.view(np.uint32)):
                sys.exit("size %d: the fast and the plain run differ" % size)

        # A Gaussian as wide as the plug-in's PSF halfway out to the corner.
        a_root = math.sqrt(est["major_center"])
        c_root = math.sqrt(est["major_corner"])
        sigma_major = ((a_root + c_root) / 2) ** 2
        sigma_minor = max(est["minor_radius"], 0.5)
        sk_s, sk_mb = run_measured([sys.executable, "-c", SKIMAGE_RUN, image,
                                    str(args.iterations), str(sigma_major), str(sigma_minor)])
        rows.append((size, est, n, passes, fast_s, fast_mb, ref_s, ref_mb, sk_s, sk_mb))

    print("Whole runs: estimate + %d iterations, one process each, wall seconds and peak "
          "resident MiB" % args.iterations)
    print("%6s %4s %7s %9s %8s %11s %8s %10s %8s %9s %9s %12s" % (
        "size", "N", "passes", "fast s", "fast MiB", "plain s", "plain MiB", "skimage s",
        "sk MiB", "plain/fast", "sk/fast", "ns/px/pass"))
    for size, est, n, passes, fs, fm, rs, rm, ss, sm in rows:
        ns = fs * 1e9 / (size * size * passes)
        print("%6d %4d %7d %9.2f %8.0f %11s %8s %10.2f %8.0f %9s %9.2f %12.2f" % (
            size, n, passes, fs, fm, "%.2f" % rs if rs else "-", "%.0f" % rm if rm else "-",
            ss, sm, "%.1f" % (rs / fs) if rs else "-", ss / fs, ns))
    print("ns/px/pass: the fast run's whole time (estimate and I/O included) per pixel and "
          "blur pass; plain and fast wrote the same bits wherever both ran.")
    for size, est, *_ in rows:
        print("estimate at %d: minor %.1f, major %.1f at the centre, %.1f at the corner" % (
            size, est["minor_radius"], est["major_center"], est["major_corner"]))


if __name__ == "__main__":
    main()
