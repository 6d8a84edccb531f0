#!/usr/bin/python3
"""The same picture in other units: runs deconvolve on a field, on the field times 2^-16
and times 10^-3, scales the results back and prints the median relative difference
over the star pixels (those more than 20 noise above the median), with the scaling the
tool chose and with --scale 1.

    bench/psf_units_check.py --tool build/native/cli/deconvolve FIELD.fits [--hdu N]
"""
import argparse, os, subprocess, sys, tempfile

import numpy as np
from astropy.io import fits


def run(tool, data, extra, tmp, name):
    src, dst = os.path.join(tmp, name + "-in.fits"), os.path.join(tmp, name + "-out.fits")
    fits.writeto(src, data.astype(np.float32), overwrite=True)
    r = subprocess.run([tool, "-q", "-f", *extra, src, dst], capture_output=True, text=True)
    if r.returncode != 0:
        return None, r.stderr.strip()
    return fits.getdata(dst).astype(np.float64), ""


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--tool", required=True)
    p.add_argument("field")
    p.add_argument("--hdu", type=int, default=0)
    p.add_argument("--fields", default="", help="extra options, e.g. '--psf-from plugin'")
    a = p.parse_args()
    data = fits.getdata(a.field, a.hdu).astype(np.float64)
    noise = 1.4826 * np.median(np.abs(data - np.median(data)))
    stars = data > np.median(data) + 20 * noise
    with tempfile.TemporaryDirectory() as tmp:
        for extra in ([], ["--scale", "1"]):
            extra = extra + a.fields.split()
            base, err = run(a.tool, data, extra, tmp, "base")
            if base is None:
                print("unscaled run refused:", err)
                continue
            for label, factor in (("2^-16", 2.0 ** -16), ("10^-3", 1e-3)):
                out, err = run(a.tool, data * factor, extra, tmp, "scaled")
                if out is None:
                    print(f"{' '.join(extra) or 'automatic scale'}: {label}: refused: {err}")
                    continue
                diff = np.abs(out / factor - base)[stars] / np.abs(base[stars])
                print(f"{' '.join(extra) or 'automatic scale'}: {label}: median relative difference over "
                      f"{stars.sum()} star pixels {100 * np.median(diff):.3f} %")


if __name__ == "__main__":
    sys.exit(main())
