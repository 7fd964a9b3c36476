"""What the profiled interpreter's start-up leaves for the script to see, against the plain
`python3 SCRIPT` run: the modules it imports, `sitecustomize` (the interpreter's own, the caller's),
the import system's caches, and an interrupt that lands while the profiler starts.

Most cases run on a virtual environment made for the test, so that the interpreter's own
site-packages hold only what the test puts there."""

import subprocess
import sys
import textwrap

import pytest

from runner_harness import assert_same_run, run_both, run_plain, run_profiled, write_script
from test_demo import checkout, run_demo  # noqa: F401 - the demo's checkout fixture


class Venv:
    def __init__(self, root):
        subprocess.run([sys.executable, "-m", "venv", "--without-pip", root], check=True)
        self.python = str(root / "bin" / "python")
        version = f"python{sys.version_info.major}.{sys.version_info.minor}"
        self.site_packages = root / "lib" / version / "site-packages"


@pytest.fixture
def venv(tmp_path):
    return Venv(tmp_path / "venv")


# What starting the profiler imports, beyond what the interpreter imports itself: the modules
# it needs and theirs (the README lists them).
STARTUP_MODULES = {
    "libpyzorvik", "libpyzorvik.coverage", "libpyzorvik.profiler", "zorvik", "zorvik.profiled",
    "atexit", "ctypes", "_ctypes", "ctypes._endian", "struct", "_struct", "types", "threading",
    "_weakrefset", "itertools", "_collections",
} | ({"warnings"} if sys.version_info >= (3, 13) else {
    "functools", "_functools", "collections", "keyword", "operator", "_operator", "reprlib"})
# Modules of the standard library that the script's folder replaces in a plain run.
SCRIPTS_OWN = [name for name in ["warnings", "functools", "collections", "enum", "re", "signal",
                                 "weakref", "typing", "json", "copy", "contextlib", "traceback",
                                 "linecache", "tokenize", "inspect", "dataclasses"]
               if name not in STARTUP_MODULES]
SHOW_MODULES = f"""
    import sys
    at_start = sorted(sys.modules)
    for name in {SCRIPTS_OWN!r}:
        print(name, getattr(__import__(name), "ORIGIN", "the standard library"))
    print(at_start)
"""


@pytest.mark.parametrize("launcher", ["runner", "-m zorvik"])
def test_start_up_imports_only_the_listed_modules(tmp_path, venv, launcher):
    for name in SCRIPTS_OWN:
        write_script(tmp_path / "job", f"{name}.py", "ORIGIN = 'the script\\'s folder'\n")
    write_script(tmp_path / "job", "show.py", SHOW_MODULES)
    plain, profiled = run_both(["job/show.py"], tmp_path, launcher=launcher, python=venv.python)
    assert plain.returncode == 0, plain.stderr
    plain_lines, profiled_lines = plain.stdout.splitlines(), profiled.stdout.splitlines()
    assert profiled_lines[:-1] == plain_lines[:-1]
    added = set(eval(profiled_lines[-1])) - set(eval(plain_lines[-1]))
    assert added == STARTUP_MODULES


SHOW_SITECUSTOMIZE = """
    import sys
    print(getattr(sys.modules.get("sitecustomize"), "__file__", None))
    try:
        import sitecustomize
        print(sitecustomize.__file__)
    except ImportError as error:
        print(type(error).__name__, error, error.name)
"""


# The runner's form only: under `python3 -m zorvik` the runner's own interpreter runs the
# interpreter's start-up files as well, before the package is imported.
@pytest.mark.parametrize("own", [True, False], ids=["own sitecustomize", "none"])
def test_sitecustomize_is_the_interpreters_own_or_none(tmp_path, venv, own):
    if own:
        write_script(venv.site_packages, "sitecustomize.py", "print('the interpreter\\'s own ran')\n")
    write_script(tmp_path, "s.py", SHOW_SITECUSTOMIZE)
    assert_same_run(*run_both(["s.py"], tmp_path, python=venv.python))


def test_the_callers_start_up_files_run_once_in_the_scripts_interpreter(tmp_path):
    """A sitecustomize on the caller's PYTHONPATH, a usercustomize and a .pth file with code in
    the user's site-packages: each runs once, in the interpreter that runs the script."""
    write_script(tmp_path / "mine", "sitecustomize.py", "print('the caller\\'s sitecustomize')\n")
    version = f"python{sys.version_info.major}.{sys.version_info.minor}"
    user_site = tmp_path / "user" / "lib" / version / "site-packages"
    write_script(user_site, "usercustomize.py", "print('the caller\\'s usercustomize')\n")
    write_script(user_site, "mine.pth", "import sys; print('the caller\\'s .pth file')\n")
    write_script(tmp_path, "s.py", "print('the script')\n")
    env = {"PYTHONPATH": str(tmp_path / "mine"), "PYTHONUSERBASE": str(tmp_path / "user"),
           "PYTHONNOUSERSITE": None}
    plain, profiled = run_both(["s.py"], tmp_path, env=env)
    assert plain.stdout.splitlines() == ["the caller's .pth file", "the caller's sitecustomize",
                                         "the caller's usercustomize", "the script"]
    assert_same_run(plain, profiled)


SHOW_IMPORT_STATE = """
    import sys
    print(sys.path)
    print(sorted(sys.path_importer_cache))
"""


@pytest.mark.parametrize("launcher", ["runner", "-m zorvik"])
def test_nothing_of_the_runner_in_the_import_systems_caches(tmp_path, launcher):
    write_script(tmp_path, "s.py", SHOW_IMPORT_STATE)
    assert_same_run(*run_both(["s.py"], tmp_path, launcher=launcher))


def test_an_interpreter_without_site_is_refused(tmp_path):
    write_script(tmp_path, "s.py", "print('the script ran')\n")
    proc = run_profiled(["s.py"], tmp_path, options=["-S"], launcher="-m zorvik")
    assert (proc.returncode, proc.stdout) == (2, "")
    assert proc.stderr.startswith("zorvik: ") and "-S" in proc.stderr


# Sends SIGINT to the process at a chosen moment of the profiler's start-up: while the binding
# layer sets itself up, or while the module body runs (its import of sys); a plain run meets
# neither moment and is interrupted where its start-up files run.
INTERRUPT_HOOK = """
    import builtins, os, signal, sys

    def interrupt():
        os.kill(os.getpid(), signal.SIGINT)
        for _ in range(1000):  # the handler raises at one of these
            pass

    def making_the_module():
        frame = sys._getframe(2)
        while frame is not None:
            spec = frame.f_locals.get("spec") if frame.f_code.co_name == "create_module" else None
            if getattr(spec, "name", None) == "libpyzorvik":
                return True
            frame = frame.f_back
        return False

    def audit(event, args):
        # the first attribute set on a type while the module is made: the binding layer's own
        # types, which it makes before the module body runs
        if MOMENT == "binding layer set-up" and event == "object.__setattr__" \\
                and making_the_module():
            interrupt()

    original_import = builtins.__import__

    def traced_import(name, *args, **kwargs):
        if MOMENT == "module body" and name == "sys" and making_the_module():
            interrupt()
        return original_import(name, *args, **kwargs)

    if MOMENT == "plain start-up":
        interrupt()
    sys.addaudithook(audit)
    builtins.__import__ = traced_import
"""


@pytest.mark.parametrize("moment", ["binding layer set-up", "module body"])
def test_an_interrupt_while_the_profiler_starts_ends_the_run_as_in_a_plain_run(tmp_path, venv,
                                                                                moment):
    for name, at in (("hook_plain", "plain start-up"), ("hook_profiled", moment)):
        write_script(venv.site_packages, f"{name}.py",
                     f"MOMENT = {at!r}\n" + textwrap.dedent(INTERRUPT_HOOK))
    write_script(tmp_path, "s.py", "print('the script ran')\n")
    (venv.site_packages / "hook.pth").write_text("import hook_plain\n")
    plain = run_plain(["s.py"], tmp_path, python=venv.python, interruptible=True)
    (venv.site_packages / "hook.pth").write_text("import hook_profiled\n")
    profiled = run_profiled(["s.py"], tmp_path, python=venv.python, interruptible=True)
    assert (profiled.returncode, profiled.stdout) == (plain.returncode, "") == (1, "")
    for proc in (plain, profiled):
        lines = proc.stderr.splitlines()
        assert lines[0] == "Fatal Python error: init_import_site: Failed to import the site module"
        assert lines[-1] == "KeyboardInterrupt", proc.stderr


def test_an_interrupt_before_the_script_starts_ends_the_demo_by_sigint(checkout):
    # The build step interrupts the demo that waits for it.
    (checkout / "scripts" / "build").write_text("#!/bin/sh\nkill -INT $PPID\nsleep 1\n")
    proc = run_demo(checkout, [], interruptible=True)
    assert (proc.returncode, proc.stdout) == (-2, "")
    assert "Traceback" not in proc.stderr, proc.stderr
