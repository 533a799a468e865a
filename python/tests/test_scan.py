"""Scans from Python on the in-memory chip."""
import os
import numpy as np
import pytest

import fei4readout

REGION = dict(first_column=3, last_column=4, first_row=1, last_row=336)


def test_digital_scan_occupancy_map():
    result = fei4readout.run_scan(fei4readout.SimulatedChip(), "digital", injections=20, **REGION)
    occupancy = result.occupancy
    assert result.outcome == "complete" and result.scan == "digital"
    assert occupancy.shape == (336, 80) and occupancy.dtype == np.uint32
    assert (occupancy[:, 2:4] == 20).all()  # columns 3 and 4: index 2 and 3
    assert occupancy.sum() == 20 * 2 * 336
    assert result.settings["injections"] == 20 and result.settings["first_column"] == 3
    hits = result.hits
    assert len(hits) == result.total_hits == occupancy.sum()
    assert set(np.unique(hits["column"])) == {3, 4} and hits["row"].min() == 1 and hits["row"].max() == 336
    assert (hits["tot"] > 0).all() and hits["mask_step"].max() == result.settings["mask_steps"] - 1


def test_threshold_scan_finds_the_chip_s_thresholds():
    chip = fei4readout.SimulatedChip(seed=3)
    result = fei4readout.run_scan(chip, "threshold", first_column=1, last_column=1, first_row=1, last_row=40,
                                  pulser_start=30, pulser_stop=90, injections=50)
    fitted = result.threshold[:40, 0]
    truth = np.array([chip.threshold(1, row) for row in range(1, 41)])
    assert np.nanmedian(np.abs(fitted - truth)) < 100
    assert np.isnan(result.threshold[:, 1:]).all()


@pytest.mark.parametrize("name,settings,text", [
    ("sideways", {}, "unknown scan 'sideways'"),
    ("digital", dict(mask_steps=0), "mask_steps"),
    ("digital", dict(no_such=1), "unknown scan setting 'no_such'"),
    ("digital", dict(injections=2.5), "injections"),
])
def test_bad_scan_requests_raise_value_error(name, settings, text):
    with pytest.raises(ValueError, match=text):
        fei4readout.run_scan(fei4readout.SimulatedChip(), name, **settings)


def test_an_exception_in_progress_cancels_and_restores_the_chip():
    chip = fei4readout.SimulatedChip()
    steps = []

    def progress(fraction, text):
        steps.append(fraction)
        if len(steps) == 2:
            raise KeyError("stop here")

    with pytest.raises(KeyError, match="stop here"):
        fei4readout.run_scan(chip, "tune-threshold", progress=progress, **REGION)
    assert len(steps) == 2
    after = fei4readout.run_scan(chip, "digital", injections=1, use_chip_enable_mask=True)
    assert after.occupancy.sum() == 336 * 80  # every pixel enabled again, as before


def test_result_file(tmp_path):
    h5py = pytest.importorskip("h5py")
    result = fei4readout.run_scan(fei4readout.SimulatedChip(), "digital", injections=3, **REGION)
    result.write(tmp_path / "digital.h5")
    with h5py.File(tmp_path / "digital.h5") as f:
        assert np.array_equal(f["occupancy"][:], result.occupancy)
    with pytest.raises(ValueError):
        result.write(tmp_path / "missing" / "folder" / "x.h5")
    # An earlier result is kept unless replacing it is asked for.
    with pytest.raises(fei4readout.UsageError, match="already exists"):
        result.write(tmp_path / "digital.h5")
    os.symlink(tmp_path / "digital.h5", tmp_path / "link.h5")
    with pytest.raises(fei4readout.UsageError, match="symbolic link"):
        result.write(tmp_path / "link.h5", overwrite=True)
    result.write(tmp_path / "digital.h5", overwrite=True)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["digital.h5", "link.h5"]


def test_one_scan_at_a_time_on_a_chip():
    chip = fei4readout.SimulatedChip()

    def progress(fraction, text):
        fei4readout.run_scan(chip, "digital", injections=1)

    with pytest.raises(fei4readout.UsageError, match="already running a scan"):
        fei4readout.run_scan(chip, "digital", injections=1, progress=progress, **REGION)
    assert fei4readout.run_scan(chip, "digital", injections=1, **REGION).outcome == "complete"


def test_a_failing_chip_raises_scan_error_with_what_was_measured():
    chip = fei4readout.SimulatedChip(failing_call=3)
    with pytest.raises(fei4readout.ScanError) as raised:
        fei4readout.run_scan(chip, "digital", injections=5, **REGION)
    result = raised.value.result
    assert result.outcome == "failed" and result.message == str(raised.value) and result.message
    assert result.steps_done == 2 and 0 < result.occupancy.sum() < 5 * 2 * 336


@pytest.mark.parametrize("target, outcome", [(2000.0, "complete"), (100.0, "did not converge")])
def test_tuning_chain_reaches_a_far_target_or_says_it_did_not(target, outcome):
    chip = fei4readout.SimulatedChip(seed=5, threshold_mean=4000.0)
    result = fei4readout.run_scan(chip, "tune-chain", target_threshold=target, tuning_rounds=2, **REGION)
    assert result.outcome == outcome, result.message
    assert result.rounds and set(result.rounds[0]) >= {"threshold_mean", "tot_mean", "gdac", "prmp_vbpf"}
    assert result.global_registers_after.shape == (36,)
    truth = np.array([chip.threshold(c, r) for c in (3, 4) for r in range(1, 337)])
    if outcome == "complete":
        assert abs(truth.mean() - target) < 0.02 * target and truth.std() < 40
    else:
        # The chip keeps what it had: every threshold still near 4,000 e.
        assert "did not converge" in result.summary() and abs(truth.mean() - 4000) < 100
