"""The monitor's bookkeeping and alarm rules, fed messages directly."""
import os
import pathlib
import sys

import numpy
import pytest

sys.path.insert(0, os.environ.get("FEI4_MONITOR_SOURCES",
                                  str(pathlib.Path(__file__).resolve().parents[2] / "apps" / "monitor")))
import alarms  # noqa: E402
import monitor_state  # noqa: E402


class Clock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


def message(kind, seq, source="host/1", started=1.0, **fields):
    return {"kind": kind, "seq": seq, "source": source, "started": started, "board": "b:1", "module": 1,
            "chip": 0, "scan": "digital", "time": 1000.0, **fields}


@pytest.mark.parametrize("sequence, gaps, restarts", [
    ([(0, 1.0), (1, 1.0), (2, 1.0)], 0, 0),
    ([(0, 1.0), (3, 1.0), (4, 1.0), (9, 1.0)], 6, 0),
    ([(0, 1.0), (2, 1.0), (1, 1.0), (3, 1.0)], 1, 0),   # late arrival: not a second gap
    ([(0, 1.0), (5, 1.0), (0, 2.0), (1, 2.0)], 4, 1),   # the process restarted: numbers start again
])
def test_missing_sequence_numbers_are_counted_per_source(sequence, gaps, restarts):
    state = monitor_state.MonitorState(Clock())
    for index, (seq, started) in enumerate(sequence):
        state.take(message("progress", seq, started=started, fraction=0.5), {})
        # Interleaved with a source that misses nothing: each keeps its own count.
        state.take(message("progress", index, source="other/2", fraction=0.5), {})
    assert (state.sources["host/1"].gaps, state.sources["host/1"].restarts) == (gaps, restarts)
    assert state.sources["other/2"].gaps == 0


def running_chip(clock, occupancy=None, rates=(), errors=0, outcome=None, silent=0.0):
    state = monitor_state.MonitorState(clock)
    state.take(message("start", 0), {})
    seq = 1
    if occupancy is not None:
        state.take(message("occupancy", seq), {"occupancy": occupancy})
        seq += 1
    for offset, rate in rates:
        clock.now = 1000.0 + offset
        state.take(message("rates", seq, time=1000.0 + offset, hit_rate=rate), {})
        seq += 1
    for _ in range(errors):
        state.take(message("error", seq, call="inject", message="no reply"), {})
        seq += 1
    if outcome:
        state.take(message("end", seq, outcome=outcome), {})
    clock.now += silent
    return next(iter(state.chips.values()))


def map_with(values):
    occupancy = numpy.zeros((336, 80), numpy.uint32)
    occupancy[0:10, 0:4] = 10
    for (column, row), hits in values.items():
        occupancy[row - 1, column - 1] = hits
    return occupancy


@pytest.mark.parametrize("case, expected", [
    ({"occupancy": map_with({})}, []),
    ({"occupancy": map_with({(50, 300): 41})}, ["noisy_pixel"]),
    ({"occupancy": map_with({(50, 300): 39})}, []),                      # under 4 x the median
    ({"occupancy": numpy.full((336, 80), 15, numpy.uint32)}, []),      # uniform: nothing stands out
    ({"rates": [(0, 1000), (1, 1000), (2, 1000), (3, 100)]}, ["rate_drop"]),
    ({"rates": [(0, 1000), (1, 1000), (2, 1000), (3, 300)]}, []),
    ({"rates": [(0, 1000), (1, 1000), (2, 1000), (3, 100)], "outcome": "complete"}, []),
    ({"silent": 6.0}, ["not_answering"]),
    ({"silent": 6.0, "outcome": "complete"}, []),
    ({"errors": 1}, ["readout_errors"]),
    ({"outcome": "failed"}, ["readout_errors"]),
])
def test_alarm_rules(case, expected):
    clock = Clock()
    chip = running_chip(clock, **case)
    found = [alarm["rule"] for alarm in alarms.evaluate(chip, clock(), dict(alarms.RULE_SETTINGS))]
    assert found == expected


def test_rules_are_set_by_name_and_bad_ones_refused():
    rules = dict(alarms.RULE_SETTINGS)
    alarms.parse_rule("noisy_factor=10", rules)
    alarms.parse_rule("noisy_min_hits=5", rules)
    assert rules["noisy_factor"] == 10.0 and rules["noisy_min_hits"] == 5
    chip = running_chip(Clock(), occupancy=map_with({(50, 300): 41}))
    assert alarms.evaluate(chip, 1000.0, rules) == []
    for bad in ("noisy=1", "noisy_factor", "silent_s=soon"):
        with pytest.raises(ValueError, match="--rule"):
            alarms.parse_rule(bad, rules)


def test_malformed_messages_are_counted_not_fatal():
    state = monitor_state.MonitorState(Clock())
    state.take({"seq": 1}, {})
    state.take(message("occupancy", 0), {"occupancy": numpy.zeros((3, 3), numpy.uint32)})
    assert state.malformed == 1
    assert next(iter(state.chips.values())).occupancy.sum() == 0


@pytest.mark.parametrize("frames", [
    [b"not json"],
    [b"[1, 2]"],                                                                          # not an object
    [b'{"kind": "tot", "arrays": [{"name": "tot", "dtype": "<u8", "shape": [16]}]}'],   # frame missing
    [b'{"kind": "tot", "arrays": [{"name": "tot", "dtype": "<u8", "shape": [16]}]}', b"\0" * 24],
    [b'{"kind": "tot", "arrays": [{"name": "tot", "dtype": "O", "shape": [1]}]}', b"\0" * 8],
])
def test_messages_that_do_not_fit_the_format_are_refused(frames):
    import receiver
    with pytest.raises((ValueError, KeyError, TypeError)):
        receiver.decode(frames)


def test_a_message_of_the_format_decodes_to_its_arrays():
    import receiver
    counts = numpy.arange(16, dtype="<u8")
    header, arrays = receiver.decode([b'{"kind": "tot", "arrays": [{"name": "tot", "dtype": "<u8", "shape": [16]}]}',
                                      counts.tobytes()])
    assert header["kind"] == "tot"
    numpy.testing.assert_array_equal(arrays["tot"], counts)
