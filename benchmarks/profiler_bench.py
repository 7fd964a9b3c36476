#!/usr/bin/env python3
"""Per-event overhead of the profile callback, against no-op hooks, cProfile and yappi.

Two workloads: a call-heavy toy (recursive fib) and real standard-library work (parsing and
unparsing a module's source, diffing it, wrapping text). For each way of profiling it prints
the time added per event over the bare run and its ratio to cProfile's, all measured in one
process with the runs interleaved. The callback's own cost is taken with the stand-in runtime
receiving its region calls without recording them; the same runs with the stand-in's recording
follow. Times are the thread's CPU time, so that other work on the machine counts less. A
measurement, not a test: nothing is asserted.

    python3 benchmarks/profiler_bench.py [--rounds N] [--depth N] [--count-allocations]

With --count-allocations it runs again with an allocator-call counter preloaded and prints the
calls of the C allocator per event, after a warm-up run, next to a no-op hook's.

Needs the build (ZORVIK_BUILD_DIR, default ./build): the module, the stand-in runtime, and the
benchmark modules of benchmarks/profiler_noop and benchmarks/malloc_count. yappi is used when
it is installed.
"""

import argparse
import ast
import ctypes
import difflib
import os
import subprocess
import sys
import textwrap
from pathlib import Path

from profiling_runs import BUILD, bare, count_events, timed, with_cprofile, with_setprofile

import libpyzorvik  # noqa: E402
import profiler_noop  # noqa: E402
import zorvik_standin  # noqa: E402
from libpyzorvik import profiler  # noqa: E402

COUNTER = BUILD / "benchmarks" / "lib" / "libmalloc_count.so"

try:
    import yappi
except ImportError:
    yappi = None


def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


SOURCE = Path(difflib.__file__).read_text()


def stdlib_work():
    text = ast.unparse(ast.parse(SOURCE))
    diff = difflib.unified_diff(SOURCE.splitlines()[:400], text.splitlines()[:400], lineterm="")
    return textwrap.fill(" ".join(diff), width=70)


def python_noop(frame, event, arg):
    pass


def with_yappi(work):
    yappi.start(builtins=True)
    work()
    yappi.stop()
    yappi.clear_stats()


def callback(file_and_line, recording, arguments=False):
    def configure():
        profiler.config.include_filename = file_and_line
        profiler.config.include_line = file_and_line
        profiler.config.include_args = arguments
        zorvik_standin.record_regions(recording)
    return configure


DEFAULT = "callback, default"
FILE_LINE = "callback, file+line"
ARGS = "callback, include_args"
RECORDED = " + stand-in recording"
FLOOR = "fast-call no-op hook (floor)"
OURS = with_setprofile(profiler.profiler_function)
MODES = [
    # name, run, configure before each run
    ("bare run", bare, None),
    (FLOOR, with_setprofile(profiler_noop.fastcall_function), None),
    ("pybind11 no-op hook", with_setprofile(profiler_noop.profiler_function), None),
    ("pure-Python no-op hook", with_setprofile(python_noop), None),
    ("cProfile", with_cprofile, None),
] + ([("yappi", with_yappi, None)] if yappi else []) + [
    (DEFAULT, OURS, callback(False, False)),
    (FILE_LINE, OURS, callback(True, False)),
    (ARGS, OURS, callback(False, False, arguments=True)),
    (DEFAULT + RECORDED, OURS, callback(False, True)),
    (FILE_LINE + RECORDED, OURS, callback(True, True)),
]


def timed_clear(run, work):
    zorvik_standin.clear()
    return timed(run, work)


def measure(work, rounds):
    times = {name: [] for name, _, _ in MODES}
    for _ in range(rounds):
        for name, run, configure in MODES:
            if configure:
                configure()  # a setting drops the cached outcomes: each run starts cold
            times[name].append(timed_clear(run, work))
    return {name: min(values) for name, values in times.items()}


def report(title, work, rounds):
    events = count_events(work)
    best = measure(work, rounds)
    added = {name: (t - best["bare run"]) / events for name, t in best.items()}
    cprofile = added["cProfile"]
    print(f"{title}: {events} events, best of {rounds} rounds")
    print(f"{'':40} {'CPU ms':>9} {'ns/event added':>15} {'x cProfile':>11}")
    for name, _, _ in MODES:
        extra = "" if name == "bare run" else f"{added[name]:15.1f} {added[name] / cprofile:11.2f}"
        print(f"{name:40} {best[name] / 1e6:9.2f} {extra}")
    for suffix in ("", RECORDED):
        default, file_line = added[DEFAULT + suffix], added[FILE_LINE + suffix]
        print(f"{'callback' + suffix + ':':32} default / cProfile {default / cprofile:.2f} (goal <= 1, "
              f"aim 0.8), file+line / default {file_line / default:.2f} (goal <= 1.1)")
    print(f"{'include_args:':32} / cProfile {added[ARGS] / cprofile:.2f}")
    print()


def allocation_counter():
    """Reads the preloaded counter: all calls, and those with the module's or the stand-in
    runtime's code on the stack."""
    lib = ctypes.CDLL(None)
    lib.malloc_count.restype = lib.malloc_count_watched.restype = ctypes.c_ulong
    lib.malloc_count_watch.argtypes = [ctypes.c_void_p]
    module = ctypes.CDLL(libpyzorvik.__file__).PyInit_libpyzorvik
    runtime = ctypes.CDLL("libzorvik-dl.so.1").zorvik_push_category_region_python
    watched = [lib.malloc_count_watch(ctypes.cast(fn, ctypes.c_void_p)) for fn in (module, runtime)]
    return lambda: [lib.malloc_count()] + [lib.malloc_count_watched(i) for i in watched]


def count_allocations(title, work, counter):
    events = count_events(work)
    print(f"{title}: C allocator calls in a second run (the first fills the caches)")
    print(f"{'':40} {'per event':>10} {'in module':>10} {'in runtime':>10}")
    for name, run, configure in MODES:
        if name not in (FLOOR, DEFAULT + RECORDED, FILE_LINE + RECORDED):
            continue
        if configure:
            configure()
        timed_clear(run, work)
        zorvik_standin.clear()  # keeps the record's capacity
        before = counter()
        timed_clear(run, work)
        total, module, runtime = (after - start for after, start in zip(counter(), before))
        print(f"{name:40} {total / events:10.4f} {module:10} {runtime:10}")
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--depth", type=int, default=25)
    parser.add_argument("--count-allocations", action="store_true",
                        help="run again with the allocator-call counter preloaded")
    parser.add_argument("--counted", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()

    workloads = [(f"fib({args.depth})", lambda: fib(args.depth)),
                 ("standard library (ast, difflib, textwrap)", stdlib_work)]
    libpyzorvik.initialize(["profiler_bench"])
    profiler.profiler_init()
    stdlib_work()  # imports and caches of the workload itself are not measured
    counter = allocation_counter() if args.counted else None
    for title, work in workloads:
        if counter:
            count_allocations(title, work, counter)
        else:
            report(title, work, args.rounds)
    profiler.profiler_finalize()
    libpyzorvik.finalize()

    if args.count_allocations and not args.counted:
        env = dict(os.environ, LD_PRELOAD=str(COUNTER))
        subprocess.run([sys.executable, __file__, "--counted", "--depth", str(args.depth)],
                       env=env, check=True)


if __name__ == "__main__":
    main()
