"""The stand-in driving package's runner on the shipped example and on scripts that must run as
`python3 SCRIPT` runs them, and the runtime's report."""

import json
import re

import pytest

import scenario
from profiler_harness import both_paths  # noqa: F401
from runner_harness import (REPORT_START, assert_same_run, run_both, run_profiled, without_report,
                            write_script)

EXAMPLE = scenario.ROOT / "examples" / "primes_and_words.py"


def run_runner(args, folder, env=None):
    """Runs the runner in a fresh process; returns the script's output, every call the runtime
    received until the process ended, and standard error."""
    record = folder / "calls.json"
    env = dict({"ZORVIK_MONOCHROME": "1", "ZORVIK_STANDIN_RECORD": "1",
                "ZORVIK_STANDIN_RECORD_FILE": str(record)}, **(env or {}))
    proc = run_profiled(args, folder, env=env)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines(), json.loads(record.read_text()), proc.stderr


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


def test_runner_profiles_the_example_in_every_thread(tmp_path):
    output, calls, stderr = run_runner([EXAMPLE, "--flag"], tmp_path)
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
    # the runner puts each function's file into its label; nothing of the runner itself (the
    # package's own files) nor of runpy shows up
    labels = {c["label"] for c in pushes}
    assert {f"[{name}][{EXAMPLE}]" for name in ("main", "fib", "is_prime", "text_job",
                                                "tokenize")} <= labels
    names = {re.fullmatch(r"\[(.*?)\]\[.*\]", label)[1] for label in labels}
    assert not names & {"run_script", "_execute", "_install_everywhere", "<module>"}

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
    record = tmp_path / "calls.json"
    proc = run_profiled([script], tmp_path, env={"ZORVIK_STANDIN_RECORD": "1",
                                                "ZORVIK_STANDIN_RECORD_FILE": str(record)})
    assert [c["call"] for c in json.loads(record.read_text())][-1] == "zorvik_finalize"
    assert proc.returncode == 3
    assert "work" in proc.stderr


REPORT = """
import ctypes, libpyzorvik
lib = ctypes.CDLL("libzorvik-dl.so.1")
def push(label): lib.zorvik_push_category_region_python(label.encode(), None, 6)
def pop(label): lib.zorvik_pop_category_region_python(label.encode(), None, 6)
import time
for step in STEPS:
    if step[0] == "~":
        time.sleep(float(step[1:]))
    else:
        (push if step[0] == "+" else pop)(step[1:])
lib.zorvik_finalize()
"""


def run_report(steps, env=None):
    code = f"STEPS = {steps!r}\n" + REPORT
    return scenario.run(code, env=env).stderr


def test_report_folds_recursion_closes_open_regions_and_counts_stray_pops():
    # each callee of a takes a good share of the thread, so that none is summed up with others
    stderr = run_report(["-x", "+a", "+b", "+b", "+b", "~0.01", "-b", "-b", "-b", "+c", "+a", "~0.01",
                         "-a", "-c", "+a", "+open", "~0.01"], env={"ZORVIK_STANDIN_REPORT": "1"})
    # rows: (depth, calls, label); siblings are ordered by time, so compare without order
    rows = report_rows(stderr)[0]
    assert rows[0] == (0, 2, "a")
    assert sorted(rows[1:]) == [(1, 1, "c"), (1, 1, "open"), (1, 3, "b"), (2, 1, "a")]
    assert "(3 regions still open at finalize, closed there)" in stderr
    assert "(1 pops without an open region, ignored)" in stderr


def test_report_times_are_milliseconds_of_wall_time():
    stderr = run_report(["+outer", "~0.2", "+inner", "~0.1", "-inner", "-outer"],
                        env={"ZORVIK_STANDIN_REPORT": "1"})
    times = dict(re.findall(r"^\s+1\s+([\d.]+)\s+[\d.]+%\s+(\w+)$", stderr, re.M)[i][::-1]
                 for i in range(2))
    assert 300 <= float(times["outer"]) < 400 and 100 <= float(times["inner"]) < 200, stderr


# A program of the usual kind: most of its calls are small ones inside a library (here the
# regular-expression compiler), and one of its functions has the name of one of the library's.
RE_PROGRAM = """
    import re

    TEXT = "On 2024-03-01 we shipped 3 releases; mail alice@example.com about 1.2.3."
    PATTERNS = [r"[A-Za-z]+", r"\\b\\d+\\b", r"(\\d{4})-(\\d{2})-(\\d{2})",
                r"([\\w.]+)@([\\w.]+)\\.(com|org)", r"\\d+(?:\\.\\d+){2}"]


    def compile(patterns):
        compiled = []
        for pattern in patterns:
            compiled.append(re.compile(pattern))
        return compiled


    def words(pattern):
        return [w.lower() for w in pattern.findall(TEXT)]


    def dates(pattern):
        return [tuple(map(int, m.groups())) for m in pattern.finditer(TEXT)]


    def emails(pattern):
        return [m.group(1) for m in pattern.finditer(TEXT)]


    def main():
        word, number, date, email, version = compile(PATTERNS)
        print(len(words(word)), number.findall(TEXT), dates(date))
        print(emails(email), version.findall(TEXT), re.sub(r"\\s+", " ", TEXT)[:10])
        print(re.split(r"[;,]\\s*", TEXT), bool(re.fullmatch(r"\\w+", "ok")))


    main()
"""


def test_report_of_a_library_heavy_program_fits_a_screen_and_tells_same_names_apart(tmp_path):
    write_script(tmp_path, "scan.py", RE_PROGRAM)
    plain, profiled = run_both(["scan.py"], tmp_path)
    assert_same_run(plain, profiled)
    report = profiled.stderr.partition(REPORT_START)[2]
    rows = report_rows(report)[0]
    # before: 213 lines, most of them rows of the compiler's internals
    assert len(report.splitlines()) <= 60, report
    assert any(re.fullmatch(r"\(\d+ more, each under 3% of the thread's time\)", r[2])
               for r in rows), report
    shown = {label for _, _, label in rows}
    assert {"main", "compile (scan.py)", "compile (re/__init__.py)", "_compile (re/__init__.py)",
            "compile (_compiler.py)"} <= shown, report
    assert "compile" not in shown and "_compile" not in shown


def test_report_only_when_asked():
    assert run_report(["+a", "-a"]) == ""
    assert run_report(["+a", "-a"], env={"ZORVIK_STANDIN_REPORT": "0"}) == ""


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


@pytest.mark.parametrize("launcher", ["runner", "-m zorvik"])
@pytest.mark.parametrize("head", ['"""What the script does."""', "count: int = 2", "#"])
def test_script_has_the_main_module_and_globals_of_a_plain_run(tmp_path, head, launcher):
    script = write_script(tmp_path / "job", "show.py", GLOBALS.format(head=head))
    (tmp_path / "linked").mkdir()
    (tmp_path / "linked" / "show.py").symlink_to(script)
    plain, profiled = run_both(["linked/show.py", "one", "two words"], tmp_path, launcher=launcher)
    assert plain.returncode == 0, plain.stderr
    assert profiled.stdout == plain.stdout
    assert without_report(profiled.stderr) == plain.stderr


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
    _, profiled = run_both(["pool.py", start_method], tmp_path)
    assert (profiled.returncode, profiled.stdout) == (0, "[0, 1, 4, 9, 16]\n"), profiled.stderr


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
    _, calls, stderr = run_runner([script], tmp_path)
    names = [c["call"] for c in calls]
    assert names.count("zorvik_finalize") == 1 and names[-1] == "zorvik_finalize"
    late = next(text for text in report_sections(stderr).values() if "  late" in text)
    assert report_rows(late)[None][:2] == [(0, 1, "late"), (1, 200, "work")]
    assert "still open" not in late


def test_report_alone_keeps_memory_flat(tmp_path):
    write_script(tmp_path, "calls.py", """
        import resource

        def step():
            pass

        for _ in range(3_000_000):
            step()
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
    """)
    plain, profiled = run_both(["calls.py"], tmp_path)
    assert re.search(r"3000000 +[\d.]+ +[\d.]+%  step", profiled.stderr)
    assert int(profiled.stdout) - int(plain.stdout) < 32 * 1024
