"""The array API against the tool: same pixels and estimate, the tool's errors."""
import json
import re
import subprocess
import sys
import textwrap
import threading
import time
import tracemalloc
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from astropy.io import fits

import deconvolution
from conftest import tool_result

# Each row: the package's arguments, and the tool's options for the same run.
RUNS = [
    ({}, []),
    ({"iterations": 3, "minor_radius": 1.4, "major_center": 2.5, "major_corner": 3.25, "center": (100, 140)},
     ["-n", "3", "--minor-radius", "1.4", "--major-center", "2.5", "--major-corner", "3.25",
      "--center-x", "100", "--center-y", "140"]),
    ({"iterations": 2, "model": "tracking", "major_center": 2, "major_corner": "2.0", "psf_from": "plugin"},
     ["-n", "2", "--model", "tracking", "--major-center", "2", "--major-corner", "2.0", "--psf-from", "plugin"]),
    ({"iterations": 0}, ["-n", "0"]),
    # The fit without the brightest stars, and the plug-in handed other units.
    ({"iterations": 2, "saturation": 800}, ["-n", "2", "--saturation", "800"]),
    ({"iterations": 2, "scale": 1}, ["-n", "2", "--scale", "1"]),
    ({"iterations": 2, "scale": 0.25}, ["-n", "2", "--scale", "0.25"]),
    # The tool's restoration: its stopping rule, both targets, a count, clipped stars.
    ({"method": "rl"}, ["--method", "rl"]),
    ({"method": "rl", "target": "centre", "iterations": "auto"}, ["--method", "rl", "--target", "centre", "-n", "auto"]),
    ({"method": "rl", "iterations": 4, "saturation": 800}, ["--method", "rl", "-n", "4", "--saturation", "800"]),
    ({"method": "rl", "iterations": 3, "rl_blur": "exact"}, ["--method", "rl", "-n", "3", "--rl-blur", "exact"]),
]


@pytest.mark.parametrize("kwargs,options", RUNS)
def test_grey_result_equals_the_tool(tool, tmp_path, sample, kwargs, options):
    before = sample.copy()
    result = deconvolution.deconvolve(sample, **kwargs)
    assert result.dtype == np.float32 and result.shape == sample.shape
    np.testing.assert_array_equal(sample, before)
    expected = tool_result(tool, tmp_path, sample, *options)
    assert result.tobytes() == expected.astype(np.float32).tobytes()


@pytest.mark.parametrize("each_plane", [False, True])
def test_colour_result_equals_the_tool(tool, tmp_path, colour, each_plane):
    result = deconvolution.deconvolve(colour, iterations=2, each_plane=each_plane)
    assert result.shape == colour.shape
    expected = tool_result(tool, tmp_path, colour, "-n", "2", *(["--each-plane"] if each_plane else []))
    assert result.tobytes() == expected.astype(np.float32).tobytes()


def test_blanks_and_integer_samples_as_the_tool_takes_them(tool, tmp_path, sample):
    counts = np.clip(sample * 40, 0, 65535).astype(np.uint16)
    result = deconvolution.deconvolve(counts, iterations=2)
    assert result.tobytes() == tool_result(tool, tmp_path, counts, "-n", "2").astype(np.float32).tobytes()

    blanked = sample.astype(np.float64)
    blanked[10:14, 20:30] = np.nan
    blanked[200, 5] = np.inf
    result = deconvolution.deconvolve(blanked, iterations=2)
    expected = tool_result(tool, tmp_path, blanked.astype(np.float32), "-n", "2", name="blank.fits")
    np.testing.assert_array_equal(np.isnan(result), ~np.isfinite(blanked))
    assert result.tobytes() == expected.astype(np.float32).tobytes()


def test_estimate_equals_the_tools(tool, sample_path, sample, colour, tmp_path):
    # The plug-in's own fields and the tool's fit beside them, every star and check.
    printed = json.loads(tool("--estimate", "--json", sample_path).stdout)
    est = deconvolution.estimate(sample)
    assert est.as_dict() == {k: printed[k] for k in ("width", "height", "planes")}
    assert est.minor_radius == printed["planes"][0]["minor_radius"]
    fit = printed["planes"][0]["psf_fit"]
    assert est.fit.trusted and est.fit.stars_used == fit["stars_used"] > 0
    assert (est.fit.minor_radius, est.fit.center_x) == (fit["fields"]["minor_radius"], fit["fields"]["center_x"])
    assert len(est.fit.stars) == len(fit["stars"])
    assert est.plugin_failed_checks == tuple(fit["plugin_estimate"]["failed_checks"]) != ()

    # The fit for another model, refused; and fields given, checked as a run takes them.
    printed = json.loads(tool("--estimate", "--json", "--model", "tracking", sample_path).stdout)
    est = deconvolution.estimate(sample, model="tracking")
    assert est.as_dict()["planes"] == printed["planes"]
    assert not est.fit.trusted and est.fit.failed_checks and est.given_fields is None
    printed = json.loads(tool("--estimate", "--json", "--minor-radius", "1.4", sample_path).stdout)
    est = deconvolution.estimate(sample, minor_radius=1.4)
    assert est.as_dict()["planes"] == printed["planes"]
    assert est.given_fields["fields"]["minor_radius"] == 1.4 and est.given_fields["failed_checks"]
    blank = deconvolution.estimate(np.full((64, 64), 5, np.float32))
    assert blank.fit.minor_radius is None and not blank.fit.trusted

    path = tmp_path / "colour.fits"
    fits.PrimaryHDU(colour).writeto(path)
    printed = json.loads(tool("--estimate", "--json", "--each-plane", path).stdout)
    assert deconvolution.estimate(colour, each_plane=True).as_dict()["planes"] == printed["planes"]


@pytest.mark.parametrize("target", ["point", "centre"])
def test_the_restoration_says_what_it_chose_as_the_tool_does(tool, tmp_path, sample, colour, target):
    result = deconvolution.run(sample, method="rl", target=target)
    [chosen] = result.restorations
    assert chosen["stopped_by"] == ("width" if target == "point" else "converged") and 1 < chosen["iterations"] < 100
    assert result.used[0].iterations == chosen["iterations"]
    assert any(f"restoration: rl, target {target}, {chosen['iterations']} iterations (auto" in line
               for line in result.history)
    assert f"iterations={chosen['iterations']} (auto)" in "\n".join(result.history)
    # Colour, plane by plane, as the tool runs it.
    planes = deconvolution.deconvolve(colour, method="rl", target=target, iterations=3)
    expected = tool_result(tool, tmp_path, colour, "--method", "rl", "--target", target, "-n", "3")
    assert planes.tobytes() == expected.astype(np.float32).tobytes()


def test_the_restoration_on_the_fit_leaves_the_plugins_dialog_closed_and_runs_as_with_it(sample):
    # A PSF preview opens the dialog; without one nothing needs it, and the run is the same.
    closed = deconvolution.run(sample, method="rl", iterations=3)
    opened = deconvolution.run(sample, method="rl", iterations=3, psf=True)
    assert closed.image.tobytes() == opened.image.tobytes()
    assert (closed.used, closed.history, closed.restorations) == (opened.used, opened.history, opened.restorations)
    assert [p.texts for p in closed.used] == [p.texts for p in opened.used]
    own, shown = closed.estimate.planes[0], opened.estimate.planes[0]
    assert not own.plugin_estimated and shown.plugin_estimated
    assert (own.minor_radius, own.plugin_residual, own.plugin_failed_checks) == (None, None, ())
    assert shown.minor_radius is not None and shown.plugin_residual is not None
    assert own.fit == shown.fit and own.fit.trusted


def test_run_returns_the_psf_preview_and_what_was_used(tool, tmp_path, sample):
    r = deconvolution.run(sample, iterations=1, minor_radius=1.5, psf=True)
    assert r.used[0].minor_radius == 1.5 and r.used[0].iterations == 1
    assert r.estimate.minor_radius != 1.5 and r.pixel_scale == 32
    src, psf = tmp_path / "in.fits", tmp_path / "psf.fits"
    fits.PrimaryHDU(sample).writeto(src)
    tool("-n", "1", "--minor-radius", "1.5", "--psf", psf, src, tmp_path / "out.fits")
    assert r.psf.tobytes() == fits.getdata(psf).astype(np.float32).tobytes()


@pytest.mark.parametrize("image,kwargs,options", [
    # Stars the tracking model cannot match, and a frame without any.
    ("sample", {"model": "tracking"}, ["--model", "tracking"]),
    ("flat", {}, []),
])
def test_a_refused_estimate_is_a_value_error_in_the_tools_words_naming_keywords(tool, tmp_path, sample, image, kwargs,
                                                                                options):
    data = sample if image == "sample" else np.full((64, 64), 5, np.float32)
    src = tmp_path / "in.fits"
    fits.PrimaryHDU(data).writeto(src)
    done = tool("-n", "2", *options, src, tmp_path / "out.fits", check=False)
    assert done.returncode == 1 and not (tmp_path / "out.fits").exists()
    said = done.stderr.strip().removeprefix(f"deconvolve: {src}: ")
    assert said.startswith("the PSF fit cannot be trusted: ")
    with pytest.raises(ValueError) as refused:
        deconvolution.deconvolve(data, iterations=2, **kwargs)
    # What failed in the tool's words; what to do in the package's own, not the tool's options.
    why, hint = said.split(". Give the PSF fields by hand")
    assert "--minor-radius" in hint
    assert str(refused.value) == why + (". Give the PSF fields by hand (minor_radius=, major_center=, major_corner=,"
                                        " center=), or see estimate()")


def test_a_psf_the_plugin_cannot_run_is_refused_before_the_run_in_the_tools_words_naming_keywords(tool, tmp_path,
                                                                                                   sample):
    # The fit completes the major radii; their blur with this minor radius leaves floats.
    src = tmp_path / "in.fits"
    fits.PrimaryHDU(sample).writeto(src)
    done = tool("--minor-radius", "50", src, tmp_path / "out.fits", check=False)
    assert done.returncode == 2 and not (tmp_path / "out.fits").exists()
    said = done.stderr.strip().removeprefix(f"deconvolve: {src}: ")
    assert "(from the fit)" in said
    iterations = []
    with pytest.raises(ValueError) as refused:
        deconvolution.deconvolve(sample, minor_radius=50, progress=lambda i, n: iterations.append(i))
    assert iterations == []
    words = said
    for flag, keyword in [("--minor-radius ", "minor_radius="), ("--major-center ", "major_center="),
                          ("--major-corner ", "major_corner=")]:
        words = words.replace(flag, keyword)
    words = re.sub(r"--center-x (\d+) --center-y (\d+)", r"center=(\1, \2)", words)
    assert "--" not in words and str(refused.value) == words


def test_the_plugins_own_estimate_asked_for_runs_with_the_tools_warnings(tool, tmp_path, sample):
    src = tmp_path / "in.fits"
    fits.PrimaryHDU(sample).writeto(src)
    with pytest.warns(UserWarning) as warned:
        result = deconvolution.deconvolve(sample, iterations=2, model="tracking", psf_from="plugin")
    done = tool("-n", "2", "--model", "tracking", "--psf-from", "plugin", src, tmp_path / "own.fits")
    assert [str(w.message) for w in warned] == [
        line.removeprefix(f"deconvolve: {src}: ") for line in done.stderr.splitlines()] != []
    assert all(w.filename == __file__ for w in warned)  # shown at the caller's line
    assert result.tobytes() == fits.getdata(tmp_path / "own.fits").astype(np.float32).tobytes()


@pytest.mark.parametrize("kwargs,message", [
    ({"iterations": -1}, "iterations: -1 is not in the range 0 to 2147483647"),
    ({"iterations": 2.5}, "iterations must be a whole number"),
    # Each radius named by its keyword, with its range, by the tool's own rule.
    ({"minor_radius": "1,5"}, "minor_radius must be a number of pixels above 0 and at most 100"),
    ({"minor_radius": float("nan")}, "minor_radius must be a number of pixels above 0 and at most 100"),
    ({"minor_radius": 0}, "minor_radius must be a number of pixels above 0 and at most 100"),
    ({"major_center": -1.0}, "major_center must be a number of pixels above 0 and at most 100"),
    ({"major_corner": 50.5 * 2}, "major_corner must be a number of pixels above 0 and at most 100"),
    ({"major_corner": "1" * 20}, "major_corner must be a number of pixels above 0 and at most 100 (the engine's kernel sigma; at most 19 characters)"),
    ({"center": (1, 2, 3)}, "center must be a pair x, y"),
    ({"center": (40000, 2)}, "the centre's x: 40000 is not in the range 0 to 32767"),
    ({"model": "Coma"}, "the model is coma or tracking"),
    ({"threads": 0}, "threads: 0 is not in the range 1 to 1024"),
    ({"progress": 3}, "progress must be a callable"),
    ({"psf_from": "stars"}, "psf_from is fit or plugin, not 'stars'"),
    ({"saturation": float("inf")}, "saturation must be a finite pixel level"),
    ({"scale": 3}, "scale must be a power of two between 2^-64 and 2^64"),
    ({"scale": 2.0 ** 65}, "scale must be a power of two between 2^-64 and 2^64"),
    ({"iterations": "auto"}, 'iterations="auto" needs method="rl"'),
    ({"target": "centre"}, 'target needs method="rl"'),
    ({"method": "rl", "iterations": 0}, "iterations: 0 is not in the range 1 to"),
    ({"method": "richardson"}, "method is plugin or rl, not 'richardson'"),
    ({"method": "rl", "target": "edge"}, "target is point or centre, not 'edge'"),
    ({"rl_blur": "exact"}, 'rl_blur needs method="rl"'),
    ({"method": "rl", "rl_blur": "double"}, "rl_blur is f32 or exact, not 'double'"),
])
def test_bad_arguments(sample, kwargs, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        deconvolution.deconvolve(sample, **kwargs)


@pytest.mark.parametrize("image,message", [
    (np.zeros((4, 4, 3), np.float32), r"colour planes come first: use np.moveaxis"),
    (np.zeros((2, 4, 4), np.float32), r"not of shape \(2, 4, 4\)"),
    (np.zeros(16, np.float32), r"not of shape \(16,\)"),
    (np.zeros((4, 4), np.complex64), "real numbers, not complex64"),
    (np.zeros((0, 0), np.float32), r"the image has no pixels to work on \(0 x 0\)"),
    (np.full((8, 8), np.nan, np.float32), "every pixel is blank"),
])
def test_bad_images(image, message):
    with pytest.raises(ValueError, match=message):
        deconvolution.deconvolve(image)


@pytest.mark.parametrize("image", [
    np.broadcast_to(np.float64(1), (20000, 20000)),         # 2^28.6 pixels
    np.broadcast_to(np.uint8(1), (3, 40000, 16)),            # a side beyond 32767
    np.ma.masked_array(np.broadcast_to(np.float64(1), (20000, 20000)), mask=np.ma.nomask),
])
def test_an_image_too_large_is_refused_before_it_is_copied(image):
    # Views that hold one number: converting them to float32 planes first would take
    # gigabytes before the refusal.
    tracemalloc.start()
    try:
        with pytest.raises(ValueError, match=r"the image is too large \(\d+ x \d+; at most 32767 pixels a side"):
            deconvolution.deconvolve(image)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 2**20


def test_running_out_of_memory_is_a_memory_error_and_the_interpreter_goes_on():
    # Under an address-space limit the plug-in's own allocations fail; it says so, and
    # the caller gets a MemoryError rather than a dead process.
    script = textwrap.dedent("""
        import resource, numpy as np, deconvolution
        image = np.random.default_rng(1).random((3000, 3000), dtype=np.float32)
        size = next(l for l in open("/proc/self/status") if l.startswith("VmSize:"))
        limit = int(size.split()[1]) * 1024 + 240 * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            deconvolution.deconvolve(image, iterations=1, threads=1, psf_from="plugin")
        except MemoryError as e:
            print("MemoryError:", e)
        print("alive")
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "MemoryError:" in done.stdout and "memory" in done.stdout.split(":", 1)[1] and "alive" in done.stdout


def test_progress_counts_every_iteration_of_every_plane(colour):
    calls = []
    deconvolution.deconvolve(colour, iterations=2, progress=lambda i, n: calls.append((i, n)))
    assert calls == [(i, 6) for i in range(7)]


def test_a_progress_callable_that_raises_reaches_the_caller_and_the_plugin_stays_whole(colour):
    before = deconvolution.deconvolve(colour, iterations=2)
    calls = []

    def broken(i, n):
        calls.append(i)
        if i == 3:  # inside the second plane's run
            raise KeyError("stopped by the caller")

    with pytest.raises(KeyError, match="stopped by the caller"):
        deconvolution.deconvolve(colour, iterations=2, progress=broken)
    # Not called again once it has raised: the run ends there.
    assert calls == [0, 1, 2, 3]
    assert deconvolution.deconvolve(colour, iterations=2).tobytes() == before.tobytes()


@pytest.mark.filterwarnings("ignore:the plug-in's own PSF estimate")
def test_the_gil_is_released_while_the_plugin_works():
    # A plain Python loop on this thread goes on while another thread's call runs: with
    # the GIL held for the call, it would stand still for the call's whole length.
    image = np.random.default_rng(2).random((768, 768), dtype=np.float32)
    span = {}

    def call():
        t0 = time.perf_counter()
        deconvolution.deconvolve(image, iterations=6, psf_from="plugin")
        span["call"] = time.perf_counter() - t0

    worker = threading.Thread(target=call)
    last, longest = time.perf_counter(), 0.0
    worker.start()
    while worker.is_alive():
        now = time.perf_counter()
        longest, last = max(longest, now - last), now
    worker.join()
    assert longest < span["call"] / 3, (longest, span["call"])


def test_calls_from_several_threads_are_serialised(sample, colour):
    images = [sample, sample[::-1].copy(), colour, sample * 2]
    alone = [deconvolution.deconvolve(im, iterations=2) for im in images]
    with ThreadPoolExecutor(max_workers=4) as pool:
        together = list(pool.map(lambda im: deconvolution.deconvolve(im, iterations=2), images * 2))
    for i, result in enumerate(together):
        assert result.tobytes() == alone[i % len(images)].tobytes()


def run_script(script: str, timeout: int = 120) -> str:
    """A script in a Python process of its own (for signals, forks and calls that would
    hang): its output, once it has exited 0."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_a_run_started_from_its_own_progress_callback_is_refused_and_the_first_run_ends():
    # The plug-in runs one job at a time: the inner call would wait for the outer one.
    out = run_script("""
        import numpy as np, deconvolution, warnings
        warnings.simplefilter("ignore")
        image = np.random.default_rng(3).random((96, 96), dtype=np.float32)
        for inner in (deconvolution.deconvolve, deconvolution.estimate):
            def progress(i, n):
                if i == 1:
                    inner(image, psf_from="plugin")
            try:
                deconvolution.deconvolve(image, iterations=3, psf_from="plugin", progress=progress)
            except RuntimeError as e:
                print(e)
        print(deconvolution.deconvolve(image, iterations=1, psf_from="plugin").shape)
    """, timeout=60)
    said = out.splitlines()
    assert said[0].startswith("deconvolve() was called while a run on this thread is still going")
    assert said[1].startswith("estimate() was called while a run on this thread is still going")
    assert said[2] == "(96, 96)"


def test_a_child_forked_during_another_threads_run_starts_clean(tmp_path):
    # The fork copies the plug-in's lock held, and its state half way through that run.
    out = run_script("""
        import os, signal, threading, time, numpy as np, deconvolution, warnings
        warnings.simplefilter("ignore")
        image = np.random.default_rng(4).random((512, 512), dtype=np.float32)
        started = threading.Event()
        long_run = threading.Thread(target=deconvolution.deconvolve, args=(image,),
                                    kwargs=dict(iterations=400, psf_from="plugin",
                                                progress=lambda i, n: i == 2 and started.set()))
        long_run.start()
        started.wait()
        pid = os.fork()
        if pid == 0:
            signal.alarm(60)
            result = deconvolution.deconvolve(image, iterations=2, psf_from="plugin")
            with open(os.environ["RESULT"], "wb") as f:
                f.write(result.tobytes())
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        long_run.join()
        fresh = deconvolution.deconvolve(image, iterations=2, psf_from="plugin")
        with open(os.environ["RESULT"], "rb") as f:
            print(os.waitstatus_to_exitcode(status), f.read() == fresh.tobytes())
    """.replace('os.environ["RESULT"]', repr(str(tmp_path / "child.bin"))))
    assert out.split() == ["0", "True"]


def test_ctrl_c_stops_a_run_within_an_iteration_and_the_next_run_is_whole():
    out = run_script("""
        import os, signal, threading, time, numpy as np, deconvolution, warnings
        warnings.simplefilter("ignore")
        image = np.random.default_rng(5).random((1024, 1024), dtype=np.float32)
        before = deconvolution.deconvolve(image, iterations=2, psf_from="plugin")
        titles, sent = [], []

        def progress(i, n):
            titles.append(time.perf_counter())
            if i == 3:  # SIGINT while the plug-in works, not while Python runs
                threading.Timer(0.05, lambda: (sent.append(time.perf_counter()),
                                               os.kill(os.getpid(), signal.SIGINT))).start()

        try:
            deconvolution.deconvolve(image, iterations=10000, psf_from="plugin", progress=progress)
        except KeyboardInterrupt:
            stopped = time.perf_counter()
        iteration = float(np.median(np.diff(titles)))
        print(len(titles) < 100, (stopped - sent[0]) < 2 * iteration + 0.05)
        after = deconvolution.deconvolve(image, iterations=2, psf_from="plugin")
        print(after.tobytes() == before.tobytes())
    """)
    assert out.split() == ["True", "True", "True"]


def test_each_field_is_spelt_one_way_in_keywords_json_and_history(sample):
    r = deconvolution.run(sample, iterations=1, minor_radius=1.4, major_center=2.0, major_corner=3.0,
                          center=(128, 128))
    given = r.estimate.planes[0].given_fields["fields"]
    for key in ("minor_radius", "major_center", "major_corner", "center_x", "center_y"):
        assert any(f" {key}=" in line for line in r.history), (key, r.history)
        assert key in r.estimate.as_dict()["planes"][0] and key in given
        assert hasattr(r.estimate.fit, key) and hasattr(r.used[0], key)
