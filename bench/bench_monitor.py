#!/usr/bin/python3
"""Live monitor figures, run by hand (not a test): how often the page updates and how long a
record takes to reach it, and what publishing costs a scan.

    /usr/bin/python3 bench/bench_monitor.py [BUILD_DIR] [REPETITIONS]

Starts board-emulator, fei4monitor and headless Chromium on loopback, runs whole-chip digital
scans with fei4ctl and prints a Markdown table (medians over the repetitions)."""
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "default").resolve()
REPETITIONS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
os.environ.setdefault("FEI4_BIN", str(BUILD / "bin"))
os.environ.setdefault("FEI4_SCREENSHOTS", str(BUILD / "monitor-screenshots"))
sys.path.insert(0, str(ROOT / "tests" / "monitor"))

from processes import Emulator, Monitor, die_with_parent  # noqa: E402

INJECTIONS = "50"  # a whole-chip digital scan: 8 mask steps x 50 injections, 1.34 M hits
PAGE_INJECTIONS = "500"  # long enough (several seconds) to watch the page update
DEAD_PORT = "tcp://127.0.0.1:9"  # nothing listens there: the publisher finds no monitor


def timed_scan(emulator, folder, publish, injections=INJECTIONS):
    """Wall and processor seconds of one fei4ctl scan."""
    args = emulator.fei4ctl("scan", "digital", "--no-plot", "--injections", injections, "-o",
                            str(pathlib.Path(folder) / "scan.h5"))
    if publish:
        args += ["--publish", publish]
    start = time.perf_counter()
    process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               preexec_fn=die_with_parent)
    output = process.stdout.read()
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise RuntimeError(output)
    return wall, usage.ru_utime + usage.ru_stime


def publishing_cost(rows):
    emulator = Emulator()
    monitor = Monitor()
    try:
        modes = {"no --publish": None, "--publish, monitor running": monitor.endpoint,
                 "--publish, no monitor": DEAD_PORT}
        times = {mode: [] for mode in modes}
        with tempfile.TemporaryDirectory() as folder:
            timed_scan(emulator, folder, None)  # warms the emulator and the file system
            for _ in range(REPETITIONS):
                for mode, endpoint in modes.items():  # interleaved: each mode sees the same load
                    times[mode].append(timed_scan(emulator, folder, endpoint))
        hits = 26880 * int(INJECTIONS)
        base = statistics.median(w for w, _ in times["no --publish"])
        for mode, measured in times.items():
            wall = statistics.median(w for w, _ in measured)
            cpu = statistics.median(c for _, c in measured)
            rows.append(f"| whole-chip digital scan, {mode} | {wall:.3f} s wall ({hits / wall / 1e6:.2f} M hits/s), "
                        f"{cpu:.3f} s fei4ctl processor | {wall / base:.3f} |")
    finally:
        monitor.stop()
        emulator.stop()


def page_figures(rows):
    from browser import Browser
    emulator = Emulator()
    monitor = Monitor()
    browser = Browser()
    try:
        browser.open(monitor.url)
        browser.wait_for("document.getElementById('connection').textContent === 'live'", "the event stream")
        with tempfile.TemporaryDirectory() as folder:
            updates_before = browser.page("window.monitor.updates")
            start = time.perf_counter()
            timed_scan(emulator, folder, monitor.endpoint, PAGE_INJECTIONS)
            updates = browser.page("window.monitor.updates") - updates_before
            elapsed = time.perf_counter() - start
        browser.wait_for("window.monitor.snapshot.selected && window.monitor.snapshot.selected.outcome", "the end")
        latencies = sorted(browser.page("window.monitor.latencies"))
        browser.screenshot("bench-whole-chip")
    finally:
        browser.close()
        monitor.stop()
        emulator.stop()
    rows.append(f"| page updates during a {elapsed:.2f} s scan (monitor --rate 4) | {updates / elapsed:.1f} /s | |")
    if latencies:
        median = statistics.median(latencies)
        p90 = latencies[int(0.9 * (len(latencies) - 1))]
        rows.append(f"| message sent to page drawn ({len(latencies)} snapshots with news) | median "
                    f"{median * 1000:.0f} ms, 90 % {p90 * 1000:.0f} ms, max {latencies[-1] * 1000:.0f} ms | |")


def main():
    rows = ["| Figure | Measured | Ratio to no --publish |", "|---|---|---|"]
    publishing_cost(rows)
    page_figures(rows)
    print(f"{REPETITIONS} repetitions, load average {open('/proc/loadavg').read().split()[:3]}")
    print("\n".join(rows))


if __name__ == "__main__":
    main()
