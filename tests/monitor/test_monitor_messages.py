"""What a publisher sends, read as the documented format says, and what a missing monitor costs."""
import json
import re
import subprocess

import h5py
import numpy
import pytest
import zmq

from processes import Emulator, Monitor, scan

RECEIVE_TIMEOUT_MS = 20000


@pytest.fixture
def subscriber():
    """A PULL socket bound as the monitor binds it: (socket, endpoint)."""
    context = zmq.Context()
    socket = context.socket(zmq.PULL)
    socket.setsockopt(zmq.LINGER, 0)
    socket.bind("tcp://127.0.0.1:*")
    yield socket, socket.getsockopt_string(zmq.LAST_ENDPOINT)
    socket.close(linger=0)
    context.term()


def receive_until_end(socket):
    """Every message up to and with the first 'end', decoded as the format describes."""
    messages = []
    while True:
        assert socket.poll(RECEIVE_TIMEOUT_MS), "no 'end' message came"
        header, *frames = socket.recv_multipart()
        header = json.loads(header)
        arrays = {a["name"]: numpy.frombuffer(f, a["dtype"]).reshape(a["shape"])
                  for a, f in zip(header["arrays"], frames)}
        messages.append((header, arrays))
        if header["kind"] == "end":
            return messages


def test_a_python_subscriber_reads_a_scan_as_it_goes(start, subscriber, tmp_path):
    socket, endpoint = subscriber
    emulator = start(Emulator, "--noisy-pixel", "3:10")
    code, output = scan(emulator, endpoint, tmp_path, "--region", "1:4,1:16", "--mask-steps", "4",
                        "--injections", "5")
    assert code == 0, output
    messages = receive_until_end(socket)
    headers = [h for h, _ in messages]

    assert {h["source"] for h in headers} == {headers[0]["source"]}
    assert [h["seq"] for h in headers] == list(range(len(headers))), "a sequence number is missing"
    assert {h["kind"] for h in headers} >= {"start", "progress", "occupancy", "tot", "rates", "end"}
    assert {(h["board"], h["module"], h["chip"], h["scan"]) for h in headers} == {(emulator.board, 1, 0, "digital")}
    assert headers[0]["kind"] == "start"
    assert headers[0]["region"] == {"first_column": 1, "last_column": 4, "first_row": 1, "last_row": 16}

    fractions = [h["fraction"] for h in headers if h["kind"] == "progress"]
    assert fractions == sorted(fractions) and fractions[-1] == 1.0

    occupancy = [a["occupancy"] for h, a in messages if h["kind"] == "occupancy"][-1]
    expected = numpy.zeros((336, 80), numpy.uint32)
    expected[0:16, 0:4] = 5
    noisy = occupancy[9, 2]
    expected[9, 2] = noisy
    assert noisy > 5, "the noisy pixel fires on every trigger, not only when injected"
    numpy.testing.assert_array_equal(occupancy, expected)

    end = headers[-1]
    tot = [a["tot"] for h, a in messages if h["kind"] == "tot"][-1]
    assert tot.sum() == end["hits"] == occupancy.sum()
    assert end["outcome"] == "complete" and end["dropped"] == 0
    assert end["published"] == len(headers) - 1
    assert f"{len(headers)} messages sent, 0 dropped" in output


def test_a_board_that_stops_answering_is_published_as_errors_and_a_failed_end(start, subscriber, tmp_path):
    socket, endpoint = subscriber
    emulator = start(Emulator)
    running = scan(emulator, endpoint, tmp_path, "--injections", "200", wait=False,
                   global_options=("--timeout", "200"))
    while True:
        assert socket.poll(RECEIVE_TIMEOUT_MS), "no progress came"
        if json.loads(socket.recv_multipart()[0])["kind"] == "progress":
            break
    emulator.stop()
    messages = receive_until_end(socket)
    running.communicate(timeout=60)
    errors = [h for h, _ in messages if h["kind"] == "error"]
    assert errors and all(e["message"] for e in errors)
    assert messages[-1][0]["outcome"] == "failed"
    assert running.returncode == 1


def occupancy_of(path):
    with h5py.File(path, "r") as f:
        return f["occupancy"][()]


def test_an_absent_monitor_costs_only_dropped_messages(start, tmp_path):
    emulator = start(Emulator)
    (tmp_path / "without").mkdir()
    (tmp_path / "absent").mkdir()
    code, output = scan(emulator, None, tmp_path / "without", "--region", "1:8,1:336", "--injections", "5")
    assert code == 0, output
    code, output = scan(emulator, "tcp://127.0.0.1:9", tmp_path / "absent", "--region", "1:8,1:336",
                        "--injections", "5")
    assert code == 0, output
    undelivered = re.search(r"no monitor connected, (\d+) messages not delivered", output)
    assert undelivered and int(undelivered[1]) > 0, output
    numpy.testing.assert_array_equal(occupancy_of(tmp_path / "absent" / "digital.h5"),
                                     occupancy_of(tmp_path / "without" / "digital.h5"))


@pytest.mark.parametrize("endpoint", ["nonsense", "tcp://", "udp://127.0.0.1:5600"])
def test_a_bad_endpoint_is_a_usage_error(start, tmp_path, endpoint):
    emulator = start(Emulator)
    code, output = scan(emulator, endpoint, tmp_path, "--region", "1:2,1:2")
    assert code == 2
    assert f"cannot publish to '{endpoint}'" in output


def test_the_python_board_publishes_its_scan(start, subscriber):
    fei4readout = pytest.importorskip("fei4readout")
    socket, endpoint = subscriber
    emulator = start(Emulator)
    with fei4readout.Board(board="127.0.0.1", tcp_port=emulator.tcp_port, udp_port=emulator.udp_port,
                           link="command") as board:
        board.bringup()
        result = board.scan("digital", publish=endpoint, first_column=5, last_column=6, first_row=1,
                            last_row=20, mask_steps=2, injections=3)
    messages = receive_until_end(socket)
    occupancy = [a["occupancy"] for h, a in messages if h["kind"] == "occupancy"][-1]
    numpy.testing.assert_array_equal(occupancy, result.occupancy)
    assert occupancy[0:20, 4:6].min() == 3 and occupancy.sum() == 2 * 20 * 3
    assert messages[-1][0]["board"] == emulator.board


@pytest.mark.parametrize("arguments, code, message", [
    (["--replay", "/nonexistent/scan.h5"], 2, "cannot replay '/nonexistent/scan.h5'"),
    (["--replay", "/etc/hostname"], 2, "cannot replay '/etc/hostname'"),
    (["--listen", "nope"], 2, "--listen 'nope' is not HOST:PORT"),
    (["--rule", "loud=3"], 2, "--rule 'loud=3' is not NAME=VALUE"),
    (["--rate", "0"], 2, "--rate takes 0.5 to 50"),
    (["--bind", "carrier-pigeon"], 1, "cannot bind carrier-pigeon"),
])
def test_the_monitor_refuses_bad_arguments_with_a_message(arguments, code, message):
    from processes import MONITOR
    finished = subprocess.run([MONITOR, "--listen", "127.0.0.1:0", "--bind", "tcp://127.0.0.1:*", *arguments],
                              capture_output=True, text=True, timeout=30)
    assert finished.returncode == code
    assert message in finished.stderr


def test_a_second_monitor_on_the_same_address_says_so(start):
    from processes import MONITOR
    first = start(Monitor)
    finished = subprocess.run([MONITOR, "--listen", "127.0.0.1:0", "--bind", first.endpoint],
                              capture_output=True, text=True, timeout=30)
    assert finished.returncode == 1
    assert f"cannot bind {first.endpoint}" in finished.stderr
