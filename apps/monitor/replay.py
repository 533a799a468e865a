"""Plays a scan's HDF5 result file into the monitor as if a publisher sent it."""
import asyncio
import os

import h5py
import numpy

from monitor_state import COLUMNS, ROWS


class FilePlayer:
    """What every replay shares: one source named after the file, its messages handed
    to the state as the receiver would."""

    def __init__(self, path, state, speed):
        self.path = path
        self.state = state
        self.speed = speed
        self.seq = 0
        self.started = os.path.getmtime(path)
        self.scan = "scan"

    def send(self, kind, arrays=None, **fields):
        header = {"format": "fei4-monitor/1", "source": f"replay:{os.path.basename(self.path)}",
                  "started": self.started, "kind": kind, "seq": self.seq, "time": self.state.clock(),
                  "dropped": 0, "board": f"replay {os.path.basename(self.path)}", "module": 0, "chip": 0,
                  "scan": self.scan, **fields}
        self.seq += 1
        self.state.take(header, arrays or {})


class Replay(FilePlayer):
    """The file's hits step by step (mask step and pulser setting, in the order
    they were taken), `speed` steps a second, then the file's final maps."""

    def __init__(self, path, state, speed):
        super().__init__(path, state, speed)
        with h5py.File(path, "r") as f:
            self.scan = str(f.attrs.get("scan", "scan"))
            self.outcome = str(f.attrs.get("outcome", "complete"))
            hits = f["hits"][()] if "hits" in f else numpy.zeros(0)
            self.final = f["occupancy"][()] if "occupancy" in f else None
            self.tot = f["histograms/tot"][()] if "histograms/tot" in f else None
            settings = f["settings"].attrs if "settings" in f else {}
            self.region = {k: int(settings[k]) for k in ("first_column", "last_column", "first_row", "last_row")
                           if k in settings}
        self.steps = self.split(hits)

    @staticmethod
    def split(hits):
        """Hits grouped by (mask step, pulser DAC) in the order the groups first appear."""
        if hits.size == 0:
            return []
        keys = hits["mask_step"].astype(numpy.int64) * 65536 + hits["pulser_dac"]
        changes = numpy.flatnonzero(numpy.diff(keys)) + 1
        return numpy.split(hits, changes)

    async def run(self, viewed):
        # Played from when a page first looks, so that it is seen from its first step.
        await viewed.wait()
        self.send("start", region=self.region or None)
        occupancy = numpy.zeros((ROWS, COLUMNS), numpy.uint32)
        tot = numpy.zeros(16, numpy.uint64)
        total = 0
        for index, step in enumerate(self.steps):
            numpy.add.at(occupancy, (step["row"].astype(int) - 1, step["column"].astype(int) - 1), 1)
            numpy.add.at(tot, numpy.clip(step["tot"].astype(int) - 1, 0, 15), 1)
            total += step.size
            text = f"mask step {int(step['mask_step'][0])}, pulser {int(step['pulser_dac'][0])}"
            self.send("progress", fraction=(index + 1) / len(self.steps), text=text)
            self.send("occupancy", {"occupancy": occupancy.copy()}, hits=total)
            self.send("tot", {"tot": tot.copy()}, hits=total)
            self.send("rates", hit_rate=float(step.size * self.speed), trigger_rate=0.0)
            await asyncio.sleep(1.0 / self.speed)
        if self.final is not None and self.final.shape == (ROWS, COLUMNS) and self.final.any():
            self.send("occupancy", {"occupancy": self.final.astype(numpy.uint32)}, hits=total)
        if self.tot is not None and self.tot.ndim == 3:
            self.send("tot", {"tot": self.tot.sum(axis=(0, 1)).astype(numpy.uint64)}, hits=total)
        self.send("end", outcome=self.outcome, message="replayed", hits=total)
