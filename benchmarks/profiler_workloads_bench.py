#!/usr/bin/env python3
"""Time the profile callback adds per event over real workloads, against an empty C profile
function and cProfile measured in the same run.

Ten workloads of the standard library, each run bare, under the fast-call no-op hook (the
floor: an empty C function installed with sys.setprofile), under cProfile and under the
callback, with the rounds interleaved and the thread's CPU time taken; the stand-in runtime
receives the region calls without recording them, so that only the callback is timed. Prints the
time added per event and the ratios against the floor (goal <= 1.15) and against cProfile (goal
<= 1.0 for every workload). A measurement, not a test: nothing is asserted.

    python3 benchmarks/profiler_workloads_bench.py [--rounds N] [--instructions]

With --instructions it also counts, under callgrind, the instructions each way of profiling
adds per event (one run per workload and way; slow).

Needs the build (ZORVIK_BUILD_DIR, default ./build): the module, the stand-in runtime and the
benchmark module of benchmarks/profiler_noop.
"""

import argparse
import ast
import copy
import dataclasses
import difflib
import email
import fractions
import functools
import gc
import io
import json
import os
import pprint
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
import tokenize
from pathlib import Path

from profiling_runs import bare, count_events, timed, with_cprofile
from profiling_runs import with_setprofile as with_hook

import libpyzorvik  # noqa: E402
import profiler_noop  # noqa: E402
import zorvik_standin  # noqa: E402
from libpyzorvik import profiler  # noqa: E402

SOURCE = Path(difflib.__file__).read_text()
LINES = SOURCE.splitlines()


def parse_and_unparse():
    ast.unparse(ast.parse(SOURCE))


def diff_texts():
    list(difflib.unified_diff(LINES[:600], sorted(LINES[:600]), lineterm=""))


def wrap_text():
    textwrap.fill(SOURCE[:60000], width=70)


DOCUMENT = {"items": [{"id": i, "name": f"item {i}", "tags": ["a", "b"], "price": i * 1.5}
                      for i in range(1500)]}


class Encoder(json.JSONEncoder):
    def default(self, o):
        return super().default(o)


def json_round_trip():
    json.loads(json.dumps(DOCUMENT, cls=Encoder, indent=1), object_hook=lambda d: d)


WORDS = SOURCE.split()[:8000]


def sort_with_keys():
    sorted(WORDS, key=lambda w: (len(w), w))
    sorted(WORDS, key=functools.cmp_to_key(lambda a, b: (a > b) - (a < b)))


@dataclasses.dataclass
class Point:
    x: int
    y: list


POINTS = [Point(i, [i, {"k": i}]) for i in range(1200)]


def deep_copy():
    copy.deepcopy(POINTS)


def tokenize_source():
    list(tokenize.generate_tokens(io.StringIO(SOURCE).readline))


def fraction_statistics():
    values = [fractions.Fraction(i, i + 1) for i in range(1, 800)]
    statistics.mean(values)
    statistics.median(values)


MESSAGE = "\n".join([f"X-Header-{i}: value {i}" for i in range(200)] +
                    ["Subject: test", "", "body " * 200])


def parse_email():
    for _ in range(20):
        message = email.message_from_string(MESSAGE)
        message.items()


NESTED = [{"level": i, "children": [{"leaf": j, "data": list(range(5))} for j in range(8)]}
          for i in range(150)]


def pretty_print():
    pprint.pformat(NESTED, width=60)


WORKLOADS = {
    "ast parse and unparse": parse_and_unparse,
    "difflib unified diff": diff_texts,
    "textwrap fill": wrap_text,
    "json round trip with hooks": json_round_trip,
    "sort with key functions": sort_with_keys,
    "deepcopy of dataclasses": deep_copy,
    "tokenize a module": tokenize_source,
    "fractions and statistics": fraction_statistics,
    "email parsing": parse_email,
    "pprint of nested data": pretty_print,
}


MODES = {
    "bare": bare,
    "floor": with_hook(profiler_noop.fastcall_function),
    "cProfile": with_cprofile,
    "callback": with_hook(profiler.profiler_function),
}


def start_profiling():
    libpyzorvik.initialize(["profiler_workloads_bench"])
    profiler.profiler_init()
    zorvik_standin.record_regions(False)
    for work in WORKLOADS.values():
        work()  # imports and caches of the workloads themselves are not measured
        with_hook(profiler.profiler_function)(work)  # nor the callback's first look at each function


def measure(rounds):
    print(f"ns added per event, best of {rounds} interleaved rounds (thread CPU time)")
    print(f"{'':28} {'events':>8} {'floor':>7} {'cProfile':>9} {'callback':>9} "
          f"{'/ floor':>8} {'/ cProfile':>11}")
    ratios = []
    for title, work in WORKLOADS.items():
        events = count_events(work)
        times = {name: [] for name in MODES}
        for _ in range(rounds):
            for name, run in MODES.items():
                times[name].append(timed(run, work))
        best = {name: min(values) for name, values in times.items()}
        added = {name: (best[name] - best["bare"]) / events for name in MODES}
        floor, cprofile = added["callback"] / added["floor"], added["callback"] / added["cProfile"]
        ratios.append((floor, cprofile))
        print(f"{title:28} {events:8} {added['floor']:7.1f} {added['cProfile']:9.1f} "
              f"{added['callback']:9.1f} {floor:8.2f} {cprofile:11.2f}")
    print(f"callback / floor: {min(r[0] for r in ratios):.2f} to {max(r[0] for r in ratios):.2f}, "
          f"mean {statistics.mean(r[0] for r in ratios):.2f} (goal <= 1.15)")
    print(f"callback / cProfile: worst {max(r[1] for r in ratios):.2f} (goal <= 1.0 for every workload)")


def instructions_child(mode, title):
    """Runs one workload once in one way, with callgrind collecting only around it."""
    start_profiling()
    run, work = MODES[mode], WORKLOADS[title]
    gc.disable()
    subprocess.run(["callgrind_control", "--instr=on", str(os.getpid())], check=True,
                   capture_output=True)
    run(work)
    subprocess.run(["callgrind_control", "--instr=off", str(os.getpid())], check=True,
                   capture_output=True)


def instructions(mode, title, folder):
    out = Path(folder) / "callgrind.out"
    subprocess.run(["valgrind", "--tool=callgrind", "--instr-atstart=no", f"--callgrind-out-file={out}",
                    sys.executable, __file__, "--child", mode, title], check=True, capture_output=True)
    with open(out) as data:
        return next(int(line.split()[1]) for line in data if line.startswith("totals:"))


def count_instructions():
    print("instructions added per event (callgrind, one run each)")
    print(f"{'':28} {'floor':>7} {'cProfile':>9} {'callback':>9} {'/ floor':>8}")
    with tempfile.TemporaryDirectory() as folder:
        for title, work in WORKLOADS.items():
            events = count_events(work)
            counts = {mode: instructions(mode, title, folder) for mode in MODES}
            added = {mode: (counts[mode] - counts["bare"]) / events for mode in MODES}
            print(f"{title:28} {added['floor']:7.0f} {added['cProfile']:9.0f} {added['callback']:9.0f} "
                  f"{added['callback'] / added['floor']:8.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--instructions", action="store_true", help="also count instructions under callgrind")
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        instructions_child(*args.child)
        return
    start_profiling()
    measure(args.rounds)
    if args.instructions:
        if not shutil.which("valgrind"):
            sys.exit("valgrind is not installed")
        print()
        count_instructions()


if __name__ == "__main__":
    main()
