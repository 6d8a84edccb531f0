#!/usr/bin/python3
"""How well the tool's PSF matches the stars, measured from outside the tool.

Fields with a known, spatially varying PSF (Gaussian stars, minor sigma 1.0, the
square root of the major sigma growing linearly from 1.3 at the optical centre to 2.6
at the half-diagonal): centred, an off-centre crop, and one with its bright stars
clipped. For each: the engine's PSF for the fitted fields at every true star against
the true PSF (the tool's --estimate --json gives the engine's widths at each star), the
plug-in's own estimate's and the true fields' beside it, and a 10-iteration run on the fit against
one on the true parameters and one on the plug-in's own estimate, measured with sep (an
independent star measurement): widths, the deepest dark ring, and the flux kept. Frames
without stars, which the tool must refuse. Then real frames (astropy's comp.fits
HDU 1, scikit-image's multi.fits HDU 2): the fit beside the plug-in's own estimate, and
the tool's star widths against sep's.

    bench/psf_fit_check.py --tool build/native/cli/deconvolve
"""
import argparse, json, math, os, subprocess, sys, tempfile

import numpy as np
import sep
from astropy.io import fits

TRUE = dict(minor=1.0, along_center=1.3, along_corner=2.6)


def true_cov(x, y, cx, cy, hd):
    dx, dy = x - cx, y - cy
    r = math.hypot(dx, dy)
    root = math.sqrt(TRUE["along_center"]) + (math.sqrt(TRUE["along_corner"]) - math.sqrt(TRUE["along_center"])) * r / hd
    a2, m2 = root ** 4, TRUE["minor"] ** 2
    ux, uy = (dx / r, dy / r) if r > 0 else (1.0, 0.0)
    return np.array([[m2 + (a2 - m2) * ux * ux, (a2 - m2) * ux * uy], [(a2 - m2) * ux * uy, m2 + (a2 - m2) * uy * uy]])


def widths(c):
    w, v = np.linalg.eigh(c)
    return math.sqrt(w[1]), math.sqrt(w[0]), math.atan2(v[1, 1], v[0, 1])


def make_field(size, cx, cy, hd, clip=None, seed=1):
    rng = np.random.default_rng(seed)
    img = np.full((size, size), 1000.0)
    yy, xx = np.mgrid[0:size, 0:size]
    truth = []
    for gy in range(20, size - 20, 36):
        for gx in range(20, size - 20, 36):
            x, y = gx + rng.uniform(-4, 4), gy + rng.uniform(-4, 4)
            peak = 300 + 9000 * rng.uniform() ** 2
            c = true_cov(x, y, cx, cy, hd)
            inv = np.linalg.inv(c)
            dx, dy = xx - x, yy - y
            q = inv[0, 0] * dx * dx + 2 * inv[0, 1] * dx * dy + inv[1, 1] * dy * dy
            img += peak * np.exp(-0.5 * q)
            truth.append((x, y, c, peak))
    img += rng.normal(0, 5, img.shape)
    if clip:
        img = np.minimum(img, clip)
    return img.astype(np.float32), truth


def tool(args, cmd):
    return subprocess.run([args.tool, *cmd], capture_output=True, text=True)


def sep_stars(img, positions):
    d = np.ascontiguousarray(img.astype(np.float64))
    bkg = sep.Background(d)
    objs = sep.extract(d - bkg, 10, err=bkg.globalrms)
    out = []
    for x, y in positions:
        if len(objs) == 0:
            break
        k = np.argmin((objs["x"] - x) ** 2 + (objs["y"] - y) ** 2)
        if math.hypot(objs["x"][k] - x, objs["y"][k] - y) < 2:
            out.append((objs["a"][k], objs["b"][k]))
    return np.array(out), bkg.globalrms


def gaussian_widths(img, positions):
    """Each star's sigmas from a least-squares elliptical Gaussian (astropy.modeling)."""
    import warnings
    from astropy.modeling import fitting, models
    fitter = fitting.LevMarLSQFitter()
    yy, xx = np.mgrid[-6:7, -6:7]
    out = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for x, y in positions:
            ix, iy = int(round(x)), int(round(y))
            cut = img[iy - 6:iy + 7, ix - 6:ix + 7]
            if cut.shape != (13, 13):
                continue
            sky = np.median(np.concatenate([cut[0], cut[-1], cut[:, 0], cut[:, -1]]))
            f = fitter(models.Gaussian2D(cut.max() - sky, 0, 0, 1, 1) + models.Const2D(sky), xx, yy, cut)
            sx, sy = abs(f[0].x_stddev.value), abs(f[0].y_stddev.value)
            out.append((max(sx, sy), min(sx, sy)))
    return np.array(out)


def rings_and_flux(inp, out, positions, noise):
    """The deepest dip below the local sky within 2..7 px of each star, in noise units,
    and the flux within 6 px over the input's."""
    dips, flux = [], []
    size = inp.shape[0]
    yy, xx = np.mgrid[-9:10, -9:10]
    rr = np.hypot(xx, yy)
    for x, y in positions:
        ix, iy = int(round(x)), int(round(y))
        if ix < 10 or iy < 10 or ix >= size - 10 or iy >= size - 10:
            continue
        a, b = inp[iy - 9:iy + 10, ix - 9:ix + 10], out[iy - 9:iy + 10, ix - 9:ix + 10]
        sa, sb = np.median(a[rr > 8]), np.median(b[rr > 8])
        dips.append((b[(rr >= 2) & (rr <= 7)] - sb).min() / noise)
        flux.append((b[rr <= 6] - sb).sum() / (a[rr <= 6] - sa).sum())
    return np.array(dips), np.array(flux)


def engine_vs_truth(fit, truth, prefix):
    """The engine's PSF (for the fit, prefix "engine_", or for the plug-in's own estimate,
    "plugin_engine_") at every true star against the true PSF there."""
    errs_along, errs_across, turns, within = [], [], [], 0
    for x, y, c, peak in truth:
        best = min(fit["stars"], key=lambda s: (s["x"] - x) ** 2 + (s["y"] - y) ** 2)
        if math.hypot(best["x"] - x, best["y"] - y) > 2 or best.get(prefix + "major_width") is None:
            continue
        tmaj, tmin, tang = widths(c)
        ea = best[prefix + "major_width"] / tmaj - 1
        ec = best[prefix + "minor_width"] / tmin - 1
        errs_along.append(ea)
        errs_across.append(ec)
        within += abs(ea) <= 0.1 and abs(ec) <= 0.1
        t = abs(math.radians(best[prefix + "angle_degrees"]) - tang) % math.pi
        turns.append(math.degrees(min(t, math.pi - t)))
    n = len(errs_along)
    if n == 0:
        return "no stars matched"
    turns = np.array(turns)
    return (f"at {n} stars: both widths within 10 % at {100 * within / n:.0f} %;"
            f" along median {100 * np.median(errs_along):+.1f} % [{100 * min(errs_along):+.1f}, {100 * max(errs_along):+.1f}],"
            f" across median {100 * np.median(errs_across):+.1f} % [{100 * min(errs_across):+.1f}, {100 * max(errs_across):+.1f}];"
            f" long axis off by median {np.median(turns):.1f} degrees, within 10 degrees at {100 * np.mean(turns <= 10):.0f} %,"
            f" max {turns.max():.1f}")


def known_fields(args, tmp):
    print("# Fields with a known PSF (400 x 400, minor 1.0, major 1.3 at the centre, 2.6 at the half-diagonal)")
    cases = [("centred", 200, 200, None, []), ("off-centre crop", 60, 80, None, []),
             ("saturated, SATURATE in the header", 200, 200, 4000, ["SATURATE"]),
             ("saturated, no keyword", 200, 200, 4000, [])]
    for name, cx, cy, clip, cards in cases:
        size = 400
        hd = math.hypot(size, size) / 2
        img, truth = make_field(size, cx, cy, hd, clip)
        path = os.path.join(tmp, "field.fits")
        h = fits.Header()
        if "SATURATE" in cards:
            h["SATURATE"] = clip
        fits.writeto(path, img, h, overwrite=True)
        true_fields = ["--minor-radius", "1.0", "--major-center", "1.3", "--major-corner", "2.6",
                       "--center-x", str(cx), "--center-y", str(cy)]
        # With the true fields typed, the JSON gives the engine's PSF for them too.
        r = tool(args, ["--estimate", "--json", *true_fields, path])
        plane = json.loads(r.stdout)["planes"][0]
        fit = plane["psf_fit"]
        f = fit["fields"]
        print(f"{name}: fit minor {f['minor_radius']} major {f['major_center']} / {f['major_corner']}"
              f" centre {f['center_x']}, {f['center_y']} (true {cx}, {cy}); {fit['stars_used']} stars used;"
              f" misfit {100 * fit['residual']:.1f} %")
        print(f"  plug-in's own: minor {plane['minor_radius']} major {plane['major_center']} /"
              f" {plane['major_corner']} centre {plane['center_x']}, {plane['center_y']};"
              f" misfit {100 * fit['plugin_estimate']['residual']:.1f} %")
        print("  engine PSF for the fit vs true", engine_vs_truth(fit, truth, "engine_"))
        print("  engine PSF for the plug-in's own vs true", engine_vs_truth(fit, truth, "plugin_engine_"))
        print("  engine PSF for the true fields vs true", engine_vs_truth(fit, truth, "given_engine_"),
              f"; misfit {100 * fit['given_fields']['residual']:.1f} %")
        runs = {}
        for label, extra in (("fit", []), ("true", true_fields), ("plug-in's own", ["--psf-from", "plugin"])):
            out = os.path.join(tmp, "out.fits")
            rr = tool(args, ["-q", "-f", *extra, path, out])
            if rr.returncode:
                print(f"  run on the {label} fields failed:", rr.stderr.strip())
                continue
            runs[label] = fits.getdata(out).astype(np.float64)
        # Only the stars the clip left whole: the others have no true profile to recover.
        pos = [(x, y) for x, y, c, p in truth if clip is None or 1000 + p < 0.9 * clip]
        base, noise = sep_stars(img, pos)
        dips, _ = rings_and_flux(img.astype(np.float64), img.astype(np.float64), pos, noise)
        print(f"  input at {len(pos)} unclipped stars, sep: median a {np.median(base[:, 0]):.2f}, b {np.median(base[:, 1]):.2f};"
              f" deepest dip (noise alone) median {np.median(dips):.1f} sigma, worst {dips.min():.1f}")
        for label, out in runs.items():
            ab, _ = sep_stars(out, pos)
            dips, flux = rings_and_flux(img.astype(np.float64), out, pos, noise)
            print(f"  10 iterations on the {label} fields, sep: median a {np.median(ab[:, 0]):.2f},"
                  f" b {np.median(ab[:, 1]):.2f}; deepest ring median {np.median(dips):.1f} sigma,"
                  f" worst {dips.min():.1f}; flux kept median {100 * np.median(flux):.1f} %")


def starless(args, tmp):
    print("# Frames without stars")
    rng = np.random.default_rng(3)
    for name, img in (("all zeros", np.zeros((200, 200))), ("flat noise", 1000 + rng.normal(0, 5, (200, 200))),
                      ("noise in 0..1", 0.5 + rng.normal(0, 0.01, (200, 200)))):
        path, out = os.path.join(tmp, "starless.fits"), os.path.join(tmp, "starless-out.fits")
        fits.writeto(path, img.astype(np.float32), overwrite=True)
        r = tool(args, ["-q", "-f", path, out])
        print(f"{name}: exit {r.returncode}: {r.stderr.strip()}")


def real_frames(args):
    print("# Real frames")
    frames = [("/usr/lib/python3/dist-packages/astropy/io/fits/tests/data/comp.fits", 1),
              ("/usr/lib/python3/dist-packages/skimage/data/multi.fits", 2)]
    for path, hdu in frames:
        if not os.path.exists(path):
            print(path, "missing")
            continue
        r = tool(args, ["--estimate", "--json", "--hdu", str(hdu), path])
        plane = json.loads(r.stdout)["planes"][0]
        fit = plane["psf_fit"]
        used = [s for s in fit["stars"] if s["used"]]
        own = fit["plugin_estimate"]["residual"]
        print(f"{os.path.basename(path)} HDU {hdu}: plug-in's own minor {plane['minor_radius']} major"
              f" {plane['major_center']} / {plane['major_corner']},"
              f" misfit {'-' if own is None else f'{100 * own:.0f} %'}")
        if fit["fields"]:
            f = fit["fields"]
            print(f"  fit: minor {f['minor_radius']} major {f['major_center']} / {f['major_corner']}"
                  f" centre {f['center_x']}, {f['center_y']}; {fit['stars_used']} stars; trusted {fit['trusted']};"
                  f" misfit {100 * fit['residual']:.1f} %")
        else:
            print(f"  no fit: {'; '.join(fit['failed_checks'])}")
        if used:
            img = fits.getdata(path, hdu).astype(np.float64)
            ab, _ = sep_stars(img, [(s["x"], s["y"]) for s in used])
            line = (f"  used stars, tool: median major {np.median([s['major_width'] for s in used]):.2f},"
                    f" minor {np.median([s['minor_width'] for s in used]):.2f}")
            if len(ab):
                line += f"; sep on {len(ab)} of them: a {np.median(ab[:, 0]):.2f}, b {np.median(ab[:, 1]):.2f}"
            g = gaussian_widths(img, [(s["x"], s["y"]) for s in used])
            if len(g):
                line += f"; Gaussian fits: {np.median(g[:, 0]):.2f} / {np.median(g[:, 1]):.2f}"
            if "engine_major_width" in used[0]:
                line += (f"; engine PSF for the fit: {np.median([s['engine_major_width'] for s in used]):.2f} /"
                         f" {np.median([s['engine_minor_width'] for s in used]):.2f}")
            print(line)
            runs(args, path, hdu, img, [(s["x"], s["y"]) for s in used])


def runs(args, path, hdu, img, positions):
    """10 iterations on the fit and on the plug-in's own estimate: the stars' widths, the
    rings and flux around them, and the range of the result against the input's."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "out.fits")
        base, noise = sep_stars(img, positions)
        for label, extra in (("fit", []), ("plug-in's own", ["--psf-from", "plugin"])):
            r = tool(args, ["-q", "-f", "--hdu", str(hdu), *extra, path, out])
            if r.returncode:
                print(f"  run on the {label} fields: exit {r.returncode}: {r.stderr.strip().splitlines()[-1]}")
                continue
            # A FITS output keeps every HDU of its input, the processed one replaced.
            res = fits.getdata(out, hdu).astype(np.float64)
            ab, _ = sep_stars(res, positions)
            dips, flux = rings_and_flux(img, res, positions, noise)
            line = f"  10 iterations on the {label} fields: result {res.min():.4g} .. {res.max():.4g} (input {img.min():.4g} .. {img.max():.4g})"
            if len(ab):
                line += f"; sep on {len(ab)} stars: a {np.median(ab[:, 0]):.2f}, b {np.median(ab[:, 1]):.2f}"
            if len(dips):
                line += f"; deepest ring median {np.median(dips):.1f} sigma; flux kept median {100 * np.median(flux):.1f} %"
            print(line)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--tool", required=True)
    args = p.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        known_fields(args, tmp)
        starless(args, tmp)
    real_frames(args)


if __name__ == "__main__":
    sys.exit(main())
