#!/usr/bin/env python3
"""Per-event overhead of profile functions on a call-heavy workload (recursive fib).

Prints, for each way of profiling, the time per event above the bare run, and the ratios of
the module's callback to the floor of any pybind11-bound profile function. A measurement, not
a test: nothing is asserted.

    python3 benchmarks/profiler_bench.py [--rounds N] [--depth N]

Needs the build (ZORVIK_BUILD_DIR, default ./build): the module, the stand-in runtime, and
the no-op module of benchmarks/profiler_noop.
"""

import argparse
import cProfile
import gc
import os
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("ZORVIK_BUILD_DIR", ROOT / "build")).resolve()
sys.path[:0] = [str(BUILD / "python"), str(BUILD / "benchmarks" / "python"),
                str(ROOT / "standins" / "tracing-runtime"), str(ROOT / "standins" / "python-package")]

import libpyzorvik  # noqa: E402
import profiler_noop  # noqa: E402
import zorvik_standin  # noqa: E402
from libpyzorvik import profiler  # noqa: E402


def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def fib_calls(n):
    a, b = 1, 1  # calls(0), calls(1)
    for _ in range(n - 1):
        a, b = b, a + b + 1
    return b if n > 0 else a


def python_noop(frame, event, arg):
    pass


def with_setprofile(hook):
    def run(depth):
        sys.setprofile(hook)
        fib(depth)
        sys.setprofile(None)
    return run


def with_cprofile(depth):
    prof = cProfile.Profile()
    prof.enable()
    fib(depth)
    prof.disable()


def with_labels(include_filename_and_line):
    def configure():
        profiler.config.include_filename = include_filename_and_line
        profiler.config.include_line = include_filename_and_line
    return configure


def bare(depth):
    fib(depth)


MODES = [
    # name, run, configure before each run
    ("bare run", bare, None),
    ("pure-Python no-op hook", with_setprofile(python_noop), None),
    ("pybind11 no-op hook (floor)", with_setprofile(profiler_noop.profiler_function), None),
    ("cProfile", with_cprofile, None),
    ("profiler_function, default", with_setprofile(profiler.profiler_function), with_labels(False)),
    ("profiler_function, file+line", with_setprofile(profiler.profiler_function), with_labels(True)),
]


def measure(rounds, depth):
    times = {name: [] for name, _, _ in MODES}
    for _ in range(rounds):
        for name, run, configure in MODES:
            if configure:
                configure()
            zorvik_standin.clear()
            gc.collect()
            gc.disable()
            start = time.perf_counter_ns()
            run(depth)
            times[name].append(time.perf_counter_ns() - start)
            gc.enable()
    return {name: min(values) for name, values in times.items()}, times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--depth", type=int, default=25)
    args = parser.parse_args()

    libpyzorvik.initialize(["profiler_bench"])
    profiler.profiler_init()
    events = 2 * fib_calls(args.depth)
    best, _ = measure(args.rounds, args.depth)

    base = best["bare run"]
    per_event = {name: (t - base) / events for name, t in best.items()}
    floor = per_event["pybind11 no-op hook (floor)"]
    print(f"fib({args.depth}): {events} call and return events, best of {args.rounds} rounds")
    print(f"{'':32} {'run ms':>9} {'ns/event over bare':>19} {'x floor':>8}")
    for name, _, _ in MODES:
        extra = "" if name == "bare run" else f"{per_event[name]:19.1f} {per_event[name] / floor:8.2f}"
        print(f"{name:32} {best[name] / 1e6:9.2f} {extra}")
    print(f"ratio default / floor:   {per_event['profiler_function, default'] / floor:.2f} (goal <= 2)")
    print(f"ratio file+line / floor: {per_event['profiler_function, file+line'] / floor:.2f} (goal <= 3)")
    profiler.profiler_finalize()
    libpyzorvik.finalize()


if __name__ == "__main__":
    main()
