"""Batches on Dask: files as tasks on a dask.distributed cluster, and frames of a
dask.array stack as blocks.

The plug-in keeps one state per process and runs one job at a time there, so a batch
goes fastest on worker processes (one thread each): a LocalCluster of them is made
when no client is given.
"""
from __future__ import annotations

import json
from functools import partial
from pathlib import Path
from typing import Iterable, List, Optional

import numpy as np

from . import _api, _native

WORKER_START_SECONDS = 120


def _failed_record(path, output, message: str) -> dict:
    """The record of a file whose task never gave one, in the shape of the tool's."""
    return {"input": path, "hdu": None, "output": output, "status": "failed", "reason": "task-failed",
            "message": message, "warnings": [], "timings": {}}


def deconvolve_file(path, output, *, hdu: str = "", force: bool = False, threads=None, psf=None,
                    preview=None, **fields) -> dict:
    """One file as the tool runs it, through its own per-input run: read (in a child
    process), the job, the result (and the PSF preview, the PNG previews) written as
    the tool writes them, under temporary names renamed when complete. Returns the
    file's record of the tool's --report (see deconvolve_files); raises only for
    arguments the tool would refuse."""
    path, output = str(path), str(output)
    options = {key: fields.pop(key) for key in list(fields) if key in _api.JOB_OPTIONS}
    iterations = fields.pop("iterations", None)
    settings = _api.run_settings(iterations, fields, options, "deconvolve_file")
    if _native.format_from_name(output) not in ("fits", "tiff"):
        raise ValueError(f"{output}: cannot tell the output format; name it .fits, .fit, .fts, .tif or .tiff")
    _api._settle_threads(threads)
    record = _native.run_file(_api.plugin_library(), path, hdu,
                              {"result": output, "psf": None if psf is None else str(psf),
                               "preview": None if preview is None else str(preview)},
                              settings, force)
    return json.loads(record)


def output_path(path, output_dir, suffix: str = "", format: Optional[str] = None) -> str:
    """Where deconvolve_files writes a file's result, named as the tool's batches name
    theirs: output_dir/STEM+suffix.EXT, EXT the input's own (``m51.fits.gz`` gives
    ``m51.fits``) unless format (fits, fits.fz or tif) is given."""
    return _native.batch_output_name(str(path), str(output_dir), suffix, format or "")


def _refuse_inside_a_starting_worker():
    # Worker processes are spawned: each imports the caller's main script again. A
    # script that calls deconvolve_files at its top level would start a cluster inside
    # every worker as it starts, and those workers never come up.
    import multiprocessing

    if getattr(multiprocessing.current_process(), "_inheriting", False):
        raise RuntimeError("deconvolve_files was called while a worker process was starting: the script "
                           "that calls it must do so under `if __name__ == \"__main__\":`")


def _local_client(workers: int):
    """A Client on a new LocalCluster of worker processes, one thread each, once all
    of them are up. Workers that never come up (a script that starts a cluster at its
    top level is imported again by each of them, and they keep dying as they start)
    end in an error within WORKER_START_SECONDS instead of a cluster that restarts
    them for ever."""
    import dask
    from dask.distributed import Client, LocalCluster

    # Dask starts its workers with a fixed malloc trim threshold, which also stops glibc
    # from raising its mmap threshold: then each image-sized plane a run allocates is a
    # fresh mapping whose pages fault in again, and a run spends twice the system time
    # the tool does. The workers of this cluster keep glibc's default.
    environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ", {}))
    environ.pop("MALLOC_TRIM_THRESHOLD_", None)
    # Started empty and scaled up, so that the wait for the workers has a bound.
    with dask.config.set({"distributed.nanny.pre-spawn-environ": environ}):
        cluster = LocalCluster(n_workers=0, threads_per_worker=1, processes=True, dashboard_address=None)
        client = Client(cluster)
        cluster.scale(workers)
        try:
            client.wait_for_workers(workers, timeout=WORKER_START_SECONDS)
            started = True
        except TimeoutError:
            started = False
    if not started:
        try:
            # A cluster whose workers are restarting may not close cleanly either.
            client.close(timeout=10)
            cluster.close(timeout=10)
        except Exception:  # the error below says more
            pass
        raise RuntimeError(f"the local cluster's {workers} worker processes did not start within "
                           f"{WORKER_START_SECONDS} s; a script that calls deconvolve_files at its top "
                           "level must do so under `if __name__ == \"__main__\":`") from None
    return client


def deconvolve_files(paths: Iterable, output_dir, client=None, *, force: bool = False, hdu: str = "",
                     threads=None, n_workers: Optional[int] = None, **fields) -> List[dict]:
    """Runs each file as a task on a dask.distributed Client (a LocalCluster of worker
    processes when none is given) and writes its result under the same name into
    output_dir, atomically as the tool does. fields are deconvolve()'s (iterations,
    minor_radius, ...). Returns one record per file, in the order given, as the
    tool's --report has them:

        input, hdu, output, status ("ok", "failed", "exists"), message (why, or ""),
        width, height, planes, estimate (per plane), fields (per plane: each value
        used and where it came from), psf_checks (where the PSF came from, the fit's
        stars, misfit and failed checks, the plug-in's estimate's misfit and failed
        checks), pixel_scale (the power of two the plug-in was handed the pixels
        times), warnings, timings (seconds)

    fields also take the job's options (psf_from, saturation, scale, each_plane,
    keep_blanks, method, target) as deconvolve() does, iterations="auto" with
    method="rl" included (the record's iterations_chosen and restoration say what it ran); a file's own SATURATE is heeded as the tool
    heeds it.

    A file that fails is reported in its record; the others complete."""
    paths = [str(p) for p in paths]
    if not paths:
        return []
    output_dir = Path(output_dir)
    if not output_dir.is_dir():
        raise ValueError(f"{output_dir}: the output directory does not exist")
    _api.run_settings(fields.get("iterations"),
                      {k: v for k, v in fields.items() if k not in _api.JOB_OPTIONS and k != "iterations"},
                      {k: v for k, v in fields.items() if k in _api.JOB_OPTIONS}, "deconvolve_files")
    outputs = [output_path(p, output_dir) for p in paths]
    # As the tool's batches, before any task: with force=True a job could otherwise
    # overwrite what another job (or itself) reads.
    problem = _native.batch_names_problem(paths, outputs)
    if problem:
        raise ValueError(problem)

    own = None
    if client is None:
        _refuse_inside_a_starting_worker()
        client = own = _local_client(n_workers or min(4, len(paths)))
    try:
        task = partial(deconvolve_file, hdu=hdu, force=force, threads=threads, **fields)
        futures = client.map(task, paths, outputs, pure=False)
        records = []
        for path, output, future in zip(paths, outputs, futures):
            try:
                records.append(future.result())
            except Exception as e:  # the worker died on this file
                records.append(_failed_record(path, output, f"the task failed: {type(e).__name__}: {e}"))
        return records
    finally:
        if own is not None:
            cluster = own.cluster
            own.close()
            cluster.close()


def _deconvolve_block(block: np.ndarray, **fields) -> np.ndarray:
    return _api.deconvolve(block[0], **fields)[np.newaxis]


def deconvolve_stack(stack, **fields):
    """A dask.array stack of frames (frames, rows, columns), deconvolved frame by
    frame with deconvolve()'s arguments: one frame a block, rechunked if need be."""
    import dask.array as da

    stack = da.asarray(stack)
    if stack.ndim != 3:
        raise ValueError(f"a stack is (frames, rows, columns), not of shape {stack.shape}")
    stack = stack.rechunk((1, -1, -1))
    return stack.map_blocks(partial(_deconvolve_block, **fields), dtype=np.float32)
