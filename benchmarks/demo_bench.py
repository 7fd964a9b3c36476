#!/usr/bin/env python3
"""CPU time of a profiled run of a CPU-heavy script (a million Python calls): scripts/demo against
`python3 -m cProfile`, with the plain run as the base. The runs are interleaved, round after
round, and each is measured by the CPU time (user and system) of the processes it started, so
that other work on the machine counts less. A measurement, not a test: nothing is asserted.

    python3 benchmarks/demo_bench.py [--rounds N] [--calls N]

Needs the build for this interpreter (scripts/demo makes it on its first run, which is done
once before the rounds).
"""

import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

SCRIPT = """
import sys

def leaf(n):
    return n * 2 + 1

def middle(n):
    return leaf(n) - leaf(n - 1)

def work(calls):
    total = 0
    for n in range(calls // 3):
        total += middle(n)
    return total

print(work(int(sys.argv[1])))
"""


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def cpu_of(argv):
    before = children_cpu()
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return children_cpu() - before


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--calls", type=int, default=1_000_000)
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        script = os.path.join(folder, "calls.py")
        Path(script).write_text(SCRIPT)
        # scripts/demo as its first line starts it, on this interpreter
        demo = [sys.executable, "-I", "-S", str(ROOT / "scripts" / "demo")]
        runs = {
            "plain": [sys.executable, script, str(options.calls)],
            "scripts/demo": [*demo, script, str(options.calls)],
            "python3 -m cProfile": [sys.executable, "-m", "cProfile", script, str(options.calls)],
        }
        subprocess.run([*demo, script, "3"], check=True, capture_output=True)  # builds if needed
        times = {name: [] for name in runs}
        for _ in range(options.rounds):
            for name, argv in runs.items():
                times[name].append(cpu_of(argv))
    print(f"{options.calls} calls, {options.rounds} rounds, CPU seconds of the processes; "
          "added: over the plain run; ratios against python3 -m cProfile (goal: <= 1.00)")
    for label, pick in (("median", statistics.median), ("fastest", min)):
        base = pick(times["plain"])
        cprofile = pick(times["python3 -m cProfile"])
        print(f" {label} round:")
        for name, values in times.items():
            value = pick(values)
            line = f"  {name:22} {value:7.3f} s"
            if name != "plain":
                line += (f"  added {value - base:6.3f} s ({(value - base) / (cprofile - base):4.2f}x)"
                         f"  whole run {value / cprofile:4.2f}x")
            print(line)


if __name__ == "__main__":
    main()
