#!/usr/bin/python3
"""The restoration's float32 blur against Siril's Richardson-Lucy on the same star field.

Ours: blur_f32_bench's one-iteration benchmark (forward blur, ratio, transposed blur,
product), its median times ten as the projected 10-iteration run; pinned to --cpus with
taskset, and on every core. Siril (where siril-cli is installed; skipped otherwise):
`rl 1.5 0.5 10` on the same field scaled to [0, 1], `setcpu` as many cores, the whole
process timed, and a script that only loads and saves timed beside it, so that the
difference is the deconvolution alone. Medians of --runs; the machine may be shared, so
quote medians and say how busy it was (the load average is printed).

  bench/blur_f32_vs_siril.py --build build/release [--size 4096] [--cpus 0-3] [--runs 5]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from astropy.io import fits

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_run import cpu_count  # noqa: E402


def ours(build, size, pin):
    cmd = [os.path.join(build, "bench", "blur_f32_bench"), "--benchmark_filter=BM_RlIteration/size:%d/isa:0" % size,
           "--benchmark_repetitions=5", "--benchmark_format=json"]
    if pin:
        cmd = ["taskset", "-c", pin] + cmd
    out = json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)
    for b in out["benchmarks"]:
        if b.get("aggregate_name") == "median":
            return b["real_time"] / 1e3, b.get("label", "")
    sys.exit("no median in blur_f32_bench's output")


def timed(cmd, runs):
    walls = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        walls.append(time.perf_counter() - start)
    return statistics.median(walls)


def siril(build, size, cores, pin, runs, work):
    raw = os.path.join(work, "field.raw")
    subprocess.run([os.path.join(build, "bench", "make_field"), str(size), str(size), raw], check=True)
    a = np.fromfile(raw, "<f4").reshape(size, size)
    # Siril's float images are in [0, 1].
    fits.writeto(os.path.join(work, "field.fits"), (a / a.max()).astype(np.float32), overwrite=True)
    times = {}
    for name, body in (("rl", "rl 1.5 0.5 10\n"), ("io", "")):
        script = os.path.join(work, name + ".ssf")
        with open(script, "w") as f:
            f.write("requires 1.0.0\nsetcpu %d\nload field\n%ssave out\n" % (cores, body))
        cmd = ["siril-cli", "-d", work, "-s", script]
        if pin:
            cmd = ["taskset", "-c", pin] + cmd
        times[name] = timed(cmd, runs)
    return times["rl"], times["io"]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--size", type=int, default=4096)
    ap.add_argument("--cpus", default="0-3")
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    print("load average %.1f %.1f %.1f" % os.getloadavg())
    allCores = os.cpu_count()
    rows = [("pinned to " + args.cpus, args.cpus, cpu_count(args.cpus)), ("all cores", None, allCores)]
    with tempfile.TemporaryDirectory() as work:
        for title, pin, cores in rows:
            iteration, label = ours(args.build, args.size, pin)
            line = "%s: ours (%s) %.1f ms an iteration, 10 iterations %.3f s" % (title, label, iteration * 1e3,
                                                                                  10 * iteration)
            if shutil.which("siril-cli"):
                whole, io = siril(args.build, args.size, cores, pin, args.runs, work)
                line += "; siril rl 1.5 0.5 10: %.3f s (process %.3f s less load and save %.3f s)" % (
                    whole - io, whole, io)
                line += "; siril / ours %.2f" % ((whole - io) / (10 * iteration))
            else:
                line += "; siril-cli not installed, skipped"
            print(line)


if __name__ == "__main__":
    main()
