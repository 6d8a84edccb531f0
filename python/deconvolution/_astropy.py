"""astropy helpers: an HDU or a CCDData in, the same kind out, header kept, HISTORY added
as the tool adds it to the FITS files it writes."""
from __future__ import annotations

import os

from typing import TYPE_CHECKING, Any, Union

import numpy as np
from astropy.io import fits

if TYPE_CHECKING:
    from astropy.nddata import NDData

from . import _native
from ._api import run

# Cards that describe the stored data rather than the image: the new data sets its own,
# and a checksum of the old data would be wrong.
_LAYOUT_CARDS = ("BSCALE", "BZERO", "BLANK", "CHECKSUM", "DATASUM")


def _header_with_history(header, history) -> fits.Header:
    header = fits.Header(header) if header is not None else fits.Header()
    for key in _LAYOUT_CARDS:
        header.remove(key, ignore_missing=True, remove_all=True)
    for line in history:
        # Broken into cards between words, as the tool's FITS writer breaks them.
        for card in _native.wrap_history(line):
            header.add_history(card)
    return header


def _hdu_name(hdu) -> str:
    """The file the HDU was read from, as the tool names its input; else the HDU's name."""
    info = hdu.fileinfo()
    file = info.get("file") if info else None
    if file is not None and getattr(file, "name", None):
        return os.path.basename(file.name)
    return hdu.name or "image"


def deconvolve_hdu(hdu: Union[fits.PrimaryHDU, fits.ImageHDU, fits.CompImageHDU],
                   **fields: Any) -> Union[fits.PrimaryHDU, fits.ImageHDU]:
    """Deconvolves an ImageHDU (or PrimaryHDU, or CompImageHDU) with deconvolve()'s
    arguments; the header's SATURATE is heeded as the tool heeds a file's. Returns a
    new HDU of the same kind (an ImageHDU for a compressed one) with float32 data, the
    header's cards and the run's HISTORY.

    >>> with fits.open("m51.fits") as f:                               # doctest: +SKIP
    ...     hdu = deconvolve_hdu(f[0], iterations=25)
    >>> hdu.header["OBJECT"], list(hdu.header["HISTORY"])[-1]          # doctest: +SKIP
    ('M51', 'deconvolve pixels: times 2^5 for the plug-in, its result scaled back')
    """
    if hdu.data is None:
        raise ValueError(f"the HDU {hdu.name or '(primary)'} holds no image")
    fields.setdefault("name", _hdu_name(hdu))
    fields.setdefault("header", hdu.header)
    result = run(hdu.data, **fields)
    kind = type(hdu) if isinstance(hdu, (fits.PrimaryHDU, fits.ImageHDU)) else fits.ImageHDU
    out = kind(data=result.image, header=_header_with_history(hdu.header, result.history))
    if kind is not fits.PrimaryHDU and hdu.name:
        out.name = hdu.name
    return out


def deconvolve_ccd(ccd: "NDData", **fields: Any) -> "NDData":
    """Deconvolves a CCDData (or any NDData) with deconvolve()'s arguments and returns
    the same kind. Masked pixels are run as blanks and come back NaN; the mask, unit and
    WCS are kept and the meta gains the run's HISTORY. The uncertainty described the
    pixels before the run, not the deconvolved ones: it is not carried, and the HISTORY
    says so, as the tool says it of a file's UNCERT extension.

    >>> out = deconvolve_ccd(CCDData.read("m51.fits", unit="adu"), iterations=25)  # doctest: +SKIP
    >>> out.unit, out.uncertainty, out.meta["HISTORY"][-1]                          # doctest: +SKIP
    (Unit("adu"), None, 'deconvolve: the uncertainty is not carried: ...')
    """
    flagged = 0 if ccd.mask is None else int(np.count_nonzero(ccd.mask))
    data = np.ma.array(np.asarray(ccd.data), mask=ccd.mask) if flagged else np.asarray(ccd.data)
    fields.setdefault("name", str(ccd.meta.get("FILENAME", "image")) if ccd.meta else "image")
    if ccd.meta:
        fields.setdefault("header", fits.Header(ccd.meta))
    result = run(data, **fields)
    history = list(result.history)
    if flagged:
        history.append(_native.masked_pixels_line(flagged))
    if ccd.uncertainty is not None:
        history.append(_native.uncertainty_not_carried)
    return type(ccd)(result.image, unit=ccd.unit, wcs=ccd.wcs,
                     mask=None if ccd.mask is None else np.array(ccd.mask, copy=True),
                     meta=_header_with_history(ccd.meta, history))
