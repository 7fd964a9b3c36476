#!/usr/bin/env python3
"""Time and peak memory of the coverage list operations and files at 100,000 and 1,000,000
records, with rapidjson alone on the same file as the baseline of saving and loading.

Peak memory is the growth of the resident set above its size when the operation starts (the
kernel's high-water mark is reset first). A measurement, not a test: nothing is asserted.

    python3 benchmarks/coverage_bench.py [--sizes 100000 1000000] [--save-rounds 5]

To compare two builds, run it with each build's ZORVIK_BUILD_DIR in turn, several times
(interleaved rounds), and compare the medians.

Needs the build (ZORVIK_BUILD_DIR, default ./build): the module and coverage-json-bench.
"""

import argparse
import ctypes
import gc
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("ZORVIK_BUILD_DIR", ROOT / "build")).resolve()
sys.path[:0] = [str(BUILD / "python"), str(ROOT / "standins" / "tracing-runtime")]

import libpyzorvik  # noqa: E402

coverage = libpyzorvik.coverage
LIBC = ctypes.CDLL("libc.so.6")
JSON_BENCH = BUILD / "benchmarks" / "coverage" / "coverage-json-bench"


def status_kib(field):
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field):
            return int(line.split()[1])
    return 0


def measure(func):
    """Runs func once; returns its result, seconds and peak MiB above the starting RSS."""
    gc.collect()
    LIBC.malloc_trim(0)  # freed memory back to the system, so the window starts clean
    Path("/proc/self/clear_refs").write_text("5")
    start = status_kib("VmRSS:")
    begin = time.perf_counter()
    result = func()
    seconds = time.perf_counter() - begin
    return result, seconds, (status_kib("VmHWM:") - start) / 1024


def records(n, offset=0):
    """n records over 100 modules and 1,000 functions; keys shift with offset, so two lists
    made with offsets half their length apart share half their keys."""
    out = []
    for i in range(offset, offset + n):
        entry = coverage.details()
        entry.count, entry.address, entry.line = i % 7, i, i % 5000
        entry.module, entry.function = f"pkg/module_{i % 100}.py", f"function_{i % 1000}"
        entry.source = f"function_{i % 1000}(a, b, *args, **kwargs)"
        out.append(entry)
    return out


def row(name, n, seconds, peak, extra=""):
    print(f"{name:<24}{n:>10,}{seconds:>11.3f}{peak:>12.1f}  {extra}")


def bench(n, workdir, rounds):
    first, second = records(n), records(n, offset=n // 2)
    merged, seconds, peak = measure(lambda: coverage.concat(first, second))
    row("concat", n, seconds, peak, f"-> {len(merged):,} records")
    del merged

    summary, seconds, peak = measure(lambda: coverage.get_summary(first))
    row("get_summary", n, seconds, peak, f"-> size {summary.size:,}")

    _, seconds, peak = measure(lambda: coverage.get_top(first, 10))
    row("get_top (n=10)", n, seconds, peak)

    path = workdir / f"coverage_{n}.json"
    _, save_s, save_peak = measure(lambda: coverage.save(summary, first, str(path)))
    size_mib = path.stat().st_size / 2**20
    row("save", n, save_s, save_peak, f"{size_mib:.0f} MiB file")
    # an existing file is replaced, which is what a repeated save does
    replacing = [measure(lambda: coverage.save(summary, first, str(path)))[1:]
                 for _ in range(rounds)]
    times = sorted(seconds for seconds, _ in replacing)
    row("save over it (median)", n, statistics.median(times), max(p for _, p in replacing),
        f"{rounds} rounds, fastest {times[0]:.3f} s")
    del first, second
    (_, loaded), load_s, load_peak = measure(lambda: coverage.load(str(path)))
    row("load", n, load_s, load_peak, f"-> {len(loaded):,} records")
    del loaded

    alone = json.loads(subprocess.run([str(JSON_BENCH), str(path)], capture_output=True,
                                      text=True, check=True).stdout)
    row("rapidjson write", n, alone["write_s"], alone["write_peak_mib"],
        f"same text: {alone['same_text']}; save/write time {save_s / alone['write_s']:.1f}x")
    row("rapidjson parse", n, alone["parse_s"], alone["parse_peak_mib"],
        f"load/parse time {load_s / alone['parse_s']:.1f}x")
    path.unlink()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[100_000, 1_000_000])
    parser.add_argument("--save-rounds", type=int, default=5,
                        help="saves over the existing file, timed one by one")
    args = parser.parse_args()
    print(f"{'operation':<24}{'records':>10}{'seconds':>11}{'peak MiB':>12}")
    with tempfile.TemporaryDirectory() as tmp:
        for n in args.sizes:
            bench(n, Path(tmp), args.save_rounds)


if __name__ == "__main__":
    main()
