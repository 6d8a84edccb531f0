#!/usr/bin/python3
"""`deconvolve --method rl` on its float32 blur against the same run on the engine's exact
blur (--rl-blur exact): how far the float32 result departs, measured independently with sep.

On the benchmarks' synthetic star field (bench/make_field, SIZE x SIZE) or a FITS file of
your own, the tool runs twice with the same options (its PSF fit included) and the script
prints each run's time and, against the exact result:
  - star pixels (the exact result more than 10 sky sigmas above sep's background): the
    median, 99th percentile and worst of |f32 - exact| / (exact - sky);
  - the stars sep finds on the input: aperture flux (radius 6) and peak above the sky,
    median and worst relative difference.

  bench/rl_blur_departure.py --build build/release [--size 4096] [--input FILE.fits]
                             [--iterations 10] [--cpus 0-3] [--target point|centre]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import sep
from astropy.io import fits


def run(cmd):
    start = time.perf_counter()
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (proc.returncode, " ".join(cmd), proc.stderr))
    return time.perf_counter() - start


def peaks(plane, sky, xs, ys):
    out = []
    for x, y in zip(xs, ys):
        cx, cy = int(round(x)), int(round(y))
        out.append(plane[max(cy - 2, 0):cy + 3, max(cx - 2, 0):cx + 3].max() - sky[cy, cx])
    return np.array(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--size", type=int, default=4096)
    ap.add_argument("--input")
    ap.add_argument("--iterations", default="10")
    ap.add_argument("--cpus", default="0-3")
    ap.add_argument("--target", default="point")
    args = ap.parse_args()
    tool = os.path.join(args.build, "cli", "deconvolve")
    print("load average %.1f %.1f %.1f" % os.getloadavg())
    with tempfile.TemporaryDirectory() as work:
        field = args.input
        if field is None:
            raw = os.path.join(work, "field.raw")
            subprocess.run([os.path.join(args.build, "bench", "make_field"), str(args.size), str(args.size), raw],
                           check=True)
            field = os.path.join(work, "field.fits")
            fits.writeto(field, np.fromfile(raw, "<f4").reshape(args.size, args.size))
        outs = {}
        for blur in ("f32", "exact"):
            outs[blur] = os.path.join(work, blur + ".fits")
            cmd = ["taskset", "-c", args.cpus, tool, "-q", "-f", "--method", "rl", "-n", args.iterations,
                   "--rl-blur", blur, "--target", args.target, field, outs[blur]]
            print("%s blur: whole run %.2f s on cpus %s" % (blur, run(cmd), args.cpus))
        inp = fits.getdata(field).astype(np.float64)
        a = fits.getdata(outs["f32"]).astype(np.float64)
        b = fits.getdata(outs["exact"]).astype(np.float64)
    bkg = sep.Background(np.ascontiguousarray(inp), bw=64, bh=64)
    sky, rms = bkg.back(), bkg.globalrms
    light = b - sky
    star = light > 10 * rms
    rel = np.abs(a - b)[star] / light[star]
    print("star pixels %d: relative difference median %.3g, 99th percentile %.3g, worst %.3g"
          % (star.sum(), np.median(rel), np.percentile(rel, 99), rel.max()))
    objs = sep.extract(np.ascontiguousarray(inp - sky), 10, err=rms)
    objs = objs[objs["flag"] == 0]
    fa, _, _ = sep.sum_circle(np.ascontiguousarray(a - sky), objs["x"], objs["y"], 6.0)
    fb, _, _ = sep.sum_circle(np.ascontiguousarray(b - sky), objs["x"], objs["y"], 6.0)
    ok = fb > 50 * rms
    d = np.abs(fa[ok] / fb[ok] - 1)
    print("stars %d: aperture flux (r 6) relative difference median %.3g, worst %.3g" % (ok.sum(), np.median(d), d.max()))
    pa = peaks(a, sky, objs["x"][ok], objs["y"][ok])
    pb = peaks(b, sky, objs["x"][ok], objs["y"][ok])
    dp = np.abs(pa / pb - 1)
    print("star peaks above the sky: relative difference median %.3g, worst %.3g" % (np.median(dp), dp.max()))


if __name__ == "__main__":
    main()
