#!/usr/bin/python3
"""The Python package against the deconvolve tool, on the synthetic star field.

1. One frame (4096 x 4096 by default), estimate plus 10 iterations: the tool's whole
   process (`deconvolve -q in.fits out.fits`) against the same file through the
   package, both as a whole Python process that reads the FITS with astropy, calls
   deconvolution.deconvolve() and writes the result, and as the in-process call alone.
2. A batch (20 frames of 2048 x 2048 by default): GNU parallel running the tool with 4
   jobs against deconvolution.dask.deconvolve_files on a LocalCluster of 4 worker
   processes, the cluster's start included (as a caller who gives no client gets it)
   and, separately, on a cluster already running.

Every run is timed from start to end of its process (the in-process call by the
process itself); the package's outputs must equal the tool's bit for bit, or the
script fails. Run it with the venv's python where the package is installed:

  venv/bin/python bench/bench_python.py --build build/release [--size 4096]
      [--batch 20 --batch-size 2048 --workers 4] [--repeat 1] [--keep DIR]
"""

import argparse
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
from bench_run import built_tools, make_fits_field  # noqa: E402

PYTHON_RUN = r"""
import sys, time
from astropy.io import fits
import deconvolution
src, out = sys.argv[1], sys.argv[2]
with fits.open(src) as f:
    header, data = f[0].header, f[0].data
start = time.perf_counter()
result = deconvolution.deconvolve(data)
call = time.perf_counter() - start
fits.PrimaryHDU(result, header).writeto(out)
print(call)
"""

DASK_RUN = r"""
import sys, time
from deconvolution.dask import deconvolve_files
out, workers, paths = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
if workers < 0:
    import dask
    from dask.distributed import Client, LocalCluster
    # As deconvolve_files makes its own: without Dask's fixed malloc trim threshold.
    environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ"))
    environ.pop("MALLOC_TRIM_THRESHOLD_", None)
    dask.config.set({"distributed.nanny.pre-spawn-environ": environ})
    cluster = LocalCluster(n_workers=-workers, threads_per_worker=1, processes=True, dashboard_address=None)
    client = Client(cluster)
    client.run(lambda: __import__("deconvolution")._native)
    start = time.perf_counter()
    records = deconvolve_files(paths, out, client)
    print(time.perf_counter() - start)
else:
    records = deconvolve_files(paths, out, n_workers=workers)
failed = [r for r in records if r["status"] != "ok"]
if failed:
    sys.exit(f"failed: {failed}")
"""


def timed(cmd, env=None):
    """Runs cmd; returns (wall seconds, stdout, the process's own peak resident MiB).
    Fails on a non-zero exit."""
    with tempfile.TemporaryFile(mode="w+") as err:
        start = time.perf_counter()
        proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=err, text=True)
        out = proc.stdout.read()
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        proc.stdout.close()
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            err.seek(0)
            sys.exit("failed (%d): %s\n%s" % (proc.returncode, " ".join(map(str, cmd)), err.read()))
    return wall, out, usage.ru_maxrss / 1024.0


def same_pixels(a, b):
    return fits.getdata(a).astype(np.float32).tobytes() == fits.getdata(b).astype(np.float32).tobytes()


def median(values):
    return statistics.median(values)


def paired(values, baselines):
    """The median of the ratios of runs made one after the other."""
    return statistics.median(v / b for v, b in zip(values, baselines))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/release", help="build folder with cli/deconvolve and bench/make_field")
    ap.add_argument("--size", type=int, default=4096)
    ap.add_argument("--batch", type=int, default=20)
    ap.add_argument("--batch-size", type=int, default=2048)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=1, help="runs of each; medians are quoted")
    ap.add_argument("--skip-single", action="store_true")
    ap.add_argument("--skip-batch", action="store_true")
    ap.add_argument("--keep", help="keep the files in DIR")
    args = ap.parse_args()

    tool, make_field = built_tools(args.build)
    # The batches' files are compared byte for byte: their DATE cards must not tell
    # when each was written.
    os.environ.setdefault("SOURCE_DATE_EPOCH", "1700000000")
    env = dict(os.environ, DECONVOLVE_PLUGIN=os.path.join(args.build, "plugin", "libdeconvolution.so"))
    import deconvolution  # noqa: F401  (fails early when the package is not installed)

    work = args.keep or tempfile.mkdtemp(prefix="bench-python-")
    os.makedirs(work, exist_ok=True)
    try:
        if not args.skip_single:
            src = os.path.join(work, "field%d.fits" % args.size)
            if not os.path.exists(src):
                make_fits_field(make_field, args.size, work)
            tool_s, py_s, call_s, tool_mib, py_mib = [], [], [], [], []
            for i in range(args.repeat):
                tool_out, py_out = os.path.join(work, "tool-%d.fits" % i), os.path.join(work, "py-%d.fits" % i)
                for f in (tool_out, py_out):
                    if os.path.exists(f):
                        os.unlink(f)
                wall, _, mib = timed([tool, "-q", src, tool_out])
                tool_s.append(wall)
                tool_mib.append(mib)
                wall, out, mib = timed([sys.executable, "-c", PYTHON_RUN, src, py_out])
                py_s.append(wall)
                py_mib.append(mib)
                call_s.append(float(out.strip().splitlines()[-1]))
                if not same_pixels(tool_out, py_out):
                    sys.exit("the package's result differs from the tool's")
            t, p, c = median(tool_s), median(py_s), median(call_s)
            # Each ratio is taken run by run, the tool's run and the package's one after
            # the other, so that a machine whose load drifts moves both alike.
            rp, rc = paired(py_s, tool_s), paired(call_s, tool_s)
            print(f"{args.size} x {args.size}, 10 iterations, median of {args.repeat}"
                  " (ratios: median of each run's pair):")
            print(f"  tool, whole process                 {t:8.2f} s  peak {median(tool_mib):6.0f} MiB")
            print(f"  Python, whole process (astropy I/O) {p:8.2f} s  {100 * (rp - 1):+6.1f} %"
                  f"  peak {median(py_mib):6.0f} MiB")
            print(f"  Python, deconvolve() call alone     {c:8.2f} s  {100 * (rc - 1):+6.1f} %")

        if not args.skip_batch:
            inputs = os.path.join(work, "batch-in")
            os.makedirs(inputs, exist_ok=True)
            first = os.path.join(inputs, "frame-00.fits")
            if not os.path.exists(first):
                os.rename(make_fits_field(make_field, args.batch_size, inputs), first)
            paths = [first]
            for i in range(1, args.batch):
                path = os.path.join(inputs, "frame-%02d.fits" % i)
                if not os.path.exists(path):
                    shutil.copyfile(first, path)
                paths.append(path)
            par_s, dask_s, warm_s = [], [], []
            for _ in range(args.repeat):
                outs = {}
                for kind in ("parallel", "dask", "warm"):
                    outs[kind] = os.path.join(work, "batch-" + kind)
                    shutil.rmtree(outs[kind], ignore_errors=True)
                    os.makedirs(outs[kind])
                par_s.append(timed(["parallel", "-j%d" % args.workers, tool, "-q", "{}",
                                    os.path.join(outs["parallel"], "{/}"), ":::"] + paths, env=env)[0])
                dask_s.append(timed([sys.executable, "-c", DASK_RUN, outs["dask"], str(args.workers)] + paths)[0])
                _, out, _ = timed([sys.executable, "-c", DASK_RUN, outs["warm"], str(-args.workers)] + paths)
                warm_s.append(float(out.strip().splitlines()[-1]))
                for name in map(os.path.basename, paths):
                    for kind in ("dask", "warm"):
                        a, b = os.path.join(outs["parallel"], name), os.path.join(outs[kind], name)
                        if open(a, "rb").read() != open(b, "rb").read():
                            sys.exit(f"{b} differs from the tool's {a}")
            par, dsk, warm = median(par_s), median(dask_s), median(warm_s)
            print(f"{args.batch} frames of {args.batch_size} x {args.batch_size}, median of {args.repeat}"
                  " (ratios: median of each round's):")
            print(f"  GNU parallel -j{args.workers}, tool                    {par:8.2f} s")
            print(f"  deconvolve_files, {args.workers} workers, cluster started  {dsk:8.2f} s"
                  f"  x{paired(dask_s, par_s):.2f}")
            print(f"  deconvolve_files, {args.workers} workers, cluster running  {warm:8.2f} s"
                  f"  x{paired(warm_s, par_s):.2f}")
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
