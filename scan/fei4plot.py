#!/usr/bin/python3
"""Draws the pictures of a scan result file (written by the fei4_scan library)
as PNG files beside it: occupancy map, threshold and noise maps and their
distributions with a fitted Gaussian, S-curves of a sample of pixels, ToT
distribution, TDAC and FDAC distributions before and after tuning, noisy
pixels.

    /usr/bin/python3 scan/fei4plot.py result.h5 [more.h5 ...] [--out DIR]

Prints the path of every picture it writes. Exit status 0 when every file
was drawn, 1 when a file could not be read, 2 on bad arguments.
"""

import argparse
import math
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import matplotlib.ticker  # noqa: E402
import numpy as np  # noqa: E402

import h5py  # noqa: E402

ROWS, COLUMNS = 336, 80
# Pixel pitch: 250 um along a row (columns), 50 um along a column (rows).
# Maps are drawn to scale.
PIXEL_ASPECT = 50.0 / 250.0
SAMPLE_CURVES = 24


class Result:
    """The parts of one result file the pictures need."""

    def __init__(self, path):
        self.path = path
        with h5py.File(path, "r") as f:
            attrs = dict(f.attrs)
            self.scan = _text(attrs.get("scan", "scan"))
            self.outcome = _text(attrs.get("outcome", "unknown"))
            self.electrons_per_step = float(attrs.get("electrons_per_pulser_step", 0.0))
            self.settings = dict(f["settings"].attrs) if "settings" in f else {}
            self.maps = {}
            for name in ("scanned", "occupancy", "threshold", "noise", "threshold_dac", "noise_dac",
                         "tot_mean", "tot_sigma", "enable_after"):
                if name in f:
                    data = f[name][()]
                    if data.shape != (ROWS, COLUMNS):
                        raise ValueError(f"{name} has shape {data.shape}, expected ({ROWS}, {COLUMNS})")
                    self.maps[name] = data
            self.scurves = f["histograms/scurves"][()] if "histograms/scurves" in f else None
            self.pulser_dac = f["histograms/pulser_dac"][()] if "histograms/pulser_dac" in f else None
            self.tot_hist = f["histograms/tot"][()] if "histograms/tot" in f else None
            self.tuning = {}
            if "tuning" in f:
                for name in f["tuning"]:
                    self.tuning[name] = f["tuning"][name][()]
            self.noisy = f["noisy_pixels"][()] if "noisy_pixels" in f else None
            self.triggers = int(attrs.get("triggers_sent", 0))
            self.pictures = [_text(name) for name in attrs["pictures"]] if "pictures" in attrs else None
        self.measured = self.maps.get("scanned", np.ones((ROWS, COLUMNS), dtype=np.uint8)).astype(bool)

    def title(self, what):
        name = os.path.basename(self.path)
        note = "" if self.outcome == "complete" else f" ({self.outcome})"
        return f"{what} - {self.scan} scan{note}\n{name}"

    def values(self, name):
        """Finite values of a map over the measured pixels."""
        data = self.maps[name][self.measured].astype(float)
        return data[np.isfinite(data)]


def _text(value):
    return value.decode() if isinstance(value, bytes) else str(value)


def _save(fig, path, written):
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    written.append(path)


def _pixel_map(result, name, label, path, written, cmap="viridis", log=False, marks=None, title=None,
               robust=False):
    data = np.ma.masked_invalid(result.maps[name].astype(float))
    data = np.ma.masked_where(~result.measured, data)
    fig, ax = plt.subplots(figsize=(8.0, 6.4))
    colours = matplotlib.colormaps[cmap].copy()
    colours.set_bad("lightgrey")
    norm = None
    extend = "neither"
    if log and data.count() and data.max() > 0:
        norm = matplotlib.colors.LogNorm(vmin=max(data[data > 0].min(), 1e-9), vmax=data.max())
    elif robust and data.count() > 1:
        # A few stray pixels should not wash out the colours of the rest.
        values = data.compressed()
        median = np.median(values)
        spread = 1.4826 * np.median(np.abs(values - median))
        if spread > 0:
            low, high = max(values.min(), median - 5 * spread), min(values.max(), median + 5 * spread)
            norm = matplotlib.colors.Normalize(vmin=low, vmax=high)
            extend = {(False, False): "neither", (True, False): "min", (False, True): "max",
                      (True, True): "both"}[(values.min() < low, values.max() > high)]
    image = ax.imshow(data, origin="lower", extent=(0.5, COLUMNS + 0.5, 0.5, ROWS + 0.5),
                      aspect=PIXEL_ASPECT, cmap=colours, norm=norm, interpolation="nearest")
    if marks is not None and len(marks):
        ax.scatter(marks["column"], marks["row"], s=60, facecolors="none", edgecolors="red", linewidths=1.2,
                   label="masked as noisy")
        ax.legend(loc="upper right", fontsize=8)
    rows, columns = np.nonzero(result.measured)
    if rows.size and rows.size < ROWS * COLUMNS:
        # A sub-region: show it, not the empty chip around it.
        ax.set_xlim(columns.min() + 0.5, columns.max() + 1.5)
        ax.set_ylim(rows.min() + 0.5, rows.max() + 1.5)
        ax.set_aspect("auto")
    ax.xaxis.set_major_locator(matplotlib.ticker.MaxNLocator(integer=True))
    ax.yaxis.set_major_locator(matplotlib.ticker.MaxNLocator(integer=True))
    ax.set_xlabel("column (250 um pitch)")
    ax.set_ylabel("row (50 um pitch)")
    ax.set_title(title or result.title(label.split(" [")[0].capitalize() + " map"))
    bar = fig.colorbar(image, ax=ax, shrink=0.85, extend=extend)
    bar.set_label(label)
    note = "grey: not measured" + (" or no fit" if name in ("threshold", "noise") else "")
    if log:
        note = "grey: no hits, or not measured"
    ax.text(0.0, -0.12, note, transform=ax.transAxes, fontsize=8, color="dimgrey")
    _save(fig, path, written)


def _robust_gaussian(values):
    """Mean and sigma of the values (maximum likelihood), after dropping
    outliers beyond 5 robust sigmas of the median."""
    median = np.median(values)
    spread = 1.4826 * np.median(np.abs(values - median))
    if spread > 0:
        values = values[np.abs(values - median) < 5 * spread]
    return float(np.mean(values)), float(np.std(values)), values


def _distribution(result, name, label, path, written):
    values = result.values(name)
    fig, ax = plt.subplots(figsize=(8.0, 5.0))
    if values.size == 0:
        ax.text(0.5, 0.5, "no pixel has a value", ha="center", va="center", transform=ax.transAxes)
    else:
        mean, sigma, kept = _robust_gaussian(values)
        low, high = (mean - 5 * sigma, mean + 5 * sigma) if sigma > 0 else (mean - 1, mean + 1)
        bins = np.linspace(low, high, 81)
        counts, edges, _ = ax.hist(values, bins=bins, color="steelblue", alpha=0.75, label="pixels")
        if sigma > 0:
            x = np.linspace(low, high, 400)
            scale = kept.size * (edges[1] - edges[0])
            y = scale / (sigma * math.sqrt(2 * math.pi)) * np.exp(-0.5 * ((x - mean) / sigma) ** 2)
            ax.plot(x, y, color="crimson", lw=2, label=f"Gaussian: mean {mean:.1f}, sigma {sigma:.1f}")
        outside = values.size - int(counts.sum())
        failed = int(result.measured.sum()) - values.size
        ax.text(0.02, 0.95, f"{values.size} pixels\n{outside} outside the plot\n{failed} without a value",
                transform=ax.transAxes, va="top", fontsize=9)
        ax.legend(loc="upper right", fontsize=9)
    ax.set_xlabel(label)
    ax.set_ylabel("pixels per bin")
    ax.set_title(result.title(label.split(" [")[0].capitalize() + " distribution"))
    _save(fig, path, written)


def _erf_curve(x, mu, sigma, injections):
    return np.array([injections * 0.5 * (1 + math.erf((v - mu) / (sigma * math.sqrt(2)))) for v in x])


def _scurves(result, path, written):
    dacs = result.pulser_dac.astype(float)
    injections = float(result.settings.get("injections", 100))
    thr = result.maps.get("threshold_dac")
    noise = result.maps.get("noise_dac")
    rows, columns = np.nonzero(result.measured)
    fig, ax = plt.subplots(figsize=(8.5, 5.5))
    if rows.size:
        pick = np.random.default_rng(1).choice(rows.size, size=min(SAMPLE_CURVES, rows.size), replace=False)
        colours = matplotlib.colormaps["tab20"]
        fine = np.linspace(dacs[0], dacs[-1], 400)
        for i, k in enumerate(sorted(pick)):
            r, c = rows[k], columns[k]
            colour = colours(i % 20)
            ax.plot(dacs, 100.0 * result.scurves[r, c] / injections, ".", ms=3, color=colour)
            if thr is not None and np.isfinite(thr[r, c]):
                ax.plot(fine, 100.0 * _erf_curve(fine, thr[r, c], noise[r, c], injections) / injections, "-",
                        lw=1, color=colour)
        ax.plot([], [], "k.", label="measured (one colour per pixel)")
        ax.plot([], [], "k-", label="fitted error function")
        ax.legend(loc="lower right", fontsize=9)
    ax.set_xlabel("pulser DAC [steps]")
    ax.set_ylabel(f"hits [% of {injections:.0f} injections]")
    ax.set_ylim(-5, 115)
    if result.electrons_per_step > 0:
        top = ax.secondary_xaxis("top", functions=(lambda d: d * result.electrons_per_step,
                                                   lambda e: e / result.electrons_per_step))
        top.set_xlabel(f"injected charge [electrons] ({result.electrons_per_step:.1f} e per step)")
    ax.set_title(result.title(f"S-curves of {min(SAMPLE_CURVES, rows.size)} pixels"))
    ax.grid(alpha=0.3)
    _save(fig, path, written)


def _tot(result, path, written):
    charge = float(result.settings.get("tot_charge", 0))
    panels = 2 if result.tot_hist is not None else 1
    fig, axes = plt.subplots(1, panels, figsize=(5.5 * panels + 0.5, 4.8), squeeze=False)
    axes = axes[0]
    if result.tot_hist is not None:
        totals = result.tot_hist[result.measured].sum(axis=0)
        axes[0].bar(np.arange(1, totals.size + 1), totals, color="steelblue")
        axes[0].set_xticks(np.arange(1, totals.size + 1))
        axes[0].set_title("ToT of every hit")
        axes[0].set_xlabel("ToT [25 ns]")
        axes[0].set_ylabel("hits")
    ax = axes[-1]
    means = result.values("tot_mean")
    if means.size:
        low, high = max(0.0, np.floor(means.min()) - 0.5), min(17.0, np.ceil(means.max()) + 0.5)
        ax.hist(means, bins=np.linspace(low, high, 81), color="darkorange")
        ax.axvline(np.mean(means), color="black", ls="--",
                   label=f"mean {np.mean(means):.2f}, spread {np.std(means):.2f}")
        target = result.settings.get("target_tot")
        if result.scan.startswith("tune") and result.scan != "tune-threshold" and target is not None:
            ax.axvline(float(target), color="crimson", label=f"target {float(target):.1f}")
        ax.legend(fontsize=9)
    ax.set_title("Mean ToT per pixel")
    ax.set_xlabel("mean ToT [25 ns]")
    ax.set_ylabel("pixels per bin")
    fig.suptitle(result.title(f"ToT at {charge:.0f} electrons"), fontsize=11)
    _save(fig, path, written)


def _trim(result, name, maximum, path, written):
    fig, axes = plt.subplots(1, 2, figsize=(11.0, 4.6), sharex=True)
    bins = np.arange(-0.5, maximum + 1.5)
    for ax, when, colour in zip(axes, ("before", "after"), ("grey", "crimson")):
        values = result.tuning.get(f"{name}_{when}")
        if values is not None:
            measured = values[result.measured].astype(float)
            ax.hist(measured, bins=bins, color=colour, alpha=0.8)
            if measured.size:
                ax.text(0.02, 0.95, f"mean {measured.mean():.2f}\nspread {measured.std():.2f}",
                        transform=ax.transAxes, va="top", fontsize=9)
        ax.set_title(f"{when} tuning")
        ax.set_xlabel(f"{name.upper()} [DAC steps]")
        ax.set_ylabel("pixels")
        ax.set_xlim(-1, maximum + 1)
    failed = result.tuning.get("failed")
    if failed is not None:
        axes[1].text(0.98, 0.95, f"{int(failed[result.measured].sum())} pixels off target",
                     transform=axes[1].transAxes, va="top", ha="right", fontsize=9)
    fig.suptitle(result.title(f"{name.upper()} distribution"), fontsize=11)
    _save(fig, path, written)


def _occupancy(result, path, written):
    if "occupancy" not in result.maps:
        return
    if result.scan == "noise":
        occupancy = result.maps["occupancy"].astype(float) / max(result.triggers, 1)
        result.maps["noise_occupancy"] = occupancy
        _pixel_map(result, "noise_occupancy", "hits per trigger", path, written, cmap="magma",
                   log=True, marks=result.noisy,
                   title=result.title(f"Noise occupancy, {result.triggers} random triggers"))
        return
    injections = result.settings.get("injections", "?")
    if result.scan.startswith("tune"):
        what = "Occupancy at the tuning charge"
    elif result.scan == "analog" and "analog_charge" in result.settings and result.electrons_per_step > 0:
        # The charge as injected: whole pulser steps.
        step = result.electrons_per_step
        charge = min(max(math.floor(float(result.settings["analog_charge"]) / step + 0.5), 0), 1023) * step
        what = f"Occupancy, {injections} injections of {charge:.0f} electrons per pixel"
    else:
        what = f"Occupancy, {injections} injections per pixel"
    _pixel_map(result, "occupancy", f"hits of {injections} injections", path, written,
               title=result.title(what))


def _map_picture(name, label):
    def picture(result, path, written):
        if name in result.maps:
            _pixel_map(result, name, label, path, written, robust=True)
    return picture


def _distribution_picture(name, label):
    def picture(result, path, written):
        if name in result.maps:
            _distribution(result, name, label, path, written)
    return picture


def _scurves_picture(result, path, written):
    if result.scurves is not None and result.pulser_dac is not None and result.pulser_dac.size:
        _scurves(result, path, written)


def _tot_map(result, path, written):
    if "tot_mean" in result.maps:
        _pixel_map(result, "tot_mean", "mean ToT [25 ns]", path, written, title=result.title("Mean ToT map"),
                   robust=True)


def _tot_picture(result, path, written):
    if "tot_mean" in result.maps:
        _tot(result, path, written)


def _trim_picture(name, maximum):
    def picture(result, path, written):
        if f"{name}_after" in result.tuning:
            _trim(result, name, maximum, path, written)
    return picture


# Every picture by the name result files list in their attribute `pictures`
# (from the library's scan table); each is drawn as <stem>_<name>.png when
# the file holds its data.
PICTURES = {
    "occupancy": _occupancy,
    "threshold_map": _map_picture("threshold", "threshold [electrons]"),
    "threshold_distribution": _distribution_picture("threshold", "threshold [electrons]"),
    "noise_map": _map_picture("noise", "noise [electrons]"),
    "noise_distribution": _distribution_picture("noise", "noise [electrons]"),
    "scurves": _scurves_picture,
    "tot_map": _tot_map,
    "tot": _tot_picture,
    "tdac": _trim_picture("tdac", 31),
    "fdac": _trim_picture("fdac", 15),
}

# Files written before they carried the list: every picture, in this order,
# drawn where the data is there.
ALL_PICTURES = list(PICTURES)


def draw(path, out_dir=None):
    """Writes every picture the file names (and has data for); returns their paths."""
    result = Result(path)
    stem = os.path.splitext(os.path.basename(path))[0]
    folder = out_dir or os.path.dirname(os.path.abspath(path))
    written = []
    for name in result.pictures if result.pictures is not None else ALL_PICTURES:
        picture = PICTURES.get(name)
        if picture is None:
            print(f"fei4plot: {path}: no drawing for picture '{name}' (a newer file?)", file=sys.stderr)
            continue
        picture(result, os.path.join(folder, f"{stem}_{name}.png"), written)
    return written


def main(argv):
    parser = argparse.ArgumentParser(description="Draw the pictures of fei4_scan result files as PNGs.")
    parser.add_argument("files", nargs="+", help="result files (HDF5)")
    parser.add_argument("--out", help="folder for the pictures, created when missing (default: beside each file)")
    args = parser.parse_args(argv)
    if args.out:
        try:
            os.makedirs(args.out, exist_ok=True)
        except OSError as error:
            print(f"fei4plot: cannot create the folder {args.out}: {error}", file=sys.stderr)
            return 1
    status = 0
    for path in args.files:
        try:
            for picture in draw(path, args.out):
                print(picture)
        except (OSError, KeyError, ValueError) as error:
            print(f"fei4plot: {path}: {error}", file=sys.stderr)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
