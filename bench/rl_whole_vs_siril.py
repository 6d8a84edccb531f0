#!/usr/bin/python3
"""The whole `deconvolve --method rl -n 10` process against Siril's whole `rl` process.

  bench/rl_whole_vs_siril.py --build build/release [--size 4096] [--cpus 0-3] [--pairs 7]
                             [--against OTHER_BUILD]

On the synthetic star field scaled to [0, 1] (Siril's float images are), one file for
both: ours reads it, fits the PSF, restores 10 iterations and writes the result with
-j as many threads as cores; Siril 1.0.6 loads it, runs `rl 1.5 0.5 10` with `setcpu`
as many and saves. Pinned to --cpus with taskset, and again on every core. The two run
in turn, pair by pair, so that a load that comes and goes meets both alike: the figures
are the medians of each side's wall and CPU seconds and of the pairs' own ratios. The
machine may be shared: say how busy it was (the load average is printed before and
after). --against runs another build's deconvolve in the same rounds (ours, the other,
Siril), with the pairs' own ratios of ours to it: a change measured against the build
before it.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

import numpy as np
from astropy.io import fits

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_run import cpu_count, run_usage  # noqa: E402


def measured(cmd):
    """Wall seconds and the child's user + system seconds."""
    wall, usage = run_usage(cmd)
    return wall, usage.ru_utime + usage.ru_stime


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--size", type=int, default=4096)
    ap.add_argument("--cpus", default="0-3")
    ap.add_argument("--pairs", type=int, default=7)
    ap.add_argument("--against", help="another build whose deconvolve runs in the same rounds")
    args = ap.parse_args()
    if not shutil.which("siril-cli"):
        sys.exit("siril-cli is not installed (apt-get install siril)")
    tool = os.path.join(args.build, "cli", "deconvolve")
    print("load average %.1f %.1f %.1f" % os.getloadavg())
    with tempfile.TemporaryDirectory(dir="/dev/shm" if os.path.isdir("/dev/shm") else None) as work:
        raw = os.path.join(work, "field.raw")
        subprocess.run([os.path.join(args.build, "bench", "make_field"), str(args.size), str(args.size), raw], check=True)
        a = np.fromfile(raw, "<f4").reshape(args.size, args.size)
        os.remove(raw)
        field = os.path.join(work, "field.fits")
        fits.writeto(field, (a / a.max()).astype(np.float32), overwrite=True)
        for title, pin, cores in (("pinned to " + args.cpus, args.cpus, cpu_count(args.cpus)),
                                  ("all cores", None, os.cpu_count())):
            script = os.path.join(work, "rl%d.ssf" % cores)
            with open(script, "w") as f:
                f.write("requires 1.0.0\nsetcpu %d\nload field\nrl 1.5 0.5 10\nsave out\n" % cores)
            taskset = ["taskset", "-c", pin] if pin else []
            ours_cmd = taskset + [tool, "-q", "-f", "-j", str(cores), "--method", "rl", "-n", "10", field,
                                  os.path.join(work, "ours.fits")]
            siril_cmd = taskset + ["siril-cli", "-d", work, "-s", script]
            other_cmd = None
            if args.against:
                other_cmd = [os.path.join(args.against, "cli", "deconvolve") if a == tool else a for a in ours_cmd]
                other_cmd[-1] = os.path.join(work, "other.fits")
            ours, other, siril = [], [], []
            for _ in range(args.pairs):
                ours.append(measured(ours_cmd))
                if other_cmd:
                    other.append(measured(other_cmd))
                siril.append(measured(siril_cmd))
            med = statistics.median
            print("%s, %d pairs: ours %.2f s wall (%.2f s CPU), siril %.2f s wall (%.2f s CPU); "
                  "ours / siril per pair: wall %.2f (%.2f to %.2f), CPU %.2f" % (
                      title, args.pairs, med(o[0] for o in ours), med(o[1] for o in ours),
                      med(s[0] for s in siril), med(s[1] for s in siril),
                      med(o[0] / s[0] for o, s in zip(ours, siril)), min(o[0] / s[0] for o, s in zip(ours, siril)),
                      max(o[0] / s[0] for o, s in zip(ours, siril)), med(o[1] / s[1] for o, s in zip(ours, siril))))
            if other:
                print("  against %s: %.2f s wall (%.2f s CPU); ours / it per round: wall %.2f (%.2f to %.2f), "
                      "CPU %.2f; it / siril: wall %.2f" % (
                          args.against, med(o[0] for o in other), med(o[1] for o in other),
                          med(o[0] / b[0] for o, b in zip(ours, other)), min(o[0] / b[0] for o, b in zip(ours, other)),
                          max(o[0] / b[0] for o, b in zip(ours, other)), med(o[1] / b[1] for o, b in zip(ours, other)),
                          med(b[0] / s[0] for b, s in zip(other, siril))))
    print("load average %.1f %.1f %.1f" % os.getloadavg())


if __name__ == "__main__":
    main()
