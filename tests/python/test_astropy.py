"""The astropy helpers keep what the file said and record the run as the tool does."""
import warnings

import numpy as np
import pytest
from astropy import units as u
from astropy.io import fits
from astropy.nddata import CCDData, NDData, StdDevUncertainty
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


def test_quantity_nddata_and_ccddata_come_back_as_their_own_kind(sample):
    plain = deconvolution.deconvolve(sample, iterations=2)
    q = deconvolution.deconvolve(u.Quantity(sample, u.adu), iterations=2)
    assert isinstance(q, u.Quantity) and q.unit == u.adu and q.value.tobytes() == plain.tobytes()

    mask = np.zeros(sample.shape, bool)
    mask[30:33, 40:44] = True
    blanked = sample.astype(np.float32)
    blanked[mask] = np.nan
    want = deconvolution.deconvolve(blanked, iterations=2)
    for kind in (NDData, CCDData):
        data = kind(sample, unit=u.adu, mask=mask, uncertainty=StdDevUncertainty(np.ones(sample.shape)),
                    meta={"OBJECT": "field"})
        out = deconvolution.deconvolve(data, iterations=2)
        assert type(out) is kind and out.unit == u.adu and out.uncertainty is None
        assert out.data.tobytes() == want.tobytes() and np.array_equal(out.mask, mask)
        assert out.meta["OBJECT"] == "field"
        assert " ".join(list(out.meta["HISTORY"])[-2:]) == (
            "deconvolve: the uncertainty is not carried: it described the input's pixels, not the deconvolved ones")


def test_float64_is_said_to_run_in_float32_and_comes_back_as_asked(sample):
    doubles = sample.astype(np.float64)
    with pytest.warns(UserWarning, match="the plug-in computes in float32") as warned:
        single = deconvolution.deconvolve(doubles, iterations=1)
    assert warned[0].filename == __file__ and single.dtype == np.float32
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        double = deconvolution.deconvolve(doubles, iterations=1, dtype=np.float64)
    assert double.dtype == np.float64 and double.astype(np.float32).tobytes() == single.tobytes()
    with pytest.raises(ValueError, match="dtype is a floating-point type"):
        deconvolution.deconvolve(sample, iterations=1, dtype=np.int32)


def test_the_uncertainty_is_carried_by_neither_front_end(tool, tmp_path, sample):
    # astropy reads a file's UNCERT as the uncertainty of its pixels: after a run it is
    # not theirs any more, so the tool leaves it out, as deconvolve_ccd does.
    ccd = CCDData(sample, unit=u.adu, uncertainty=StdDevUncertainty(np.sqrt(np.abs(sample)) + 1))
    ccd.write(tmp_path / "ccd.fits")
    tool("-n", "1", tmp_path / "ccd.fits", tmp_path / "out.fits")
    read = CCDData.read(tmp_path / "out.fits", unit=u.adu)
    assert read.uncertainty is None
    assert "deconvolve: the uncertainty (UNCERT, HDU 1) is not carried: it described the input's pixels, not the " \
           "deconvolved ones" in " ".join(read.meta["HISTORY"])
    ours = deconvolution.deconvolve_ccd(CCDData.read(tmp_path / "ccd.fits", unit=u.adu), iterations=1)
    assert ours.uncertainty is None and ours.data.tobytes() == read.data.astype(np.float32).tobytes()
