#!/usr/bin/python3
"""The time of --method rl against the plug-in's run, on a synthetic field (the sample's
stars at its density) of SIZE x SIZE: per iteration (the difference of an 11- and a
1-iteration run, over 10) for both, and -n auto against the plug-in's default run of 10.
Medians of RUNS runs each, the two methods run in turn; the machine's other load moves
both alike, so the ratios are the figures to read.

    bench/restore_speed.py --tool build/release/cli/deconvolve [--size 4096] [--runs 3]
"""
import argparse, json, os, statistics, subprocess, sys, tempfile, time

import numpy as np
from astropy.io import fits


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--tool", required=True)
    p.add_argument("--size", type=int, default=4096)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--threads", type=int, default=0, help="the tool's -j (0: all)")
    a = p.parse_args()
    tool = os.path.abspath(a.tool)
    make_field = os.path.join(os.path.dirname(os.path.dirname(tool)), "bench", "make_field")
    with tempfile.TemporaryDirectory() as tmp:
        raw, src = os.path.join(tmp, "f.raw"), os.path.join(tmp, "f.fits")
        subprocess.run([make_field, str(a.size), str(a.size), raw], check=True)
        fits.PrimaryHDU(np.fromfile(raw, "<f4").reshape(a.size, a.size)).writeto(src)
        threads = ["-j", str(a.threads)] if a.threads else []
        runs = {
            "plugin -n 1": ["-n", "1"], "plugin -n 11": ["-n", "11"], "plugin default": [],
            "rl -n 1": ["--method", "rl", "-n", "1"], "rl -n 11": ["--method", "rl", "-n", "11"],
            "rl -n auto": ["--method", "rl"], "rl centre auto": ["--method", "rl", "--target", "centre"],
        }
        times = {k: [] for k in runs}
        chosen = {}
        for _ in range(a.runs):
            for name, args in runs.items():
                report = os.path.join(tmp, "r.json")
                start = time.monotonic()
                subprocess.run([tool, "-q", "-f", *threads, *args, "--report", report, src, os.path.join(tmp, "o.fits")],
                               check=True)
                times[name].append(time.monotonic() - start)
                rec = json.load(open(report))["records"][0]
                chosen[name] = rec.get("iterations_chosen")
        med = {k: statistics.median(v) for k, v in times.items()}
        print(f"{a.size} x {a.size}, medians of {a.runs} runs (s):")
        for k, v in med.items():
            extra = f"   (N = {chosen[k]})" if chosen[k] else ""
            print(f"  {k:16s} {v:7.2f}{extra}")
        plug_it = (med["plugin -n 11"] - med["plugin -n 1"]) / 10
        rl_it = (med["rl -n 11"] - med["rl -n 1"]) / 10
        print(f"one iteration: plug-in {plug_it:.3f} s, rl {rl_it:.3f} s, rl / plug-in {rl_it / plug_it:.2f}")
        print(f"rl -n auto / plug-in default run: {med['rl -n auto'] / med['plugin default']:.2f}; "
              f"centre auto / plug-in default: {med['rl centre auto'] / med['plugin default']:.2f}")


if __name__ == "__main__":
    sys.exit(main())
