#!/usr/bin/python3
"""What the tool's own restoration costs beside the plug-in's run, in whole processes.

  bench/restore_time.py --build build/release [--size 4096] [--threads 8] [--repeat 5]
                        [--low 2] [--high 22] [--out-dir /dev/shm]

On the synthetic star field of --size (the fit's PSF, as a user's run takes it):

  one iteration = (T(-n HIGH) - T(-n LOW)) / (the iterations the two runs report having
                  taken), for the plug-in's run and for `--method rl` (both targets),
                  each against the plug-in's
  -n auto       = T(--method rl -n auto) against T(the plug-in's default run, 10
                  iterations), both targets; the N chosen is read from the run report

The runs of one round are made one after the other in turn (plug-in, point, centre), and
each ratio is the median of the rounds' own ratios, so that a load that comes and goes
meets both sides of a pair alike. Goals: an iteration at most 1.3 x the plug-in's, -n auto
within 3 x the plug-in's default run.
"""
import argparse, json, os, statistics, subprocess, sys, tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_run import built_tools, make_fits_field, run_measured  # noqa: E402


def tool_has(tool, word):
    return word in subprocess.run([tool, "--help"], capture_output=True, text=True).stdout


def timed(tool, image, out_dir, threads, extra):
    out = os.path.join(out_dir, "restore-time-out.fits")
    report = os.path.join(out_dir, "restore-time.json")
    wall, _ = run_measured([tool, "-q", "-f", "-j", str(threads), "--report", report, *extra, image, out])
    with open(report) as f:
        rec = json.load(f)["records"][0]
    n = rec.get("iterations_chosen") or rec["fields"][0]["iterations"]["value"]
    return wall, n


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", required=True)
    p.add_argument("--size", type=int, default=4096)
    p.add_argument("--threads", type=int, default=8)
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--low", type=int, default=2)
    p.add_argument("--high", type=int, default=22)
    p.add_argument("--out-dir", default=None, help="where the outputs go (a tmpfs keeps the disk out)")
    args = p.parse_args()
    tool, make_field = built_tools(args.build)
    rl = tool_has(tool, "--method")
    plugin = ["--method", "plugin"] if rl else []
    methods = {"plug-in": plugin}
    if rl:
        methods["rl point"] = ["--method", "rl", "--target", "point"]
        methods["rl centre"] = ["--method", "rl", "--target", "centre"]
    with tempfile.TemporaryDirectory() as work:
        out_dir = args.out_dir or work
        image = make_fits_field(make_field, args.size, work)
        per_iter = {m: [] for m in methods}
        whole = {m: [] for m in methods}
        chosen = {m: [] for m in methods}
        taken = {}
        for r in range(args.repeat):
            for m, extra in methods.items():
                # The counts the runs report having taken: a run may stop before the count it was given.
                lo, n_lo = timed(tool, image, out_dir, args.threads, [*extra, "-n", str(args.low)])
                hi, n_hi = timed(tool, image, out_dir, args.threads, [*extra, "-n", str(args.high)])
                if n_hi == n_lo:
                    sys.exit(f"{m}: -n {args.low} and -n {args.high} both took {n_hi} iterations")
                per_iter[m].append((hi - lo) / (n_hi - n_lo))
                taken[m] = (n_lo, n_hi)
                if m == "plug-in":
                    t, n = timed(tool, image, out_dir, args.threads, extra)
                else:
                    t, n = timed(tool, image, out_dir, args.threads, [*extra, "-n", "auto"])
                whole[m].append(t)
                chosen[m].append(n)
            print(f"round {r + 1}: " + "; ".join(f"{m} {1000 * per_iter[m][-1]:.0f} ms an iteration, "
                                                 f"{'default' if m == 'plug-in' else 'auto'} run {whole[m][-1]:.2f} s"
                                                 f" (N {chosen[m][-1]})" for m in methods), flush=True)
    print(f"\n{args.size} x {args.size}, {args.threads} threads, {args.repeat} rounds (medians; ratios: the median of"
          f" each round's own)")
    print("iterations taken at -n %d and -n %d: " % (args.low, args.high) +
          "; ".join(f"{m} {a} and {b}" for m, (a, b) in taken.items()))
    base_iter, base_whole = statistics.median(per_iter["plug-in"]), statistics.median(whole["plug-in"])
    print(f"plug-in's run: one iteration {1000 * base_iter:.0f} ms; its default run ({chosen['plug-in'][0]}"
          f" iterations) {base_whole:.2f} s")
    for m in methods:
        if m == "plug-in":
            continue
        ri = statistics.median(a / b for a, b in zip(per_iter[m], per_iter["plug-in"]))
        rw = statistics.median(a / b for a, b in zip(whole[m], whole["plug-in"]))
        print(f"{m}: one iteration {1000 * statistics.median(per_iter[m]):.0f} ms, {ri:.2f} x the plug-in's"
              f" (goal 1.3 x: {'met' if ri <= 1.3 else 'missed'}); -n auto {statistics.median(whole[m]):.2f} s"
              f" (N {sorted(set(chosen[m]))}), {rw:.2f} x the plug-in's default run"
              f" (goal 3 x: {'met' if rw <= 3 else 'missed'})")
    if not rl:
        print("this tool has no --method: the plug-in's run alone")


if __name__ == "__main__":
    sys.exit(main())
