"""Batches on Dask: files as tasks on a dask.distributed cluster, and frames of a
dask.array stack as blocks.

The plug-in keeps one state per process and runs one job at a time there, so a batch
goes fastest on worker processes (one thread each): a LocalCluster of them is made
when no client is given.
"""
from __future__ import annotations

import os
import time
from functools import partial
from pathlib import Path
from typing import Iterable, List, Optional

import numpy as np

from . import _api, _native


def deconvolve_file(path, output, *, hdu: str = "", force: bool = False, threads=None, **fields) -> dict:
    """One file as the tool runs it: read with its reader, run its job, write the
    result with its writer under a temporary name, renamed when complete. Never
    raises for the file's own faults: returns its record (see deconvolve_files)."""
    path, output = str(path), str(output)
    record = {"input": path, "output": output, "status": "failed", "error": None, "seconds": None,
              "width": None, "height": None, "planes": None, "estimate": None, "used": None,
              "warnings": []}
    start = time.perf_counter()
    try:
        each_plane = fields.pop("each_plane", False)
        keep_blanks = fields.pop("keep_blanks", False)
        settings = _api.dialog_settings(**fields)
        settings.update(each_plane=each_plane, keep_blanks=keep_blanks)
        if _native.same_file(path, output):
            raise ValueError(f"{output}: is the input file, which is never modified")
        if _native.format_from_name(output) not in ("fits", "tiff"):
            raise ValueError(f"{output}: cannot tell the output format; name it .fits, .fit, .fts, .tif or .tiff")
        problem = _native.check_output_path(output, force)
        if problem:
            raise ValueError(f"{output}: {problem}")
        image = _native.read_image(path, hdu)
        planes = image.pop("pixels")
        record.update(planes=planes.shape[0], height=planes.shape[1], width=planes.shape[2])
        try:
            out = _api.run_planes(planes, settings, name=os.path.basename(path), image_info=image,
                                  threads=threads)
        except (ValueError, MemoryError) as e:
            raise type(e)(f"{path}: {e}") from None
        record["estimate"] = [p["estimate"] for p in out["planes"]]
        record["used"] = [p["used"] for p in out["planes"]]
        record["warnings"] = list(out["warnings"])
        problem = _native.write_images([(output, out["result"], out["history"])], force)
        if problem:
            raise ValueError(problem)
        record["status"] = "ok"
    except (ValueError, MemoryError, OSError) as e:
        record["error"] = str(e)
    record["seconds"] = round(time.perf_counter() - start, 3)
    return record


def output_path(path, output_dir) -> str:
    """Where deconvolve_files writes a file's result: its name in output_dir."""
    return str(Path(output_dir) / Path(path).name)


def deconvolve_files(paths: Iterable, output_dir, client=None, *, force: bool = False, hdu: str = "",
                     threads=None, n_workers: Optional[int] = None, **fields) -> List[dict]:
    """Runs each file as a task on a dask.distributed Client (a LocalCluster of worker
    processes when none is given) and writes its result under the same name into
    output_dir, atomically as the tool does. fields are deconvolve()'s (iterations,
    minor_radius, ...). Returns one record per file, in the order given:

        input, output, status ("ok" or "failed"), error (the message, or None),
        seconds, width, height, planes, estimate and used (per plane, the dialog's
        texts when it opened and when Ok was pressed), warnings

    A file that fails is reported in its record; the others complete."""
    paths = [str(p) for p in paths]
    if not paths:
        return []
    output_dir = Path(output_dir)
    if not output_dir.is_dir():
        raise ValueError(f"{output_dir}: the output directory does not exist")
    _api.dialog_settings(**{k: v for k, v in fields.items() if k not in ("each_plane", "keep_blanks")})
    outputs = [output_path(p, output_dir) for p in paths]
    seen = {}
    for p, o in zip(paths, outputs):
        if o in seen:
            raise ValueError(f"{o}: named for two outputs ({seen[o]} and {p})")
        seen[o] = p

    from dask.distributed import Client, LocalCluster

    own = None
    if client is None:
        workers = n_workers or min(4, len(paths))
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        client = own = Client(cluster)
    try:
        task = partial(deconvolve_file, hdu=hdu, force=force, threads=threads, **fields)
        futures = client.map(task, paths, outputs, pure=False)
        records = []
        for path, output, future in zip(paths, outputs, futures):
            try:
                records.append(future.result())
            except Exception as e:  # the worker died on this file
                records.append({"input": path, "output": output, "status": "failed",
                                "error": f"{path}: the task failed: {type(e).__name__}: {e}",
                                "seconds": None, "width": None, "height": None, "planes": None,
                                "estimate": None, "used": None, "warnings": []})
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
