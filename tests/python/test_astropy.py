"""The astropy helpers keep what the file said and record the run as the tool does."""
import numpy as np
from astropy import units as u
from astropy.io import fits
from astropy.nddata import CCDData
from astropy.wcs import WCS

import deconvolution


def test_hdu_keeps_the_header_and_adds_the_tools_history(tool, tmp_path, sample):
    # SATURATE: the star fit leaves out the stars that reach it, as the tool does.
    header = fits.Header({"OBJECT": "M51", "EXPTIME": 30.0, "BZERO": 0.0, "SATURATE": 800.0})
    header["HISTORY"] = "taken last night"
    src = tmp_path / "m51.fits"
    fits.PrimaryHDU(sample, header).writeto(src)
    tool("-n", "2", src, tmp_path / "tool.fits")
    written = fits.open(tmp_path / "tool.fits")[0]

    with fits.open(src) as f:
        out = deconvolution.deconvolve_hdu(f[0], iterations=2)
    assert isinstance(out, fits.PrimaryHDU)
    assert out.data.tobytes() == written.data.astype(np.float32).tobytes()
    assert out.data.tobytes() == deconvolution.deconvolve(sample, iterations=2, saturation=800).tobytes()
    assert out.data.tobytes() != deconvolution.deconvolve(sample, iterations=2).tobytes()
    assert out.header["OBJECT"] == "M51" and out.header["EXPTIME"] == 30.0 and "BZERO" not in out.header
    ours = list(out.header["HISTORY"])
    theirs = list(written.header["HISTORY"])
    # The tool names the HDU it read; an HDU in memory has no number in a file.
    assert ours == [line.replace(" HDU 0", "") for line in theirs]
    assert ours[0] == "taken last night"


def test_image_hdu_stays_an_extension_with_its_name(sample):
    out = deconvolution.deconvolve_hdu(fits.ImageHDU(sample, name="SCI"), iterations=1)
    assert isinstance(out, fits.ImageHDU) and out.name == "SCI"
    assert "deconvolve input: SCI" in out.header["HISTORY"]


def test_ccd_keeps_unit_wcs_and_mask_and_blanks_the_masked_pixels(sample):
    mask = np.zeros(sample.shape, bool)
    mask[50:53, 60:64] = True
    wcs = WCS(naxis=2)
    wcs.wcs.crpix = [128, 128]
    ccd = CCDData(sample.astype(np.float64), unit=u.adu, mask=mask, wcs=wcs, meta={"OBJECT": "field"})
    out = deconvolution.deconvolve_ccd(ccd, iterations=2)

    blanked = sample.astype(np.float32)
    blanked[mask] = np.nan
    np.testing.assert_array_equal(out.data, deconvolution.deconvolve(blanked, iterations=2))
    assert out.unit == u.adu and np.array_equal(out.mask, mask) and out.mask is not ccd.mask
    assert out.wcs.wcs.crpix[0] == 128 and out.meta["OBJECT"] == "field"
    history = list(out.meta["HISTORY"])
    assert any(line.startswith("deconvolve iterations=2") for line in history)
    assert history[-1] == "deconvolve: 12 pixels flagged in the mask run as blanks"
    assert np.array_equal(ccd.data, sample.astype(np.float64))


def test_a_file_name_that_is_not_ascii_is_worded_in_history_as_the_tool_words_it(tool, tmp_path, sample):
    # HISTORY cards hold printable ASCII alone: the name's other bytes as \\xNN.
    src = tmp_path / "café.fits"
    fits.PrimaryHDU(sample).writeto(src)
    tool("-n", "1", "--minor-radius", "1.4", "--major-center", "2.0", "--major-corner", "3.0", "--center-x", "128",
         "--center-y", "128", src, tmp_path / "tool.fits")
    theirs = list(fits.getheader(tmp_path / "tool.fits")["HISTORY"])
    assert "deconvolve input: caf\\xc3\\xa9.fits HDU 0" in theirs
    with fits.open(src) as f:
        out = deconvolution.deconvolve_hdu(f[0], iterations=1, minor_radius=1.4, major_center=2, major_corner=3,
                                           center=(128, 128))
    assert list(out.header["HISTORY"]) == [line.replace(" HDU 0", "") for line in theirs]
