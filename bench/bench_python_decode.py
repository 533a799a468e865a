#!/usr/bin/python3
"""decode_records() through Python on 10 million records, beside the C++ batch
decoder's rows for as many records (bench_record_batch, BM_RowsTenMillion) in
the same run, both per second of processor time (Google Benchmark's
default), so that a neighbour's load moves them less. Prints rows of
bench/results.md's table; bench/run-all appends them there.

Usage: PYTHONPATH=build/default/python bench/bench_python_decode.py [BUILD_DIR] [REPETITIONS]
"""
import json
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import fei4readout

RECORDS = 10_000_000


def record_mix(count, seed=20131):
    """Shuffled like the C++ benchmarks' stream: 85 % hits, 10 % data headers,
    3 % service records, 2 % value records, the other bits random."""
    rng = np.random.default_rng(seed)
    words = np.empty(count, np.uint32)
    kind = rng.choice(4, size=count, p=[0.85, 0.10, 0.03, 0.02])
    column = rng.integers(1, 81, count, dtype=np.uint32)
    row = rng.integers(1, 337, count, dtype=np.uint32)
    low = rng.integers(0, 1 << 16, count, dtype=np.uint32)
    words[:] = (column << 17) | (row << 8) | (low & 0xFF)
    for k, first_byte in ((1, 0xE9), (2, 0xEF), (3, 0xEC)):
        words[kind == k] = (first_byte << 16) | low[kind == k]
    return np.stack([(words >> 16) & 0xFF, (words >> 8) & 0xFF, words & 0xFF], axis=1).astype(np.uint8).reshape(-1)


def python_rate(data, repetitions, out=None):
    times = []
    for _ in range(repetitions):
        start = time.process_time()
        rows = fei4readout.decode_records(data, out=out)
        times.append(time.process_time() - start)
        del rows
    return RECORDS / statistics.median(times)


def cpp_rate(build, repetitions):
    program = pathlib.Path(build) / "bench" / "bench_record_batch"
    with tempfile.TemporaryDirectory() as folder:
        report = pathlib.Path(folder) / "report.json"
        subprocess.run([str(program), "--benchmark_filter=BM_RowsTenMillion$", f"--benchmark_out={report}",
                        "--benchmark_out_format=json", f"--benchmark_repetitions={repetitions}",
                        "--benchmark_report_aggregates_only=true"],
                       check=True, capture_output=True, timeout=600)
        entries = json.loads(report.read_text())["benchmarks"]
    for entry in entries:
        if entry.get("aggregate_name") == "median":
            return entry["items_per_second"]
    raise RuntimeError("bench_record_batch gave no median")


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/default"
    repetitions = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    data = record_mix(RECORDS)
    fresh = python_rate(data, repetitions)
    reused = python_rate(data, repetitions, out=np.empty(RECORDS, fei4readout.RECORD_DTYPE))
    reference = cpp_rate(build, repetitions)
    for what, ours in (("into a new NumPy array", fresh), ("into a reused array (out=)", reused)):
        print(f"| decode_records through Python, 10 M records {what}, against the C++ rows of as many"
              f" | {ours / 1e6:.0f} M records/s | {reference / 1e6:.0f} M records/s | {ours / reference:.3g} |  |  |")


if __name__ == "__main__":
    main()
