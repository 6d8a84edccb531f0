"""Richardson-Lucy deconvolution against a field-varying PSF, on numpy arrays.

The same native plug-in and the same job as the ``deconvolve`` tool run in-process, so
a result equals the tool's on the same pixels bit for bit::

    import deconvolution
    est = deconvolution.estimate(image)          # the tool's fit and the plug-in's own
    sharp = deconvolution.deconvolve(image, iterations=25)   # on the fit, as the tool

Images are 2-D (rows, columns) or three colour planes (3, rows, columns): the axis
order in which numpy and astropy hold FITS data. Any real dtype is taken as the tool
takes a file's samples (converted to 32-bit float); NaN and infinite pixels are blanks.
"""
from ._api import (
    Estimate,
    PlaneEstimate,
    PsfFit,
    Result,
    deconvolve,
    estimate,
    run,
)
from ._native import version as __version__

__all__ = [
    "Estimate",
    "PlaneEstimate",
    "PsfFit",
    "Result",
    "deconvolve",
    "deconvolve_ccd",
    "deconvolve_hdu",
    "estimate",
    "run",
]


def __getattr__(name):
    # astropy takes a while to import; only its helpers need it.
    if name in ("deconvolve_hdu", "deconvolve_ccd"):
        from . import _astropy
        return getattr(_astropy, name)
    raise AttributeError(f"module 'deconvolution' has no attribute {name!r}")
