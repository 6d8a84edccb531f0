#!/usr/bin/python3
"""A run's resident memory over its time, in image-sized float planes: where its peaks come
and what each phase holds (the peak alone, ru_maxrss, is bench_goals.py's memory figure).

  bench/rss_timeline.py --plane-pixels 16777216 [--step 0.025] -- COMMAND [ARG ...]

The command's VmRSS is read from /proc every 2 ms; each --step seconds of its run print as
TIME:PLANES, the largest sample in that step over --plane-pixels * 4 bytes. A peak shorter
than the sampling can be missed: for the peak itself take ru_maxrss.
"""
import argparse
import subprocess
import time


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--plane-pixels", type=int, required=True, help="pixels of one image plane")
    ap.add_argument("--step", type=float, default=0.025)
    ap.add_argument("command", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    start = time.perf_counter()
    samples = []
    while proc.poll() is None:
        try:
            with open("/proc/%d/status" % proc.pid) as f:
                for line in f:
                    if line.startswith("VmRSS"):
                        samples.append((time.perf_counter() - start, int(line.split()[1]) * 1024))
        except (FileNotFoundError, ProcessLookupError):
            break
        time.sleep(0.002)
    plane = 4.0 * args.plane_pixels
    steps = {}
    for t, rss in samples:
        k = int(t / args.step)
        steps[k] = max(steps.get(k, 0), rss)
    print(" ".join("%.2f:%.1f" % (k * args.step, steps[k] / plane) for k in sorted(steps)))
    if proc.returncode != 0:
        raise SystemExit("the command failed (%d)" % proc.returncode)


if __name__ == "__main__":
    main()
