"""The array API: estimate, deconvolve and run on numpy images."""
from __future__ import annotations

import json
import math
import numbers
import os
import sys
import threading
import warnings
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable, Optional, Sequence, Tuple, Union

import numpy as np

from . import _native

if TYPE_CHECKING:
    from astropy.nddata import NDData
    from astropy.units import Quantity

# A PSF field as a caller gives it: a number, or the text a user would type.
Radius = Optional[Union[float, str]]
# The image: an array (2-D, or three colour planes first), or astropy's containers.
ImageLike = Union[np.ndarray, "Quantity", "NDData", Any]
Progress = Optional[Callable[[int, int], object]]

MODELS = ("coma", "tracking")
DEFAULT_ITERATIONS = 10
DEFAULT_MODEL = "coma"
# The fields' limits, as the tool declares them once (its field_limits).
MAX_ITERATIONS = _native.limits["max_iterations"]
MAX_CENTER = _native.limits["max_center"]
MAX_THREADS = _native.limits["max_threads"]
MAX_FIELD_TEXT = _native.limits["radius_text"]  # characters a radius field holds
MAX_RADIUS = _native.limits["max_radius"]       # pixels: the engine's kernel sigma, not a star's width


def plugin_library() -> str:
    """The plug-in library the package runs: DECONVOLVE_PLUGIN, else its own copy."""
    return os.environ.get("DECONVOLVE_PLUGIN") or str(Path(__file__).with_name("libdeconvolution.so"))


# --- What the plug-in measured and used --------------------------------------------------

def _number(text: str):
    try:
        value = float(text)
    except ValueError:
        return None
    return value if math.isfinite(value) else None


def _whole(text: str):
    try:
        return int(text)
    except ValueError:
        return None


@dataclass(frozen=True)
class PsfFit:
    """The tool's fit of the PSF fields to the image's clean stars, and its checks.
    The fields are None where the fit found none. ``stars`` lists every source
    measured, used or rejected (position, widths, misfit, why rejected, the engine's
    PSF there for the fit and for the plug-in's own estimate): estimate() lists them,
    a run's Result leaves the list empty."""

    minor_radius: Optional[float]
    major_center: Optional[float]
    major_corner: Optional[float]
    center_x: Optional[int]
    center_y: Optional[int]
    model: str
    stars_used: int
    residual: Optional[float]  # the median relative width misfit over the used stars
    trusted: bool              # passed every check: a run takes it by default
    failed_checks: Tuple[str, ...]
    noise: Optional[float]
    stars: Tuple[dict, ...] = field(repr=False, compare=False)

    @classmethod
    def from_json(cls, fit: dict) -> "PsfFit":
        fields = fit["fields"] or {}
        return cls(
            minor_radius=fields.get("minor_radius"),
            major_center=fields.get("major_center"),
            major_corner=fields.get("major_corner"),
            center_x=fields.get("center_x"),
            center_y=fields.get("center_y"),
            model=fit["model"],
            stars_used=fit["stars_used"],
            residual=fit["residual"],
            trusted=fit["trusted"],
            failed_checks=tuple(fit["failed_checks"]),
            noise=fit["noise"],
            stars=tuple(fit.get("stars", ())),
        )


@dataclass(frozen=True)
class PlaneEstimate:
    """The dialog's fields for one plane, as numbers (None where a field holds none)
    and as the texts the dialog showed. For an estimate, also the tool's fit on the
    plane's stars (``fit``) and the plug-in's own fields held against the same stars:
    their misfit (``plugin_residual``) and the checks they fail
    (``plugin_failed_checks``). ``plugin_estimated`` is False where the plug-in's dialog
    did not open (method="rl" with every PSF field known beforehand: given, or the
    trusted fit's): the plug-in's own fields, misfit and checks are then None, None and
    ()."""

    minor_radius: Optional[float]
    major_center: Optional[float]
    major_corner: Optional[float]
    center_x: Optional[int]
    center_y: Optional[int]
    model: Optional[str]
    iterations: Optional[int]
    texts: dict = field(repr=False, compare=False)
    fit: Optional[PsfFit] = None
    plugin_residual: Optional[float] = None
    plugin_failed_checks: Tuple[str, ...] = ()
    # Where PSF fields were given: those fields, completed as a run completes them, with
    # their misfit and failed checks ({"fields", "residual", "failed_checks"}).
    given_fields: Optional[dict] = None
    psf_fit_json: Optional[dict] = field(default=None, repr=False, compare=False)
    plugin_estimated: bool = True

    @classmethod
    def from_texts(cls, texts: Optional[dict], psf_fit: Optional[dict] = None) -> "PlaneEstimate":
        checks = {}
        if psf_fit is not None:
            own = psf_fit["plugin_estimate"] or {"residual": None, "failed_checks": ()}
            checks = dict(fit=PsfFit.from_json(psf_fit) if "fields" in psf_fit else None,
                          plugin_residual=own["residual"], plugin_failed_checks=tuple(own["failed_checks"]),
                          given_fields=psf_fit.get("given_fields"), psf_fit_json=psf_fit)
        if texts is None:
            return cls(minor_radius=None, major_center=None, major_corner=None, center_x=None, center_y=None,
                       model=None, iterations=None, texts={}, plugin_estimated=False, **checks)
        return cls(
            minor_radius=_number(texts["minor_radius"]),
            major_center=_number(texts["major_center"]),
            major_corner=_number(texts["major_corner"]),
            center_x=_whole(texts["center_x"]),
            center_y=_whole(texts["center_y"]),
            model=texts["model"],
            iterations=_whole(texts["iterations"]),
            texts=dict(texts),
            **checks,
        )

    def as_dict(self) -> dict:
        out = {
            "minor_radius": self.minor_radius,
            "major_center": self.major_center,
            "major_corner": self.major_corner,
            "center_x": self.center_x,
            "center_y": self.center_y,
            "model": self.model,
            "iterations": self.iterations,
        }
        if self.psf_fit_json is not None:
            out["psf_fit"] = self.psf_fit_json
        return out


@dataclass(frozen=True)
class Estimate:
    """The estimate of an image: one PlaneEstimate per plane, the plug-in's own fields
    with the tool's fit and both estimates' checks. The attributes of the first plane
    are also the estimate's own (``est.minor_radius``, ``est.fit``)."""

    width: int
    height: int
    planes: Tuple[PlaneEstimate, ...]

    def __getattr__(self, name):
        if name != "planes" and name in PlaneEstimate.__dataclass_fields__:
            return getattr(self.planes[0], name)
        raise AttributeError(name)

    def as_dict(self) -> dict:
        """The tool's ``--estimate --json``, without the file name."""
        return {"width": self.width, "height": self.height, "planes": [p.as_dict() for p in self.planes]}


@dataclass(frozen=True)
class Result:
    """A run: the result (the input's shape, float32, blanks NaN again), the PSF
    preview when asked for, the estimate (with the fit and the checks), the fields the
    run used, its HISTORY, and the power of two the plug-in was handed the pixels times
    (1 when unscaled)."""

    image: np.ndarray
    psf: Optional[np.ndarray]
    estimate: Estimate
    used: Tuple[PlaneEstimate, ...]
    history: Tuple[str, ...]
    warnings: Tuple[str, ...]
    pixel_scale: float = 1.0
    # method="rl": per plane what the restoration did (iterations, stopped_by,
    # goal_stars, width_ratio, sky_noise, clipped_pixels); () for the plug-in's run.
    restorations: Tuple[dict, ...] = ()


# --- Arguments into dialog texts -----------------------------------------------------------

def _radius_text(value, name: str) -> Optional[str]:
    """The text typed for a radius, checked by the tool's own rule (ValueError naming
    the keyword and the range)."""
    if value is None:
        return None
    if isinstance(value, str):
        text = value.strip()
    elif isinstance(value, numbers.Real) and not isinstance(value, bool):
        number = float(value)
        # The shortest text that reads back as the same double: what a user would type.
        text = repr(number)
        if len(text) > MAX_FIELD_TEXT:
            text = f"{number:.9g}"
    else:
        raise ValueError(f"{name} must be a number, not {type(value).__name__}")
    problem = _native.radius_problem(name, text)
    if problem:
        raise ValueError(problem)
    return text


def _whole_number(value, name: str, low: int, high: int) -> int:
    if not isinstance(value, numbers.Integral) or isinstance(value, bool):
        raise ValueError(f"{name} must be a whole number from {low} to {high}, not {value!r}")
    if not low <= int(value) <= high:
        raise ValueError(f"{name}: {int(value)} is not in the range {low} to {high}")
    return int(value)


def dialog_settings(iterations=10, minor_radius=None, major_center=None, major_corner=None,
                    center=None, model="coma") -> dict:
    """The texts a user would type into the dialog for these arguments; raises
    ValueError for any the tool would refuse."""
    # The dialog opens with 10 iterations and the coma model: those are left alone, as
    # a user leaves them, so that the HISTORY calls them the defaults they are.
    if iterations is None:
        iterations = DEFAULT_ITERATIONS
    iterations = _whole_number(iterations, "iterations", 0, MAX_ITERATIONS)
    settings = {
        "iterations": None if iterations == DEFAULT_ITERATIONS else str(iterations),
        "minor_radius": _radius_text(minor_radius, "minor_radius"),
        "major_center": _radius_text(major_center, "major_center"),
        "major_corner": _radius_text(major_corner, "major_corner"),
    }
    if center is not None:
        try:
            x, y = center
        except (TypeError, ValueError):
            raise ValueError(f"center must be a pair x, y, not {center!r}") from None
        settings["center_x"] = str(_whole_number(x, "the centre's x", 0, MAX_CENTER))
        settings["center_y"] = str(_whole_number(y, "the centre's y", 0, MAX_CENTER))
    if model is not None:
        if model not in MODELS:
            raise ValueError(f"the model is coma or tracking, not {model!r}")
        if model != DEFAULT_MODEL:
            settings["model"] = model
    return settings


# The job's own settings beyond the dialog's fields, by their Python names, with their
# defaults: each goes to the native job's settings under that name (module.cpp,
# jobSettings), so that a setting the tool's job gains (where the PSF comes from, the
# pixel scale) is one row here and one line there, and reaches estimate(), run(),
# deconvolve() and the dask batches alike.
JOB_OPTIONS = {
    "each_plane": False,   # colour: estimate every plane on its own
    "keep_blanks": False,  # hand non-finite pixels to the plug-in as they are
    "psf_from": "fit",     # PSF fields not given: "fit" (the tool's fit) or "plugin" (its own)
    "saturation": None,    # the detector's clip level (else a header's SATURATE)
    "scale": None,         # the pixels times this power of two for the plug-in; 1: none
    "method": "plugin",    # what runs on the PSF: "plugin" (its own run) or "rl" (the tool's)
    "target": "point",     # method="rl": "point" (sharpen) or "centre" (every star like the centre's)
    "rl_blur": "f32",      # method="rl": its own float32 blur ("f32") or the engine's kernels ("exact")
}


def _saturation(value):
    if value is None:
        return None
    if not isinstance(value, numbers.Real) or isinstance(value, bool) or not math.isfinite(value):
        raise ValueError(f"saturation must be a finite pixel level, not {value!r}")
    return float(value)


def _scale(value):
    if value is None:
        return None
    if isinstance(value, numbers.Real) and not isinstance(value, bool) and \
            _native.scale_exponent(float(value)) is not None:
        return float(value)
    raise ValueError(f"{_native.scale_problem('scale')}, not {value!r}")


def _psf_from(value):
    if value not in ("fit", "plugin"):
        raise ValueError(f"psf_from is fit or plugin, not {value!r}")
    return value


def _method(value):
    if value not in ("plugin", "rl"):
        raise ValueError(f"method is plugin or rl, not {value!r}")
    return value


def _target(value):
    if value not in ("point", "centre", "center"):
        raise ValueError(f"target is point or centre, not {value!r}")
    return "centre" if value == "center" else value


def _rl_blur(value):
    if value not in ("f32", "exact"):
        raise ValueError(f"rl_blur is f32 or exact, not {value!r}")
    return value


_CHECKS = {"saturation": _saturation, "scale": _scale, "psf_from": _psf_from, "method": _method,
           "target": _target, "rl_blur": _rl_blur}


def job_options(options: dict, caller: str) -> dict:
    """The job options among a call's keyword arguments, defaults filled in and each
    checked (ValueError as the tool refuses it); TypeError for a keyword the job does
    not know, as for any other function."""
    unknown = sorted(set(options) - set(JOB_OPTIONS))
    if unknown:
        raise TypeError(f"{caller}() got an unexpected keyword argument {unknown[0]!r}")
    chosen = {key: options.get(key, default) for key, default in JOB_OPTIONS.items()}
    for key, check in _CHECKS.items():
        chosen[key] = check(chosen[key])
    if chosen["method"] != "rl" and chosen["target"] != "point":
        raise ValueError('target needs method="rl"')
    if chosen["method"] != "rl" and chosen["rl_blur"] != "f32":
        raise ValueError('rl_blur needs method="rl"')
    return chosen


def run_settings(iterations, fields: dict, options: dict, caller: str) -> dict:
    """The native job's settings for a run: the dialog's texts (fields: minor_radius,
    major_center, major_corner, center, model), the job options, and the count. With
    method="rl" the count is the restoration's ("auto", the default, lets its stopping
    rule choose) and the dialog's is left alone."""
    chosen = job_options(options, caller)
    restoration = None
    if chosen["method"] == "rl":
        if iterations is None or (isinstance(iterations, str) and iterations == "auto"):
            restoration = 0
        else:
            restoration = _whole_number(iterations, "iterations", 1, MAX_ITERATIONS)
        iterations = DEFAULT_ITERATIONS
    elif isinstance(iterations, str) and iterations == "auto":
        raise ValueError('iterations="auto" needs method="rl"')
    settings = dialog_settings(iterations, **fields)
    settings.update(chosen)
    if restoration is not None:
        settings["rl_iterations"] = restoration
    return settings


def as_planes(image) -> np.ndarray:
    """The image as float32 planes (planes, rows, columns), C-ordered: a view of it when
    it is held so already, else a converted copy. Only read from then on: the job
    takes its own copy. Masked pixels of a masked array become blanks (NaN). Its type
    and shape are checked before anything is converted, so that an image the plug-in
    cannot take costs no copy."""
    masked = isinstance(image, np.ma.MaskedArray)
    array = np.ma.getdata(image) if masked else np.asarray(image)
    if array.dtype.kind not in "iuf":
        raise ValueError(f"the image must hold real numbers, not {array.dtype}")
    if array.ndim == 2:
        shape = (1,) + array.shape
    elif array.ndim == 3 and array.shape[0] == 3:
        shape = array.shape
    else:
        hint = ""
        if array.ndim == 3 and array.shape[-1] == 3:
            hint = "; colour planes come first: use np.moveaxis(image, -1, 0)"
        raise ValueError("the image must be 2-D (rows, columns) or three colour planes"
                         f" (3, rows, columns), not of shape {array.shape}{hint}")
    if array.size == 0:
        # The host would have no pixels to hand the plug-in.
        raise ValueError(f"the image has no pixels to work on ({shape[2]} x {shape[1]})")
    # The tool's own size limits, as its readers check them before reading.
    problem = _native.size_problem(shape[2], shape[1])
    if problem:
        raise ValueError(problem)
    if masked:
        array = image.astype(np.float32).filled(np.nan)
    return np.ascontiguousarray(array.reshape(shape), dtype=np.float32)


# --- Threads -------------------------------------------------------------------------------

# The plug-in settles its thread count at its first run, for the life of the process.
_threads_lock = threading.Lock()
_threads_settled: Optional[str] = None  # "" once settled without a count: every thread


def _fresh_threads_lock() -> None:
    # A child forked while another thread held the lock would wait for it for ever.
    global _threads_lock
    _threads_lock = threading.Lock()


os.register_at_fork(after_in_child=_fresh_threads_lock)


def _settle_threads(threads) -> None:
    global _threads_settled
    if threads is not None:
        threads = _whole_number(threads, "threads", 1, MAX_THREADS)
    with _threads_lock:
        if _threads_settled is None:
            if threads is not None:
                os.environ["DECONV_THREADS"] = str(threads)
            _threads_settled = os.environ.get("DECONV_THREADS", "")
        elif threads is not None and str(threads) != _threads_settled:
            now = _threads_settled or "every hardware thread"
            warnings.warn(f"the plug-in's thread count was settled at its first run ({now});"
                          f" threads={threads} cannot change it in this process",
                          RuntimeWarning, stacklevel=4)


# --- Runs ----------------------------------------------------------------------------------

_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


def _warn_caller(message: str) -> None:
    """A UserWarning shown at the caller's line, the first outside this package."""
    level, frame = 2, sys._getframe(1)
    while frame is not None and os.path.dirname(os.path.abspath(frame.f_code.co_filename)) == _PACKAGE_DIR:
        level, frame = level + 1, frame.f_back
    warnings.warn(message, UserWarning, stacklevel=level)


def _raise_failure(out: dict):
    # The failure's kind decides the exception; the message only explains.
    if out["reason"] == "memory":
        raise MemoryError(out["error"])
    raise ValueError(out["error"])


def run_planes(planes: np.ndarray, settings: dict, *, name: str, image_info: Optional[dict] = None,
               threads=None, progress=None) -> dict:
    """The tool's job on float32 planes; the native answer, or ValueError/MemoryError."""
    if progress is not None and not callable(progress):
        raise ValueError("progress must be a callable(iteration, total)")
    _settle_threads(threads)
    image = dict(image_info or {})
    image["pixels"] = planes
    job = dict(settings)
    job["input_name"] = name
    out = _native.run_job(plugin_library(), image, job, progress)
    if not out["ok"]:
        _raise_failure(out)
    for _reason, message in out["warnings"]:
        _warn_caller(message)
    return out


def _estimate_of(out: dict, planes: np.ndarray) -> Estimate:
    return Estimate(width=planes.shape[2], height=planes.shape[1],
                    planes=tuple(PlaneEstimate.from_texts(p["estimate"], json.loads(p["psf_fit"]))
                                 for p in out["planes"]))


def _saturate_cards(header) -> list:
    """A FITS header's SATURATE card as the tool's reader hands it to the job, which
    reads the clip level from it as from a file's."""
    if header is None:
        return []
    cards = getattr(header, "cards", None)
    if cards is None:
        return []
    return [card.image for card in cards if card.keyword == "SATURATE"]


def _shaped(pixels: np.ndarray, like_ndim: int) -> np.ndarray:
    return pixels[0] if like_ndim == 2 else pixels


def estimate(image: ImageLike, *, minor_radius: Radius = None, major_center: Radius = None,
             major_corner: Radius = None, center: Optional[Sequence[int]] = None, model: str = "coma",
             name: str = "image", header: Any = None, threads: Optional[int] = None, **options: Any) -> Estimate:
    """The estimate as the tool makes it, per plane: the plug-in's own fields as its
    dialog shows them on opening (the PSF's radii, the optical centre, the model and the
    iterations), and the tool's fit to the image's clean stars (``.fit``, for the model
    given) with the checks a run holds either to; PSF fields given are checked too
    (``.given_fields``), as a run would complete them. header: a FITS header whose
    SATURATE the star search heeds, as the tool heeds a file's. options: each_plane,
    keep_blanks, psf_from, saturation, scale (see JOB_OPTIONS).

    >>> est = estimate(image)                                   # doctest: +SKIP
    >>> est.fit.minor_radius, est.fit.stars_used, est.fit.trusted  # doctest: +SKIP
    (0.729, 54, True)
    """
    settings = dialog_settings(DEFAULT_ITERATIONS, minor_radius, major_center, major_corner, center, model)
    settings.update(job_options(options, "estimate"), estimate_only=True, list_stars=True)
    planes = as_planes(image)
    out = run_planes(planes, settings, name=name, image_info={"cards": _saturate_cards(header)}, threads=threads)
    return _estimate_of(out, planes)


def _astropy_kind(image) -> Optional[str]:
    """"quantity" or "nddata" for astropy's containers (astropy is only looked at when
    the caller has imported it), else None."""
    units, nddata = sys.modules.get("astropy.units"), sys.modules.get("astropy.nddata")
    if units is not None and isinstance(image, units.Quantity):
        return "quantity"
    if nddata is not None and isinstance(image, nddata.NDData):
        return "nddata"
    return None


def _result_dtype(source, dtype):
    """The dtype a result is returned as: float32, the plug-in's, unless dtype asks for
    another float type. A float64 image is said to be computed in float32."""
    if dtype is not None:
        chosen = np.dtype(dtype)
        if chosen.kind != "f":
            raise ValueError(f"dtype is a floating-point type (float32, float64), not {chosen}")
        return chosen
    if getattr(source, "dtype", None) == np.float64:
        _warn_caller("the image is float64: the plug-in computes in float32, and the result comes back as "
                     "float32; dtype=np.float64 returns it as float64")
    return np.dtype(np.float32)


def run(image: ImageLike, iterations: Union[int, str, None] = None, minor_radius: Radius = None,
        major_center: Radius = None, major_corner: Radius = None, center: Optional[Sequence[int]] = None,
        model: str = "coma", threads: Optional[int] = None, progress: Progress = None, *, psf: bool = False,
        name: str = "image", header: Any = None, dtype: Any = None, **options: Any) -> Result:
    """deconvolve() with everything the run gives: see Result. An astropy Quantity
    gives a Quantity of the same unit as Result.image; an NDData or CCDData is run on
    its data, its masked pixels as blanks (Result.image an array: deconvolve() gives
    the same kind back).

    >>> r = run(image, iterations=25, psf=True)          # doctest: +SKIP
    >>> r.used[0].minor_radius, r.pixel_scale, r.psf.shape  # doctest: +SKIP
    (0.729, 32.0, (256, 256))
    """
    kind, unit = _astropy_kind(image), None
    if kind == "quantity":
        image, unit = image.value, image.unit
    elif kind == "nddata":
        data = np.asarray(image.data)
        image = np.ma.array(data, mask=image.mask) if image.mask is not None else data
    out_dtype = _result_dtype(np.ma.getdata(image) if isinstance(image, np.ma.MaskedArray) else image, dtype)
    settings = run_settings(iterations, dict(minor_radius=minor_radius, major_center=major_center,
                                             major_corner=major_corner, center=center, model=model),
                            options, "run")
    settings.update(want_psf=psf)
    ndim = np.ndim(image)
    planes = as_planes(image)
    out = run_planes(planes, settings, name=name, image_info={"cards": _saturate_cards(header)},
                     threads=threads, progress=progress)
    result = _shaped(out["result"]["pixels"], ndim)
    if out_dtype != result.dtype:
        result = result.astype(out_dtype)
    if unit is not None:
        result = sys.modules["astropy.units"].Quantity(result, unit, copy=False)
    return Result(
        image=result,
        psf=_shaped(out["psf"]["pixels"], ndim) if out["psf"] is not None else None,
        estimate=_estimate_of(out, planes),
        used=tuple(PlaneEstimate.from_texts(p["used"]) for p in out["planes"]),
        history=tuple(out["history"]),
        warnings=tuple(message for _reason, message in out["warnings"]),
        pixel_scale=out["scale"],
        restorations=tuple(p["restoration"] for p in out["planes"] if p.get("restoration") is not None),
    )


def deconvolve(image: ImageLike, iterations: Union[int, str, None] = None, minor_radius: Radius = None,
               major_center: Radius = None, major_corner: Radius = None, center: Optional[Sequence[int]] = None,
               model: str = "coma", threads: Optional[int] = None, progress: Progress = None,
               **options: Any) -> Union[np.ndarray, "Quantity", "NDData"]:
    """Richardson-Lucy deconvolution of image against the plug-in's field-varying PSF.

    image: a 2-D array (rows, columns) or three colour planes (3, rows, columns) of any
    real dtype, NaN or masked pixels as blanks; an astropy Quantity (a Quantity of the
    same unit comes back); or an NDData or CCDData (the same kind comes back, as
    deconvolve_ccd() gives it: mask, unit and WCS kept, HISTORY in its meta, the
    uncertainty not carried). PSF fields left None are typed from the tool's fit to the
    image's clean stars, as the tool does by default; a fit that fails its checks is
    refused (ValueError saying what failed) unless psf_from="plugin" (the plug-in's own
    estimate, a warning per failed check) or every PSF field is given. center is a pair
    (x, y) of pixel indices; model is "coma" or "tracking". threads sets the plug-in's
    worker threads (settled by the first run of the process). progress(iteration,
    total) is called as the run goes, over all planes. Returns a new float32 array of
    the image's shape (dtype=np.float64 for doubles; a float64 image is computed in
    float32 and says so in a warning); the image is not modified. Options: name (the
    image's title), header (a FITS header whose SATURATE is heeded), dtype, and
    JOB_OPTIONS: each_plane (colour: estimate every plane), keep_blanks, psf_from,
    saturation (the clip level: brighter stars are left out of the fit, and with
    method="rl" out of the restoration's comparison with the data), scale (the power of
    two the plug-in is handed the pixels times, 1 for none; chosen from the data by
    default), method ("plugin", the plug-in's own run, the default; or "rl", the tool's
    Richardson-Lucy with the sky as a known background), target (method="rl":
    "point", sharpen as far as the stopping rule allows, or "centre", every star made
    like the optical centre's) and rl_blur (method="rl": "f32", its own float32 blur of
    the same PSF moments, the default, or "exact", the engine's kernels). iterations: the plug-in's count (10 when None), or with
    method="rl" the restoration's, "auto" (the default) letting its stopping rule choose.
    Raises ValueError, or MemoryError, with the tool's message.

    >>> sharp = deconvolve(image, iterations=25)                  # doctest: +SKIP
    >>> sharp.dtype, sharp.shape == image.shape                   # doctest: +SKIP
    (dtype('float32'), True)
    >>> deconvolve(image * u.adu, iterations=25).unit             # doctest: +SKIP
    Unit("adu")
    """
    if _astropy_kind(image) == "nddata":
        from ._astropy import deconvolve_ccd
        return deconvolve_ccd(image, iterations=iterations, minor_radius=minor_radius, major_center=major_center,
                              major_corner=major_corner, center=center, model=model, threads=threads,
                              progress=progress, **options)
    return run(image, iterations, minor_radius, major_center, major_corner, center, model, threads,
               progress, **options).image
