"""Plays a data-taking run's HDF5 file into the monitor, flush by flush, as the run's
publisher would have sent it."""
import asyncio

import h5py
import numpy

from monitor_state import COLUMNS, ROWS
from replay import FilePlayer

RUN_FORMAT = "fei4 run file"
TOT_BINS = 16            # the monitor's ToT histogram: ToT 1..16
CLUSTER_SIZE_BINS = 64   # sizes 1..64, the last one also everything larger
CHARGE_BINS = 201
CHARGE_BIN_WIDTH = 500.0  # electrons, as the run file's own cluster charge histogram
RELATIVE_BCID_BINS = 16
LV1ID_BINS = 32
# A run's file says how it ended; the page knows three outcomes.
OUTCOMES = {"completed": "complete", "stopped": "cancelled"}


def is_run_file(path):
    """Whether `path` is a run file (rather than a scan's result file)."""
    with h5py.File(path, "r", swmr=True) as f:
        return _text(f.attrs.get("format", "")) == RUN_FORMAT


def _text(value):
    return value.decode() if isinstance(value, bytes) else str(value)


class ChipTotals:
    """One channel's histograms, added to flush by flush."""

    def __init__(self):
        self.occupancy = numpy.zeros((ROWS, COLUMNS), numpy.uint32)
        self.tot = numpy.zeros(TOT_BINS, numpy.uint64)
        self.relative_bcid = numpy.zeros(RELATIVE_BCID_BINS, numpy.uint64)
        self.lv1id = numpy.zeros(LV1ID_BINS, numpy.uint64)
        self.cluster_size = numpy.zeros(CLUSTER_SIZE_BINS, numpy.uint64)
        self.cluster_charge = numpy.zeros(CHARGE_BINS, numpy.uint64)
        self.hits = 0
        self.events = 0

    def add(self, hits, events, clusters):
        # Pixels off the matrix never reach the hits table; the clip only keeps a
        # damaged file from stopping the replay.
        rows = numpy.clip(hits["row"].astype(numpy.int64), 1, ROWS) - 1
        columns = numpy.clip(hits["column"].astype(numpy.int64), 1, COLUMNS) - 1
        numpy.add.at(self.occupancy, (rows, columns), 1)
        self.tot += _counts(hits["tot"].astype(numpy.int64) - 1, TOT_BINS)
        self.relative_bcid += _counts(hits["relative_bcid"].astype(numpy.int64), RELATIVE_BCID_BINS)
        self.lv1id += _counts(events["lv1id"].astype(numpy.int64), LV1ID_BINS)
        self.cluster_size += _counts(clusters["size"].astype(numpy.int64) - 1, CLUSTER_SIZE_BINS)
        charge = clusters["charge"].astype(numpy.float64)
        charge = charge[~numpy.isnan(charge)]  # uncalibrated clusters have no charge
        self.cluster_charge += _counts(numpy.floor(charge / CHARGE_BIN_WIDTH).astype(numpy.int64), CHARGE_BINS)
        self.hits += hits.size
        self.events += events.size


def _counts(values, bins):
    """Histogram of integer bins 0..bins-1; below goes to the first, above to the last."""
    return numpy.bincount(numpy.clip(values, 0, bins - 1), minlength=bins).astype(numpy.uint64)


class RunReplay(FilePlayer):
    """The run's hits, events and clusters in the order they were written, one flush (one
    row of the file's `rates` table) per step, `speed` flushes a second. Only what the file
    counts as flushed is played: rows a cut-short last flush left behind are not."""

    def __init__(self, path, state, speed):
        super().__init__(path, state, speed)
        with h5py.File(path, "r", swmr=True) as f:
            if _text(f.attrs.get("format", "")) != RUN_FORMAT:
                raise ValueError("not a run file")
            self.scan = f"run {int(f.attrs.get('run_number', 0))}"
            self.outcome = _text(f.attrs.get("outcome", "incomplete"))
            self.flushes = f["rates"][()]
            self.start_ns = int(f.attrs.get("start_time_ns", 0)) or None
            self.channels = sorted(int(f["chips"][name].attrs.get("channel", index))
                                   for index, name in enumerate(f["chips"])) if "chips" in f else []

    def send_histograms(self, channel, totals):
        counts = {"hits": totals.hits, "triggers": totals.events}
        self.send("occupancy", {"occupancy": totals.occupancy.copy()}, chip=channel, **counts)
        for kind in ("tot", "cluster_size", "relative_bcid", "lv1id"):
            self.send(kind, {kind: getattr(totals, kind).copy()}, chip=channel, **counts)
        self.send("cluster_charge", {"cluster_charge": totals.cluster_charge.copy()},
                  bin_width=CHARGE_BIN_WIDTH, chip=channel, **counts)

    async def run(self, viewed):
        # Played from when a page first looks, so that it is seen from its first flush.
        await viewed.wait()
        totals = {channel: ChipTotals() for channel in self.channels}
        for channel in self.channels:
            self.send("start", chip=channel, region=None)
        done = {"hits": 0, "events": 0, "clusters": 0}
        previous_time = self.start_ns
        with h5py.File(self.path, "r", swmr=True) as f:
            for index, flush in enumerate(self.flushes):
                # Each table read only up to this flush's totals: memory follows one flush.
                part = {}
                for table in done:
                    part[table] = f[table][done[table]:int(flush[table])]
                    done[table] = int(flush[table])
                seconds = ((int(flush["host_time_ns"]) - previous_time) / 1e9
                           if previous_time is not None else None)
                previous_time = int(flush["host_time_ns"])
                for channel, chip in totals.items():
                    hits = part["hits"][part["hits"]["channel"] == channel]
                    events = part["events"][part["events"]["channel"] == channel]
                    chip.add(hits, events, part["clusters"][part["clusters"]["channel"] == channel])
                    self.send("progress", chip=channel, fraction=(index + 1) / len(self.flushes),
                              text=f"flush {index + 1} of {len(self.flushes)}")
                    self.send_histograms(channel, chip)
                    if seconds:  # the file's own clock: the rates the run had
                        self.send("rates", chip=channel, hit_rate=hits.size / seconds,
                                  trigger_rate=events.size / seconds, interval_s=seconds)
                await asyncio.sleep(1.0 / self.speed)
        outcome = OUTCOMES.get(self.outcome, "failed")
        for channel, chip in totals.items():
            self.send("end", chip=channel, outcome=outcome, message=f"replayed; the run: {self.outcome}",
                      hits=chip.hits, triggers=chip.events, steps_done=len(self.flushes),
                      steps_total=len(self.flushes))
