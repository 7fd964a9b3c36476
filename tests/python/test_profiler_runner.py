"""The stand-in driving package's runner on the shipped example, and the runtime's report."""

import json
import re

import scenario
from profiler_harness import both_paths  # noqa: F401

EXAMPLE = scenario.ROOT / "examples" / "primes_and_words.py"


def run_runner(args, env=None):
    code = f"""
        import sys
        from zorvik.runner import main
        rc = main({[str(a) for a in args]!r})
        import json, zorvik_standin as rt
        print(json.dumps(rt.calls()))
        sys.exit(rc)
    """
    proc = scenario.run(code, env=dict({"ZORVIK_MONOCHROME": "1"}, **(env or {})))
    *output, calls = proc.stdout.strip().splitlines()
    return output, json.loads(calls), proc.stderr


def report_rows(stderr):
    """{thread: [(indent, calls, label)]} from the report."""
    rows, thread = {}, None
    for line in stderr.splitlines():
        if m := re.match(r"thread (\d+):", line):
            thread = int(m.group(1))
            rows[thread] = []
        elif thread is not None and (m := re.match(r"\s+(\d+)\s+[\d.]+\s+[\d.]+%  ( *)(\S.*)$", line)):
            rows[thread].append((len(m.group(2)) // 2, int(m.group(1)), m.group(3)))
    return rows


def test_runner_profiles_the_example_in_every_thread():
    output, calls, stderr = run_runner([EXAMPLE, "--flag"])
    assert output == ["303 primes below 2000, fib(15) = 610, top words: the=121, fox=60, quick=40"]
    names = [c["call"] for c in calls]
    assert names[:4] == ["zorvik_external_register_pause_callbacks", "zorvik_set_instrumented",
                         "zorvik_set_mpi", "zorvik_init"]
    assert calls[3]["program"] == str(EXAMPLE)
    assert names[4] == "zorvik_init_tooling" and names[-1] == "zorvik_finalize"
    pushes = [c for c in calls if c["call"] == "zorvik_push_category_region_python"]
    pops = [c for c in calls if c["call"] == "zorvik_pop_category_region_python"]
    assert len({c["thread"] for c in pushes}) == 2
    assert len(pushes) == len(pops)
    # nothing of the runner itself (the package's own files) nor of runpy shows up
    labels = {c["label"] for c in pushes}
    assert {"main", "fib", "is_prime", "text_job", "tokenize"} <= labels
    assert not labels & {"run_script", "_execute", "_install_everywhere", "<module>"}

    rows = report_rows(stderr)
    main_rows = rows[0]
    assert main_rows[0] == (0, 1, "main")
    assert (2, 2000, "is_prime") in main_rows
    # direct recursion is folded into its outer call: one row for fib, with every call counted
    assert [r for r in main_rows if r[2] == "fib"] == [(1, 1973, "fib")]
    assert any(r[2] == "text_job" and r[0] == 0 for r in rows[1])


def test_runner_passes_the_exit_code_and_still_finalizes(tmp_path):
    script = tmp_path / "stop.py"
    script.write_text("import sys\ndef work():\n    return 3\nsys.exit(work())\n")
    code = f"""
        import sys
        from zorvik.runner import main
        rc = main([{str(script)!r}])
        import zorvik_standin as rt
        print([c["call"] for c in rt.calls()][-1], rc)
    """
    proc = scenario.run(code)
    assert proc.stdout.split() == ["zorvik_finalize", "3"]
    assert "work" in proc.stderr


REPORT = """
import ctypes, libpyzorvik
lib = ctypes.CDLL("libzorvik-dl.so.1")
def push(label): lib.zorvik_push_category_region_python(label.encode(), None, 6)
def pop(label): lib.zorvik_pop_category_region_python(label.encode(), None, 6)
for step in STEPS:
    (push if step[0] == "+" else pop)(step[1:])
lib.zorvik_finalize()
"""


def run_report(steps, env=None):
    code = f"STEPS = {steps!r}\n" + REPORT
    return scenario.run(code, env=env).stderr


def test_report_folds_recursion_closes_open_regions_and_counts_stray_pops():
    stderr = run_report(["-x", "+a", "+b", "+b", "+b", "-b", "-b", "-b", "+c", "+a", "-a", "-c", "+a",
                         "+open"], env={"ZORVIK_STANDIN_REPORT": "1"})
    # rows: (depth, calls, label); siblings are ordered by time, so compare without order
    rows = report_rows(stderr)[0]
    assert rows[0] == (0, 2, "a")
    assert sorted(rows[1:]) == [(1, 1, "c"), (1, 1, "open"), (1, 3, "b"), (2, 1, "a")]
    assert "(3 regions still open at finalize, closed there)" in stderr
    assert "(1 pops without an open region, ignored)" in stderr


def test_report_only_when_asked():
    assert run_report(["+a", "-a"]) == ""
    assert run_report(["+a", "-a"], env={"ZORVIK_STANDIN_REPORT": "0"}) == ""
