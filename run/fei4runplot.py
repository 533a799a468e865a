#!/usr/bin/python3
"""Draws the pictures of a run file (written by the fei4_run library) as PNG
files: each chip's occupancy map, the ToT, cluster size, cluster charge (the
cluster ToT sum where no chip has a ToT calibration) and relative BCID
distributions, and the rates over the run's time.

    /usr/bin/python3 run/fei4runplot.py run.h5 [more.h5 ...] [--out DIR]

A file whose writer is still running, or was killed, is read as it stands
(h5py's reader mode for files being written). Prints the path of every
picture it writes. Exit status 0 when every file was drawn, 1 when a file
could not be read, 2 on bad arguments.
"""

import argparse
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import h5py  # noqa: E402

ROWS, COLUMNS = 336, 80
# 250 um along a row (columns), 50 um along a column (rows): maps to scale.
PIXEL_ASPECT = 50.0 / 250.0


def _text(value):
    return value.decode() if isinstance(value, bytes) else str(value)


class Run:
    """The parts of one run file the pictures need."""

    def __init__(self, path):
        self.path = path
        with h5py.File(path, "r", swmr=True) as f:
            if _text(f.attrs.get("format", "")) != "fei4 run file":
                raise ValueError("not a run file (its format attribute is not 'fei4 run file')")
            self.number = int(f.attrs.get("run_number", 0))
            self.outcome = _text(f.attrs.get("outcome", "unknown"))
            histograms = f["histograms"]
            self.occupancy = histograms["occupancy"][()]
            self.tot = histograms["tot"][()]
            self.cluster_size = histograms["cluster_size"][()]
            self.cluster_charge = histograms["cluster_charge"][()]
            self.charge_bin = float(histograms["cluster_charge"].attrs.get("bin_width_electrons", 500))
            self.cluster_tot_sum = histograms["cluster_tot_sum"][()]
            self.relative_bcid = histograms["relative_bcid"][()]
            self.rates = f["rates"][()]
            named = [int(f["chips"][name].attrs["channel"]) for name in f["chips"]] if "chips" in f else []
        with_hits = [c for c in range(self.occupancy.shape[0]) if self.occupancy[c].any()]
        self.channels = sorted(set(named) | set(with_hits))

    def title(self, what):
        note = "" if self.outcome == "completed" else f" ({self.outcome})"
        return f"{what} - run {self.number}{note}\n{os.path.basename(self.path)}"


def _save(fig, path, written):
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    written.append(path)


def _occupancy(run, channel, path, written):
    data = np.ma.masked_equal(run.occupancy[channel].astype(float), 0)
    fig, ax = plt.subplots(figsize=(8.0, 6.4))
    colours = plt.get_cmap("viridis").copy()
    colours.set_bad("white")
    image = ax.imshow(data, origin="lower", interpolation="nearest", cmap=colours,
                      extent=(0.5, COLUMNS + 0.5, 0.5, ROWS + 0.5), aspect=PIXEL_ASPECT)
    fig.colorbar(image, ax=ax, label="hits (white: none)")
    ax.set_xlabel("column")
    ax.set_ylabel("row")
    total = int(run.occupancy[channel].sum())
    ax.set_title(run.title(f"Occupancy, channel {channel}: {total} hits"), fontsize=11)
    _save(fig, path, written)


def _per_channel(run, counts, edges, xlabel, what, path, written, step=True, trim=True):
    """One line (or bar set) per channel of a histogram with these bin edges;
    with trim, only up to a little beyond the last bin with entries."""
    filled = [int(np.nonzero(counts[c])[0].max()) for c in run.channels if counts[c].any()]
    if trim and filled:
        keep = min(counts.shape[1], max(filled) + 2 + max(filled) // 10)
        counts, edges = counts[:, :keep], edges[:keep + 1]
    fig, ax = plt.subplots(figsize=(8.0, 5.0))
    width = (edges[1] - edges[0]) / max(len(run.channels), 1)
    for k, channel in enumerate(run.channels):
        values = counts[channel]
        label = f"channel {channel} ({int(values.sum())})"
        if step:
            ax.stairs(values, edges, label=label)
        else:
            ax.bar(edges[:-1] + k * width, values, width=width, align="edge", label=label)
    ax.set_xlabel(xlabel)
    ax.set_ylabel("entries")
    if run.channels:
        ax.legend(fontsize=9)
    ax.set_title(run.title(what), fontsize=11)
    _save(fig, path, written)


def _rates(run, path, written):
    fig, ax = plt.subplots(figsize=(8.0, 5.0))
    rates = run.rates
    if len(rates) >= 2:
        seconds = (rates["host_time_ns"] - rates["host_time_ns"][0]) / 1e9
        middle = (seconds[1:] + seconds[:-1]) / 2
        span = np.maximum(np.diff(seconds), 1e-9)
        for name in ("records", "hits", "events", "clusters"):
            ax.plot(middle, np.diff(rates[name].astype(float)) / span, marker=".", label=f"{name} / s")
        ax.set_yscale("log")
        ax.legend(fontsize=9)
    else:
        ax.text(0.5, 0.5, "fewer than two flushes: no rate to show", ha="center", transform=ax.transAxes)
    ax.set_xlabel("time since the first flush [s]")
    ax.set_ylabel("rate [1/s]")
    ax.set_title(run.title("Rates between flushes"), fontsize=11)
    _save(fig, path, written)


def draw(path, out_dir=None):
    """Writes every picture of the run file; returns their paths."""
    run = Run(path)
    stem = os.path.splitext(os.path.basename(path))[0]
    folder = out_dir or os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    written = []

    def out(name):
        return os.path.join(folder, f"{stem}_{name}.png")

    for channel in run.channels:
        _occupancy(run, channel, out(f"occupancy_channel{channel}"), written)
    tot_edges = np.arange(run.tot.shape[1] + 1) - 0.5
    _per_channel(run, run.tot, tot_edges, "ToT [25 ns]", "ToT of the hits", out("tot"), written, step=False,
                 trim=False)
    size_edges = np.arange(run.cluster_size.shape[1] + 1) - 0.5
    _per_channel(run, run.cluster_size, size_edges, "cluster size [pixels] (last bin: 64 and more)",
                 "Cluster size", out("cluster_size"), written, step=False)
    if run.cluster_charge.any():
        edges = np.arange(run.cluster_charge.shape[1] + 1) * run.charge_bin
        _per_channel(run, run.cluster_charge, edges, "cluster charge [electrons]", "Cluster charge",
                     out("cluster_charge"), written)
    else:
        edges = np.arange(run.cluster_tot_sum.shape[1] + 1) - 0.5
        _per_channel(run, run.cluster_tot_sum, edges, "cluster ToT sum [25 ns]",
                     "Cluster ToT sum (no ToT calibration: no charge)", out("cluster_charge"), written)
    bcid_edges = np.arange(run.relative_bcid.shape[1] + 1) - 0.5
    _per_channel(run, run.relative_bcid, bcid_edges, "relative BCID [bunch crossings after the trigger's first]",
                 "Relative BCID of the hits", out("relative_bcid"), written, step=False, trim=False)
    _rates(run, out("rates"), written)
    return written


def _draw_reporting(path, out_dir):
    """True when the file was drawn; its pictures printed, or why not."""
    try:
        pictures = draw(path, out_dir)
    except (OSError, KeyError, ValueError) as error:
        print(f"fei4runplot: {path}: {error}", file=sys.stderr)
        return False
    print("\n".join(pictures))
    return True


def main(argv):
    parser = argparse.ArgumentParser(prog="fei4runplot.py", description="Draw the pictures of run files as PNGs.")
    parser.add_argument("files", nargs="+", metavar="FILE", help="run files (HDF5) written by fei4_run")
    parser.add_argument("--out", metavar="DIR", help="folder for the pictures, made if missing (default: beside each file)")
    args = parser.parse_args(argv)
    drawn = [_draw_reporting(path, args.out) for path in args.files]
    return 0 if all(drawn) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
