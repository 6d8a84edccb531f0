"""Batches on a LocalCluster of worker processes: the tool's files, bit for bit."""
import json
import re
from pathlib import Path

import numpy as np
import pytest
from astropy.io import fits

import deconvolution
from deconvolution import dask as ddask

distributed = pytest.importorskip("dask.distributed")
da = pytest.importorskip("dask.array")


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as c:
        yield c


def test_files_equal_the_tools_and_a_broken_one_is_reported(tool, tmp_path, sample, colour, client):
    inputs = tmp_path / "in"
    inputs.mkdir()
    fits.PrimaryHDU(sample).writeto(inputs / "a.fits")
    # A file with more than the image: the tool keeps its other HDUs in the output.
    fits.HDUList([fits.PrimaryHDU(colour, fits.Header({"OBJECT": "colour"})),
                  fits.BinTableHDU.from_columns([fits.Column("x", "E", array=np.arange(3.0))], name="CAT")]
                 ).writeto(inputs / "b.fits")
    (inputs / "broken.fits").write_bytes(b"SIMPLE  =                    T" + b"\0" * 100)
    out = tmp_path / "out"
    out.mkdir()
    paths = [inputs / "a.fits", inputs / "broken.fits", inputs / "b.fits", inputs / "missing.fits"]

    records = ddask.deconvolve_files(paths, out, client, iterations=2, minor_radius=1.4)

    assert [r["status"] for r in records] == ["ok", "failed", "ok", "failed"]
    assert records[1]["message"] and records[3]["message"] == "no such file"
    assert sorted(p.name for p in out.iterdir()) == ["a.fits", "b.fits"]
    # The tool's own run of the same files: the same bytes, the same records.
    tool_out = tmp_path / "tool"
    tool_out.mkdir()
    done = tool("-n", "2", "--minor-radius", "1.4", "--report", tmp_path / "report.json", *paths,
                "--output-dir", tool_out, check=False)
    assert done.returncode == 1
    for name in ("a.fits", "b.fits"):
        assert (out / name).read_bytes() == (tool_out / name).read_bytes()
    theirs = json.loads((tmp_path / "report.json").read_text())["records"]
    assert records[0]["psf_checks"]["source"] == "fit" and records[0]["psf_checks"]["fit"]["trusted"]
    assert records[0]["pixel_scale"] == 32
    for ours, their in zip(records, theirs):
        for r in (ours, their):
            r.pop("timings")
            r["output"] = Path(r["output"]).name
        assert ours == their

    # Nothing is replaced without force; with it, the file is rewritten whole.
    again = ddask.deconvolve_files(paths[:1], out, client, iterations=2, minor_radius=1.4)
    assert again[0]["status"] == "exists" and again[0]["reason"] == "exists"
    assert "already exists (use force=True to replace it" in again[0]["message"] and "--" not in again[0]["message"]
    again = ddask.deconvolve_files(paths[:1], out, client, force=True, iterations=2, minor_radius=1.4)
    assert again[0]["status"] == "ok"
    assert (out / "a.fits").read_bytes() == (tool_out / "a.fits").read_bytes()
    assert not [p for p in out.iterdir() if p.name.startswith(".")]


def test_the_tools_psf_choices_reach_each_task(tool, tmp_path, sample, client):
    # A header's SATURATE and the options given are heeded in the task as in the tool.
    src = tmp_path / "sat.fits"
    fits.PrimaryHDU(sample, fits.Header({"SATURATE": 800.0})).writeto(src)
    out = tmp_path / "out"
    out.mkdir()
    for options, kwargs in [(["-n", "2"], {"iterations": 2}),
                            (["-n", "2", "--psf-from", "plugin", "--scale", "4"], {"iterations": 2, "psf_from": "plugin", "scale": 4}),
                            (["--method", "rl", "--target", "centre"], {"method": "rl", "target": "centre"})]:
        [record] = ddask.deconvolve_files([src], out, client, force=True, **kwargs)
        tool("-f", *options, "--report", tmp_path / "r.json", src, tmp_path / "tool.fits")
        [theirs] = json.loads((tmp_path / "r.json").read_text())["records"]
        assert (out / src.name).read_bytes() == (tmp_path / "tool.fits").read_bytes()
        for r in (record, theirs):
            r.pop("timings"), r.pop("output")
        assert record == theirs
        (tmp_path / "r.json").unlink()
        if kwargs.get("method") == "rl":
            assert record["iterations_chosen"] == record["restoration"]["iterations"] > 1
        elif kwargs.get("psf_from"):
            assert record["psf_checks"]["source"] == "plugin" and record["pixel_scale"] == 4


def test_bad_fields_fail_before_any_task(tmp_path, client):
    with pytest.raises(ValueError, match="minor_radius must be a number of pixels above 0"):
        ddask.deconvolve_files([tmp_path / "a.fits"], tmp_path, client, minor_radius="x")
    with pytest.raises(ValueError, match="psf_from is fit or plugin"):
        ddask.deconvolve_files([tmp_path / "a.fits"], tmp_path, client, psf_from="own")
    with pytest.raises(ValueError, match='needs method="rl"'):
        ddask.deconvolve_files([tmp_path / "a.fits"], tmp_path, client, iterations="auto")
    with pytest.raises(ValueError, match="named for two outputs"):
        ddask.deconvolve_files([tmp_path / "a/x.fits", tmp_path / "b/x.fits"], tmp_path, client)


def test_outputs_are_checked_and_named_as_the_tools_batches(tool, tmp_path, sample, client):
    out = tmp_path / "out"
    out.mkdir()
    fits.PrimaryHDU(sample).writeto(out / "a.fits")
    kept = (out / "a.fits").read_bytes()
    (tmp_path / "link").symlink_to(out)
    # An output that is an input, however spelt: even with force, nothing runs.
    for paths in ([out / "a.fits"], [tmp_path / "link" / "a.fits"]):
        with pytest.raises(ValueError, match="which is never modified"):
            ddask.deconvolve_files(paths, out, client, force=True, iterations=1)
    assert (out / "a.fits").read_bytes() == kept

    # A gzip-compressed input is written as the tool writes it: STEM.fits.
    src = tmp_path / "m51.fits.gz"
    fits.PrimaryHDU(sample).writeto(src)
    [record] = ddask.deconvolve_files([src], out, client, iterations=1)
    assert record["status"] == "ok", record["message"]
    assert record["output"] == str(out / "m51.fits")
    tool_out = tmp_path / "tool"
    tool_out.mkdir()
    tool("-n", "1", src, "--output-dir", tool_out)
    assert (out / "m51.fits").read_bytes() == (tool_out / "m51.fits").read_bytes()


# Each row: deconvolve_files' output choices, and the tool's flags for the same batch.
CHOICES = [
    ({"suffix": "-rl", "bitpix": "same"}, ["--suffix", "-rl", "--bitpix", "same"]),
    ({"format": "fits.fz", "bitpix": "u16"}, ["--format", "fits.fz", "--bitpix", "u16"]),
    ({"compress": "gzip", "quantize": 4.0}, ["--compress", "gzip", "--quantize", "4"]),
    ({"format": "tif", "bitpix": 16}, ["--format", "tif", "--bitpix", "16"]),
]


@pytest.mark.parametrize("kwargs,options", CHOICES)
def test_every_output_choice_of_the_tool_is_a_keyword(tool, tmp_path, sample, client, kwargs, options):
    inputs = tmp_path / "in"
    inputs.mkdir()
    counts = np.clip(sample * 20, 0, 65535).astype(np.uint16)
    fits.PrimaryHDU(counts).writeto(inputs / "a.fits")  # 16 bits, BZERO 32768
    fits.PrimaryHDU(sample).writeto(inputs / "b.fits.gz")
    paths = [inputs / "a.fits", inputs / "b.fits.gz"]
    out, theirs = tmp_path / "out", tmp_path / "tool"
    out.mkdir(), theirs.mkdir()

    records = ddask.deconvolve_files(paths, out, client, iterations=1, report=out / "run.json", **kwargs)
    tool("-n", "1", *options, "--report", theirs / "run.json", *paths, "--output-dir", theirs)
    assert [r["status"] for r in records] == ["ok", "ok"], [r["message"] for r in records]
    written = sorted(p.name for p in out.iterdir())
    assert written == sorted(p.name for p in theirs.iterdir())
    for name in written:
        if name != "run.json":
            assert (out / name).read_bytes() == (theirs / name).read_bytes(), name
    ours, report = (json.loads((d / "run.json").read_text()) for d in (out, theirs))
    for r in ours["records"] + report["records"]:
        r.pop("timings"), r.pop("output")
    assert ours == report

    # A rerun passes over what is done, as --skip-existing does; without it, refused.
    again = ddask.deconvolve_files(paths, out, client, iterations=1, skip_existing=True, **kwargs)
    assert [r["status"] for r in again] == ["skipped", "skipped"]
    again = ddask.deconvolve_files(paths[:1], out, client, iterations=1, **kwargs)
    assert again[0]["status"] == "exists"
    assert again[0]["message"].endswith("(use force=True to replace it, or skip_existing=True)")


def test_a_report_prefix_draws_the_tools_pictures_of_each_input(tool, tmp_path, sample, client):
    inputs = tmp_path / "in"
    inputs.mkdir()
    fits.PrimaryHDU(sample).writeto(inputs / "a.fits")
    fits.PrimaryHDU(sample[:, ::-1]).writeto(inputs / "b.fits.gz")
    paths = [inputs / "a.fits", inputs / "b.fits.gz"]
    out, theirs = tmp_path / "out", tmp_path / "tool"
    out.mkdir(), theirs.mkdir()

    records = ddask.deconvolve_files(paths, out, client, iterations=1, report=[out / "look", out / "run.json"])
    tool("-n", "1", "--report", theirs / "look", "--report", theirs / "run.json", *paths, "--output-dir", theirs)
    assert [r["status"] for r in records] == ["ok", "ok"], [r["message"] for r in records]
    pictures = [f"look-{stem}-{kind}.png" for stem in "ab" for kind in ("stars", "widths", "compare")]
    written = sorted(p.name for p in out.iterdir())
    assert written == sorted(["a.fits", "b.fits", "run.json"] + pictures)
    assert written == sorted(p.name for p in theirs.iterdir())
    for name in pictures:
        assert (out / name).read_bytes() == (theirs / name).read_bytes(), name

    # Pictures that exist are refused before any task, as the tool refuses them.
    with pytest.raises(FileExistsError, match=re.escape(f"{out / pictures[0]}: already exists")):
        ddask.deconvolve_files(paths, out, client, skip_existing=True, report=out / "look")


@pytest.mark.parametrize("kwargs,error,message", [
    ({"bitpix": 12}, ValueError, "bitpix is one of 8, 16, 'u16', 32, -32, -64, 'same', not 12"),
    ({"compress": "zip"}, ValueError, "compress is 'rice' or 'gzip'"),
    ({"quantize": 0}, ValueError, "quantize is a level from 0.001 to 1e+06, not 0"),
    ({"format": "png"}, ValueError, "format is one of fits, fit, fts, fits.fz, tif, tiff, not 'png'"),
    ({"format": "tif", "compress": "gzip"}, ValueError, "TIFF outputs take bitpix 8, 16, -32 or -64 and no compress"),
    ({"compress": "rice"}, ValueError, "Rice compresses integers; float pixels take compress gzip, quantize Q or an "
                                       "integer bitpix"),
    ({"quantize": 4}, ValueError, "quantize applies to compressed FITS outputs (compress, or a name ending in .fz)"),
    ({"force": True, "skip_existing": True}, ValueError, "force=True and skip_existing=True contradict each other"),
    ({"report": ["a.json", "b.json"]}, ValueError, "report='b.json': a second report of the same kind"),
    ({"colour": "red"}, TypeError, "deconvolve_files() got an unexpected keyword argument 'colour'"),
])
def test_output_choices_the_tool_refuses_are_errors_named_by_keyword(tmp_path, sample, client, kwargs, error,
                                                                     message):
    fits.PrimaryHDU(sample).writeto(tmp_path / "a.fits")
    out = tmp_path / "out"
    out.mkdir()
    with pytest.raises(error, match=re.escape(message)):
        ddask.deconvolve_files([tmp_path / "a.fits"], out, client, **kwargs)
    assert list(out.iterdir()) == []


def test_stack_of_frames_in_map_blocks(sample, client):
    frames = np.stack([sample, sample[::-1], sample[:, ::-1]]).astype(np.float32)
    stack = da.from_array(frames, chunks=(2, 128, 128))
    result = ddask.deconvolve_stack(stack, iterations=2).compute()
    for frame, got in zip(frames, result):
        assert got.tobytes() == deconvolution.deconvolve(frame, iterations=2).tobytes()


def test_without_a_client_a_local_cluster_of_its_own_runs_the_files(tool, tmp_path, sample_path):
    out = tmp_path / "out"
    out.mkdir()
    records = ddask.deconvolve_files([sample_path], out, n_workers=1, iterations=2)
    assert [r["status"] for r in records] == ["ok"]
    tool("-n", "2", sample_path, tmp_path / "tool.fits")
    assert (out / sample_path.name).read_bytes() == (tmp_path / "tool.fits").read_bytes()
