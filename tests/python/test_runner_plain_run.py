"""A profiled run (the runner, as scripts/demo starts it, and `python3 -m zorvik`) against the
plain `python3 SCRIPT` run: the same file and paths, sys.path, exceptions and exit status,
environment, kinds of script, and the report as the one addition, at the very end."""

import os
import py_compile
import zipfile

import pytest

from runner_harness import assert_same_run, run_both, run_both_reading, write_script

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
