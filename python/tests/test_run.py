"""Board.run: a data-taking run from Python, into a run file and the run log."""
import h5py
import pytest

import fei4readout


def test_periodic_run_writes_one_event_per_trigger(emulator, tmp_path):
    with emulator.board(link="command") as board:
        board.bringup()
        run = board.run(trigger="periodic", rate=1000, triggers=200, output=str(tmp_path))
    assert run["outcome"] == "completed" and run["run_number"] == 1
    assert run["triggers_sent"] == 200 and run["events"] == 200
    with h5py.File(run["file"], "r", swmr=True) as f:
        assert f.attrs["complete"] == 1 and len(f["events"]) == 200
    assert (tmp_path / "runs.log").read_text().startswith("run 1\t")


@pytest.mark.parametrize("link,arguments,words", [
    ("command", {"trigger": "beam", "duration": 1}, "trigger must be"),
    ("command", {"trigger": "random", "duration": 1}, "--rate"),
    ("command", {"trigger": "self"}, "duration="),
    ("register", {"trigger": "periodic", "rate": 10, "duration": 1}, "command link"),
])
def test_a_run_asked_wrongly_is_refused_before_any_number(emulator, tmp_path, link, arguments, words):
    with emulator.board(link=link) as board:
        with pytest.raises(fei4readout.UsageError, match=words):
            board.run(output=str(tmp_path), **arguments)
    assert not (tmp_path / "runs.log").exists()
