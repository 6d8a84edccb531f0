#!/usr/bin/python3
"""The speed figures of the whole tool in one run: whole-run parallel efficiency, the fixed
cost around the iterations, one-thread blur against the arithmetic limit, and the DLL's
SSE2 path under Wine against the native SSE2 path, and the peak memory of a run.

  bench/bench_goals.py --build build/release [--win32 build/win32] [--size 4096]
                       [--iterations 10] [--threads 1 2 4 8 15] [--repeat 3]
                       [--out-dir DIR] [--cpu N] [--memory-sizes 4096 8192]
                       [--skip efficiency fixed blur scaling memory wine]

Every run is one process, timed from start to exit; each figure is the median of
--repeat runs (the 1-thread run at full size takes long: --repeat-single sets its own
count). The fields are given so that every run blurs the same way (N = 5 passes a blur
at any size: minor radius 1.1, major radius 1.0 at the centre and 3.0 at the corner);
the estimate still runs at every dialog start, as it always does.

  efficiency(n) = T(1) / (n * T(n)), whole runs of --iterations iterations; beside it, from
                  the plug-in's thread pool's own account of the same runs
                  (DECONV_POOL_ACCOUNT), where its threads' time went: the run's time outside
                  its parallel calls, and within them the shares of the threads' time spent
                  waking, busy and waiting for the others, and the tasks' processor seconds,
                  which other work on the machine does not stretch, against the whole run's
                  processor seconds; the tool's PSF fit runs beside the plug-in's start on a
                  pool of its own
  fixed cost    = T(-n 0) on 8 threads: reading, the dialog start with its estimate,
                  writing; against one iteration, (T(-n I) - T(-n 0)) / I on 8 threads
  blur          = one pass on one thread (blur_bench), AVX2 and AVX-512 taken in turn in
                  one process pinned to one processor (--cpu), each against its strip
                  kernel alone on input held in the core's cache, the floor of the exact
                  arithmetic, and AVX-512 against AVX2
  memory        = the peak resident memory of a 1-iteration run on 8 threads at each of
                  --memory-sizes, in MiB and in image-sized float planes (4 bytes a pixel),
                  for the plug-in's run and for --method rl (2 iterations: a count of 2 or
                  more runs the point target's two stages, the first stage's result held
                  as the second's data)
                  the efficiency split into two factors whose product it is, near
                  enough: cpu(1) / cpu(n), how far the same work grew in processor
                  seconds when split over n threads, and cpu(n) / (n T(n)), the share of
                  the n processors the run kept busy (time outside the parallel calls and
                  threads without a processor lower it)
  scaling       = one blur pass of a 4096 x 4096 plane (blur_bench, AVX-512 where the
                  processor has it, else AVX2), split over n threads in one process,
                  against n one-thread processes each blurring its own plane at once,
                  pinned one a processor: efficiency T(1) / (n T(n)) for the first, and
                  T(1) / T(1 of n at once) for the second, what the processors, their
                  caches and the memory allow when nothing is shared
  wine          = (T(-n K) - T(-n 0)) / (2 N K) on one thread, the DLL under Wine (the
                  test host's "ok" scenario) against deconvolve on the SSE2 path

Outputs go to --out-dir (default: a temporary directory beside the images); the tool
writes them durably (fsync), so a slow disk shows in the fixed cost: give a tmpfs
directory such as /dev/shm to see the cost without the disk.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

from astropy.io import fits

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_run import built_tools, make_fits_field, pass_count, run_measured  # noqa: E402

FIELDS = {"minor_radius": 1.1, "major_center": 1.0, "major_corner": 3.0}


def median_wall(cmd, env, repeat):
    return statistics.median(run_measured(cmd, env)[0] for _ in range(repeat))


def accounted_runs(cmd, env, repeat, work):
    """Median wall seconds of repeat runs, and the median run's processor seconds and its
    pools' accounts: {"cpu_s": s, POOL: {call_s, thread_s, waking_s, busy_s, busy_cpu_s,
    waiting_s}}, POOL the program or library holding the pool (the plug-in's is
    libdeconvolution.so; the tool's own runs its PSF fit beside the plug-in's start)."""
    runs = []
    for r in range(repeat):
        path = os.path.join(work, "pool_account_%d.jsonl" % r)
        if os.path.exists(path):
            os.remove(path)
        start = os.times()
        wall, _ = run_measured(cmd, dict(env, DECONV_POOL_ACCOUNT=path))
        end = os.times()
        account = {"cpu_s": (end.children_user - start.children_user) +
                            (end.children_system - start.children_system)}
        if os.path.exists(path):
            with open(path) as f:
                for line in f:
                    entry = json.loads(line)
                    pool = account.setdefault(entry["in"], {})
                    for key, value in entry.items():
                        if key.endswith("_s"):
                            pool[key] = pool.get(key, 0.0) + value
            os.remove(path)
        runs.append((wall, account))
    runs.sort(key=lambda run: run[0])
    return runs[len(runs) // 2]


def account_line(wall, account):
    """The plug-in's pool: the run's time outside its parallel calls, the shares of its
    threads' time in them, its tasks' processor seconds; the tool's fit beside it."""
    plug = account.get("libdeconvolution.so")
    if not plug or not plug.get("thread_s"):
        return "   (no parallel calls; the run's cpu %.2f s)" % account["cpu_s"]
    share = lambda key: 100 * plug[key] / plug["thread_s"]  # noqa: E731
    line = ("   outside %.2f s; waking %4.1f %%, busy %4.1f %%, waiting %4.1f %%; tasks %.2f cpu s"
            % (wall - plug["call_s"], share("waking_s"), share("busy_s"), share("waiting_s"),
               plug["busy_cpu_s"]))
    tool = account.get("deconvolve")
    if tool:
        line += "; fit beside %.2f s, %.2f cpu s" % (tool["call_s"], tool["busy_cpu_s"])
    return line + "; run's cpu %.2f s" % account["cpu_s"]


def field_args(size):
    return ["--minor-radius", str(FIELDS["minor_radius"]),
            "--major-center", str(FIELDS["major_center"]),
            "--major-corner", str(FIELDS["major_corner"]),
            "--center-x", str(size // 2), "--center-y", str(size // 2)]


def blur_figures(build, cpu, repeat):
    """One pass on one thread, AVX2 and AVX-512, and each strip kernel alone: medians in ns a
    pixel, the sets taken in turn within one process pinned to one processor, so that both
    meet the same machine. Returns {isa: (pass, kernel)}, isa 3 for AVX2 and 4 for AVX-512;
    a set this processor lacks is left out."""
    bench = os.path.join(build, "bench", "blur_bench")
    if not os.access(bench, os.X_OK):
        return None
    filt = ("BM_StripKernel/isa:[34]/width:409/rows:16|"
            "BM_BlurPass/size:4096/model:1/threads:1/isa:[34]/")
    cmd = [bench, "--benchmark_filter=" + filt, "--benchmark_repetitions=%d" % max(repeat, 3),
           "--benchmark_enable_random_interleaving=true", "--benchmark_format=json"]
    if shutil.which("taskset"):
        cmd = ["taskset", "-c", str(cpu)] + cmd
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    figures = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") != "median" or "ns_per_px_pass" not in b:
            continue
        isa = 4 if "isa:4" in b["run_name"] else 3
        slot = 0 if b["run_name"].startswith("BM_BlurPass") else 1
        figures.setdefault(isa, [None, None])[slot] = b["ns_per_px_pass"] * 1e9
    return figures


def pass_medians(cmd):
    """{run name: median ns a pixel of the pass} of one blur_bench run."""
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return {b["run_name"]: b["ns_per_px_pass"] * 1e9 for b in json.loads(out)["benchmarks"]
            if b.get("aggregate_name") == "median" and "ns_per_px_pass" in b}


def pass_scaling(build, threads, repeat):
    """One pass of the 4096 x 4096 plane on one thread, and for each n of threads: the pass
    split over n threads in one process, and the median of n one-thread processes running
    at once, each pinned to a processor of its own (ns a pixel). None without blur_bench."""
    bench = os.path.join(build, "bench", "blur_bench")
    if not os.access(bench, os.X_OK):
        return None
    listed = subprocess.run([bench, "--benchmark_list_tests"], check=True, capture_output=True,
                            text=True).stdout.split()
    isa = 4 if "BM_BlurPass/size:4096/model:1/threads:1/isa:4/real_time" in listed else 3
    reps = "--benchmark_repetitions=%d" % max(repeat, 3)

    def name(t):
        return "BM_BlurPass/size:4096/model:1/threads:%d/isa:%d/real_time" % (t, isa)

    def run(t):
        return [bench, "--benchmark_filter=^%s$" % name(t), reps, "--benchmark_format=json"]

    one = pass_medians(run(1))[name(1)]
    rows = []
    cpus = hardware_cpus()
    for t in threads:
        # The registered thread counts: 8, and 0 for all of them.
        key = t if name(t) in listed else (0 if t == len(cpus) else None)
        if key is None:
            continue
        threaded = pass_medians(run(key))[name(key)]
        procs = [subprocess.Popen(["taskset", "-c", str(cpu)] + run(1), stdout=subprocess.PIPE,
                                  text=True) for cpu in cpus[:t]]
        apart = []
        for proc in procs:
            out, _ = proc.communicate()
            if proc.returncode != 0:
                raise subprocess.CalledProcessError(proc.returncode, proc.args)
            apart += [b["ns_per_px_pass"] * 1e9 for b in json.loads(out)["benchmarks"]
                      if b.get("aggregate_name") == "median"]
        rows.append((t, threaded, statistics.median(apart)))
    return one, rows


def hardware_cpus():
    return sorted(os.sched_getaffinity(0))


def peak_memory(deconvolve, make_field, sizes, work, env, repeat):
    """Peak resident memory of a short run on 8 threads at each size, for each method:
    (size, method, MiB, image-sized float planes)."""
    figures = []
    for size in sizes:
        image = make_fits_field(make_field, size, work)
        output = os.path.join(work, "peak_result.fits")
        for method, iterations in (("plugin", "1"), ("rl", "2")):
            cmd = [deconvolve, "-q", "-f", "-j", "8", "-n", iterations, "--method", method] + \
                field_args(size) + [image, output]
            peak = statistics.median(run_measured(cmd, env)[1] for _ in range(repeat))
            figures.append((size, method, peak, peak * 1024 * 1024 / (4.0 * size * size)))
        os.remove(image)
        if os.path.exists(output):
            os.remove(output)
    return figures


def wine_figures(build, win32, work, repeat):
    """Per pass on one thread: the DLL under Wine against the native SSE2 path."""
    host = os.path.join(win32, "tests", "wine", "wine_host.exe")
    dll = os.path.join(win32, "plugin", "deconvolution.dll")
    here = os.path.dirname(os.path.abspath(__file__))
    run_in_wine = os.path.join(here, "..", "tests", "wine", "run-in-wine.sh")
    prefix = os.path.join(os.path.abspath(win32), "wineprefix")
    if not (os.path.exists(host) and os.path.exists(dll) and shutil.which("wine")):
        return None
    size, k = 1024, 10
    deconvolve, make_field = built_tools(build)
    image = make_fits_field(make_field, size, work)
    # The test host reads raw float32 rows, top row first as the FITS file stores them.
    raw = os.path.join(work, "wine_field.raw")
    fits.getdata(image).astype("<f4").tofile(raw)
    est = json.loads(subprocess.run([deconvolve, "--estimate", "--json", image], check=True,
                                    capture_output=True, text=True).stdout)["planes"][0]
    n = pass_count(est, size, size)
    env = dict(os.environ, DECONV_THREADS="1", DECONV_BLUR="sse2")

    def wine_run(iterations):
        return [run_in_wine, prefix, host, "ok", "--dll", dll, "--image", raw,
                "--width", str(size), "--height", str(size), "--iterations", str(iterations)]

    def native_run(iterations):
        return [deconvolve, "-q", "-f", "-n", str(iterations), image,
                os.path.join(work, "wine_native.fits")]

    # Makes the prefix on first use, outside the timing.
    subprocess.run(wine_run(0), env=env, check=True, capture_output=True)
    wine0 = median_wall(wine_run(0), env, repeat)
    winek = median_wall(wine_run(k), env, repeat)
    native0 = median_wall(native_run(0), env, repeat)
    nativek = median_wall(native_run(k), env, repeat)
    passes = 2 * n * k
    return (winek - wine0) / passes, (nativek - native0) / passes, size, n


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, help="an optimised build directory")
    parser.add_argument("--win32", help="the win32 build directory, for the Wine figure")
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--iterations", type=int, default=10)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2, 4, 8, 15])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--repeat-single", type=int, default=1,
                        help="runs of the 1-thread whole run (the longest)")
    parser.add_argument("--out-dir", help="where the runs write their results")
    parser.add_argument("--cpu", type=int, default=1, help="the processor the blur figures run on")
    parser.add_argument("--memory-sizes", type=int, nargs="+", default=[4096, 8192])
    parser.add_argument("--skip", nargs="*", default=[],
                        choices=["efficiency", "fixed", "blur", "scaling", "memory", "wine"])
    args = parser.parse_args()

    deconvolve, make_field = built_tools(args.build)
    work = tempfile.mkdtemp(prefix="bench_goals_")
    out_dir = args.out_dir or work
    size = args.size
    image = make_fits_field(make_field, size, work)
    n = pass_count(FIELDS, size, size)
    env = dict(os.environ)
    env.pop("DECONV_BLUR", None)
    env.pop("DECONV_THREADS", None)
    output = os.path.join(out_dir, "bench_goals_result.fits")

    def run(threads, iterations):
        return [deconvolve, "-q", "-f", "-j", str(threads), "-n", str(iterations)] + \
            field_args(size) + [image, output]

    print("size %d x %d, N = %d passes a blur, %d iterations, medians of %d runs "
          "(1-thread whole run: %d), outputs in %s" % (size, size, n, args.iterations,
                                                       args.repeat, args.repeat_single, out_dir))
    whole, cpu = {}, {}
    if "efficiency" not in args.skip:
        print("\nWhole runs (wall seconds) and parallel efficiency T(1) / (n T(n)); the plug-in's "
              "pool's account of the median run:\n  the time outside its parallel calls, and of "
              "its threads' time in them waking / busy / waiting; its tasks' processor seconds")
        for t in args.threads:
            whole[t], account = accounted_runs(run(t, args.iterations), env,
                                               args.repeat_single if t == 1 else args.repeat, work)
            cpu[t] = account["cpu_s"]
            line = "  %2d threads %8.2f s" % (t, whole[t])
            if 1 in whole:
                line += "   efficiency %5.1f %%" % (100 * whole[1] / (t * whole[t]))
            line += account_line(whole[t], account)
            print(line, flush=True)
        if 1 in whole:
            print("  split: cpu(1) / cpu(n), the work's growth; cpu(n) / (n T(n)), the processors kept busy")
            for t in args.threads:
                if t > 1:
                    print("  %2d threads  cpu %5.2f s: %5.1f %% x %5.1f %%" % (
                        t, cpu[t], 100 * cpu[1] / cpu[t], 100 * cpu[t] / (t * whole[t])))

    if "fixed" not in args.skip:
        fixed = median_wall(run(8, 0), env, args.repeat)
        full = whole.get(8) or median_wall(run(8, args.iterations), env, args.repeat)
        iteration = (full - fixed) / args.iterations
        print("\nFixed cost on 8 threads: -n 0 run %.3f s, one iteration %.3f s: %.2f iterations"
              % (fixed, iteration, fixed / iteration))

    if "blur" not in args.skip:
        figures = blur_figures(args.build, args.cpu, args.repeat)
        if not figures:
            print("\nblur_bench not built (libbenchmark-dev): no blur figure")
        else:
            print("\nOne blur pass on one thread, 4096 x 4096, processor %d:" % args.cpu)
            for isa, name in ((3, "AVX2"), (4, "AVX-512")):
                one, limit = figures.get(isa, (None, None))
                if one is None:
                    print("  %-7s not on this processor" % name)
                elif limit:
                    print("  %-7s %.2f ns a pixel; its strip kernel on cached input %.2f ns: "
                          "%.3f x the arithmetic limit" % (name, one, limit, one / limit))
                else:
                    print("  %-7s %.2f ns a pixel" % (name, one))
            if figures.get(3, [None])[0] and figures.get(4, [None])[0]:
                print("  AVX-512 against AVX2: %.3f x" % (figures[4][0] / figures[3][0]))

    if "scaling" not in args.skip:
        figures = pass_scaling(args.build, [t for t in args.threads if t > 1], args.repeat)
        if not figures:
            print("\nblur_bench not built (libbenchmark-dev): no scaling figure")
        else:
            one, rows = figures
            print("\nOne blur pass, 4096 x 4096: %.2f ns a pixel on one thread; split over n threads "
                  "in one process, and as n one-thread processes at once:" % one)
            for t, threaded, apart in rows:
                print("  %2d threads %.3f ns a pixel, efficiency %5.1f %%;   %2d processes %.2f ns "
                      "a pixel each, %5.1f %%" % (t, threaded, 100 * one / (t * threaded), t, apart,
                                                  100 * one / apart))

    if "memory" not in args.skip:
        print("\nPeak resident memory on 8 threads (plugin: 1 iteration, rl: 2):")
        for msize, method, mib, planes in peak_memory(deconvolve, make_field, args.memory_sizes,
                                                     work, env, args.repeat):
            print("  %5d x %-5d %-6s %7.0f MiB, %.1f image planes" % (msize, msize, method, mib,
                                                                      planes))

    if "wine" not in args.skip:
        if not args.win32:
            print("\nno --win32: no Wine figure")
        else:
            figures = wine_figures(args.build, args.win32, work, args.repeat)
            if figures:
                wine, native, wsize, wn = figures
                print("\nPer pass on one thread, %d x %d, N = %d: the DLL under Wine %.1f ms, "
                      "native SSE2 %.1f ms: %.2f x" % (wsize, wsize, wn, wine * 1e3, native * 1e3,
                                                       wine / native))
            else:
                print("\nno wine_host.exe, DLL or wine: no Wine figure")
    shutil.rmtree(work, ignore_errors=True)
    if os.path.exists(output):
        os.remove(output)


if __name__ == "__main__":
    main()
