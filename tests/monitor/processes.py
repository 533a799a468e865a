"""The programs the monitor tests start: board emulators, fei4monitor, fei4ctl scans.
Each is ended by its own process id, and dies with the test run if that dies first."""
import ctypes
import os
import pathlib
import signal
import subprocess
import tempfile
import time

START_TIMEOUT_S = 15
STOP_TIMEOUT_S = 5
SCAN_TIMEOUT_S = 120
PR_SET_PDEATHSIG = 1

BIN = pathlib.Path(os.environ.get("FEI4_BIN", "build/default/bin"))
MONITOR = os.environ.get("FEI4_MONITOR", str(BIN / "fei4monitor"))
RUN_DEMO = os.environ.get("FEI4_RUN_DEMO", str(BIN.parent / "run" / "fei4_run_demo"))


def die_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def wait_for_file(path, process, what):
    deadline = time.monotonic() + START_TIMEOUT_S
    while not path.exists():
        if process.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError(f"{what} did not start")
        time.sleep(0.02)
    return dict(item.split("=", 1) for item in path.read_text().split())


class Started:
    """A process and a folder of its own; stop() ends it by its id."""

    def __init__(self, args, what, **popen):
        self.folder = tempfile.TemporaryDirectory()
        self.path = pathlib.Path(self.folder.name)
        self.ready = self.path / "ready"
        self.log = open(self.path / "log", "w+")
        self.process = subprocess.Popen(args + ["--ready-file", str(self.ready)], stdout=self.log,
                                        stderr=subprocess.STDOUT, preexec_fn=die_with_parent, **popen)
        try:
            self.info = wait_for_file(self.ready, self.process, what)
        except RuntimeError:
            self.stop()
            raise

    def output(self):
        self.log.flush()
        return (self.path / "log").read_text()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=STOP_TIMEOUT_S)
        self.log.close()
        self.folder.cleanup()


class Emulator(Started):
    def __init__(self, *options):
        super().__init__([str(BIN / "board-emulator"), "--address", "127.0.0.1", "--tcp-port", "0",
                          "--udp-port", "0", "-q", *options], "board-emulator")
        self.tcp_port = int(self.info["tcp_port"])
        self.udp_port = int(self.info["udp_port"])

    def fei4ctl(self, *args):
        return [str(BIN / "fei4ctl"), "--board", "127.0.0.1", "--tcp-port", str(self.tcp_port),
                "--udp-port", str(self.udp_port), "--link", "command", *args]

    @property
    def board(self):
        return f"127.0.0.1:{self.tcp_port}"


class Monitor(Started):
    def __init__(self, *options, bind="tcp://127.0.0.1:0"):
        super().__init__([MONITOR, "--listen", "127.0.0.1:0", "--bind", bind, *options], "fei4monitor")
        self.url = self.info["http"]
        self.endpoint = self.info["zmq"]


def scan(emulator, endpoint, folder, *options, name="digital", wait=True, global_options=()):
    """fei4ctl scan against the emulator, publishing to endpoint (None: not at all)."""
    # Several scans of one test share the folder: each replaces the last one's file.
    args = emulator.fei4ctl(*global_options, "scan", name, "--no-plot", "--overwrite",
                            "-o", str(pathlib.Path(folder) / f"{name}.h5"), *options)
    if endpoint:
        args += ["--publish", endpoint]
    process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               preexec_fn=die_with_parent)
    if not wait:
        return process
    try:
        output, _ = process.communicate(timeout=SCAN_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate(timeout=STOP_TIMEOUT_S)
        raise
    return process.returncode, output


def synthetic_run(path, *options):
    """A run file of made-up chips written by fei4_run_demo, flushed as it goes."""
    done = subprocess.run([RUN_DEMO, str(path), *options], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, timeout=SCAN_TIMEOUT_S, preexec_fn=die_with_parent)
    assert done.returncode == 0, done.stdout
    return done.stdout
