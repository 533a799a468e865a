"""What the monitor knows: every source that sent, every chip it heard of, their latest data."""
import collections
import math
import time

import numpy

ROWS, COLUMNS = 336, 80
RATE_HISTORY = 600  # samples of the rates kept per chip (minutes at five a second)
HISTOGRAMS = ("tot", "cluster_size", "cluster_charge", "relative_bcid", "lv1id")


class SourceState:
    """One publishing process, told apart by its name and start time."""

    def __init__(self, name, started):
        self.name = name
        self.started = started
        self.last_seq = None
        self.received = 0
        self.gaps = 0          # sequence numbers never received
        self.publisher_dropped = 0
        self.last_seen = 0.0
        self.restarts = 0

    def take(self, header, now):
        """Counts the message; a new start time means the process restarted."""
        started = header.get("started")
        if started != self.started:
            self.started = started
            self.last_seq = None
            self.restarts += 1
        seq = int(header.get("seq", 0))
        if self.last_seq is not None and seq > self.last_seq + 1:
            self.gaps += seq - self.last_seq - 1
        if self.last_seq is None or seq > self.last_seq:
            self.last_seq = seq
        self.received += 1
        self.publisher_dropped = int(header.get("dropped", 0))
        self.last_seen = now

    def summary(self, now):
        return {"name": self.name, "received": self.received, "gaps": self.gaps,
                "publisher_dropped": self.publisher_dropped, "restarts": self.restarts,
                "silent_s": round(now - self.last_seen, 1)}


def chip_key(header):
    return f"{header.get('board', '?')} M{header.get('module', 0)} chip {header.get('chip', 0)}"


class ChipState:
    """One chip of one board, kept across the publishers that feed it."""

    def __init__(self, key, header):
        self.key = key
        self.board = header.get("board", "?")
        self.module = header.get("module", 0)
        self.chip = header.get("chip", 0)
        self.source = header.get("source", "?")
        self.version = 0        # grows with every change of the maps
        self.clear()

    def clear(self):
        self.scan = ""
        self.region = None
        self.occupancy = numpy.zeros((ROWS, COLUMNS), numpy.uint32)
        self.histograms = {}
        self.rates = collections.deque(maxlen=RATE_HISTORY)
        self.fraction = 0.0
        self.progress_text = ""
        self.outcome = None     # None while running
        self.outcome_message = ""
        self.errors = []
        self.hits = 0
        self.triggers = 0
        self.last_seen = 0.0
        self.alarms = []
        self.version += 1

    def take(self, header, arrays, now):
        kind = header.get("kind")
        self.source = header.get("source", self.source)
        self.last_seen = now
        if header.get("scan"):
            self.scan = header["scan"]
        if kind == "start":
            self.clear()
            self.scan = header.get("scan", "")
            self.region = header.get("region")
            self.last_seen = now
        elif kind == "progress":
            self.fraction = float(header.get("fraction", 0.0))
            self.progress_text = header.get("text", "")
        elif kind == "occupancy" and "occupancy" in arrays:
            occupancy = arrays["occupancy"]
            if occupancy.shape == (ROWS, COLUMNS):
                self.occupancy = occupancy.astype(numpy.uint32)
                self.hits = int(header.get("hits", self.hits))
                self.triggers = int(header.get("triggers", self.triggers))
                self.version += 1
        elif kind in HISTOGRAMS and kind in arrays:
            self.histograms[kind] = {"counts": arrays[kind].astype(numpy.float64).tolist(),
                                     "bin_width": header.get("bin_width", 1)}
            self.version += 1
        elif kind == "rates":
            self.rates.append((header.get("time", now), float(header.get("hit_rate", 0.0)),
                               float(header.get("trigger_rate", 0.0))))
        elif kind == "error":
            self.errors.append({"time": header.get("time", now), "call": header.get("call", ""),
                                "message": header.get("message", "")})
            del self.errors[:-20]
        elif kind == "alarm":
            self.errors.append({"time": header.get("time", now), "call": header.get("rule", "alarm"),
                                "message": header.get("message", "")})
        elif kind == "end":
            self.outcome = header.get("outcome", "complete")
            self.outcome_message = header.get("message", "")
            self.hits = int(header.get("hits", self.hits))
            self.triggers = int(header.get("triggers", self.triggers))
            if self.outcome == "complete":
                self.fraction = 1.0

    def running(self):
        return self.outcome is None and bool(self.scan)

    def summary(self, now):
        last_rate = self.rates[-1][1] if self.rates else 0.0
        return {"key": self.key, "board": self.board, "module": self.module, "chip": self.chip,
                "source": self.source, "scan": self.scan, "fraction": self.fraction,
                "text": self.progress_text, "outcome": self.outcome, "hits": self.hits,
                "triggers": self.triggers, "hit_rate": last_rate,
                "silent_s": round(now - self.last_seen, 1) if self.last_seen else None,
                "alarms": self.alarms}

    def detail(self, now, with_maps):
        detail = self.summary(now)
        detail.update({"region": self.region, "version": self.version, "errors": self.errors[-10:],
                       "outcome_message": self.outcome_message,
                       "histograms": self.histograms,
                       "rates": [[t, h, r] for t, h, r in self.rates]})
        if with_maps:
            detail["occupancy"] = self.occupancy.astype("<u4").tobytes()
        return detail


class MonitorState:
    """Takes decoded messages; answers what the page shows."""

    def __init__(self, clock=time.time):
        self.clock = clock
        self.sources = {}
        self.chips = {}
        self.malformed = 0
        self.last_message_time = None  # the newest message's own time stamp

    def take(self, header, arrays):
        now = self.clock()
        if not isinstance(header, dict) or "kind" not in header or "source" not in header:
            self.malformed += 1
            return
        name = header["source"]
        source = self.sources.get(name)
        if source is None:
            source = self.sources[name] = SourceState(name, header.get("started"))
        source.take(header, now)
        if "chip" not in header:
            return
        key = chip_key(header)
        chip = self.chips.get(key)
        if chip is None:
            chip = self.chips[key] = ChipState(key, header)
        chip.take(header, arrays, now)
        stamp = header.get("time")
        if isinstance(stamp, (int, float)) and math.isfinite(stamp):
            self.last_message_time = stamp
