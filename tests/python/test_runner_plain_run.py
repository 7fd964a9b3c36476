"""A profiled run (the runner, as scripts/demo starts it, and `python3 -m zorvik`) against the
plain `python3 SCRIPT` run: the same file and paths, sys.path, exceptions and exit status,
environment, kinds of script, and the report as the one addition, at the very end."""

import json
import os
import py_compile
import subprocess
import sys
import zipfile

import pytest

import scenario
from runner_harness import (LAUNCHERS, REPORT_START, assert_same_run, closing, run_both,
                            run_both_reading, run_plain, run_profiled, without_report, write_script)

SHOW_PATHS = """
    import sys, traceback
    print(__file__, sys._getframe().f_code.co_filename, sys.path[0], sys.argv)
    traceback.print_stack(file=sys.stdout)
    raise ValueError("end")
"""


def paths_tree(root):
    write_script(root / "real", "x.py", SHOW_PATHS)
    (root / "real" / "inner").mkdir()
    (root / "link").symlink_to(root / "real" / "inner")
    write_script(root, "x.py", "print('the file a simplified path names')\n")
    write_script(root / "d", "e.py", SHOW_PATHS)


@pytest.mark.parametrize("launcher", ["runner", "-m zorvik"])
@pytest.mark.parametrize("folder, script", [
    (".", "link/../x.py"),
    (".", "d//e.py"),
    (".", "./d/e.py"),
    ("d", "./e.py"),
    ("d", "../d/./e.py"),
])
def test_the_script_path_is_used_as_given(tmp_path, folder, script, launcher):
    paths_tree(tmp_path)
    assert_same_run(*run_both([script, "arg"], tmp_path / folder, launcher=launcher))


SHOW_SYS_PATH = """
    import sys
    print(sys.path)
"""
# Files of the caller's folder that a runner importing from it would pick up.
DECOYS = {
    "zorvik.py": "print('the caller\\'s zorvik.py ran')\n",
    "ctypes.py": "raise ImportError('the caller\\'s ctypes.py')\n",
    "libpyzorvik.py": "raise ImportError('the caller\\'s libpyzorvik.py')\n",
    "threading.py": "raise ImportError('the caller\\'s threading.py')\n",
    "mpi4py.py": "raise RuntimeError('the caller\\'s mpi4py.py')\n",
}


@pytest.mark.parametrize("env", [{}, {"PYTHONSAFEPATH": "1"}], ids=["default", "PYTHONSAFEPATH"])
def test_the_callers_folder_cannot_replace_the_runner_and_sys_path_is_plain(tmp_path, env):
    here = tmp_path / "here"
    for name, source in DECOYS.items():
        write_script(here, name, source)
    write_script(tmp_path / "elsewhere", "s.py", SHOW_SYS_PATH)
    assert_same_run(*run_both(["../elsewhere/s.py"], here, env=env))


def test_safe_path_option_is_kept_by_python_m_zorvik(tmp_path):
    write_script(tmp_path, "s.py", SHOW_SYS_PATH)
    assert_same_run(*run_both(["s.py"], tmp_path, options=["-P"], launcher="-m zorvik"))


ENDINGS = {
    "keyboard interrupt by SIGINT": """
        import os, signal, time
        def wait():
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(5)
        wait()
    """,
    "raised KeyboardInterrupt": "raise KeyboardInterrupt",
    "asyncio CancelledError": """
        import asyncio
        async def main():
            raise asyncio.CancelledError()
        asyncio.run(main())
    """,
    "custom BaseException": """
        class Stop(BaseException):
            pass
        def stop():
            raise Stop("stopped")
        stop()
    """,
    "Ctrl-C while waiting for threads": """
        import os, signal, threading, time
        def interrupt_then_wait():
            time.sleep(0.2)
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(0.5)
        threading.Thread(target=interrupt_then_wait).start()
    """,
    "excepthook exits": """
        import sys
        def hook(*_):
            sys.exit(7)
        sys.excepthook = hook
        raise ValueError("handled by the hook")
    """,
    "excepthook raises": """
        import sys
        def hook(*_):
            raise RuntimeError("hook failed")
        sys.excepthook = hook
        raise ValueError("original")
    """,
    "excepthook deleted": """
        import sys
        del sys.excepthook
        raise ValueError("no hook")
    """,
    "last exception seen by exit functions": """
        import atexit, sys
        def show():
            main = vars(sys.modules["__main__"])
            print(sys.last_type.__name__, sys.last_value, sys.last_traceback is not None,
                  type(getattr(sys, "last_exc", None)).__name__, "__file__" in main,
                  "__cached__" in main)
        atexit.register(show)
        def fail():
            raise ValueError("seen at exit")
        fail()
    """,
    "main module after the body": """
        import atexit, sys
        atexit.register(lambda: print(sorted(vars(sys.modules["__main__"]))))
    """,
    "exit functions profiled before the report": """
        import atexit
        def at_exit_work():
            return 1
        atexit.register(lambda: print("exit function", at_exit_work()))
    """,
    "threads started after the exit functions ran early": """
        import atexit, sys, threading
        atexit._run_exitfuncs()  # as programs that clean up early do
        seen = []
        thread = threading.Thread(target=lambda: seen.append(sys.getprofile()))
        thread.start()
        thread.join()
        print(seen, sys.getprofile())
    """,
    "syntax error": "def broken(:\n    pass",
    "exit with text": "import sys\nsys.exit('stopped here')",
    "exit code": "import sys\nsys.exit(3)",
    "exit with None": "import sys\nsys.exit(None)",
    "normal end": "print('done')",
    "uncaught Exception": "def fail():\n    raise ValueError('bad value')\nfail()",
    "excepthook prints": """
        import sys
        def hook(kind, value, tb):
            print("hooked", kind.__name__)
        sys.excepthook = hook
        raise KeyError(1)
    """,
}


@pytest.mark.parametrize("name", list(ENDINGS))
def test_exceptions_and_exit_as_the_interpreter_gives_them(tmp_path, name):
    write_script(tmp_path, "end.py", ENDINGS[name])
    plain, profiled = run_both(["end.py"], tmp_path, interruptible=True)
    assert_same_run(plain, profiled)
    assert "zorvik" not in profiled.stderr.partition("[zorvik stand-in runtime]")[0]


def test_inspect_mode_runs_the_interactive_loop_after_the_script(tmp_path):
    write_script(tmp_path, "s.py", "value = 6 * 7\n")
    assert_same_run(*run_both(["s.py"], tmp_path, env={"PYTHONINSPECT": "1"},
                              input="print(value)\nraise SystemExit(4)\n"))


def test_exit_functions_are_profiled_and_come_before_the_report(tmp_path):
    write_script(tmp_path, "end.py", ENDINGS["exit functions profiled before the report"])
    _, profiled = run_both(["end.py"], tmp_path)
    assert "  at_exit_work" in profiled.stderr.partition("[zorvik stand-in runtime]")[2]


def test_death_by_sigint_is_kept(tmp_path):
    write_script(tmp_path, "end.py", ENDINGS["keyboard interrupt by SIGINT"])
    plain, profiled = run_both(["end.py"], tmp_path, interruptible=True)
    assert plain.returncode == profiled.returncode == -2


SHOW_RUN = """
    import sys
    def work():
        return sys.argv
    print(__name__, work())
"""


def folder_script(root):
    write_script(root / "app", "__main__.py", SHOW_RUN)
    return ["app", "x"]


def zip_script(root):
    with zipfile.ZipFile(root / "app.zip", "w") as archive:
        archive.writestr("__main__.py", SHOW_RUN)
    return ["app.zip", "x"]


def compiled_script(root):
    source = write_script(root, "s.py", SHOW_RUN)
    py_compile.compile(source, cfile=str(root / "s.pyc"))
    source.unlink()
    return ["s.pyc", "x"]


@pytest.mark.parametrize("make, input", [
    (folder_script, None),
    (zip_script, None),
    (compiled_script, None),
    (lambda root: ["-", "x"], SHOW_RUN.replace("\n    ", "\n")),
    (lambda root: ["--", write_script(root, "s.py", SHOW_RUN).name, "x"], None),
], ids=["folder", "zip", "pyc", "stdin", "double dash"])
def test_every_kind_of_script_the_interpreter_runs(tmp_path, make, input):
    assert_same_run(*run_both(make(tmp_path), tmp_path, input=input))


STDERR_TO_LOG = """
    import os, sys
    log = os.open("log.txt", os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    os.dup2(log, 2)
    print("into the log", file=sys.stderr)
    raise ValueError("into the log too")
"""
SHUTDOWN_OUTPUT = """
    import sys
    class Late:
        def __del__(self):
            raise ValueError("raised while the interpreter shuts down")
    late = Late()
    sys.stdout.write("unflushed")
    sys.stdout = open("/dev/full", "w")
"""
FORKED_CHILD = """
    import os, sys
    def child_work():
        return 1
    pid = os.fork()
    if pid == 0:
        child_work()
        sys.exit(0)
    os.waitpid(pid, 0)
    print("parent done")
"""


@pytest.mark.parametrize("source", [SHUTDOWN_OUTPUT, FORKED_CHILD],
                         ids=["shutdown output", "forked child"])
def test_the_report_goes_last_to_the_original_stderr_from_the_started_process(tmp_path, source):
    write_script(tmp_path, "s.py", source)
    assert_same_run(*run_both(["s.py"], tmp_path))


def test_a_script_that_moves_its_stderr_finds_no_report_there(tmp_path):
    write_script(tmp_path, "s.py", STDERR_TO_LOG)
    plain, profiled = run_both_reading(["s.py"], tmp_path, "log.txt")
    assert profiled.written == plain.written
    assert_same_run(plain, profiled)


SHOW_ENVIRONMENT = """
    import os, subprocess, sys
    print(sys.orig_argv, sys.flags)
    print(sorted(os.environ.items()))
    child = "import os; print(sorted(os.environ.items()))"
    print(subprocess.run([sys.executable, "-c", child], capture_output=True, text=True).stdout)
"""


@pytest.mark.parametrize("launcher", ["runner", "-m zorvik"])
@pytest.mark.parametrize("env", [{}, {"LANG": "C", "LC_ALL": None, "LC_CTYPE": None}],
                         ids=["default", "C locale"])
def test_script_and_children_see_the_plain_environment_and_command_line(tmp_path, env, launcher):
    write_script(tmp_path, "s.py", SHOW_ENVIRONMENT)
    assert_same_run(*run_both(["s.py", "a b"], tmp_path, env=env, launcher=launcher))


SHOW_ARGUMENTS = """
    import os, sys
    def show():
        return [os.fsencode(arg) for arg in sys.argv]
    print(show(), os.environ.get("LANG"))
"""


@pytest.mark.parametrize("script, args, env", [
    ("s.py", [b"\xff"], {}),
    (b"caf\xe9.py", [b"x"], {}),
    ("s.py", ["caf\u00e9"], {"LANG": "C", "LC_ALL": None, "LC_CTYPE": None}),
], ids=["byte argument", "latin-1 file name", "non-ASCII argument in the C locale"])
def test_arguments_that_are_not_utf_8(tmp_path, script, args, env):
    with open(os.path.join(os.fsencode(tmp_path), os.fsencode(script)), "w") as source:
        source.write(SHOW_ARGUMENTS.replace("\n    ", "\n"))
    plain, profiled = run_both([script, *args], tmp_path, env=env)
    assert_same_run(plain, profiled)
    assert "  show" in profiled.stderr.partition("[zorvik stand-in runtime]")[2]


STREAMS = """
    import os, sys
    kept = open("kept.txt", "w")  # left open: it may get a standard descriptor's number
    print(kept.fileno(), sys.stdout is None, sys.stderr is None, sys.argv, file=kept, flush=True)
    print("to stdout")
    print("to stderr", file=sys.stderr)
"""


@pytest.mark.parametrize("fds", [(1,), (2,), (1, 2)], ids=["stdout", "stderr", "both"])
def test_a_standard_stream_closed_at_start(tmp_path, fds):
    write_script(tmp_path, "s.py", STREAMS)
    plain, profiled = run_both_reading(["s.py", "x"], tmp_path, "kept.txt", wrapper=closing(*fds))
    assert profiled.written == plain.written
    if 2 in fds:
        assert (profiled.returncode, profiled.stdout, profiled.stderr) == \
            (plain.returncode, plain.stdout, plain.stderr)
    else:
        assert_same_run(plain, profiled)


def test_a_report_that_cannot_be_written_changes_nothing(tmp_path):
    write_script(tmp_path, "s.py", """
        import signal
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # as command-line tools often do
        def work():
            return "done"
        print(work())
    """)
    runs = []
    for run in (run_plain, run_profiled):
        read, write = os.pipe()
        os.close(read)  # standard error: a pipe whose reader has gone
        try:
            runs.append(run(["s.py"], tmp_path, stderr=write))
        finally:
            os.close(write)
    plain, profiled = runs
    assert (profiled.returncode, profiled.stdout) == (plain.returncode, plain.stdout) == (0, "done\n")


TAKE_DESCRIPTORS = """
    import os, sys
    if os.path.exists("own.txt"):
        os.remove("own.txt")
    def own_file():
        return os.open("own.txt", os.O_WRONLY | os.O_CREAT | os.O_APPEND)
    if sys.argv[1] == "closerange":
        os.closerange(3, 1024)
        taken = [own_file() for _ in range(12)]
    else:
        os.dup2(own_file(), int(sys.argv[1]))
    os.write(int(sys.argv[1]) if sys.argv[1] != "closerange" else 3, b"mine\\n")
"""


@pytest.mark.parametrize("how", ["10", "11", "12", "closerange"])
def test_the_report_never_goes_into_a_file_of_the_script(tmp_path, how):
    write_script(tmp_path, "s.py", TAKE_DESCRIPTORS)
    plain, profiled = run_both_reading(["s.py", how], tmp_path, "own.txt")
    assert (plain.returncode, plain.written) == (0, "mine\n"), plain.stderr
    assert (profiled.returncode, profiled.written, profiled.stdout) == \
        (plain.returncode, plain.written, plain.stdout)
    assert without_report(profiled.stderr) == plain.stderr


CHILD_DESCRIPTORS = """
    import subprocess, sys
    child = "import os; print(sorted(os.listdir('/proc/self/fd')))"
    print(subprocess.run([sys.executable, "-c", child], close_fds=False, capture_output=True,
                         text=True).stdout)
"""


def test_programs_the_script_starts_do_not_get_the_report_descriptor(tmp_path):
    write_script(tmp_path, "s.py", CHILD_DESCRIPTORS)
    assert_same_run(*run_both(["s.py"], tmp_path))


# Starts the rest of its command line with the caller's environment and TWICE set twice in it.
TWICE = """
import os, sys
class Pairs:
    def __init__(self, pairs): self.pairs = pairs
    def __len__(self): return len(self.pairs)
    def __getitem__(self, name): return dict(self.pairs)[name]
    def keys(self): return [name for name, _ in self.pairs]
    def values(self): return [value for _, value in self.pairs]
pairs = [("TWICE", "first"), *os.environ.items(), ("TWICE", "second")]
os.execve(sys.argv[1], sys.argv[1:], Pairs(pairs))
"""


@pytest.mark.parametrize("launcher", ["runner", "-m zorvik"])
def test_a_variable_set_twice_has_its_first_value_as_in_a_plain_run(tmp_path, launcher):
    write_script(tmp_path, "s.py", SHOW_ENVIRONMENT + "    print(os.environ['TWICE'])\n")
    plain, profiled = run_both(["s.py"], tmp_path, launcher=launcher,
                               wrapper=[sys.executable, "-c", TWICE])
    assert plain.stdout.endswith("first\n"), plain.stderr
    assert_same_run(plain, profiled)


def arguments_at_the_limit(prefix, cwd, env):
    """Arguments that, after `prefix`, leave fewer than 100 bytes before the system's limit."""
    def fits(extra):
        try:
            subprocess.run([*prefix, *pads, "x" * extra], executable="/bin/true", cwd=cwd,
                           env=scenario.environment(env), check=True)
            return True
        except OSError:
            return False

    pads = []
    while fits(100_000):
        pads.append("x" * 100_000)
    low, high = 0, 100_000
    while high - low > 1:
        middle = (low + high) // 2
        low, high = (middle, high) if fits(middle) else (low, middle)
    # the interpreter's path is at most 60 bytes longer than /bin/true's
    return [*pads, "x" * (low - 60)]


def test_an_argument_list_at_the_limit_gives_a_one_line_error(tmp_path):
    write_script(tmp_path, "s.py", "import sys\nprint(len(sys.argv))\n")
    prefix, env = LAUNCHERS["-m zorvik"]
    args = arguments_at_the_limit([*prefix, "s.py"], tmp_path, env)
    plain = run_plain(["s.py", *args], tmp_path, launcher="-m zorvik")
    profiled = run_profiled(["s.py", *args], tmp_path, launcher="-m zorvik")
    assert plain.returncode == 0, plain.stderr
    assert (profiled.returncode, profiled.stdout) == (2, "")
    assert profiled.stderr == f"zorvik: cannot start {sys.executable}: Argument list too long\n"


# (The runner's form here is the demo's, whose usage errors its own tests check.)
@pytest.mark.parametrize("launcher", ["-m zorvik"])
@pytest.mark.parametrize("args, message", [
    ([], None),
    (["-x", "s.py"], "zorvik: -x: the first argument is the script"),
], ids=["no script", "an option first"])
def test_usage_errors_exit_with_2(tmp_path, launcher, args, message):
    write_script(tmp_path, "s.py", "print('ran')\n")
    profiled = run_profiled(args, tmp_path, launcher=launcher)
    assert profiled.returncode == 2, profiled.stderr
    assert "ran" not in profiled.stdout
    if message:
        assert profiled.stderr.startswith(message) and profiled.stderr.count("\n") == 1


@pytest.mark.parametrize("launcher", ["runner", "-m zorvik"])
def test_the_interpreter_keeps_the_name_it_was_started_by(tmp_path, launcher):
    (tmp_path / "bin").mkdir()
    (tmp_path / "bin" / "py").symlink_to(sys.executable)
    write_script(tmp_path, "s.py", SHOW_ENVIRONMENT)
    env = {"PATH": f"{tmp_path / 'bin'}{os.pathsep}{os.environ['PATH']}"}
    assert_same_run(*run_both(["s.py"], tmp_path, env=env, launcher=launcher, python="py"))


@pytest.mark.parametrize("options, plain_options", [
    (["-X", "utf8", "-m", "zorvik"], ["-X", "utf8"]),
    (["-W", "error", "-u", "-m", "zorvik"], ["-W", "error", "-u"]),
    (["-Pm", "zorvik"], ["-P"]),
    (["-BPm", "zorvik"], ["-BP"]),
    (["-P", "-mzorvik"], ["-P"]),
    (["-Xutf8", "-Bmzorvik"], ["-Xutf8", "-B"]),
])
def test_interpreter_options_before_m_zorvik_reach_the_script(tmp_path, options, plain_options):
    write_script(tmp_path, "s.py", SHOW_ENVIRONMENT)
    plain = run_plain(["s.py", "-m", "zorvik"], tmp_path, options=plain_options,
                      launcher="-m zorvik")
    profiled = scenario.run_command([sys.executable, *options, "s.py", "-m", "zorvik"],
                                    cwd=tmp_path, env=LAUNCHERS["-m zorvik"][1], check=False)
    assert_same_run(plain, profiled)


# Each function that may make a region takes a good share of the time, so that the report's
# folding of small rows can neither hide one that is there nor one that should not be.
SETTINGS_SCRIPT = """
    import json, time
    from helper import assist
    def work():
        encoded = json.dumps({"a": [1], "b": list(range(300000))})
        return assist() + len(encoded[:encoded.index(", \\"b\\"")] + "}") + (lambda: time.sleep(0.02) or 1)()
    print(work())
"""
# Settings made before main() are the started interpreter's: (setting, labels then present,
# labels then absent).
SETTINGS = [
    ("", {"work", "assist", "dumps"}, {"<lambda>", "encode"}),
    ("cfg.exclude_modules = ['helper.py$']", {"work"}, {"assist"}),
    ("cfg.exclude_functions = ['^assist$']", {"work"}, {"assist"}),
    ("cfg.restrict_functions = ['^work$']", {"work"}, {"assist", "dumps"}),
    ("cfg.restrict_modules = ['helper.py$']", {"assist"}, {"work", "dumps"}),
    ("cfg.include_functions = ['^<lambda>$']", {"<lambda>", "work"}, {"encode"}),
    ("cfg.include_modules = ['json/encoder.py$']", {"encode", "work"}, {"<lambda>"}),
]


@pytest.mark.parametrize("setting, present, absent", SETTINGS, ids=[s[0] or "none" for s in SETTINGS])
def test_settings_made_before_main_reach_the_started_interpreter(tmp_path, setting, present, absent):
    write_script(tmp_path, "s.py", SETTINGS_SCRIPT)
    write_script(tmp_path, "helper.py", "import time\ndef assist():\n    time.sleep(0.02)\n    return 1\n")
    code = ("import sys; from libpyzorvik import profiler; from zorvik.runner import main\n"
            f"cfg = profiler.config\n{setting}\nsys.exit(main(sys.argv[1:]))")
    profiled = scenario.run_command([sys.executable, "-c", code, "s.py"], cwd=tmp_path,
                                    env={"ZORVIK_MONOCHROME": "1"}, check=False)
    assert (profiled.returncode, profiled.stdout) == (0, "12\n"), profiled.stderr
    report = profiled.stderr.partition(REPORT_START)[2]
    labels = {line.split("%  ")[1].strip() for line in report.splitlines() if "%  " in line}
    assert present <= labels and not absent & labels, report


FORKED_CHILD_AT_SHUTDOWN = """
    import os, sys
    class Last:
        def __init__(self):
            self.parent = os.getpid()
        def __del__(self, os=os, sys=sys):
            # the child's own shutdown: the profiler is stopped only by the process that
            # started it, so here it is still on
            line = f"{os.getpid() == self.parent} {sys.getprofile() is not None}\\n"
            os.write(1, line.encode())
    last = Last()
    pid = os.fork()
    if pid:
        os.waitpid(pid, 0)
"""


def test_forked_children_leave_the_runtime_to_the_process_that_started_it(tmp_path):
    write_script(tmp_path, "s.py", FORKED_CHILD_AT_SHUTDOWN)
    profiled = run_profiled(["s.py"], tmp_path)
    assert profiled.stdout == "False True\nTrue False\n", profiled.stderr
