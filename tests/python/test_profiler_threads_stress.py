"""Many threads profiling at once, with the runtime pausing and resuming from native threads."""

import textwrap

import pytest

import scenario
from profiler_harness import both_paths  # noqa: F401

STRESS = """
    import json, sys, threading, time
    import libpyzorvik as m, zorvik_standin as rt
    from libpyzorvik import profiler

    THREADS, ROUNDS, RUNTIME_PAUSING = {threads}, {rounds}, {pausing}

    def fib(n):
        return n if n < 2 else fib(n - 1) + fib(n - 2)

    def leaf(i):
        return i * 2

    rounds = [0] * THREADS

    def work(index, start):
        start.wait()
        sys.setprofile(profiler.profiler_function)
        for _ in range(ROUNDS):
            fib(9)
            sorted(range(20), key=leaf)
            rounds[index] += 1
        sys.setprofile(None)

    sys.setswitchinterval(0.0002)  # short slices: pauses and resumes land mid-call everywhere
    m.initialize(["stress"])
    profiler.profiler_init()
    start = threading.Barrier(THREADS + 1)
    workers = [threading.Thread(target=work, args=(i, start)) for i in range(THREADS)]
    for w in workers:
        w.start()
    start.wait()
    runtime_pauses = 0
    # The work is fixed; the runtime pauses and resumes for as long as it lasts.
    while RUNTIME_PAUSING and any(w.is_alive() for w in workers):
        rt.pause(native_thread=True)
        time.sleep(0.0005)
        rt.resume(native_thread=True)
        time.sleep(0.002)
        runtime_pauses += 1
    for w in workers:
        w.join()
    profiler.profiler_finalize()
    m.finalize()

    stacks, pushes, pops, orphan_pops, mismatched = {{}}, 0, 0, 0, 0
    for call in rt.calls():
        if call["call"] == "zorvik_push_category_region_python":
            stacks.setdefault(call["thread"], []).append(call["label"])
            pushes += 1
        elif call["call"] == "zorvik_pop_category_region_python":
            pops += 1
            stack = stacks.setdefault(call["thread"], [])
            if not stack:
                orphan_pops += 1
            elif stack.pop() != call["label"]:
                mismatched += 1
    print(json.dumps({{"threads": len(stacks), "pushes": pushes, "pops": pops,
                      "orphan_pops": orphan_pops, "mismatched": mismatched,
                      "left_open": sum(len(s) for s in stacks.values()),
                      "rounds": sum(rounds), "runtime_pauses": runtime_pauses}}))
"""


THREADS, ROUNDS = 16, 30


@pytest.mark.parametrize("runtime_pausing", [False, True], ids=["no-runtime-pause", "runtime-pausing"])
def test_threads_push_and_pop_in_pairs(runtime_pausing, tmp_path):
    # A real file: code run from a "<string>" is left out by the default file filters.
    script = tmp_path / "stress.py"
    code = STRESS.format(threads=THREADS, rounds=ROUNDS, pausing=runtime_pausing)
    script.write_text(textwrap.dedent(code))
    result, proc = scenario.run_json(f"import runpy; runpy.run_path({str(script)!r})", timeout=600)
    print(result)
    assert proc.returncode == 0 and proc.stderr == ""
    assert result["rounds"] == THREADS * ROUNDS
    assert result["orphan_pops"] == 0 and result["mismatched"] == 0
    if not runtime_pausing:
        assert result["threads"] == THREADS
        # every round: 109 calls of fib and 20 of the sort key
        assert result["pushes"] == result["pops"] == result["rounds"] * (109 + 20)
        assert result["left_open"] == 0
    else:
        # Events in a pause are dropped, so regions opened before it may stay open; a worker can
        # run whole pauses long, as the interpreter switches threads only every few milliseconds.
        assert 0 < result["pops"] <= result["pushes"]


DAEMONS = """
    import sys, threading, time
    from libpyzorvik import profiler
    {setting}

    # Under a file name the default filters let through ("<string>" they leave out).
    exec(compile("def small(a, b=2):\\n    return b\\n", "/src/daemon.py", "exec"))

    # Most of each thread's time goes to this repr.
    class Shown:
        def __repr__(self):
            for _ in range(200):
                pass
            return "Shown()"

    def work():
        sys.setprofile(profiler.profiler_function)
        shown = Shown()
        while True:
            small(shown)

    for _ in range(8):
        threading.Thread(target=work, daemon=True).start()
    time.sleep(0.2)
"""


@pytest.mark.cache_independent
@pytest.mark.parametrize("setting", ["profiler.config.include_args = True",
                                     "profiler.config.verbosity = 4"])
def test_interpreter_exit_with_profiled_daemon_threads(setting):
    # The main thread ends while the daemon threads run Python code (a repr) for their argument text;
    # the interpreter ends each of them at its next try to take the interpreter lock.
    for _ in range(8):
        proc = scenario.run(DAEMONS.format(setting=setting), check=False)
        assert proc.returncode == 0, proc.stderr[-2000:]
