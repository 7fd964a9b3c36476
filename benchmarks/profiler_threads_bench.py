#!/usr/bin/env python3
"""Thread start, new functions, memory after ended threads and freed code, and many hot
functions, for the profile callback.

Measurements, each in fresh processes, with the stand-in runtime counting its region calls
without recording them:

- thread start: short-lived threads, one after another, each calling 300 distinct functions once
  under threading.setprofile(profiler_function), against the same threads each enabling a
  cProfile profiler of its own; the process CPU time added per thread over unprofiled threads,
  with the default patterns and with 200 unanchored file patterns and 50 unanchored function
  patterns more, set in the first thread before any other thread starts (interleaved rounds,
  minimum);
- new functions: the thread CPU time the first profiled call of a new function adds, with 200
  unanchored file patterns against the default patterns;
- memory: the resident size gained over 1,000 and 20,000 profiled threads that each recursed to
  depth 1,000 and ended, and over 100,000 code objects created, profiled and freed (after a first
  round of as many);
- hot functions: the thread CPU time added per event by the callback, and by cProfile, while
  20,000 and 80,000 distinct functions are called round after round (the first round fills the
  caches and is not measured).

A measurement, not a test: nothing is asserted.

    python3 benchmarks/profiler_threads_bench.py [--rounds N] [--threads N]

Needs the build (ZORVIK_BUILD_DIR, default ./build): the module and the stand-in runtime.
"""

import argparse
import cProfile
import gc
import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("ZORVIK_BUILD_DIR", ROOT / "build")).resolve()
sys.path[:0] = [str(BUILD / "python"), str(ROOT / "standins" / "tracing-runtime"),
                str(ROOT / "standins" / "python-package")]

import libpyzorvik  # noqa: E402
import zorvik_standin  # noqa: E402
from libpyzorvik import profiler  # noqa: E402

# Functions compiled under an ordinary file name, so that the default patterns let them through.
BENCH_FILE = "/bench/workload.py"


def define(source):
    namespace = {}
    exec(compile(source, BENCH_FILE, "exec"), namespace)
    return namespace


WORK = define("""
def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)

def dive(n):
    return 0 if n == 0 else dive(n - 1) + 1

def call_all(functions):
    for fn in functions:
        fn()
""")

# 300 distinct functions that every thread of the thread-start measurement calls once.
DISTINCT = define("".join(f"def g{i}():\n    return {i}\n" for i in range(300)))
DISTINCT_FUNCTIONS = [DISTINCT[f"g{i}"] for i in range(300)]


def user_patterns(files, functions):
    """Patterns as users write them: unanchored, none of them matching the workload."""
    return ([f"vendor{i}/.*[.]py$" for i in range(files)],
            [f"_helper_{i}" for i in range(functions)])


def start_profiling():
    libpyzorvik.initialize(["profiler_threads_bench"])
    profiler.profiler_init()  # this thread keeps the process-wide configuration
    zorvik_standin.record_regions(False)


# --- thread start --------------------------------------------------------------------------

def plain_thread():
    WORK["call_all"](DISTINCT_FUNCTIONS)


def cprofile_thread():
    prof = cProfile.Profile()
    prof.enable()
    WORK["call_all"](DISTINCT_FUNCTIONS)
    prof.disable()


def run_threads(target, count):
    for _ in range(count):
        thread = threading.Thread(target=target)
        thread.start()
        thread.join()


def threads_child(threads, rounds, extra_patterns):
    start_profiling()
    if extra_patterns:
        files, functions = user_patterns(200, 50)
        profiler.config.exclude_modules = files
        profiler.config.exclude_functions = functions
    modes = {
        "bare": lambda: run_threads(plain_thread, threads),
        "cProfile": lambda: run_threads(cprofile_thread, threads),
        "callback": lambda: run_threads(plain_thread, threads),
    }
    times = {name: [] for name in modes}
    for _ in range(rounds):
        for name, run in modes.items():
            threading.setprofile(profiler.profiler_function if name == "callback" else None)
            gc.collect()
            start = time.process_time_ns()
            run()
            times[name].append(time.process_time_ns() - start)
            threading.setprofile(None)
    best = {name: min(values) for name, values in times.items()}
    return {name: (best[name] - best["bare"]) / threads / 1e3 for name in ("cProfile", "callback")}


# --- memory after ended threads --------------------------------------------------------------

def resident_kib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))


def memory_child(threads, depth):
    start_profiling()
    sys.setrecursionlimit(depth + 100)
    dive = WORK["dive"]

    def deep():
        dive(depth)

    threading.setprofile(profiler.profiler_function)
    run_threads(deep, 50)  # the allocator's arenas and the interpreter's caches settle
    before = resident_kib()
    run_threads(deep, threads)
    return {"growth_mib": (resident_kib() - before) / 1024}


def new_functions_child(functions, rounds, extra_patterns):
    start_profiling()
    if extra_patterns:
        profiler.config.exclude_modules = user_patterns(200, 0)[0]
    template = DISTINCT["g0"].__code__
    call_all = WORK["call_all"]

    def fresh():
        return [type(DISTINCT["g0"])(template.replace(co_name=f"n{i}"), {}) for i in range(functions)]

    def bare():
        fns = fresh()
        start = time.thread_time_ns()
        call_all(fns)
        return time.thread_time_ns() - start

    def profiled():
        fns = fresh()
        sys.setprofile(profiler.profiler_function)
        start = time.thread_time_ns()
        call_all(fns)
        elapsed = time.thread_time_ns() - start
        sys.setprofile(None)
        return elapsed

    profiled()
    times = {"bare": [], "callback": []}
    for _ in range(rounds):
        gc.collect()
        gc.disable()
        times["bare"].append(bare())
        times["callback"].append(profiled())
        gc.enable()
    best = {name: min(values) for name, values in times.items()}
    return {"callback": (best["callback"] - best["bare"]) / functions}


def code_memory_child(functions):
    start_profiling()
    template = DISTINCT["g0"].__code__
    call_all = WORK["call_all"]

    def burst():
        fns = [type(DISTINCT["g0"])(template.replace(co_name=f"c{i}"), {}) for i in range(functions)]
        sys.setprofile(profiler.profiler_function)
        call_all(fns)
        sys.setprofile(None)

    burst()
    gc.collect()
    before = resident_kib()
    burst()
    gc.collect()
    return {"growth_mib": (resident_kib() - before) / 1024}


# --- many hot functions ----------------------------------------------------------------------

def hot_child(functions, rounds):
    start_profiling()
    source = "".join(f"def f{i}():\n    return {i}\n" for i in range(functions))
    namespace = define(source)
    hot = [namespace[f"f{i}"] for i in range(functions)]
    call_all = WORK["call_all"]
    events = 2 * functions + 2

    def with_callback():
        sys.setprofile(profiler.profiler_function)
        call_all(hot)
        sys.setprofile(None)

    def with_cprofile():
        prof = cProfile.Profile()
        prof.enable()
        call_all(hot)
        prof.disable()

    modes = {"bare": lambda: call_all(hot), "cProfile": with_cprofile, "callback": with_callback}
    with_callback()  # fills the caches
    times = {name: [] for name in modes}
    for _ in range(rounds):
        for name, run in modes.items():
            gc.collect()
            gc.disable()
            start = time.thread_time_ns()
            run()
            times[name].append(time.thread_time_ns() - start)
            gc.enable()
    best = {name: min(values) for name, values in times.items()}
    return {name: (best[name] - best["bare"]) / events for name in ("cProfile", "callback")}


# --- driver ----------------------------------------------------------------------------------

def child(kind, **kwargs):
    """Runs one measurement in a fresh process; returns what it printed as JSON."""
    args = [sys.executable, __file__, "--child", kind, "--child-args", json.dumps(kwargs)]
    proc = subprocess.run(args, check=True, capture_output=True, text=True)
    return json.loads(proc.stdout.strip().splitlines()[-1])


CHILDREN = {"threads": threads_child, "memory": memory_child, "hot": hot_child,
            "new_functions": new_functions_child, "code_memory": code_memory_child}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--threads", type=int, default=300, help="threads per thread-start round")
    parser.add_argument("--child", choices=CHILDREN, help=argparse.SUPPRESS)
    parser.add_argument("--child-args", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(CHILDREN[args.child](**json.loads(args.child_args))))
        return

    print(f"thread start: CPU us added per thread calling 300 distinct functions once, "
          f"{args.threads} threads a round, best of {args.rounds} rounds")
    print(f"{'':40} {'cProfile':>9} {'callback':>9} {'x cProfile':>11}")
    for extra, name, goal in ((False, "default patterns", 1.0),
                              (True, "+ 200 file and 50 function patterns", 1.2)):
        out = child("threads", threads=args.threads, rounds=args.rounds, extra_patterns=extra)
        ratio = out["callback"] / out["cProfile"]
        print(f"{name:40} {out['cProfile']:9.1f} {out['callback']:9.1f} {ratio:11.2f}  (goal <= {goal})")
    print()

    print(f"new functions: ns the first profiled call of a new function adds, best of {args.rounds} rounds")
    added = {extra: child("new_functions", functions=5000, rounds=args.rounds,
                          extra_patterns=extra)["callback"] for extra in (False, True)}
    print(f"{'default patterns':40} {added[False]:9.0f}")
    print(f"{'+ 200 file patterns':40} {added[True]:9.0f}  x default {added[True] / added[False]:.2f} "
          f"(goal <= 2)")
    print()

    print("memory: resident size gained over ended threads that recursed to depth 1,000")
    for threads in (1000, 20000):
        out = child("memory", threads=threads, depth=1000)
        print(f"{threads:>6} threads {out['growth_mib']:10.1f} MiB  (goal: flat, < 8)")
    out = child("code_memory", functions=100000)
    print(f"100,000 code objects created, profiled and freed, after as many: "
          f"{out['growth_mib']:.1f} MiB (goal: flat, < 8)")
    print()

    print(f"hot functions: ns added per event, best of {args.rounds} rounds after a warm-up round")
    print(f"{'':28} {'cProfile':>9} {'callback':>9} {'x cProfile':>11}")
    per_event = {}
    for functions in (20000, 80000):
        out = child("hot", functions=functions, rounds=args.rounds)
        per_event[functions] = out["callback"]
        print(f"{f'{functions} functions':28} {out['cProfile']:9.1f} {out['callback']:9.1f} "
              f"{out['callback'] / out['cProfile']:11.2f}")
    print(f"80,000 / 20,000 functions: {per_event[80000] / per_event[20000]:.2f} (goal <= 1.5)")


if __name__ == "__main__":
    main()
