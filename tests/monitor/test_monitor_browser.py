"""The monitor page in a real browser while scans run against board emulators."""
import time

import h5py
import numpy
import pytest

from processes import Emulator, Monitor, scan, synthetic_run

pytest.importorskip("selenium")
from browser import Browser  # noqa: E402  (needs selenium)

REGION = (1, 8, 1, 336)  # first and last column, first and last row
NOISY = (5, 200)


@pytest.fixture
def browser():
    opened = Browser()
    yield opened
    opened.close()


def page_occupancy(browser, key, also="true"):
    """The map the page draws for chip `key`, as [row - 1, column - 1], once its scan has
    ended and the JavaScript condition `also` holds."""
    browser.wait_for(f"window.monitor.occupancyKey === {key!r} && window.monitor.occupancy "
                     f"&& window.monitor.snapshot.selected.key === {key!r} && window.monitor.snapshot.selected.outcome "
                     f"&& ({also})", f"the page showing {key}'s finished scan")
    counts = browser.page("Array.from(window.monitor.occupancy)")
    return numpy.array(counts, numpy.uint32).reshape(336, 80)


def region_mask(first_column, last_column, first_row, last_row):
    mask = numpy.zeros((336, 80), bool)
    mask[first_row - 1:last_row, first_column - 1:last_column] = True
    return mask


def test_a_scan_fills_its_region_and_the_noisy_pixel_raises_an_alarm(start, browser, tmp_path):
    monitor = start(Monitor)
    emulator = start(Emulator, "--noisy-pixel", f"{NOISY[0]}:{NOISY[1]}")
    browser.open(monitor.url)
    browser.wait_for("document.getElementById('connection').textContent === 'live'", "the event stream")
    running = scan(emulator, monitor.endpoint, tmp_path, "--region", "1:8,1:336", "--injections", "20",
                   wait=False)
    key = f"{emulator.board} M1 chip 0"
    browser.wait_for(f"window.monitor.snapshot && window.monitor.snapshot.chips.some(c => c.key === {key!r})",
                     "the chip in the overview")
    browser.screenshot("scan-running")
    assert running.wait(timeout=120) == 0, running.stdout.read()

    occupancy = page_occupancy(browser, key)
    inside = region_mask(*REGION)
    assert (occupancy[inside] >= 20).all(), "a pixel of the scanned region is empty on the page"
    assert occupancy[~inside].sum() == 0, "the page shows hits outside the scanned region"
    assert occupancy[NOISY[1] - 1, NOISY[0] - 1] > 20 * 2

    alarms = browser.wait_for("window.monitor.snapshot.selected.alarms.length && "
                              "window.monitor.snapshot.selected.alarms", "an alarm")
    assert {"rule": "noisy_pixel", "column": NOISY[0], "row": NOISY[1]}.items() <= alarms[0].items()
    shown = browser.page("Array.from(document.querySelectorAll('#alarms li')).map(li => li.textContent)")
    assert any(f"column {NOISY[0]} row {NOISY[1]}" in text for text in shown)
    assert browser.page("document.getElementById('progress-bar').style.width") == "100%"
    assert browser.page("document.getElementById('progress-text').textContent").startswith("complete 100 %")
    browser.screenshot("scan-finished-noisy-pixel")


def test_two_boards_publish_into_one_monitor(start, browser, tmp_path):
    monitor = start(Monitor)
    boards = [start(Emulator), start(Emulator)]
    regions = [("1:4,1:336", (1, 4, 1, 336)), ("41:44,100:200", (41, 44, 100, 200))]
    browser.open(monitor.url)
    folders = [tmp_path / "a", tmp_path / "b"]
    for folder in folders:
        folder.mkdir()
    running = [scan(board, monitor.endpoint, folder, "--region", text, "--injections", "20", wait=False)
               for board, folder, (text, _) in zip(boards, folders, regions)]
    for process in running:
        assert process.wait(timeout=120) == 0, process.stdout.read()

    keys = [f"{board.board} M1 chip 0" for board in boards]
    browser.wait_for(f"window.monitor.snapshot && {sorted(keys)!r}.every(k => "
                     "window.monitor.snapshot.chips.some(c => c.key === k && c.outcome === 'complete'))",
                     "both boards' chips complete in the overview")
    rows = browser.page("Array.from(document.querySelectorAll('#overview tbody tr')).map(r => r.dataset.key)")
    assert sorted(rows) == sorted(keys)
    options = browser.page("Array.from(document.getElementById('chip-select').options).map(o => o.value)")
    assert sorted(options) == sorted(keys)
    for number, (key, (_, region)) in enumerate(zip(keys, regions), start=1):
        browser.driver.execute_script(
            "const s = document.getElementById('chip-select'); s.value = arguments[0];"
            "s.dispatchEvent(new Event('change'));", key)
        occupancy = page_occupancy(browser, key)
        inside = region_mask(*region)
        assert (occupancy[inside] == 20).all() and occupancy[~inside].sum() == 0, key
        browser.screenshot(f"two-boards-board-{number}")


def test_a_publisher_that_comes_goes_and_comes_back(start, browser, tmp_path):
    """The monitor outlives its publishers, and a restarted monitor is found again."""
    port_probe = start(Monitor)
    endpoint = port_probe.endpoint
    port_probe.stop()
    emulator = start(Emulator)
    code, output = scan(emulator, endpoint, tmp_path, "--region", "1:2,1:10", "--injections", "5")
    assert code == 0 and "no monitor connected" in output, output

    monitor = start(Monitor, bind=endpoint)
    browser.open(monitor.url)
    key = f"{emulator.board} M1 chip 0"
    for region, (first_column, last_column) in (("1:2,1:10", (1, 2)), ("11:12,1:10", (11, 12))):
        code, output = scan(emulator, endpoint, tmp_path, "--region", region, "--injections", "5")
        assert code == 0, output
        # The first pixel of this scan's region: lit only once the page has this scan.
        occupancy = page_occupancy(browser, key, f"window.monitor.occupancy[{first_column - 1}] > 0")
        assert occupancy.sum() == (last_column - first_column + 1) * 10 * 5
        assert occupancy[0:10, first_column - 1:last_column].min() == 5
    sources = browser.page("window.monitor.snapshot.sources")
    assert len(sources) == 2 and all(s["gaps"] == 0 for s in sources)


def test_a_result_file_replays_step_by_step_then_its_final_map(start, browser, tmp_path):
    emulator = start(Emulator)
    code, output = scan(emulator, None, tmp_path, "--region", "1:16,1:336", "--mask-steps", "8", "--injections",
                        "3")
    assert code == 0, output
    monitor = start(Monitor, "--replay", str(tmp_path / "digital.h5"), "--speed", "4")
    browser.open(monitor.url)
    seen = set()
    for _ in range(200):
        fraction = browser.wait_for("window.monitor.snapshot && window.monitor.snapshot.selected && "
                                    "[window.monitor.snapshot.selected.fraction]", "the replay")[0]
        seen.add(round(fraction, 2))
        if fraction == 1.0:
            break
        time.sleep(0.05)
    assert len(seen - {0.0, 1.0}) >= 1, f"no step shown between start and end: {seen}"
    key = browser.page("window.monitor.snapshot.selected.key")
    occupancy = page_occupancy(browser, key)
    inside = region_mask(1, 16, 1, 336)
    assert (occupancy[inside] == 3).all() and occupancy[~inside].sum() == 0
    browser.screenshot("replay-finished")


def test_a_run_file_replays_flush_by_flush_into_every_chips_panels(start, browser, tmp_path):
    path = tmp_path / "run.h5"
    synthetic_run(path, "--chips", "3", "--triggers", "20000", "--flush-ms", "5", "--electrons-per-tot", "1500")
    with h5py.File(path, "r", swmr=True) as f:
        flushes = len(f["rates"])
        stored = {name: f["histograms"][name][()] for name in
                  ("occupancy", "cluster_size", "cluster_charge", "tot", "relative_bcid", "lv1id")}
    assert flushes >= 3, "the run needs several flushes to show it filling"
    monitor = start(Monitor, "--replay", str(path), "--speed", "4")
    browser.open(monitor.url)
    keys = [f"replay run.h5 M0 chip {channel}" for channel in range(3)]

    # While it plays, chip 0's hits grow flush by flush.
    seen = set()
    for _ in range(400):
        hits = browser.wait_for("window.monitor.snapshot && window.monitor.snapshot.selected && "
                                "[window.monitor.snapshot.selected.hits]", "the replay")[0]
        seen.add(hits)
        if browser.page("window.monitor.snapshot.selected.outcome"):
            break
        time.sleep(0.05)
    assert len(seen - {0, int(stored["occupancy"][0].sum())}) >= 1, f"no flush shown before the end: {seen}"

    for channel, key in enumerate(keys):
        browser.driver.execute_script(
            "const s = document.getElementById('chip-select'); s.value = arguments[0];"
            "s.dispatchEvent(new Event('change'));", key)
        occupancy = page_occupancy(browser, key)
        assert numpy.array_equal(occupancy, stored["occupancy"][channel]), key
        assert occupancy.sum() > 0
        histograms = browser.page("window.monitor.snapshot.selected.histograms")
        # The page's bins: cluster sizes and ToT from 1, the others as the file keeps them.
        expected = {"cluster_size": stored["cluster_size"][channel][1:], "tot": stored["tot"][channel][1:],
                    "cluster_charge": stored["cluster_charge"][channel],
                    "relative_bcid": stored["relative_bcid"][channel], "lv1id": stored["lv1id"][channel]}
        for name, counts in expected.items():
            assert numpy.array_equal(numpy.array(histograms[name]["counts"]), counts), (key, name)
        assert browser.page("window.monitor.snapshot.selected.outcome") == "complete"
        assert len(browser.page("window.monitor.snapshot.selected.rates")) == flushes
    browser.screenshot("run-replay-finished")
