"""Board(setup=...): a setup folder's tuning kept for a board started afresh."""
import os
import subprocess

import numpy

import fei4readout

from conftest import Emulator


def fei4readout_board(setup, **settings):
    return fei4readout.Board(setup=str(setup), **settings)


def test_a_tuning_kept_in_the_setup_is_the_next_boards_start(emulator, tmp_path):
    setup = tmp_path / "lab"
    made = subprocess.run(
        [os.environ["FEI4_FEI4CTL"], "--board", "127.0.0.1", "--tcp-port", str(emulator.tcp_port),
         "--udp-port", str(emulator.udp_port), "--link", "command", "setup", "init", str(setup)],
        capture_output=True, text=True, timeout=60)
    assert made.returncode == 0, made.stderr
    pixels = setup / "chips" / "1-0" / "pixels.cfg"
    startup = pixels.read_text()
    with fei4readout_board(setup) as board:
        board.bringup()
        tuned = board.scan("tune-threshold", first_column=1, last_column=2).tdac_after
    assert pixels.read_text() != startup
    assert (tuned[:, :2] != 16).any()

    # The next day: a new emulator in its power-up state; ports given beside the setup win.
    fresh = Emulator()
    try:
        with fei4readout_board(setup, tcp_port=fresh.tcp_port, udp_port=fresh.udp_port) as board:
            board.bringup()
            again = board.scan("tune-threshold", first_column=1, last_column=2, apply_result=False)
        assert numpy.array_equal(again.tdac_before[:, :2], tuned[:, :2])
    finally:
        fresh.stop()

