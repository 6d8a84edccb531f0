"""Batches on Dask: files as tasks on a dask.distributed cluster, and frames of a
dask.array stack as blocks.

The plug-in keeps one state per process and runs one job at a time there, so a batch
goes fastest on worker processes (one thread each): a LocalCluster of them is made
when no client is given.
"""
from __future__ import annotations

import json
import os
import secrets
from functools import partial
from pathlib import Path
from typing import Any, Iterable, List, Optional, Union

import numpy as np

from . import _api, _native

WORKER_START_SECONDS = 120
PathLike = Union[str, "os.PathLike[str]"]


def _failed_record(path, output, message: str) -> dict:
    """The record of a file whose task never gave one, in the shape of the tool's."""
    return {"input": path, "hdu": None, "output": output, "status": "failed", "reason": "task-failed",
            "message": message, "warnings": [], "timings": {}}


# The tool's output choices beyond the names, by their keywords (the flags --bitpix,
# --compress, --quantize, --skip-existing), with their defaults: the words the tool
# declares (tool/job/field_limits.h), bitpix's numbers as Python's ints.
BITPIX = tuple(int(word) if word.lstrip("-").isdigit() else word for word in _native.limits["bitpix"])
COMPRESSIONS = tuple(_native.limits["compressions"])
FORMATS = ("fits", "fit", "fts", "fits.fz", "tif", "tiff")
QUANTIZE_RANGE = tuple(_native.limits["quantize_range"])
_FIELDS = ("iterations", "minor_radius", "major_center", "major_corner", "center", "model")


def _choices(caller: str, bitpix, compress, quantize, skip_existing: bool, force: bool) -> dict:
    """The output choices checked as the tool checks its flags, worded by keyword."""
    if bitpix is not None and (isinstance(bitpix, bool) or bitpix not in BITPIX):
        raise ValueError(f"bitpix is one of {', '.join(map(repr, BITPIX))}, not {bitpix!r}")
    if compress is not None and compress not in COMPRESSIONS:
        raise ValueError(f"compress is 'rice' or 'gzip' (lossless tile compression), not {compress!r}")
    if quantize is not None:
        low, high = QUANTIZE_RANGE
        if isinstance(quantize, bool) or not isinstance(quantize, (int, float)) or not low <= quantize <= high:
            raise ValueError(f"quantize is a level from {low} to {high:g}, not {quantize!r}")
    if force and skip_existing:
        raise ValueError("force=True and skip_existing=True contradict each other")
    return {"bitpix": None if bitpix is None else str(bitpix), "compress": compress,
            "quantize": None if quantize is None else float(quantize), "skip_existing": bool(skip_existing)}


def _split_fields(fields: dict, caller: str):
    """deconvolve()'s fields and the job's options among keyword arguments, each checked;
    TypeError naming the caller for any other keyword."""
    unknown = sorted(set(fields) - set(_FIELDS) - set(_api.JOB_OPTIONS))
    if unknown:
        raise TypeError(f"{caller}() got an unexpected keyword argument {unknown[0]!r}")
    return _api.run_settings(fields.get("iterations"),
                             {k: v for k, v in fields.items() if k in _FIELDS and k != "iterations"},
                             {k: v for k, v in fields.items() if k in _api.JOB_OPTIONS}, caller)


def deconvolve_file(path: PathLike, output: PathLike, *, hdu: str = "", force: bool = False, skip_existing: bool = False,
                    bitpix: Union[int, str, None] = None, compress: Optional[str] = None,
                    quantize: Optional[float] = None, threads: Optional[int] = None, psf: Optional[PathLike] = None,
                    preview: Optional[PathLike] = None, report: Optional[PathLike] = None, **fields: Any) -> dict:
    """One file as the tool runs it, through its own per-input run: read (in a child
    process), the job, the result (and the PSF preview, the PNG previews, the pictures)
    written as the tool writes them, under temporary names renamed when complete. The
    output choices are the tool's: bitpix (8, 16, "u16", 32, -32, -64 or "same": the
    input's own type), compress ("rice" or "gzip"), quantize (a level, with compress),
    skip_existing, force, and report (--report PREFIX: PREFIX-stars.png, -widths.png and
    -compare.png). Returns the file's record of the tool's --report (see
    deconvolve_files); raises only for arguments the tool would refuse.

    >>> record = deconvolve_file("m51.fits", "sharp/m51.fits", iterations=25, bitpix="same")  # doctest: +SKIP
    >>> record["status"], record["output"]                                                   # doctest: +SKIP
    ('ok', 'sharp/m51.fits')
    """
    path, output = str(path), str(output)
    settings = _split_fields(fields, "deconvolve_file")
    reports, pictures = _reports(report)
    if reports is not None:
        raise ValueError(f"report={reports!r}: the record of one file is what deconvolve_file returns; report= is "
                         "the PREFIX of its pictures here")
    choices = _choices("deconvolve_file", bitpix, compress, quantize, skip_existing, force)
    if _native.format_from_name(output) not in ("fits", "tiff"):
        raise ValueError(f"{output}: cannot tell the output format; name it .fits, .fit, .fts, .fits.fz, .tif or .tiff")
    problem = _native.output_problem(output, hdu, choices)
    if problem:
        raise ValueError(problem)
    _api._settle_threads(threads)
    record = _native.run_file(_api.plugin_library(), path, hdu,
                              {"result": output, "psf": None if psf is None else str(psf),
                               "preview": None if preview is None else str(preview), "pictures": pictures},
                              settings, choices, force)
    return json.loads(record)


def _reports(report) -> tuple:
    """report= as the tool's --report: a FILE.json is the batch's run report, any other
    name the PREFIX of pictures; a list or tuple gives one of each. (json, prefix)."""
    names = [] if report is None else [report] if isinstance(report, (str, os.PathLike)) else list(report)
    found = {True: None, False: None}
    for name in map(str, names):
        kind = len(name) > 5 and name.endswith(".json")
        if found[kind] is not None:
            raise ValueError(f"report={name!r}: a second report of the same kind")
        found[kind] = name
    return found[True], found[False]


def _file_task(path: str, output: str, pictures: Optional[str], **kwargs) -> dict:
    return deconvolve_file(path, output, report=pictures, **kwargs)


def output_path(path: PathLike, output_dir: PathLike, suffix: str = "", format: Optional[str] = None) -> str:
    """Where deconvolve_files writes a file's result, named as the tool's batches name
    theirs: output_dir/STEM+suffix.EXT, EXT the input's own (``m51.fits.gz`` gives
    ``m51.fits``) unless format (fits, fits.fz or tif) is given.

    >>> output_path("raw/m51.fits.gz", "sharp", suffix="-rl")   # doctest: +SKIP
    'sharp/m51-rl.fits'
    """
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


def _exit_status(records: List[dict]) -> int:
    """The tool's exit status for a batch with these records: 0 every input done or
    skipped, 1 any failed, 3 nothing failed but existing outputs were refused."""
    statuses = {r["status"] for r in records}
    return 1 if "failed" in statuses else 3 if "exists" in statuses else 0


def _write_report(path: str, records: List[dict], jobs, status: Optional[int]) -> None:
    """The tool's --report, written whole beside its name and moved there: the inputs
    not done yet marked "pending", and "complete" only once the batch has ended."""
    pending = [{"input": p, "hdu": None, "output": o, "status": "pending", "reason": None, "message": "not run yet"}
               for p, o in jobs[len(records):]]
    report = {"schema_version": _native.report_schema_version, "tool": "deconvolve", "version": _native.version,
              "complete": status is not None, "exit_status": status, "records": records + pending}
    tmp = os.path.join(os.path.dirname(os.path.abspath(path)),
                       f".{os.path.basename(path)}.part-{os.getpid()}-{secrets.token_hex(4)}")
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        with os.fdopen(fd, "w") as f:
            json.dump(report, f, indent=1)
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def deconvolve_files(paths: Iterable[PathLike], output_dir: PathLike, client: Any = None, *, force: bool = False,
                     skip_existing: bool = False, suffix: str = "", format: Optional[str] = None,
                     bitpix: Union[int, str, None] = None, compress: Optional[str] = None,
                     quantize: Optional[float] = None, report: Union[PathLike, Iterable[PathLike], None] = None,
                     hdu: str = "",
                     threads: Optional[int] = None, n_workers: Optional[int] = None, **fields: Any) -> List[dict]:
    """Runs each file as a task on a dask.distributed Client (a LocalCluster of worker
    processes when none is given) and writes its result into output_dir, atomically,
    as the tool's batch does (``deconvolve INPUT... --output-dir DIR``), with the same
    output choices by keyword:

        suffix (--suffix: m51.fits -> m51SUFFIX.fits), format (--format: "fits",
        "fits.fz" or "tif"; the input's own by default, m51.fits.gz giving m51.fits),
        bitpix (--bitpix: 8, 16, "u16", 32, -32, -64 or "same", the input's own type),
        compress (--compress: "rice" or "gzip"), quantize (--quantize Q), force
        (--force), skip_existing (--skip-existing), report (--report: FILE.json, the
        tool's run report of the batch; any other name, the PREFIX of each input's
        pictures, PREFIX-STEM-stars.png, -widths.png and -compare.png, or PREFIX-stars.png
        ... for one input; a list or tuple for both), hdu (--hdu), threads (-j, per
        worker)

    fields are deconvolve()'s (iterations, minor_radius, major_center, major_corner,
    center, model) and the job's options (psf_from, saturation, scale, each_plane,
    keep_blanks, method, target), iterations="auto" with method="rl" included (the
    record's iterations_chosen and restoration say what it ran); a file's own SATURATE
    is heeded as the tool heeds it. Returns one
    record per file, in the order given, as the tool's --report has them:

        input, hdu, output, status ("ok", "failed", "exists", "skipped"), reason (a
        stable code, or None), message (why, or ""), width, height, planes, estimate
        (per plane), fields (per plane: each value used and where it came from),
        psf_checks, pixel_scale, warnings, timings (seconds)

    A file that fails is reported in its record; the others complete. Arguments the
    tool would refuse raise ValueError (TypeError for an unknown keyword) before any
    task starts, worded by keyword.

    >>> records = deconvolve_files(["a.fits", "b.fits.gz"], "sharp", suffix="-rl", bitpix="same",
    ...                            skip_existing=True, report=["sharp/run.json", "sharp/look"],
    ...                            iterations=25)                                             # doctest: +SKIP
    >>> [(r["output"], r["status"]) for r in records]                                        # doctest: +SKIP
    [('sharp/a-rl.fits', 'ok'), ('sharp/b-rl.fits', 'ok')]
    """
    paths = [str(p) for p in paths]
    _split_fields(fields, "deconvolve_files")
    choices = _choices("deconvolve_files", bitpix, compress, quantize, skip_existing, force)
    if not isinstance(suffix, str):
        raise ValueError(f"suffix is text added to each output's stem, not {suffix!r}")
    if format is not None:
        format = str(format).lstrip(".")
        if format.lower() not in FORMATS:
            raise ValueError(f"format is one of {', '.join(FORMATS)}, not {format!r}")
    output_dir = Path(output_dir)
    if not output_dir.is_dir():
        raise ValueError(f"{output_dir}: the output directory does not exist")
    if not paths:
        return []
    outputs = [output_path(p, output_dir, suffix, format) for p in paths]
    report, prefix = _reports(report)
    prefixes = [None if prefix is None else _native.picture_prefix(prefix, p, len(paths)) for p in paths]
    pictures = [name for p in prefixes if p is not None for name in _native.picture_names(p)]
    # As the tool's batches, before any task: with force=True a job could otherwise
    # overwrite what another job (or itself) reads.
    problem = _native.batch_names_problem(paths, outputs + ([report] if report is not None else []) + pictures)
    for output in outputs:
        problem = problem or _native.output_problem(output, hdu, choices)
    if problem:
        raise ValueError(problem)
    if report is not None and os.path.lexists(report) and not (force or skip_existing):
        raise FileExistsError(f"{report}: already exists (force=True replaces it)")
    for name in pictures:
        if os.path.lexists(name) and not force:
            raise FileExistsError(f"{name}: already exists (force=True replaces it)")

    own = None
    if client is None:
        _refuse_inside_a_starting_worker()
        client = own = _local_client(n_workers or min(4, len(paths)))
    jobs = list(zip(paths, outputs))
    records: List[dict] = []
    if report is not None:
        _write_report(report, records, jobs, None)
    try:
        task = partial(_file_task, hdu=hdu, force=force, skip_existing=skip_existing, bitpix=bitpix,
                       compress=compress, quantize=quantize, threads=threads, **fields)
        futures = client.map(task, paths, outputs, prefixes, pure=False)
        for (path, output), future in zip(jobs, futures):
            try:
                records.append(future.result())
            except Exception as e:  # the worker died on this file
                records.append(_failed_record(path, output, f"the task failed: {type(e).__name__}: {e}"))
            if report is not None:
                _write_report(report, records, jobs, None)
    finally:
        if own is not None:
            cluster = own.cluster
            own.close()
            cluster.close()
    if report is not None:
        _write_report(report, records, jobs, _exit_status(records))
    return records


def _deconvolve_block(block: np.ndarray, **fields) -> np.ndarray:
    return _api.deconvolve(block[0], **fields)[np.newaxis]


def deconvolve_stack(stack: Any, **fields: Any) -> Any:
    """A dask.array stack of frames (frames, rows, columns), deconvolved frame by
    frame with deconvolve()'s arguments: one frame a block, rechunked if need be; a
    dask.array of float32 frames comes back, computed when asked.

    >>> frames = da.from_array(np.stack([a, b, c]), chunks=(1, -1, -1))   # doctest: +SKIP
    >>> sharp = deconvolve_stack(frames, iterations=25).compute()        # doctest: +SKIP
    """
    import dask.array as da

    stack = da.asarray(stack)
    if stack.ndim != 3:
        raise ValueError(f"a stack is (frames, rows, columns), not of shape {stack.shape}")
    stack = stack.rechunk((1, -1, -1))
    return stack.map_blocks(partial(_deconvolve_block, **fields), dtype=np.float32)
