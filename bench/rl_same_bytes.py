#!/usr/bin/python3
"""Whether `deconvolve --method rl` of one build writes the same bytes as another's.

  bench/rl_same_bytes.py --build build/release --reference DIR [--size 1024] [--keep DIR]

DIR is another build (or a copy of one: DIR/cli/deconvolve with DIR/plugin beside it),
for instance main's before a change that must keep the restoration's bits. Both run on
the same fields with SOURCE_DATE_EPOCH set, so that their whole output files compare:
the synthetic star field; the same with blanks and a clipped star (--saturation, so that
pixels carry no weight); and a field of an odd shape with a strip of zeros on the sky (a
mask). Each with both targets, a count given and -n auto, the float32 blur on 1 and 7
threads and the plain loops (DECONV_BLUR=reference), and the exact blur once. Prints
one line a run and exits non-zero when any output differs.
"""
import argparse
import filecmp
import os
import subprocess
import sys
import tempfile

import numpy as np
from astropy.io import fits

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_run import built_tools  # noqa: E402


def make_fields(make_field, size, work):
    """(name, path, extra arguments) of the fields."""
    raw = os.path.join(work, "field.raw")
    subprocess.run([make_field, str(size), str(size), raw], check=True)
    plain = np.fromfile(raw, dtype="<f4").reshape(size, size)
    fields = []
    path = os.path.join(work, "stars.fits")
    fits.writeto(path, plain, overwrite=True)
    fields.append(("stars", path, []))

    holed = plain.copy()
    rng = np.random.default_rng(5)
    holed.flat[rng.choice(holed.size, 300, replace=False)] = np.nan
    peak = np.unravel_index(np.nanargmax(holed), holed.shape)
    level = float(np.nanpercentile(holed, 99.9))
    y, x = peak
    holed[max(y - 2, 0):y + 3, max(x - 2, 0):x + 3] = np.maximum(holed[max(y - 2, 0):y + 3, max(x - 2, 0):x + 3], level)
    path = os.path.join(work, "blanks_clipped.fits")
    fits.writeto(path, holed, overwrite=True)
    fields.append(("blanks_clipped", path, ["--saturation", repr(level)]))

    h, w = size // 2 + 5, size - 7
    odd = plain[:h, :w].copy()
    odd[h // 3:h // 3 + 40, :] = 0.0
    path = os.path.join(work, "odd_zeros.fits")
    fits.writeto(path, odd, overwrite=True)
    fields.append(("odd_zeros", path, []))
    return fields


def run(tool, args, env):
    proc = subprocess.run([tool] + args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return proc.returncode, proc.stderr


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--reference", required=True, help="the other build: DIR/cli/deconvolve")
    ap.add_argument("--size", type=int, default=1024)
    ap.add_argument("--keep", help="write the fields and outputs here")
    args = ap.parse_args()
    tool, make_field = built_tools(args.build)
    reference = os.path.join(args.reference, "cli", "deconvolve")
    if not os.access(reference, os.X_OK):
        sys.exit("not built: " + reference)
    work = args.keep or tempfile.mkdtemp(prefix="rl_same_bytes_")
    os.makedirs(work, exist_ok=True)
    base = dict(os.environ, SOURCE_DATE_EPOCH="1700000000")
    plain = dict(base, DECONV_BLUR="reference")
    runs = []
    for target in ("point", "centre"):
        for n in ("3", "auto"):
            runs.append(("%s -n %s -j 1" % (target, n), ["--target", target, "-n", n, "-j", "1"], base))
            runs.append(("%s -n %s -j 7" % (target, n), ["--target", target, "-n", n, "-j", "7"], base))
        runs.append(("%s -n 3 plain loops" % target, ["--target", target, "-n", "3", "-j", "1"], plain))
    runs.append(("point -n 3 exact blur", ["--target", "point", "-n", "3", "--rl-blur", "exact", "-j", "4"], base))
    differ = 0
    for name, path, extra in make_fields(make_field, args.size, work):
        for label, options, env in runs:
            outs = []
            for side, binary in (("new", tool), ("reference", reference)):
                out = os.path.join(work, "%s-%s-%s.fits" % (name, label.replace(" ", "_"), side))
                code, err = run(binary, ["-q", "-f", "--method", "rl"] + options + extra + [path, out], env)
                if code != 0:
                    sys.exit("%s failed (%d) on %s, %s:\n%s" % (binary, code, name, label, err))
                outs.append(out)
            same = filecmp.cmp(outs[0], outs[1], shallow=False)
            differ += 0 if same else 1
            print("%-15s %-28s %s" % (name, label, "same bytes" if same else "DIFFER"), flush=True)
            if same and not args.keep:
                for out in outs:
                    os.remove(out)
    print("all the same bytes" if differ == 0 else "%d runs differ" % differ)
    sys.exit(1 if differ else 0)


if __name__ == "__main__":
    main()
