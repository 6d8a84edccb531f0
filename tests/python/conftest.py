"""Fixtures: the deconvolve tool (DECONVOLVE_TOOL, else the native build's) and its
synthetic star field, so that the package can be held to the tool's own results."""
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest
from astropy.io import fits

ROOT = Path(__file__).resolve().parents[2]

# FITS outputs carry the time of writing as DATE unless this fixes it: the package's
# files and the tool's are compared byte for byte, and the tool, the module and the
# cluster's workers all inherit it from here.
os.environ["SOURCE_DATE_EPOCH"] = "1700000000"


@pytest.fixture(scope="session")
def tool():
    path = os.environ.get("DECONVOLVE_TOOL") or str(ROOT / "build/native/cli/deconvolve")
    if not os.access(path, os.X_OK):
        pytest.fail(f"the deconvolve tool is needed to compare with: set DECONVOLVE_TOOL (tried {path})")

    def run(*args, check=True):
        done = subprocess.run([path, "-q", *map(str, args)], capture_output=True, text=True)
        if check and done.returncode != 0:
            raise AssertionError(f"deconvolve {' '.join(map(str, args))}: {done.stderr}")
        return done

    return run


@pytest.fixture(scope="session")
def sample_path(tool, tmp_path_factory):
    path = tmp_path_factory.mktemp("sample") / "sample.fits"
    tool("--make-sample", path)
    return path


@pytest.fixture(scope="session")
def sample(sample_path):
    """The star field as astropy reads it: big-endian float32, (rows, columns)."""
    return fits.getdata(sample_path)


@pytest.fixture(scope="session")
def colour(sample):
    """Three planes that differ: the field, its mirror image and a dimmer copy."""
    return np.stack([sample, sample[:, ::-1], sample * np.float32(0.5) + np.float32(3)]).astype(">f4")


def tool_result(tool, tmp_path, data, *args, name="in.fits"):
    """What the tool writes for data (held as a FITS file) run with args."""
    src, out = tmp_path / name, tmp_path / ("out-" + name)
    fits.PrimaryHDU(data).writeto(src, overwrite=True)
    tool(*args, src, out)
    return fits.getdata(out)
