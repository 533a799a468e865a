"""Result files as h5py reads them, and fei4plot.py over a small file of
every scan. Run by CTest (ScanPlotScript), which names the demo program in
FEI4SCAN_DEMO."""

import math
import os
import subprocess

import h5py
import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "fei4plot.py")
PYTHON = os.environ.get("FEI4_PYTHON", "/usr/bin/python3")
DEMO = os.environ.get("FEI4SCAN_DEMO")
TIMEOUT = 120

# Pictures each scan must produce (file name suffixes).
PICTURES = {
    "digital": ["occupancy"],
    "analog": ["occupancy"],
    "threshold": ["threshold_map", "threshold_distribution", "noise_map", "noise_distribution", "scurves"],
    "tot": ["occupancy", "tot_map", "tot"],
    "tune-threshold": ["occupancy", "tdac"],
    "tune-tot": ["occupancy", "tot_map", "tot", "fdac"],
    "tune-global-threshold": ["occupancy"],
    "tune-global-tot": ["tot_map", "tot"],
    "tune-chain": ["threshold_map", "threshold_distribution", "scurves", "tot_map", "tot", "tdac", "fdac"],
    "noise": ["occupancy"],
}

pytestmark = pytest.mark.skipif(not DEMO, reason="FEI4SCAN_DEMO names the demo program (set by CTest)")


def generate(tmp_path, scan, region=("3", "6", "1", "40")):
    path = str(tmp_path / f"{scan}.h5")
    done = subprocess.run([DEMO, scan, path, *region, "--no-plot"], capture_output=True, text=True,
                          timeout=TIMEOUT)
    assert done.returncode == 0, done.stdout + done.stderr
    return path


@pytest.mark.parametrize("scan", sorted(PICTURES))
def test_plot_script_draws_every_picture_of_the_scan(tmp_path, scan):
    path = generate(tmp_path, scan)
    done = subprocess.run([PYTHON, SCRIPT, path], capture_output=True, text=True, timeout=TIMEOUT)
    assert done.returncode == 0, done.stderr
    expected = [str(tmp_path / f"{scan}_{name}.png") for name in PICTURES[scan]]
    assert done.stdout.split() == expected
    for picture in expected:
        with open(picture, "rb") as f:
            assert f.read(8) == b"\x89PNG\r\n\x1a\n", picture


def test_threshold_file_layout_as_h5py_reads_it(tmp_path):
    path = generate(tmp_path, "threshold")
    with h5py.File(path, "r") as f:
        assert f.attrs["scan"] == "threshold"
        assert f.attrs["outcome"] == "complete"
        assert isinstance(f.attrs["software_version"], str)
        for name in ("threshold", "noise", "threshold_dac", "noise_dac"):
            assert f[name].shape == (336, 80) and f[name].dtype == np.float32
        threshold = f["threshold"][()]
        # Region columns 3-6, rows 1-40: row 1 and column 1 at index 0.
        assert np.isfinite(threshold[0:40, 2:6]).all()
        assert np.isnan(threshold[40:, :]).all() and np.isnan(threshold[:, 6:]).all()
        assert 2500 < np.nanmean(threshold) < 3900
        assert f["histograms/scurves"].shape == (336, 80, f["histograms/pulser_dac"].shape[0])
        assert f["configuration/global_registers"].shape == (36,)
        assert f["settings"].attrs["mask_steps"] == 8
        assert f["settings"].attrs["last_row"] == 40
        eps = f.attrs["electrons_per_pulser_step"]
        assert math.isclose(threshold[0, 2], f["threshold_dac"][0, 2] * eps, rel_tol=1e-6)


def test_digital_file_holds_occupancy_and_hits(tmp_path):
    path = generate(tmp_path, "digital")
    with h5py.File(path, "r") as f:
        occupancy = f["occupancy"][()]
        assert occupancy.dtype.kind == "u"
        assert (occupancy[0:40, 2:6] == 100).all()
        assert occupancy.sum() == 160 * 100
        hits = f["hits"][()]
        assert set(hits.dtype.names) == {"mask_step", "pulser_dac", "column", "row", "tot"}
        assert len(hits) == f["hits"].attrs["total"] == 16000
        assert hits["column"].min() == 3 and hits["row"].max() == 40
        assert len(f["raw_records"]) == 16000


def test_plot_script_creates_the_folder_named_by_out(tmp_path):
    path = generate(tmp_path, "digital")
    folder = tmp_path / "pictures" / "digital"
    done = subprocess.run([PYTHON, SCRIPT, path, "--out", str(folder)], capture_output=True, text=True,
                          timeout=TIMEOUT)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [str(folder / "digital_occupancy.png")]
    # A folder that cannot be made is a clear message and exit 1, nothing drawn.
    blocked = tmp_path / "a-file"
    blocked.write_text("")
    done = subprocess.run([PYTHON, SCRIPT, path, "--out", str(blocked / "below")], capture_output=True,
                          text=True, timeout=TIMEOUT)
    assert done.returncode == 1 and done.stdout == ""
    assert "cannot create the folder" in done.stderr


def test_plot_script_refuses_a_file_that_is_not_a_result(tmp_path):
    bad = tmp_path / "bad.h5"
    bad.write_bytes(b"not an HDF5 file")
    wrong = tmp_path / "wrong.h5"
    with h5py.File(wrong, "w") as f:
        f["occupancy"] = np.zeros((3, 3))
    for path in (bad, wrong):
        done = subprocess.run([PYTHON, SCRIPT, str(path)], capture_output=True, text=True, timeout=TIMEOUT)
        assert done.returncode == 1
        assert f"fei4plot: {path}:" in done.stderr
        assert "Traceback" not in done.stderr
