"""Ways of running a workload under a profile hook, shared by the profiler benchmarks.

Importing it puts the build's modules and the stand-ins on the path (ZORVIK_BUILD_DIR, default
./build).
"""

import cProfile
import gc
import os
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("ZORVIK_BUILD_DIR", ROOT / "build")).resolve()
sys.path[:0] = [str(BUILD / "python"), str(BUILD / "benchmarks" / "python"),
                str(ROOT / "standins" / "tracing-runtime"), str(ROOT / "standins" / "python-package")]


def bare(work):
    work()


def with_setprofile(hook):
    def run(work):
        sys.setprofile(hook)
        work()
        sys.setprofile(None)
    return run


def with_cprofile(work):
    prof = cProfile.Profile()
    prof.enable()
    work()
    prof.disable()


def count_events(work):
    """The profile events one run of `work` gives."""
    events = 0

    def count(frame, event, arg):
        nonlocal events
        events += 1
    sys.setprofile(count)
    work()
    sys.setprofile(None)
    return events


def timed(run, work):
    """The thread's CPU time, in ns, of `run(work)`, with the collector kept out of it."""
    gc.collect()
    gc.disable()
    start = time.thread_time_ns()
    run(work)
    elapsed = time.thread_time_ns() - start
    gc.enable()
    return elapsed
