#!/usr/bin/python3
"""The planes `deconvolve --method rl` holds: at the peak of the whole run, and at the peak
of its restoration alone (from its first iteration's start to the writing of the result).

  bench/rl_planes.py --build build/release [--other DIR] [--sizes 4096 8192]
                     [--runs "point 2" "centre 2" ...] [--repeat 3] [-j 8]

The synthetic star field of each size, with the fields given as bench_goals.py gives them.
The tool tells its stages on stderr (--progress json); when the first iteration is told,
the process's peak resident memory is set back to what it holds then (/proc/PID/clear_refs,
5), and it is read (VmHWM) when the writing is told; the whole run's peak is its own
(getrusage). Figures in MiB and in image-sized float planes (4 bytes a pixel; what is over
a whole number is the process itself, about 25 MiB), medians of --repeat runs. --other
measures a second build in turn with each run, for a before and after.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_run import built_tools, make_fits_field  # noqa: E402

FIELDS = ["--minor-radius", "1.1", "--major-center", "1.0", "--major-corner", "3.0"]


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def measured(cmd):
    """(whole run's peak MiB, the restoration's peak MiB)."""
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    restoring = None
    for line in proc.stderr:
        try:
            event = json.loads(line)
        except ValueError:
            continue
        if event.get("event") == "iteration" and event.get("iteration") == 0 and restoring is None:
            with open("/proc/%d/clear_refs" % proc.pid, "w") as f:
                f.write("5")
            restoring = 0
        elif event.get("event") == "stage" and event.get("stage") == "writing" and restoring == 0:
            restoring = status_kib(proc.pid, "VmHWM") / 1024.0
    _, status, usage = os.wait4(proc.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("failed: " + " ".join(cmd))
    return usage.ru_maxrss / 1024.0, restoring or 0.0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--other", help="a second build (DIR/cli/deconvolve) measured in turn")
    ap.add_argument("--sizes", type=int, nargs="+", default=[4096, 8192])
    ap.add_argument("--runs", nargs="+", default=["point 2", "centre 2", "point 10"],
                    help="target and count of each run")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("-j", "--threads", type=int, default=8)
    args = ap.parse_args()
    tool, make_field = built_tools(args.build)
    tools = [("this", tool)]
    if args.other:
        tools.append(("other", os.path.join(args.other, "cli", "deconvolve")))
    print("load average %.1f %.1f %.1f" % os.getloadavg())
    with tempfile.TemporaryDirectory(dir="/dev/shm" if os.path.isdir("/dev/shm") else None) as work:
        for size in args.sizes:
            image = make_fits_field(make_field, size, work)
            output = os.path.join(work, "result.fits")
            plane = 4.0 * size * size / (1024 * 1024)
            for run in args.runs:
                target, count = run.split()
                figures = {name: [] for name, _ in tools}
                for _ in range(args.repeat):
                    for name, binary in tools:
                        cmd = [binary, "--progress", "json", "-f", "-j", str(args.threads), "--method", "rl",
                               "--target", target, "-n", count] + FIELDS + [image, output]
                        figures[name].append(measured(cmd))
                for name, _ in tools:
                    whole = statistics.median(f[0] for f in figures[name])
                    restoring = statistics.median(f[1] for f in figures[name])
                    print("%5d  %-6s -n %-4s %-5s  whole run %6.0f MiB %5.2f planes   restoration %6.0f MiB %5.2f planes"
                          % (size, target, count, name, whole, whole / plane, restoring, restoring / plane), flush=True)
            os.remove(image)
    print("load average %.1f %.1f %.1f" % os.getloadavg())


if __name__ == "__main__":
    main()
