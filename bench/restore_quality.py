#!/usr/bin/python3
"""How much of the PSF a restoration undoes, measured from outside the tool.

Fields with a known, spatially varying PSF, whose truth (each star a point blurred by
a round Gaussian of sigma 0.7, no sky) is kept beside the data:

- gauss: elliptical Gaussian stars, sigma 1.0 across the line from the optical centre,
  along it the square root of sigma growing linearly from 1.3 at the centre to 2.6 at
  the half-diagonal;
- moffat: Moffat stars of the same half-widths, beta running from 4.5 at the optical
  centre to 2.5 at the half-diagonal (the wings grow towards the corners);
- roundcentre: the Gaussian stars, but round at the optical centre (sigma 1.0 along
  it too): the centre target's corners can come out round only where the centre's
  own stars are;
- offcentre: the Gaussian stars about an optical centre at (0.3, 0.4) of the frame;
- saturated: the Moffat stars, every seventh one far brighter and clipped, SATURATE in
  the header.

Each has a sky of 1000 with a gentle gradient, noise of sigma 5 and the stars' own shot
noise (gain 1). Then the real frames: astropy's comp.fits (HDU 1) and scikit-image's
simple.fits, with no truth.

The tool runs each field with the plug-in's run (`--method plugin` where the tool has
it) at 10 iterations and at the N that comes closest to the truth, and, where the tool
has them, with `--method rl --target point` and `--target centre` at `-n auto` and at
10, 30 and 100 iterations. Each result is measured, for the corner stars (within a
quarter of the frame's side of a corner) unless said:

- light3: the light within 3 px of the star (photutils aperture, local sky from an
  annulus at 17..20 px) over the star's true flux (real frames: over the input's
  flux within 12 px);
- elong: elongation sqrt(l1 / l2) of the second moments within 8 px of the star (the
  stars brighter than 1000 at their peak, on real frames than 20 sky sigmas), and
  sep's a / b beside it;
- elong_centre: the centre stars' elongation (the stars the centre target makes
  the corners like);
- fwhm: the centre stars' (within an eighth of the side of the optical centre) FWHM
  from elliptical Gaussian fits, sqrt of the product of the two, over the input's;
- flux: the flux within 12 px (photutils) over the input's, median; and the whole
  image's change sum(result - input) over the stars' true light (but within 15 px of
  a clipped star; real frames: over the input's light above one sky level);
- ring: the darkest ring of the mean radial profile (1-px rings out to 16 px, each
  star's local sky taken off) in sky sigmas; for the saturated field also around the
  clipped stars;
- spikes: sep detections at 5 sky sigmas (sep's own detection: its 3 x 3 filter and
  5 pixels at least) farther than 6 px from any true star (real frames: from any
  source the input shows, at sep's detection or at this one), per megapixel;
  "1-px spikes" the same with no filter and one pixel enough, which also counts
  single noise pixels sharpened past 5 sigma;
- err: RMS of result - sky - truth over the image (but within 15 px of a clipped
  star), in sky sigmas, a constant offset taken off;
- chi2: the result (plug-in's run and point target) blurred again by the true PSF
  against the data, per pixel, each star's cell of the grid blurred by the PSF at
  that star.

    bench/restore_quality.py --tool build/release/cli/deconvolve [--size 1024] [--out FILE.md]
"""
import argparse, json, math, os, re, subprocess, sys, tempfile, time, warnings
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import sep
from astropy.io import fits
from photutils.aperture import ApertureStats, CircularAnnulus, CircularAperture, aperture_photometry
from scipy.signal import fftconvolve

SKY, SKY_SLOPE, READ_NOISE, GAIN = 1000.0, 40.0, 5.0, 1.0
SPACING, STAMP = 40, 25          # grid of stars; each star drawn within +-STAMP px
MINOR, ALONG_CENTRE, ALONG_CORNER = 1.0, 1.3, 2.6
TRUTH_SIGMA = 0.7
BETA_CENTRE, BETA_CORNER = 4.5, 2.5
SUB = 3                           # subsamples per pixel and axis when drawing
COMP = "/usr/lib/python3/dist-packages/astropy/io/fits/tests/data/comp.fits"
SIMPLE = "/usr/lib/python3/dist-packages/skimage/data/simple.fits"
FWHM_PER_SIGMA = 2 * math.sqrt(2 * math.log(2))

GOALS = ("light3 >= 0.95 Gaussian / 0.90 Moffat (point); elong <= 1.3 (centre); fwhm within 15 % (centre);"
         " flux within 1 %; ring >= -1 sigma; spikes <= 100 per Mpx; err below the plug-in's best (point)")


# ----------------------------------------------------------------------------- fields

def psf_shape(x, y, cx, cy, hd, along_centre=ALONG_CENTRE):
    """Sigma along and across the line from the optical centre, its direction, and the
    Moffat beta there."""
    dx, dy = x - cx, y - cy
    r = math.hypot(dx, dy)
    t = r / hd
    root = math.sqrt(along_centre) + (math.sqrt(ALONG_CORNER) - math.sqrt(along_centre)) * t
    along = root * root
    ux, uy = (dx / r, dy / r) if r > 0 else (1.0, 0.0)
    beta = BETA_CENTRE + (BETA_CORNER - BETA_CENTRE) * min(t, 1.0)
    return along, MINOR, ux, uy, beta


def profile(kind, along, across, ux, uy, beta, fx, fy):
    """The PSF (unnormalised) at offsets (fx, fy) from the star, one value per offset."""
    a = fx * ux + fy * uy
    c = -fx * uy + fy * ux
    if kind == "gauss":
        return np.exp(-0.5 * ((a / along) ** 2 + (c / across) ** 2))
    # A Moffat of the Gaussian's half-widths: FWHM = 2 alpha sqrt(2^(1/beta) - 1).
    k = 2 * math.sqrt(2 ** (1 / beta) - 1)
    aa, ac = FWHM_PER_SIGMA * along / k, FWHM_PER_SIGMA * across / k
    return (1 + (a / aa) ** 2 + (c / ac) ** 2) ** (-beta)


_SUBOFF = (np.arange(SUB) + 0.5) / SUB - 0.5


def stamp(kind, shape, x, y):
    """The star's image in the (2 STAMP + 1)^2 pixels around round(x, y), summing to 1,
    each pixel the mean of SUB x SUB samples; and the stamp's corner."""
    ix, iy = int(round(x)), int(round(y))
    off = np.arange(-STAMP, STAMP + 1)
    fy = (iy + off)[:, None, None, None] + _SUBOFF[None, None, :, None] - y
    fx = (ix + off)[None, :, None, None] + _SUBOFF[None, None, None, :] - x
    v = profile(kind, *shape, fx, fy).mean(axis=(2, 3))
    return v / v.sum(), ix - STAMP, iy - STAMP


def add_at(img, v, x0, y0):
    h, w = img.shape
    ys, xs = max(0, y0), max(0, x0)
    ye, xe = min(h, y0 + v.shape[0]), min(w, x0 + v.shape[1])
    if ye > ys and xe > xs:
        img[ys:ye, xs:xe] += v[ys - y0:ye - y0, xs - x0:xe - x0]


def make_field(name, size, seed=7):
    kind = "gauss" if name in ("gauss", "offcentre", "roundcentre") else "moffat"
    cx, cy = (0.3 * size, 0.4 * size) if name == "offcentre" else (size / 2, size / 2)
    hd = math.hypot(size, size) / 2
    clip = 20000.0 if name == "saturated" else None
    rng = np.random.default_rng(seed)
    stars_img = np.zeros((size, size))
    truth = np.zeros((size, size))
    stars = []
    n = 0
    for gy in range(SPACING // 2, size - SPACING // 2 + 1, SPACING):
        for gx in range(SPACING // 2, size - SPACING // 2 + 1, SPACING):
            x, y = gx + rng.uniform(-4, 4), gy + rng.uniform(-4, 4)
            peak = 300 + 9000 * rng.uniform() ** 2
            n += 1
            if clip and n % 7 == 0:
                peak = clip * rng.uniform(2, 5)
            shape = psf_shape(x, y, cx, cy, hd, MINOR if name == "roundcentre" else ALONG_CENTRE)
            v, x0, y0 = stamp(kind, shape, x, y)
            flux = peak / v.max()
            add_at(stars_img, flux * v, x0, y0)
            t, tx0, ty0 = stamp("gauss", (TRUTH_SIGMA, TRUTH_SIGMA, 1.0, 0.0, 0.0), x, y)
            add_at(truth, flux * t, tx0, ty0)
            stars.append(dict(x=x, y=y, flux=flux, peak=peak, shape=shape, cell=(gx, gy)))
    yy, xx = np.mgrid[0:size, 0:size]
    sky = SKY + SKY_SLOPE * (xx / size - 0.5) + 0.5 * SKY_SLOPE * (yy / size - 0.5)
    noise = np.sqrt(READ_NOISE ** 2 + np.maximum(stars_img, 0) / GAIN)
    data = sky + stars_img + rng.normal(0, 1, (size, size)) * noise
    for s in stars:
        s["clipped"] = bool(clip) and SKY + s["peak"] > 0.95 * clip
        s["bright"] = s["peak"] >= 1000
    if clip:
        data = np.minimum(data, clip)
    # The error against the truth leaves out the clipped stars: nothing can bring their cores back.
    unclipped = np.ones((size, size), bool)
    for s in stars:
        if s["clipped"]:
            unclipped[(xx - s["x"]) ** 2 + (yy - s["y"]) ** 2 < 15 ** 2] = False
    return dict(name=name, kind=kind, data=data.astype(np.float32), truth=truth, sky=sky, stars=stars,
                centre=(cx, cy), clip=clip, sigma=READ_NOISE, size=size, unclipped=unclipped)


def reblur(img, field):
    """img blurred again by the true PSF: each star's cell of the grid by the PSF at
    that star (the cells tile the frame; the last row and column take the edge)."""
    size = field["size"]
    out = np.empty_like(img, dtype=np.float64)
    pad = STAMP
    padded = np.pad(img.astype(np.float64), pad, mode="edge")
    last = (size // SPACING - 1) * SPACING
    for s in field["stars"]:
        gx, gy = s["cell"]
        x0, y0 = gx - SPACING // 2, gy - SPACING // 2
        x1 = size if x0 >= last else x0 + SPACING
        y1 = size if y0 >= last else y0 + SPACING
        k, _, _ = stamp(field["kind"], s["shape"], 0.0, 0.0)
        block = padded[y0:y1 + 2 * pad, x0:x1 + 2 * pad]
        out[y0:y1, x0:x1] = fftconvolve(block, k[::-1, ::-1], mode="valid")
    return out


def real_frame(path, hdu):
    data = fits.getdata(path, hdu).astype(np.float32)
    d = np.ascontiguousarray(data.astype(np.float64))
    bkg = sep.Background(d)
    objs = sep.extract(d - bkg, 5, err=bkg.globalrms, minarea=5)
    # The isolated sources well inside the frame with a clear peak stand for "stars".
    h, w = data.shape
    stars = []
    for o in objs:
        x, y = float(o["x"]), float(o["y"])
        if x < 22 or y < 22 or x > w - 23 or y > h - 23:
            continue
        near = np.hypot(objs["x"] - x, objs["y"] - y)
        if np.sum(near < 20) > 1:
            continue
        stars.append(dict(x=x, y=y, flux=None, peak=float(o["peak"]), bright=o["peak"] >= 20 * bkg.globalrms,
                          clipped=o["peak"] + bkg.back()[int(y), int(x)] >= 0.98 * d.max()))
    return dict(name=os.path.basename(path), kind="real", data=data, truth=None, sky=bkg.back(), level=bkg.globalback,
                stars=stars,
                centre=(w / 2, h / 2), clip=None, sigma=float(bkg.globalrms), size=max(h, w),
                sources=np.column_stack([objs["x"], objs["y"]]), hdu=hdu, path=path)


# ----------------------------------------------------------------------------- measures

def corner_and_centre(field):
    h, w = field["data"].shape
    q = min(h, w) / 4
    cx, cy = field["centre"]
    usable = [s for s in field["stars"] if not s["clipped"]]
    if field["kind"] == "real":
        # Frames this small have no corners to speak of: every star counts as both.
        return usable, usable
    corner = [s for s in usable if min(s["x"], w - s["x"]) < q and min(s["y"], h - s["y"]) < q]
    centre = [s for s in usable if math.hypot(s["x"] - cx, s["y"] - cy) < min(h, w) / 8]
    return corner, centre


def photometry(img, stars, radius):
    pos = [(s["x"], s["y"]) for s in stars]
    ap = CircularAperture(pos, r=radius)
    ann = ApertureStats(img, CircularAnnulus(pos, r_in=17, r_out=20))
    t = aperture_photometry(img, ap)
    return np.asarray(t["aperture_sum"]) - np.asarray(ann.median) * ap.area, np.asarray(ann.median)


def moments_elongation(img, stars, skies):
    out = []
    yy, xx = np.mgrid[-8:9, -8:9]
    inside = np.hypot(xx, yy) <= 8
    for s, sky in zip(stars, skies):
        if not s["bright"]:
            continue
        ix, iy = int(round(s["x"])), int(round(s["y"]))
        cut = img[iy - 8:iy + 9, ix - 8:ix + 9].astype(np.float64) - sky
        if cut.shape != (17, 17):
            continue
        f = cut[inside]
        dx, dy = (xx + ix - s["x"])[inside], (yy + iy - s["y"])[inside]
        tot = f.sum()
        if tot <= 0:
            continue
        mx, my = (f * dx).sum() / tot, (f * dy).sum() / tot
        dx, dy = dx - mx, dy - my
        c = np.array([[(f * dx * dx).sum(), (f * dx * dy).sum()], [(f * dx * dy).sum(), (f * dy * dy).sum()]]) / tot
        l = np.linalg.eigvalsh(c)
        if l[0] > 0:
            out.append(math.sqrt(l[1] / l[0]))
    return np.median(out) if out else float("nan")


def sep_objects(img, sigma, thresh, **kw):
    d = np.ascontiguousarray(img.astype(np.float64))
    bkg = sep.Background(d)
    return sep.extract(d - bkg, thresh, err=sigma, **kw)


def sep_ab(img, stars, sigma):
    objs = sep_objects(img, sigma, 5, minarea=5)
    ab = []
    for s in stars:
        if not s["bright"] or len(objs) == 0:
            continue
        d = np.hypot(objs["x"] - s["x"], objs["y"] - s["y"])
        k = int(np.argmin(d))
        if d[k] < 2 and objs["b"][k] > 0:
            ab.append(objs["a"][k] / objs["b"][k])
    return np.median(ab) if ab else float("nan")


def gaussian_fwhm(img, stars, skies):
    from astropy.modeling import fitting, models
    fitter = fitting.LevMarLSQFitter()
    yy, xx = np.mgrid[-7:8, -7:8]
    out = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for s, sky in zip(stars, skies):
            if not s["bright"]:
                continue
            ix, iy = int(round(s["x"])), int(round(s["y"]))
            cut = img[iy - 7:iy + 8, ix - 7:ix + 8].astype(np.float64) - sky
            if cut.shape != (15, 15):
                continue
            g = models.Gaussian2D(cut.max(), s["x"] - ix, s["y"] - iy, 1.5, 1.5)
            f = fitter(g, xx, yy, cut)
            sx, sy = abs(f.x_stddev.value), abs(f.y_stddev.value)
            out.append(FWHM_PER_SIGMA * math.sqrt(sx * sy))
    return np.array(out)


def darkest_ring(img, stars, skies, sigma):
    if not stars:
        return float("nan")
    yy, xx = np.mgrid[-16:17, -16:17]
    prof = np.zeros(16)
    for s, sky in zip(stars, skies):
        ix, iy = int(round(s["x"])), int(round(s["y"]))
        cut = img[iy - 16:iy + 17, ix - 16:ix + 17].astype(np.float64) - sky
        if cut.shape != (33, 33):
            continue
        r = np.hypot(xx + ix - s["x"], yy + iy - s["y"])
        for k in range(1, 16):
            m = (r >= k) & (r < k + 1)
            prof[k] += cut[m].mean()
    prof /= len(stars)
    return prof[1:].min() / sigma


def spikes(img, field, **detection):
    objs = sep_objects(img, field["sigma"], 5, **detection)
    if field["kind"] == "real":
        # No truth: what the input itself shows at the same detection is no spike.
        own = sep_objects(field["data"], field["sigma"], 5, **detection)
        ref = np.vstack([field["sources"], np.column_stack([own["x"], own["y"]])])
    else:
        ref = np.array([(s["x"], s["y"]) for s in field["stars"]])
    n = 0
    for o in objs:
        if len(ref) == 0 or np.min(np.hypot(ref[:, 0] - o["x"], ref[:, 1] - o["y"])) > 6:
            n += 1
    return n / (img.size / 1e6)


def measure(field, img, chi2=True):
    img = img.astype(np.float64)
    data = field["data"].astype(np.float64)
    sigma = field["sigma"]
    corner, centre = corner_and_centre(field)
    m = {}
    f3, skies = photometry(img, corner, 3)
    if field["truth"] is not None:
        m["light3"] = float(np.median(f3 / np.array([s["flux"] for s in corner])))
    else:
        f12_in, _ = photometry(data, corner, 12)
        m["light3"] = float(np.median(f3 / f12_in))
    m["elong"] = moments_elongation(img, corner, skies)
    _, cskies = photometry(img, centre, 3)
    m["elong_centre"] = moments_elongation(img, centre, cskies)
    m["sep_ab"] = sep_ab(img, corner, sigma)
    _, cskies_in = photometry(data, centre, 3)
    w_out, w_in = gaussian_fwhm(img, centre, cskies), gaussian_fwhm(data, centre, cskies_in)
    m["fwhm"] = float(np.median(w_out) / np.median(w_in)) if len(w_out) and len(w_in) else float("nan")
    m["fwhm_px"] = float(np.median(w_out)) if len(w_out) else float("nan")
    f12, _ = photometry(img, corner, 12)
    f12_in, _ = photometry(data, corner, 12)
    m["flux"] = float(np.median(f12 / f12_in))
    if field["truth"] is not None:
        # Clipped stars left out: a restoration that lifts their cores above the clip gains
        # light the data never had.
        keep = field["unclipped"]
        m["flux_all"] = float(1 + (img - data)[keep].sum() / field["truth"][keep].sum())
    else:
        # One level for the sky, so that a galaxy's light counts as light.
        m["flux_all"] = float(1 + (img - data).sum() / (data - field["level"]).sum())
    m["ring"] = darkest_ring(img, corner, skies, sigma)
    clipped = [s for s in field["stars"] if s["clipped"]]
    if field["clip"] and clipped:
        _, csk = photometry(img, clipped, 3)
        m["ring_clipped"] = darkest_ring(img, clipped, csk, sigma)
    m["spikes"] = spikes(img, field)
    m["spikes1"] = spikes(img, field, minarea=1, filter_kernel=None)
    if field["truth"] is not None:
        e = img - field["sky"] - field["truth"]
        e = (e - np.median(e))[field["unclipped"]]
        m["err"] = float(np.sqrt(np.mean(e ** 2)) / sigma)
        if chi2:
            model = reblur(img, field)
            var = READ_NOISE ** 2 + np.maximum(model - field["sky"], 0) / GAIN
            ok = data < 0.95 * field["clip"] if field["clip"] else np.ones_like(data, bool)
            m["chi2"] = float(np.mean(((model - data) ** 2 / var)[ok]))
    return m


# ----------------------------------------------------------------------------- runs

def tool_has(tool, word):
    r = subprocess.run([tool, "--help"], capture_output=True, text=True)
    return word in r.stdout


def run_tool(args, path, extra, tmp, tag, hdu=None):
    out = os.path.join(tmp, f"out-{tag}.fits")
    report = os.path.join(tmp, f"run-{tag}.json")
    cmd = [args.tool, "-q", "-f", "-j", str(args.threads), "--report", report, *extra]
    if hdu is not None:
        cmd += ["--hdu", str(hdu)]
    t0 = time.monotonic()
    r = subprocess.run([*cmd, path, out], capture_output=True, text=True)
    secs = time.monotonic() - t0
    if r.returncode:
        return None, None, secs, r.stderr.strip().splitlines()[-1] if r.stderr.strip() else f"exit {r.returncode}"
    img = fits.getdata(out, hdu or 0)
    n = None
    try:
        rec = json.load(open(report))["records"][0]
        n = rec.get("iterations_chosen") or rec["fields"][0]["iterations"]["value"]
    except (KeyError, IndexError, ValueError, TypeError):
        pass
    return img, n, secs, ""


def write_field(field, tmp):
    path = os.path.join(tmp, f"{field['name']}.fits")
    h = fits.Header()
    if field["clip"]:
        h["SATURATE"] = field["clip"]
    fits.writeto(path, field["data"], h, overwrite=True)
    return path


def run_field(args, name):
    """Every run of one field, each measured: a list of rows."""
    with tempfile.TemporaryDirectory(dir=args.tmp) as tmp:
        if name == "comp.fits":
            field = real_frame(COMP, 1)
            path, hdu = COMP, 1
        elif name == "simple.fits":
            field = real_frame(SIMPLE, 0)
            path, hdu = SIMPLE, None
        else:
            field = make_field(name, args.size)
            path, hdu = write_field(field, tmp), None
        rows = [dict(run="input", n="", secs=0.0, **measure(field, field["data"], chi2=False))]
        if field["truth"] is not None:
            # The data itself blurred once more: how far the measure's own model is from 1.
            pass
        plugin = ["--method", "plugin"] if args.has_method else []
        plugin_ns = [10] if field["truth"] is None else sorted(set([10] + args.plugin_n))
        # A frame whose stars the tool's fit refuses runs on the plug-in's own estimate,
        # as a user told so by the refusal would; the table says so.
        psf = []
        img, _, _, err = run_tool(args, path, [*plugin, "-n", "1"], tmp, "probe", hdu)
        if img is None and "cannot be trusted" in err:
            psf = ["--psf-from", "plugin"]
            rows.append(dict(run="(the fit refused: every run on --psf-from plugin)", n="", failed=err))
        plugin += psf
        best = None
        for n in plugin_ns:
            img, _, secs, err = run_tool(args, path, [*plugin, "-n", str(n)], tmp, f"p{n}", hdu)
            if img is None:
                rows.append(dict(run="plug-in", n=n, failed=err))
                continue
            m = measure(field, img)
            row = dict(run="plug-in", n=n, secs=secs, **m)
            if n == 10:
                rows.append(row)
            if "err" in m and (best is None or m["err"] < best["err"]):
                best = row
        if best is not None:
            rows.append(dict(best, run="plug-in, best N"))
        if args.has_method:
            for target in args.targets:
                for n in ["auto", *args.rl_n]:
                    extra = ["--method", "rl", "--target", target, "-n", str(n), *psf]
                    img, chosen, secs, err = run_tool(args, path, extra, tmp, f"{target}{n}", hdu)
                    label = f"rl {target}" + (" auto" if n == "auto" else "")
                    shown = f"{chosen}" if n == "auto" else n
                    if img is None:
                        rows.append(dict(run=label, n=shown, failed=err))
                        continue
                    rows.append(dict(run=label, n=shown, secs=secs, **measure(field, img, chi2=target == "point")))
        return dict(name=name, kind=field["kind"], stars=len(field["stars"]), rows=rows)


# ----------------------------------------------------------------------------- table

COLS = [("light3", "light 3 px", "{:.3f}"), ("elong", "elong.", "{:.2f}"), ("sep_ab", "sep a/b", "{:.2f}"), ("elong_centre", "centre elong.", "{:.2f}"),
        ("fwhm", "centre FWHM / input", "{:.2f}"), ("flux", "flux, 12 px", "{:+.2%}"),
        ("flux_all", "flux, image", "{:+.2%}"), ("ring", "ring, sigma", "{:.2f}"),
        ("ring_clipped", "ring, clipped", "{:.2f}"), ("spikes", "spikes / Mpx", "{:.0f}"), ("spikes1", "1-px spikes / Mpx", "{:.0f}"),
        ("err", "err, sigma", "{:.3f}"), ("chi2", "chi2 / px", "{:.2f}"), ("secs", "s", "{:.1f}")]


def fmt(key, spec, v):
    if v is None or (isinstance(v, float) and math.isnan(v)):
        return "-"
    if key in ("flux", "flux_all"):
        return spec.format(v - 1)
    return spec.format(v)


def table(result):
    rows = result["rows"]
    keys = [c for c in COLS if any(c[0] in r for r in rows)]
    lines = [f"### {result['name']} ({result['stars']} stars)", "",
             "| run | N | " + " | ".join(c[1] for c in keys) + " |",
             "|---|---|" + "---|" * len(keys)]
    for r in rows:
        if "failed" in r:
            lines.append(f"| {r['run']} | {r['n']} | failed: {r['failed']} |" + " |" * (len(keys) - 1))
            continue
        lines.append(f"| {r['run']} | {r['n']} | " + " | ".join(fmt(k, s, r.get(k)) for k, _, s in keys) + " |")
    return "\n".join(lines)


GOAL_ROWS = [
    # label, the run it is set for, the measure, the test, how it is shown
    ("light within 3 px >= 0.95 Gaussian / 0.90 Moffat", "point", "light3",
     lambda v, kind, best: v >= (0.90 if kind in ("moffat", "saturated") else 0.95), "{:.3f}"),
    ("elongation <= 1.3", "centre", "elong", lambda v, kind, best: v <= 1.3, "{:.2f}"),
    ("centre stars' FWHM within 15 % of the input's", "centre", "fwhm", lambda v, kind, best: abs(v - 1) <= 0.15,
     "{:.2f}"),
    ("flux within 1 % (12 px)", "both", "flux", lambda v, kind, best: abs(v - 1) <= 0.01, "pct"),
    ("flux within 1 % (whole image)", "both", "flux_all", lambda v, kind, best: abs(v - 1) <= 0.01, "pct"),
    ("darkest ring >= -1 sigma", "both", "ring", lambda v, kind, best: v >= -1, "{:.2f}"),
    ("spikes <= 100 per Mpx (sep's detection)", "both", "spikes", lambda v, kind, best: v <= 100, "{:.0f}"),
    ("1-px spikes <= 100 per Mpx", "both", "spikes1", lambda v, kind, best: v <= 100, "{:.0f}"),
    ("error against truth below the plug-in's best", "point", "err",
     lambda v, kind, best: best is not None and v < best, "{:.2f}"),
]


def show(v, spec):
    if v is None or (isinstance(v, float) and math.isnan(v)):
        return "-"
    return f"{100 * (v - 1):+.2f} %" if spec == "pct" else spec.format(v)


def goals_table(results):
    """Every goal, field by field: the plug-in's run (10 iterations; its best N where the
    goal compares with it) / the point target / the centre target at -n auto, each
    marked where the goal is set for it."""
    head = "| goal | " + " | ".join(r["name"] for r in results) + " |"
    lines = ["## Goals: plug-in (N = 10) / rl point (auto) / rl centre (auto); * = goal missed", "",
             head, "|---|" + "---|" * len(results)]
    for label, target, key, test, spec in GOAL_ROWS:
        cells = []
        for res in results:
            rows = {r["run"]: r for r in res["rows"] if "failed" not in r}
            best = rows.get("plug-in, best N", {}).get("err")
            parts = []
            for run, t in (("plug-in", None), ("rl point auto", "point"), ("rl centre auto", "centre")):
                r = rows.get(run)
                v = r.get(key) if r else None
                cell = show(v, spec)
                applies = t is not None and target in (t, "both")
                if applies and v is not None and not (isinstance(v, float) and math.isnan(v)) \
                        and not test(v, res["kind"], best):
                    cell += "*"
                parts.append(cell)
            cells.append(" / ".join(parts))
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    ns = []
    for res in results:
        rows = {r["run"]: r for r in res["rows"] if "failed" not in r}
        ns.append(f"{res['name']}: plug-in's best N {rows.get('plug-in, best N', {}).get('n', '-')},"
                  f" point auto N {rows.get('rl point auto', {}).get('n', '-')},"
                  f" centre auto N {rows.get('rl centre auto', {}).get('n', '-')}")
    return "\n".join(lines + ["", "; ".join(ns)])


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--tool", required=True)
    p.add_argument("--size", type=int, default=1024)
    p.add_argument("--fields", nargs="+", default=["gauss", "roundcentre", "moffat", "offcentre", "saturated", "comp.fits", "simple.fits"])
    p.add_argument("--plugin-n", type=int, nargs="+", default=[5, 10, 15, 20, 30, 50])
    p.add_argument("--rl-n", type=int, nargs="*", default=[10, 30, 100])
    p.add_argument("--targets", nargs="+", choices=["point", "centre"], default=["point", "centre"])
    p.add_argument("--threads", type=int, default=4, help="the tool's -j")
    p.add_argument("--jobs", type=int, default=2, help="fields measured at once")
    p.add_argument("--tmp", default=None)
    p.add_argument("--out", help="also write the tables (Markdown) here")
    p.add_argument("--json", help="write every row as JSON here")
    args = p.parse_args()
    args.tool = os.path.abspath(args.tool)
    args.has_method = tool_has(args.tool, "--method")
    sep.set_extract_pixstack(10_000_000)
    head = [f"# Restoration quality, {args.size} x {args.size} fields; tool {args.tool}",
            f"methods: {'plug-in, rl point, rl centre' if args.has_method else 'plug-in only (no --method)'}",
            f"goals: {GOALS}", ""]
    print("\n".join(head), flush=True)
    with ProcessPoolExecutor(args.jobs) as ex:
        results = list(ex.map(run_field, [args] * len(args.fields), args.fields))
    text = []
    for r in results:
        text += [table(r), ""]
    text += [goals_table(results), ""]
    print("\n".join(text))
    if args.out:
        with open(args.out, "w") as f:
            f.write("\n".join(head + text) + "\n")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1, default=float)


if __name__ == "__main__":
    sys.exit(main())
