"""fei4ctl run against the board emulator on loopback: a self-triggered
source run on a two-chip module compared with the emulator's truth, host
triggers at an asked rate, and runs ended by a signal. Run by CTest
(DataRun), which names the programs in FEI4CTL and FEI4_EMULATOR."""

import json
import os
import re
import signal
import subprocess
import time

import h5py
import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PLOT = os.path.join(HERE, "..", "fei4runplot.py")
PYTHON = os.environ.get("FEI4_PYTHON", "/usr/bin/python3")
FEI4CTL = os.environ.get("FEI4CTL")
EMULATOR = os.environ.get("FEI4_EMULATOR")
BOARD = "127.0.0.2"
TIMEOUT = 60
SOURCE_RATE = 300  # particles per second and chip: windows of different particles rarely overlap

pytestmark = pytest.mark.skipif(not (FEI4CTL and EMULATOR), reason="FEI4CTL and FEI4_EMULATOR are set by CTest")


class Emulator:
    """A two-chip board with a particle source, ended by its id."""

    def __init__(self, folder):
        self.folder = folder
        (folder / "two.cfg").write_text("Module 1: 0 1\n")
        self.truth = folder / "truth.tsv"
        self.log = open(folder / "emulator.log", "w+")
        self.process = subprocess.Popen(
            [EMULATOR, "--layout", str(folder / "two.cfg"), "--address", BOARD, "--tcp-port", "0", "--udp-port", "0",
             "--source-rate", str(SOURCE_RATE), "--truth-file", str(self.truth)],
            stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while True:
            self.log.seek(0)
            found = re.search(r"TCP [\d.]+:(\d+), register link UDP [\d.]+:(\d+)", self.log.read())
            if found:
                self.ports = found.groups()
                break
            assert self.process.poll() is None and time.monotonic() < deadline, "the emulator did not start"
            time.sleep(0.05)
        for command in (["bringup"], ["pixels", "mask", "0", "all"], ["pixels", "mask", "1", "all"]):
            done = self.ctl(*command)
            assert done.returncode == 0, done.stdout + done.stderr

    def args(self):
        return [FEI4CTL, "--board", BOARD, "--tcp-port", self.ports[0], "--udp-port", self.ports[1], "--link",
                "command", "-l", str(self.folder / "two.cfg")]

    def ctl(self, *command):
        return subprocess.run(self.args() + list(command), capture_output=True, text=True, timeout=TIMEOUT)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
        self.log.close()


@pytest.fixture
def board(tmp_path):
    emulator = Emulator(tmp_path)
    yield emulator
    emulator.stop()


def read_truth(path):
    rows = [line.split("\t") for line in path.read_text().splitlines() if line and not line.startswith("#")]
    return np.array([(int(r[1]), int(r[2]), int(r[3]), float(r[4]), float(r[5]), int(r[9])) for r in rows],
                    dtype=[("channel", "i4"), ("bunch_crossing", "i8"), ("bcid", "i4"), ("x_um", "f8"),
                           ("y_um", "f8"), ("fired", "i4")])


def run_log_lines(folder):
    return (folder / "runs.log").read_text().splitlines()


def test_self_trigger_source_run_finds_the_particles_of_the_truth(board, tmp_path):
    out = tmp_path / "runs"
    out.mkdir()
    done = board.ctl("--json", "run", "--chip", "all", "--trigger", "self", "--duration", "3", "--output", str(out))
    assert done.returncode == 0, done.stdout + done.stderr
    summary = json.loads(done.stdout.splitlines()[-1])
    assert summary["outcome"] == "completed" and summary["run"]["records_dropped"] == 0
    path = out / "run_000001.h5"
    assert summary["file"].endswith("run_000001.h5")
    board.stop()  # the truth file is complete once the emulator ended

    with h5py.File(path, "r", swmr=True) as f:
        assert f.attrs["complete"] == 1 and f.attrs["outcome"] == "completed"
        hits, clusters, events = f["hits"][:], f["clusters"][:], f["events"][:]
    for channel in (0, 1):
        assert (hits["channel"] == channel).sum() > 100
        assert (clusters["channel"] == channel).sum() > 100

    # Each cluster beside the particle of its event: same chip, the event's
    # first BCID the particle's, centre within one pixel of the crossing.
    truth = read_truth(board.truth)
    truth = truth[truth["fired"] > 0]
    first_bcid = events["first_bcid"][clusters["event"]]
    found = np.zeros(len(truth), dtype=bool)
    matched = np.zeros(len(clusters), dtype=bool)
    for i, particle in enumerate(truth):
        near = ((clusters["channel"] == particle["channel"]) & (first_bcid == particle["bcid"])
                & (np.abs(clusters["centre_column"] - (particle["x_um"] / 250 + 0.5)) <= 1)
                & (np.abs(clusters["centre_row"] - (particle["y_um"] / 50 + 0.5)) <= 1))
        found[i] = near.any()
        matched |= near
    # The truth lists the particles of the emulator's whole life; the run's
    # are those between its first and last found ones (a BCID repeats every
    # 1024 crossings, so a stray match far outside is left out).
    low, high = np.percentile(truth["bunch_crossing"][found], [1, 99])
    during = (truth["bunch_crossing"] >= low) & (truth["bunch_crossing"] <= high)
    assert during.sum() > 200
    assert found[during].mean() >= 0.95, (found[during].sum(), during.sum())
    assert matched.mean() >= 0.95, (matched.sum(), len(clusters))

    line = run_log_lines(out)[-1]
    assert line.startswith("run 1\t") and "trigger self" in line and "chips 1:0,1:1" in line
    assert "outcome completed" in line and str(path) in line

    pictures = subprocess.run([PYTHON, PLOT, str(path), "--out", str(tmp_path / "pictures")], capture_output=True,
                              text=True, timeout=TIMEOUT, env=dict(os.environ, MPLBACKEND="Agg"))
    assert pictures.returncode == 0, pictures.stdout + pictures.stderr
    assert any(name.endswith(".png") for name in os.listdir(tmp_path / "pictures"))


@pytest.mark.parametrize("trigger,rate", [("random", 2000), ("periodic", 500)])
def test_host_triggers_reach_the_asked_rate(board, tmp_path, trigger, rate):
    done = board.ctl("--json", "run", "--trigger", trigger, "--rate", str(rate), "--duration", "2", "--output",
                     str(tmp_path))
    assert done.returncode == 0, done.stdout + done.stderr
    summary = json.loads(done.stdout.splitlines()[-1])
    run = summary["run"]
    assert abs(run["trigger_rate_hz"] - rate) < 0.1 * rate, run
    # Every LV1 reaches both chips: one event each.
    assert run["events"] == 2 * run["triggers_sent"], run
    with h5py.File(tmp_path / "run_000001.h5", "r", swmr=True) as f:
        assert len(f["events"]) == run["events"]
        assert f.attrs["complete"] == 1
    assert f"trigger {trigger}" in run_log_lines(tmp_path)[-1]


@pytest.mark.parametrize("sig,exit_status,complete,outcome", [
    (signal.SIGINT, 130, 1, "stopped"),
    (signal.SIGTERM, 143, 1, "stopped"),
    (signal.SIGKILL, -signal.SIGKILL, 0, "incomplete"),
])
def test_a_run_ended_by_a_signal_leaves_a_readable_file(board, tmp_path, sig, exit_status, complete, outcome):
    process = subprocess.Popen(board.args() + ["run", "--duration", "30", "--output", str(tmp_path)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    path = tmp_path / "run_000001.h5"
    try:
        # A flush (every second) has put events into the file.
        time.sleep(2.5)
        process.send_signal(sig)
        out, err = process.communicate(timeout=TIMEOUT)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait(timeout=10)
    assert process.returncode == exit_status, out + err
    with h5py.File(path, "r", swmr=True) as f:
        assert f.attrs["complete"] == complete and f.attrs["outcome"] == outcome
        assert len(f["events"]) > 0 and len(f["hits"]) > 0
    if sig != signal.SIGKILL:
        line = run_log_lines(tmp_path)[-1]
        assert f"outcome {outcome}" in line and str(path) in line
