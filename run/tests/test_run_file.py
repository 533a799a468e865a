"""Run files as h5py reads them: a synthetic run's file against its own raw
records, a writer killed mid-run, an existing file left alone, and the
pictures. Run by CTest (RunFile), which names the demo program in
FEI4RUN_DEMO."""

import os
import select
import signal
import subprocess
import time

import h5py
import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PLOT = os.path.join(HERE, "..", "fei4runplot.py")
PYTHON = os.environ.get("FEI4_PYTHON", "/usr/bin/python3")
DEMO = os.environ.get("FEI4RUN_DEMO")
TIMEOUT = 120

pytestmark = pytest.mark.skipif(not DEMO, reason="FEI4RUN_DEMO names the demo program (set by CTest)")


def demo(path, *options):
    done = subprocess.run([DEMO, str(path), *options], capture_output=True, text=True, timeout=TIMEOUT)
    return done


@pytest.fixture(scope="module")
def small_run(tmp_path_factory):
    path = tmp_path_factory.mktemp("run") / "run.h5"
    done = demo(path, "--chips", "3", "--triggers", "300", "--particles", "2", "--flush-ms", "5",
                "--electrons-per-tot", "1500")
    assert done.returncode == 0, done.stdout + done.stderr
    return path


def decode_raw(f):
    """The hits and data headers of the raw records, decoded here on their
    own: per channel, the hit pixels (ToT code < 15) with the number of data
    headers before them."""
    raw = f["raw/records"][:]
    words = (raw["record"][:, 0].astype(np.uint32) << 16 | raw["record"][:, 1].astype(np.uint32) << 8
             | raw["record"][:, 2])
    header = (words >> 16) == 0xE9
    is_hit = (words >> 19) != 0x1D
    per_channel = {}
    for channel in np.unique(raw["channel"]):
        mine = raw["channel"] == channel
        w, h, hit = words[mine], header[mine], is_hit[mine]
        headers_before = np.cumsum(h)
        pixels = []
        for half, shift, extra in ((0, 4, 0), (1, 0, 1)):
            code = (w >> shift) & 0xF
            keep = hit & (code != 15)
            pixels.append(np.stack([headers_before[keep], w[keep] >> 17, ((w[keep] >> 8) & 0x1FF) + extra,
                                    code[keep] + 1], axis=1))
        per_channel[int(channel)] = (int(h.sum()), np.concatenate(pixels))
    return per_channel


def test_layout_and_contents_agree_with_the_raw_records(small_run):
    with h5py.File(small_run, "r") as f:
        assert f.attrs["complete"] == 1 and f.attrs["outcome"] == "completed"
        assert f.attrs["format"] == "fei4 run file" and f.attrs["format_version"] == 1
        assert f.attrs["stop_time_ns"] >= f.attrs["start_time_ns"]
        assert sorted(f["chips"]) == ["channel0", "channel1", "channel2"]
        assert f["chips/channel1"].attrs["name"] == "0:1" and f["chips/channel1/global_registers"].shape == (36,)
        assert f["settings"].attrs["trigger_source"] == "synthetic"

        # Messages: consecutive, at most 85 records of one channel each,
        # naming the records they carried.
        messages, raw = f["raw/messages"][:], f["raw/records"][:]
        assert np.array_equal(messages["message"], np.arange(len(messages)))
        assert messages["records"].max() <= 85
        assert np.array_equal(messages["first_record"][1:], np.cumsum(messages["records"])[:-1])
        assert np.array_equal(np.repeat(messages["message"], messages["records"]), raw["message"])
        assert np.array_equal(np.repeat(messages["channel"], messages["records"]), raw["channel"])
        assert f.attrs["records"] == len(raw)

        events, hits, clusters = f["events"][:], f["hits"][:], f["clusters"][:]
        assert np.array_equal(events["event"], np.arange(len(events)))
        assert np.array_equal(events["first_hit"][1:], np.cumsum(events["hits"])[:-1])
        assert np.array_equal(np.repeat(events["event"], events["hits"]), hits["event"])
        assert (events["headers"] == 16).all() and (events["flags"] == 0).all()

        # Every hit pixel of the raw records is in the hits table, in its
        # event (one trigger of 16 headers) and with its ToT.
        for channel, (headers, pixels) in decode_raw(f).items():
            mine = events[events["channel"] == channel]
            assert len(mine) * 16 == headers
            assert np.array_equal(mine["trigger"], np.arange(len(mine)))
            h = hits[hits["channel"] == channel]
            got = np.stack([h["trigger"], h["column"], h["row"], h["tot"]], axis=1).astype(np.int64)
            want = pixels.astype(np.int64)
            want[:, 0] = (want[:, 0] - 1) // 16  # headers before a hit -> its trigger
            key = lambda a: a[np.lexsort(a.T[::-1])]  # noqa: E731
            assert np.array_equal(key(got), key(want))
            assert (h["relative_bcid"] == 8).all()

        # Charge from the calibration the run had (1500 e per ToT).
        assert np.array_equal(hits["charge"], hits["tot"] * np.float32(1500))

        # Clusters hold every hit once, with the charge of their hits;
        # histograms count what the tables hold.
        assert clusters["size"].sum() == len(hits)
        charge = np.zeros(len(clusters))
        np.add.at(charge, np.searchsorted(clusters["cluster"], hits["cluster"]), hits["charge"])
        assert np.allclose(clusters["charge"], charge)
        assert f["histograms/cluster_charge"][:].sum() == len(clusters)
        assert np.array_equal(np.sort(np.unique(hits["cluster"])), clusters["cluster"])
        occupancy = np.zeros((8, 336, 80), np.uint64)
        np.add.at(occupancy, (hits["channel"], hits["row"] - 1, hits["column"] - 1), 1)
        assert np.array_equal(f["histograms/occupancy"][:], occupancy)
        assert f["histograms/tot"][:].sum() == len(hits)
        assert f["histograms/cluster_size"][:].sum() == len(clusters)
        assert f["histograms/lv1id"][:].sum() == len(events)
        assert f["histograms/relative_bcid"][:, 8].sum() == len(hits)
        rates = f["rates"][:]
        assert rates["records"][-1] == len(raw) and rates["hits"][-1] == len(hits)
        assert (np.diff(rates["host_time_ns"]) >= 0).all()


def read_line(stream, deadline):
    """One line of the child's output, or None at the deadline."""
    line = b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        byte = os.read(stream.fileno(), 1)
        if not byte:
            return line.decode() or None
        if byte == b"\n":
            return line.decode()
        line += byte
    return None


def test_a_writer_killed_mid_run_leaves_a_readable_incomplete_file(tmp_path):
    path = tmp_path / "killed.h5"
    child = subprocess.Popen([DEMO, str(path), "--chips", "4", "--forever", "--flush-ms", "20"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    flushed = []
    try:
        deadline = time.monotonic() + 60
        while len(flushed) < 4:
            line = read_line(child.stdout, deadline)
            assert line is not None, "the writer printed no flush line in time"
            if line.startswith("flush "):
                flushed.append(int(line.split(": ")[1].split()[0]))
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=30)
        child.stdout.close()
        child.stderr.close()
    assert child.returncode == -signal.SIGKILL

    # The writer's mode is still marked in the file: h5py opens it as a
    # reader of a file being written.
    with pytest.raises(OSError, match="h5clear"):
        h5py.File(path, "r")
    with h5py.File(path, "r", swmr=True) as f:
        assert f.attrs["complete"] == 0 and f.attrs["outcome"] == "incomplete"
        assert "stop_time" not in f.attrs
        records = len(f["raw/records"])
        # All of the last flush it announced, or of a later one; the kill
        # may have cut a flush, which then leaves rows beyond the last
        # rates row but none naming rows that are missing.
        assert records >= flushed[-1]
        rates = f["rates"][:]
        assert rates[-1]["records"] >= flushed[-1]
        assert records >= rates[-1]["records"] and len(f["hits"]) >= rates[-1]["hits"]
        messages = f["raw/messages"][:]
        assert messages[-1]["first_record"] + messages[-1]["records"] <= records
        events, hits = f["events"][:], f["hits"][:]
        assert len(events) >= rates[-1]["events"]
        assert events["hits"].sum() <= len(hits)
        assert np.array_equal(np.repeat(events["event"], events["hits"]), hits["event"][:events["hits"].sum()])
        assert f["histograms/occupancy"][:].sum() > 0


@pytest.mark.skipif(os.geteuid() != 0, reason="a private mount namespace with a small tmpfs needs root")
def test_a_full_disk_ends_the_run_with_a_message_and_keeps_what_was_flushed(tmp_path):
    # A 4 MB tmpfs in a mount namespace of the test's own: the machine's
    # disks are never filled. The check runs inside, where the tmpfs is.
    folder = tmp_path / "small"
    folder.mkdir()
    check = ("import h5py; f = h5py.File('{0}', 'r', swmr=True); "
             "print(f.attrs['complete'], len(f['raw/records']), f['rates'][-1]['records'])")
    script = (f"mount -t tmpfs -o size=4m tmpfs {folder} || exit 90; "
              f"{DEMO} {folder}/run.h5 --chips 1 --forever --flush-ms 1 >/dev/null; echo exit=$?; "
              f"{PYTHON} -c \"{check.format(folder / 'run.h5')}\"")
    done = subprocess.run(["unshare", "-m", "sh", "-c", script], capture_output=True, text=True, timeout=TIMEOUT)
    if "exit=" not in done.stdout:
        pytest.skip("no private mount namespace here: " + done.stderr.strip())
    assert "exit=1" in done.stdout
    assert f"run file {folder}/run.h5: cannot" in done.stderr and "disk full" in done.stderr
    assert "HDF5-DIAG" not in done.stderr
    complete, records, flushed = (int(word) for word in done.stdout.split("\n")[1].split())
    assert complete == 0 and records >= flushed > 0


def test_an_existing_file_is_never_replaced(tmp_path):
    path = tmp_path / "taken.h5"
    path.write_bytes(b"an earlier run")
    done = demo(path, "--triggers", "5")
    assert done.returncode == 1
    assert str(path) in done.stderr and "exists" in done.stderr
    assert path.read_bytes() == b"an earlier run"


@pytest.mark.parametrize("options", [["--chips", "9"], ["--triggers", "ten"], ["--colour", "red"]])
def test_bad_options_are_refused_before_a_file_is_made(tmp_path, options):
    path = tmp_path / "never.h5"
    done = demo(path, *options)
    assert done.returncode == 2 and "usage:" in done.stderr
    assert not path.exists()


def test_plot_script_draws_every_picture(small_run, tmp_path):
    done = subprocess.run([PYTHON, PLOT, str(small_run), "--out", str(tmp_path / "pictures")],
                          capture_output=True, text=True, timeout=TIMEOUT)
    assert done.returncode == 0, done.stderr
    names = [os.path.basename(p) for p in done.stdout.split()]
    assert names == [f"run_{what}.png" for what in
                     ("occupancy_channel0", "occupancy_channel1", "occupancy_channel2", "tot", "cluster_size",
                      "cluster_charge", "relative_bcid", "rates")]
    for picture in done.stdout.split():
        with open(picture, "rb") as f:
            assert f.read(8) == b"\x89PNG\r\n\x1a\n"


def test_plot_script_names_a_file_it_cannot_read(tmp_path):
    bad = tmp_path / "not-a-run.h5"
    with h5py.File(bad, "w") as f:
        f.attrs["format"] = "something else"
    done = subprocess.run([PYTHON, PLOT, str(bad)], capture_output=True, text=True, timeout=TIMEOUT)
    assert done.returncode == 1 and str(bad) in done.stderr
