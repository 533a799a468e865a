"""A run file played into the monitor's state without a page: what a run killed while it
wrote leaves is played up to its last flush, and the replay says the run did not end."""
import asyncio
import os
import pathlib
import select
import signal
import subprocess
import sys
import time

import h5py
import numpy

from processes import RUN_DEMO, die_with_parent

sys.path.insert(0, os.environ.get("FEI4_MONITOR_SOURCES",
                                  str(pathlib.Path(__file__).resolve().parents[2] / "apps" / "monitor")))
import monitor_state  # noqa: E402
import run_replay  # noqa: E402

WAIT_S = 30


def killed_run(path, flushes):
    """fei4_run_demo writing for ever, killed (SIGKILL) once it has printed `flushes` flushes."""
    process = subprocess.Popen([RUN_DEMO, str(path), "--chips", "2", "--forever", "--flush-ms", "20"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               preexec_fn=die_with_parent)
    try:
        deadline = time.monotonic() + WAIT_S
        seen = 0
        while seen < flushes:
            ready, _, _ = select.select([process.stdout], [], [], max(0.0, deadline - time.monotonic()))
            assert ready, "fei4_run_demo printed no flushes"
            line = process.stdout.readline()
            assert line, "fei4_run_demo ended early"
            seen += line.startswith("flush ")
    finally:
        process.send_signal(signal.SIGKILL)
        process.wait(timeout=WAIT_S)
        process.stdout.close()


def played(path):
    state = monitor_state.MonitorState()
    viewed = asyncio.Event()
    viewed.set()
    asyncio.run(run_replay.RunReplay(str(path), state, speed=1000).run(viewed))
    return state


def test_a_killed_run_plays_to_its_last_flush_and_ends_failed(tmp_path):
    path = tmp_path / "killed.h5"
    killed_run(path, 3)
    with h5py.File(path, "r", swmr=True) as f:
        assert f.attrs["complete"] == 0
        last = f["rates"][-1]
        hits = f["hits"][:int(last["hits"])]
        events = f["events"][:int(last["events"])]
        flushes = len(f["rates"])
    state = played(path)
    assert sorted(chip.chip for chip in state.chips.values()) == [0, 1]
    for chip in state.chips.values():
        mine = hits[hits["channel"] == chip.chip]
        expected = numpy.zeros((336, 80), numpy.uint32)
        numpy.add.at(expected, (mine["row"].astype(int) - 1, mine["column"].astype(int) - 1), 1)
        assert numpy.array_equal(chip.occupancy, expected)
        assert (chip.hits, chip.triggers) == (mine.size, int((events["channel"] == chip.chip).sum()))
        assert chip.outcome == "failed" and "incomplete" in chip.outcome_message
        assert chip.progress_text == f"flush {flushes} of {flushes}"


def test_a_scan_file_is_not_taken_for_a_run_and_a_run_file_is(tmp_path):
    scan_like = tmp_path / "scan.h5"
    with h5py.File(scan_like, "w") as f:
        f.attrs["scan"] = "digital"
    run = tmp_path / "run.h5"
    subprocess.run([RUN_DEMO, str(run), "--chips", "1", "--triggers", "10"], check=True, timeout=WAIT_S,
                   stdout=subprocess.DEVNULL, preexec_fn=die_with_parent)
    assert not run_replay.is_run_file(str(scan_like))
    assert run_replay.is_run_file(str(run))
