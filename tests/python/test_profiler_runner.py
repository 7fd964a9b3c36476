"""The stand-in driving package's runner on the shipped example and on scripts that must run as
`python3 SCRIPT` runs them, and the runtime's report."""

import json
import re
import subprocess
import sys
import textwrap

import pytest

import scenario
from profiler_harness import both_paths  # noqa: F401

EXAMPLE = scenario.ROOT / "examples" / "primes_and_words.py"
REPORT_START = "\n[zorvik stand-in runtime]"


def run_runner(args, env=None, after=""):
    """Runs the runner in a fresh process, then `after`; returns the script's output, every call
    the runtime received, and standard error."""
    code = f"""
        import sys
        from zorvik.runner import main
        rc = main({[str(a) for a in args]!r})
        {after}
        import json, zorvik_standin as rt
        print(json.dumps(rt.calls()))
        sys.exit(rc)
    """
    env = dict({"ZORVIK_MONOCHROME": "1", "ZORVIK_STANDIN_RECORD": "1"}, **(env or {}))
    proc = scenario.run(code, env=env)
    *output, calls = proc.stdout.strip().splitlines()
    return output, json.loads(calls), proc.stderr


def report_sections(stderr):
    """{thread: its part of the report}."""
    parts = re.split(r"^thread (\d+):", stderr, flags=re.M)
    return {int(thread): text for thread, text in zip(parts[1::2], parts[2::2])}


def report_rows(stderr):
    """{thread: [(indent, calls, label)]} from the report; a report's part alone comes back
    under the key None."""
    rows, thread = {None: []}, None
    for line in stderr.splitlines():
        if m := re.match(r"thread (\d+):", line):
            thread = int(m.group(1))
            rows[thread] = []
        elif m := re.match(r"\s+(\d+)\s+[\d.]+\s+[\d.]+%  ( *)(\S.*)$", line):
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


def write_script(folder, name, source):
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / name
    path.write_text(textwrap.dedent(source))
    return path


def run_both(args, cwd, env=None):
    """The same script run by `python3 ...` and by `python3 -m zorvik ...`: (plain, profiled)."""
    plain = scenario.run_command([sys.executable, *args], cwd=cwd, env=env, check=False)
    profiled = scenario.run_command([sys.executable, "-m", "zorvik", *args], cwd=cwd, env=env,
                                    check=False)
    return plain, profiled


def without_report(stderr):
    return stderr.split(REPORT_START)[0]


GLOBALS = """
    {head}
    import os, pickle, sys

    def describe(value):
        if isinstance(value, type(sys)):
            return "module " + value.__name__
        if value is None or isinstance(value, (str, dict)):
            return repr(value)
        return type(value).__name__ + " " + repr(getattr(value, "path", None))

    class Point:
        pass

    print([(k, describe(v)) for k, v in list(globals().items()) if k.startswith("__")])
    print(sys.modules["__main__"].__dict__ is globals(), sys.path[0], sys.argv, os.getcwd())
    print(type(pickle.loads(pickle.dumps(Point()))).__qualname__)
"""


@pytest.mark.parametrize("head", ['"""What the script does."""', "count: int = 2", "#"])
def test_script_has_the_main_module_and_globals_of_a_plain_run(tmp_path, head):
    script = write_script(tmp_path / "job", "show.py", GLOBALS.format(head=head))
    (tmp_path / "linked").mkdir()
    (tmp_path / "linked" / "show.py").symlink_to(script)
    plain, profiled = run_both(["linked/show.py", "one", "two words"], cwd=tmp_path)
    assert plain.returncode == 0, plain.stderr
    assert profiled.stdout == plain.stdout
    assert without_report(profiled.stderr) == plain.stderr


@pytest.mark.parametrize("body, runs", [
    ("print('done')", True),
    ("import sys\nsys.exit(3)", True),
    ("import sys\nsys.exit('stopped here')", True),
    ("import sys\nsys.exit(None)", True),
    ("def fail():\n    raise ValueError('bad value')\nfail()", True),
    ("import sys\ndef hook(kind, value, tb):\n    print('hooked', kind.__name__)\n"
     "sys.excepthook = hook\nraise KeyError(1)", True),
    ("def broken(:\n    pass", False),
])
def test_exit_status_and_errors_as_in_a_plain_run(tmp_path, body, runs):
    write_script(tmp_path, "end.py", body + "\n")
    plain, profiled = run_both(["end.py"], cwd=tmp_path)
    assert (profiled.returncode, profiled.stdout) == (plain.returncode, plain.stdout)
    assert without_report(profiled.stderr) == plain.stderr
    assert (REPORT_START in profiled.stderr) == runs


@pytest.mark.parametrize("start_method", ["fork", "spawn"])
def test_pool_runs_a_function_of_the_script(tmp_path, start_method):
    write_script(tmp_path, "pool.py", """
        import multiprocessing, sys

        def square(x):
            return x * x

        if __name__ == "__main__":
            with multiprocessing.get_context(sys.argv[1]).Pool(2) as pool:
                print(pool.map(square, range(5)))
    """)
    _, profiled = run_both(["pool.py", start_method], cwd=tmp_path)
    assert (profiled.returncode, profiled.stdout) == (0, "[0, 1, 4, 9, 16]\n"), profiled.stderr


def test_demo_runs_the_script_from_the_callers_folder_with_only_its_output_on_stdout(tmp_path):
    folder = tmp_path / "mine"
    write_script(folder, "show.py", """
        import os, sys
        print(os.getcwd(), sys.argv)
        with open("data.txt") as data:
            print(data.read())
        print("to stderr", file=sys.stderr)
    """)
    (folder / "data.txt").write_text("relative read")
    demo = scenario.run_command(["bash", scenario.ROOT / "scripts" / "demo", "show.py", "a", "b c"],
                                cwd=folder, stderr=subprocess.DEVNULL,
                                env={"PYTHON": sys.executable, "ZORVIK_BUILD_DIR": scenario.BUILD_DIR})
    assert demo.stdout == f"{folder} ['show.py', 'a', 'b c']\nrelative read\n"


LATE_THREADS = """
    import threading, time

    def work():
        return 1

    def late():
        time.sleep(0.3)
        for _ in range(200):
            work()

    def forever():
        while True:
            work()

    threading.Thread(target=late).start()
    threading.Thread(target=forever, daemon=True).start()
    time.sleep(0.05)
"""


def test_threads_left_running_are_waited_for_and_none_reaches_the_runtime_after_finalize(tmp_path):
    script = write_script(tmp_path, "late.py", LATE_THREADS)
    _, calls, stderr = run_runner([script], after="import time; time.sleep(0.3)")
    names = [c["call"] for c in calls]
    assert names.count("zorvik_finalize") == 1 and names[-1] == "zorvik_finalize"
    late = next(text for text in report_sections(stderr).values() if "  late" in text)
    assert report_rows(late)[None][:2] == [(0, 1, "late"), (1, 200, "work")]
    assert "still open" not in late


def peak_kib_after(run_line, script):
    code = f"""
        import resource
        import libpyzorvik, zorvik
        {run_line.format(script=str(script))}
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
    """
    proc = scenario.run(code, env={"ZORVIK_STANDIN_REPORT": "1"})
    return int(proc.stdout.split()[-1]), proc.stderr


def test_report_alone_keeps_memory_flat(tmp_path):
    script = write_script(tmp_path, "calls.py", """
        def step():
            pass

        for _ in range(3_000_000):
            step()
    """)
    plain, _ = peak_kib_after("import runpy; runpy.run_path({script!r}, run_name='__main__')", script)
    profiled, stderr = peak_kib_after("from zorvik.runner import main; main([{script!r}])", script)
    assert re.search(r"3000000 +[\d.]+ +[\d.]+%  step", stderr)
    assert profiled - plain < 32 * 1024
