"""Fixtures of the fei4readout tests: the board emulator on free loopback ports."""
import os
import pathlib
import subprocess
import tempfile
import time

import pytest

import fei4readout

START_TIMEOUT_S = 10


class Emulator:
    """board-emulator beside a test; ended by its process id, always."""

    def __init__(self, layout=None):
        self.folder = tempfile.TemporaryDirectory()
        ready = pathlib.Path(self.folder.name) / "ready"
        args = [os.environ["FEI4_BOARD_EMULATOR"], "--address", "127.0.0.1", "--tcp-port", "0",
                "--udp-port", "0", "--ready-file", str(ready), "-q"]
        if layout:
            args += ["--layout", str(layout)]
        self.process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + START_TIMEOUT_S
        while not ready.exists():
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("board-emulator did not start")
            time.sleep(0.01)
        ports = dict(line.split("=") for line in ready.read_text().split())
        self.tcp_port = int(ports["tcp_port"])
        self.udp_port = int(ports["udp_port"])

    def board(self, **settings):
        return fei4readout.Board(board="127.0.0.1", tcp_port=self.tcp_port, udp_port=self.udp_port, **settings)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=5)
        self.folder.cleanup()


@pytest.fixture
def emulator():
    running = Emulator()
    yield running
    running.stop()


@pytest.fixture(params=["command", "register"])
def board(request, emulator):
    """A Board on each link against a fresh emulator, its chip brought up."""
    with emulator.board(link=request.param) as opened:
        opened.bringup()
        yield opened
