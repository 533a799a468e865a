"""A Board against the board emulator: bring-up, fields, files, commands, failures."""
import logging
import os
import socket
import threading

import numpy as np
import pytest

import fei4readout
from conftest import Emulator


def test_bringup_loads_the_startup_image(board):
    assert board.read_registers()[1:].tolist() == fei4readout.startup_registers()[1:].tolist()
    status = board.status()
    assert status["channels"] == [dict(module=1, chip=0, channel=0, ready=True, enabled=True)]


def test_field_write_reads_back_and_leaves_the_other_bits(board):
    before = board.read_registers()
    board.write("Vthin_AltFine", 150)
    assert board.read("Vthin_AltFine") == 150
    after = board.read_registers()
    assert after[20] & 0xFF == 0x69  # stored in reverse
    assert after[20] & 0xFF00 == before[20] & 0xFF00
    assert np.array_equal(np.delete(after, 20), np.delete(before, 20))


def test_several_values_by_name_and_number(board):
    board.write({"PlsrDAC": 200, "Vthin_AltCoarse": 3, 29: 0x2007})
    assert board.read(["PlsrDAC", "vthin_altcoarse", 29]) == {"PlsrDAC": 200, "vthin_altcoarse": 3, "29": 0x2007}
    assert board.read_fields()["PlsrDAC"] == 200


def test_bad_values_are_refused_before_anything_is_sent(board):
    before = board.read_registers()
    with pytest.raises(fei4readout.UsageError, match="value 256 does not fit Vthin_AltFine"):
        board.write({"PlsrDAC": 5, "Vthin_AltFine": 256})
    with pytest.raises(fei4readout.UsageError, match="'Nonsense' is neither"):
        board.write("Nonsense", 1)
    with pytest.raises(fei4readout.UsageError, match="register 36 does not exist"):
        board.read(36)
    with pytest.raises(fei4readout.UsageError, match="chip 7 is not in the layout"):
        board.read("PlsrDAC", chip=7)
    with pytest.raises(fei4readout.UsageError, match="unknown chip command 'jump'"):
        board.send("jump")
    with pytest.raises(TypeError):
        board.write("PlsrDAC", "5")
    # Python's own kinds of error, each naming the argument.
    with pytest.raises(OverflowError, match="the value of PlsrDAC 1180591620717411303424 is out of range"):
        board.write("PlsrDAC", 2**70)
    with pytest.raises(TypeError, match="chip .* must be an int, not float"):
        board.read("PlsrDAC", chip=1.5)
    with pytest.raises(TypeError, match="pulser_dac must be an int, not float"):
        board.inject("analog", pulser_dac=2.5)
    with pytest.raises(TypeError, match="charge must be a number of electrons, not str"):
        board.inject("analog", charge="2000")
    with pytest.raises(ValueError, match="PlsrDAC 5000, outside the pulser's 0-1023"):
        board.inject("analog", pulser_dac=5000)
    with pytest.raises(ValueError, match="PlsrDAC 18739, outside the pulser's 0-1023"):
        board.inject("analog", charge=1e6)
    assert np.array_equal(board.read_registers(), before)


def test_configuration_file_round_trip(board, tmp_path):
    board.write({"PlsrDAC": 321, "Vthin_AltFine": 77})
    saved = board.read_registers()
    board.save_config(tmp_path / "chip.cfg")
    board.send("reset")
    assert board.read("PlsrDAC") == 0
    board.load_config(tmp_path / "chip.cfg")
    assert np.array_equal(board.read_registers()[1:], saved[1:])


def test_bad_configuration_file_writes_nothing(board, tmp_path):
    bad = tmp_path / "bad.cfg"
    bad.write_text("PlsrDAC 12\nNoSuchField 3\n")
    with pytest.raises(fei4readout.UsageError, match="nothing was written") as raised:
        board.load_config(bad)
    assert "bad.cfg" in str(raised.value)
    assert board.read("PlsrDAC") == fei4readout.field("PlsrDAC").startup


def test_commands_reach_the_chip(board):
    board.send("pulse", width=10)
    board.send("reset")
    assert board.read("Vthin_AltFine") == 0
    with pytest.raises(fei4readout.UsageError, match="pulse width 64"):
        board.send("pulse", width=64)


def test_context_manager_closes_the_links(emulator):
    with emulator.board() as board:
        board.bringup()
    assert board.closed
    with pytest.raises(fei4readout.UsageError, match="closed"):
        board.read("PlsrDAC")


def test_unreachable_board_names_its_address():
    with socket.socket() as unused:  # a port nothing listens on
        unused.bind(("127.0.0.1", 0))
        port = unused.getsockname()[1]
    with pytest.raises(fei4readout.BoardError, match=f"127.0.0.1:{port}") as raised:
        fei4readout.Board(board="127.0.0.1", tcp_port=port, link="command", timeout_ms=200)
    assert isinstance(raised.value, fei4readout.Error) and isinstance(raised.value, ConnectionError)


def test_several_chips_need_a_name(emulator, tmp_path):
    layout = tmp_path / "system.cfg"
    layout.write_text("Module 1: 0 1\n")
    with emulator.board(layout=layout) as board:
        assert [c["chip"] for c in board.chips] == [0, 1]
        with pytest.raises(fei4readout.UsageError, match="name one"):
            board.read("PlsrDAC")


def test_triggers_and_injections_give_hit_arrays(emulator):
    with emulator.board(link="command") as board:
        board.bringup()
        assert len(board.trigger(3)) == 0  # no injection: data headers only
        hits = board.inject("digital", count=2)
        # Every pixel enabled at power-up answers once per injection.
        assert len(hits) == 2 * 26880
        assert set(hits["lv1id"]) == {0, 1}
        pixels = set(zip(hits["column"].tolist(), hits["row"].tolist()))
        assert len(pixels) == 26880
        # tot is the ToT in 25 ns units (CalPulseWidth 9), not the record's code.
        assert set(hits["tot"].tolist()) == {9}
        assert set(hits["channel"].tolist()) == {0}
        with pytest.raises(fei4readout.UsageError, match="charge"):
            board.inject("analog")
        # The same pulse by its DAC value and by its charge in electrons.
        by_dac = board.inject("analog", pulser_dac=1000)
        by_charge = board.inject("analog", charge=53365)
        assert len(by_dac) == len(by_charge) == 26880


def test_digital_scan_over_the_link(emulator):
    with emulator.board(link="command") as board:
        board.bringup()
        result = board.scan("digital", first_column=1, last_column=4, injections=10)
        occupancy = result.occupancy
        assert occupancy.shape == (336, 80)
        assert (occupancy[:, :4] == 10).all()
        assert (occupancy[:, 4:] == 0).all()


def test_the_register_link_has_no_data_path(emulator):
    with emulator.board(link="register") as board:
        board.bringup()
        for call in (board.trigger, board.inject, lambda: board.scan("digital")):
            with pytest.raises(fei4readout.UsageError, match="command link"):
                call()


def test_library_lines_go_to_logging(emulator, caplog):
    with caplog.at_level(logging.DEBUG, logger="fei4readout"):
        with emulator.board(verbosity=520) as board:
            board.bringup()
    assert any(r.name == "fei4readout" for r in caplog.records)


def test_boards_on_two_threads_log_only_their_own_lines(caplog):
    """A Board on the command link and one on the register link, both at the trace level,
    brought up at once on two threads: each thread's records hold its own link's packet
    dumps and never the other's; errors, warnings, progress and detail keep their levels."""
    emulators = [Emulator(), Emulator()]
    sides = {"command": "--- A6Message Contents ---", "register": "--- CommandSet Contents ---"}
    failures = []

    def bring_up(emulator, link):
        try:
            with emulator.board(link=link, verbosity="trace") as board:
                board.bringup()
        except Exception as error:  # reported below, on the test's thread
            failures.append(error)

    try:
        with caplog.at_level(logging.DEBUG, logger="fei4readout"):
            threads = [threading.Thread(target=bring_up, args=(emulator, link), name=link)
                       for emulator, link in zip(emulators, sides)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(timeout=60)
            assert not any(thread.is_alive() for thread in threads)
    finally:
        for emulator in emulators:
            emulator.stop()
    assert failures == []
    for link, own in sides.items():
        messages = [r.getMessage() for r in caplog.records if r.threadName == link]
        others = [dump for other, dump in sides.items() if other != link]
        assert own in messages
        assert not any(dump in messages for dump in others)
    levels = {r.getMessage(): r.levelno for r in caplog.records}
    assert levels["--CMD >> Write Register"] == logging.DEBUG
    assert levels["Create communication buffer (TCP) size=10000"] == logging.INFO


@pytest.mark.parametrize("verbosity, accepted", [("operations", True), (450, True), ("loud", False),
                                                 ("", False), (True, False)])
def test_verbosity_is_a_level_name_or_number(emulator, verbosity, accepted):
    if accepted:
        emulator.board(verbosity=verbosity).close()
    else:
        with pytest.raises(fei4readout.UsageError, match="not a level"):
            emulator.board(verbosity=verbosity)


def test_a_waiting_request_lets_other_threads_run():
    """The board is played by this very thread while another waits for the reply: the
    read succeeds only if its wait does not hold the GIL."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(10)
        port = listener.getsockname()[1]
        board = fei4readout.Board(board="127.0.0.1", tcp_port=port, link="command", timeout_ms=3000, retries=0)
        outcome = {}

        def read():
            try:
                outcome["value"] = board.read("PlsrDAC")
            except fei4readout.BoardError as error:
                outcome["error"] = str(error)

        reader = threading.Thread(target=read)
        peer, _ = listener.accept()
        with peer:
            reader.start()
            peer.settimeout(10)
            assert peer.recv(64)
            # Register 21 = 0x0200: the address record with its 21 bytes of
            # payload, then the value record (PlsrDAC is stored in reverse).
            peer.sendall(b"\xea\x00\x15" + bytes(21) + b"\xec\x02\x00")
            reader.join(10)
        board.close()
    assert outcome == {"value": 1}


def test_a_second_board_is_refused_while_a_scan_holds_the_board_and_close_waits_for_it(emulator):
    """Two Boards on one board in two threads: the scan holds it, the other is refused naming
    this process; close() from another thread waits for the scan instead of freeing its session."""
    started = threading.Event()
    outcome = {}
    scanning = emulator.board(link="command")
    scanning.bringup()

    def progress(fraction, text):
        started.set()

    def scan():
        outcome["result"] = scanning.scan("digital", injections=50, progress=progress)

    worker = threading.Thread(target=scan)
    worker.start()
    try:
        assert started.wait(timeout=60)
        holder = f"is in use by .*process {os.getpid()}"
        # A second command-link connection would take the scan's read-backs: not even made.
        with pytest.raises(fei4readout.BoardError, match=holder):
            emulator.board(link="command")
        with emulator.board(link="register") as other:
            with pytest.raises(fei4readout.BoardError, match=holder):
                other.write("PlsrDAC", 5)
        with pytest.raises(fei4readout.UsageError, match="a scan is running"):
            scanning.write("PlsrDAC", 5)
        scanning.close()
        assert scanning.closed
    finally:
        worker.join(timeout=120)
    assert not worker.is_alive() and outcome["result"].outcome == "complete"
    # The board is free once the scan ended.
    with emulator.board(link="command") as other:
        other.write("PlsrDAC", 5)
