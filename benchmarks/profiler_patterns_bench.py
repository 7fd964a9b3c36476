#!/usr/bin/env python3
"""What long pattern lists cost a profiled thread: the CPU time each short-lived thread adds when
it sets or takes a long list and profiles one call, in three situations:

- equal lists in another order: every thread adds the same 600 function patterns, each in an
  order of its own;
- one list past the table's bound: the first thread holds 1,030 patterns, and every new thread
  changes a setting (its lists are looked up again);
- two lists in use: two threads that stay alive hold 600 patterns each, and every new thread takes
  one of the two lists in turn.

Each situation runs in a fresh process, the threads one after another, and prints the mean
process CPU time per thread (the first few threads, which compile the lists, are not counted).
A measurement, not a test: nothing is asserted.

    python3 benchmarks/profiler_patterns_bench.py [--threads N]

Needs the build (ZORVIK_BUILD_DIR, default ./build): the module and the stand-in runtime.
"""

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("ZORVIK_BUILD_DIR", ROOT / "build")).resolve()

PRELUDE = """
import json, random, sys, threading, time
import libpyzorvik
import zorvik_standin
from libpyzorvik import profiler
cfg = profiler.config
zorvik_standin.record_regions(False)
namespace = {}
exec(compile("def f():\\n    return 1\\n", "/src/job.py", "exec"), namespace)
f = namespace["f"]

def profiled():
    sys.setprofile(profiler.profiler_function)
    f()
    sys.setprofile(None)

def per_thread(threads, work, warm=4):
    def run(count):
        for i in range(count):
            t = threading.Thread(target=work, args=(i,)); t.start(); t.join()
    run(warm)
    start = time.process_time()
    run(threads)
    return (time.process_time() - start) / threads

cfg.verbosity  # this thread keeps the process-wide settings
"""

SITUATIONS = {
    "equal lists in another order (600)": """
patterns = ["^never_called_%d$" % i for i in range(600)]
def work(i):
    mine = patterns[:]
    random.Random(i).shuffle(mine)
    cfg.exclude_functions = mine
    profiled()
""",
    "one list past the bound (1,030)": """
cfg.exclude_functions = ["^never_called_%d$" % i for i in range(1030)]
profiled()
def work(i):
    cfg.include_line = True
    profiled()
""",
    "two lists in use (600 each)": """
lists = [["^%s_%d$" % (name, i) for i in range(600)] for name in ("one", "other")]
hold, done = threading.Event(), threading.Event()
def holder(patterns):
    cfg.exclude_functions = patterns
    profiled()
    hold.set()
    done.wait()
holders = [threading.Thread(target=holder, args=(patterns,)) for patterns in lists]
for t in holders:
    hold.clear(); t.start(); hold.wait()
def work(i):
    cfg.exclude_functions = lists[i % 2]
    profiled()
""",
}


def measure(setup, threads):
    code = PRELUDE + setup + f"\nprint(json.dumps(per_thread({threads}, work)))\ndone.set() if 'done' in globals() else None\n"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(BUILD / "python"), str(ROOT / "standins" / "tracing-runtime"), str(ROOT / "standins" / "python-package")]))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=40)
    args = parser.parse_args()
    print(f"process CPU time per thread, mean of {args.threads} threads ({BUILD})")
    for title, setup in SITUATIONS.items():
        print(f"{title:40} {measure(setup, args.threads) * 1e3:8.2f} ms")


if __name__ == "__main__":
    main()
