"""scripts/demo in a checkout of its own whose dependency and build steps are stand-ins: the
build folder per interpreter, the progress lines, and the profiled run against the plain one.
Nothing is installed or built: the stand-in build links the build under test."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import scenario
from runner_harness import assert_same_run, closing, run_plain, write_script

INSTALL_STEP = """#!/bin/sh
echo "install-deps PYTHON=$PYTHON" >> "$(dirname "$0")/../steps.log"
"""
# Links the module and the runtime under test where a build for PYTHON would put them (under the
# name of PYTHON's module, so that another interpreter finds a build that is there).
BUILD_STEP = f"""#!/bin/sh
set -e
root="$(cd "$(dirname "$0")/.." && pwd)"
echo "build PYTHON=$PYTHON ZORVIK_BUILD_DIR=$ZORVIK_BUILD_DIR" >> "$root/steps.log"
echo "$*" >> "$root/build-arguments.log"
mkdir -p "$ZORVIK_BUILD_DIR/python"
echo "ZORVIK_PYTHON_EXECUTABLE:INTERNAL=$PYTHON" > "$ZORVIK_BUILD_DIR/CMakeCache.txt"
suffix="$("$PYTHON" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')"
ln -sf {scenario.MODULE_DIR}/libpyzorvik*.so "$ZORVIK_BUILD_DIR/python/libpyzorvik$suffix"
ln -sf {scenario.MODULE_DIR}/libzorvik-dl.so* "$ZORVIK_BUILD_DIR/python/"
echo "[100%] Built target libpyzorvik"
"""


@pytest.fixture
def checkout(tmp_path):
    root = tmp_path / "checkout"
    (root / "scripts").mkdir(parents=True)
    shutil.copy(scenario.ROOT / "scripts" / "demo", root / "scripts" / "demo")
    for name, text in (("install-deps", INSTALL_STEP), ("build", BUILD_STEP)):
        (root / "scripts" / name).write_text(text)
        (root / "scripts" / name).chmod(0o755)
    for name in ("standins", "examples"):
        (root / name).symlink_to(scenario.ROOT / name)
    (root / "source").mkdir()
    (root / "CMakeLists.txt").write_text("")
    (root / "scripts" / "python-requirements.txt").write_text("")
    return root


# The demo's own settings left to their defaults; the plain runs compared get the same.
DEMO_ENV = {"PYTHONPATH": None, "ZORVIK_BUILD_DIR": None, "PYTHON": None}


def run_demo(checkout, args, cwd=None, python=sys.executable, env=None, wrapper=(), timeout=120,
             interruptible=False):
    """Runs scripts/demo as its first line does, on `python`."""
    env = dict(DEMO_ENV, **(env or {}))
    return scenario.run_command([*wrapper, python, "-I", "-S", checkout / "scripts" / "demo", *args],
                                cwd=cwd or checkout, env=env, check=False, timeout=timeout,
                                interruptible=interruptible)


def steps(checkout):
    log = checkout / "steps.log"
    return log.read_text().splitlines() if log.exists() else []


def other_interpreter():
    """An installed Python of another minor version than the one running the tests."""
    for version in ("3.11", "3.12", "3.13"):
        if version == f"{sys.version_info.major}.{sys.version_info.minor}":
            continue
        for python in sorted((Path.home() / ".pyenv" / "versions").glob(f"{version}.*/bin/python3")):
            return str(python)
    return None


def test_first_run_says_what_it_does_and_later_runs_build_nothing(checkout):
    first = run_demo(checkout, [])
    assert first.returncode == 0, first.stderr
    assert first.stderr.startswith(
        "scripts/demo: installing build dependencies (when some are missing)\n"
        f"scripts/demo: building, first run only, into {checkout / 'build'}\n"
        "[100%] Built target libpyzorvik\n")
    assert steps(checkout) == [f"install-deps PYTHON={sys.executable}",
                               f"build PYTHON={sys.executable} ZORVIK_BUILD_DIR={checkout / 'build'}"]
    again = run_demo(checkout, [])
    assert again.stderr.startswith("\n[zorvik stand-in runtime]"), again.stderr
    assert again.stdout == first.stdout
    assert len(steps(checkout)) == 2
    os.utime(checkout / "source")
    rebuilt = run_demo(checkout, [])
    assert len(steps(checkout)) == 4
    assert rebuilt.stderr.startswith(
        "scripts/demo: installing build dependencies (when some are missing)\n"
        f"scripts/demo: rebuilding into {checkout / 'build'}\n"), rebuilt.stderr
    # only what a profiled run loads, not the tests or the benchmarks
    assert (checkout / "build-arguments.log").read_text().splitlines() == [
        "--target libpyzorvik --target zorvik-dl"] * 2


def test_each_interpreter_gets_a_build_of_its_own(checkout):
    other = other_interpreter()
    if other is None:
        pytest.skip("no second Python version installed")
    run_demo(checkout, [])
    version = subprocess.run([other, "-c", "import sys; print(*sys.version_info[:2], sep='.')"],
                             capture_output=True, text=True, check=True).stdout.strip()
    run_demo(checkout, [], python=other)
    assert steps(checkout)[-1] == f"build PYTHON={other} ZORVIK_BUILD_DIR={checkout}/build-py{version}"
    # back to the first interpreter: its build is still there and current
    run_demo(checkout, [])
    run_demo(checkout, [], python=other)
    assert len(steps(checkout)) == 4


SHOW = """
    import os, subprocess, sys
    print(os.getcwd(), sys.argv, sys.orig_argv, sys.path)
    with open("data.txt") as data:
        print(data.read())
    print(sorted(os.environ.items()))
    child = "import os; print(sorted(os.environ.items()))"
    print(subprocess.run([sys.executable, "-c", child], capture_output=True, text=True).stdout)
    print("to stderr", file=sys.stderr)
"""


def test_demo_runs_the_script_as_python3_does_from_the_callers_folder(checkout, tmp_path):
    assert run_demo(checkout, []).returncode == 0
    mine = tmp_path / "mine"
    write_script(mine, "show.py", SHOW)
    (mine / "data.txt").write_text("relative read")
    (mine / "zorvik.py").write_text("print('the caller\\'s zorvik.py ran')\n")
    plain = run_plain(["show.py", "a", "b c"], mine, env=DEMO_ENV)
    assert_same_run(plain, run_demo(checkout, ["show.py", "a", "b c"], cwd=mine))


# A stand-in for a version manager's shim: a program of another path that starts the interpreter
# and changes the environment on the way, as `python3 SCRIPT` through it would see it.
SHIM = f"""#!/bin/sh
echo started >> "$(dirname "$0")/../shim.log"
export SHIM_WAS_HERE=1
exec {sys.executable} "$@"
"""


@pytest.mark.parametrize("name", ["python3", f"python{sys.version_info.major}.{sys.version_info.minor}"])
def test_python_named_by_a_command_runs_once_through_the_path(checkout, tmp_path, name):
    assert run_demo(checkout, []).returncode == 0
    shims = tmp_path / "shims"
    shims.mkdir()
    (shims / name).write_text(SHIM)
    (shims / name).chmod(0o755)
    write_script(tmp_path / "mine", "show.py", SHOW_ENVIRONMENT)
    # the script sees PYTHON as the demo was started with it
    env = {"PATH": f"{shims}{os.pathsep}{os.environ['PATH']}", "PYTHON": name}
    plain = scenario.run_command([name, "show.py", "a"], cwd=tmp_path / "mine",
                                 env=dict(DEMO_ENV, **env), check=False)
    (tmp_path / "shim.log").unlink()
    demo = run_demo(checkout, ["show.py", "a"], cwd=tmp_path / "mine", env=env, timeout=20)
    assert (tmp_path / "shim.log").read_text() == "started\n"
    assert_same_run(plain, demo)


SHOW_ENVIRONMENT = """
    import os, sys
    print(sys.flags.utf8_mode, sorted(os.environ.items()))
"""


def test_the_script_sees_the_environment_the_demo_was_started_with(checkout, tmp_path):
    # PYTHON names another program than the first interpreter, which changes nothing on its way
    python = tmp_path / "python"
    python.write_text(f'#!/bin/sh\nexec {sys.executable} "$@"\n')
    python.chmod(0o755)
    write_script(tmp_path / "mine", "show.py", SHOW_ENVIRONMENT)
    # the first interpreter coerces the C locale, which the one PYTHON names must not inherit
    env = {"LANG": "C", "LC_ALL": None, "LC_CTYPE": None, "PYTHONCOERCECLOCALE": "0",
           "PYTHON": str(python)}
    assert run_demo(checkout, [], env=env).returncode == 0
    plain = scenario.run_command([python, "show.py"], cwd=tmp_path / "mine",
                                 env=dict(DEMO_ENV, **env), check=False)
    demo = run_demo(checkout, ["show.py"], cwd=tmp_path / "mine", env=env)
    assert plain.stdout.startswith("1 "), plain.stdout
    assert_same_run(plain, demo)


@pytest.mark.parametrize("fds", [(1,), (2,)], ids=["stdout", "stderr"])
def test_the_demo_runs_with_a_standard_stream_closed(checkout, tmp_path, fds):
    write_script(tmp_path / "mine", "s.py", """
        import sys
        with open("seen.txt", "w") as seen:
            print(sys.stdout is None, sys.stderr is None, sys.argv, file=seen)
        print("to stdout")
    """)
    demo = run_demo(checkout, ["s.py", "x"], cwd=tmp_path / "mine", wrapper=closing(*fds))
    assert demo.returncode == 0, demo.stderr
    assert (tmp_path / "mine" / "seen.txt").read_text() == f"{fds == (1,)} {fds == (2,)} ['s.py', 'x']\n"
    # the build's progress goes where standard error goes, and nowhere when it is closed
    if fds == (2,):
        assert demo.stdout == "to stdout\n"
    else:
        assert "Built target" in demo.stderr and "[zorvik stand-in runtime]" in demo.stderr


def test_a_failed_build_fails_the_demo(checkout, tmp_path):
    (checkout / "scripts" / "build").write_text("#!/bin/sh\necho 'broken' >&2\nexit 3\n")
    write_script(tmp_path, "s.py", "print('ran')\n")
    demo = run_demo(checkout, [str(tmp_path / "s.py")])
    assert demo.returncode == 1 and demo.stdout == ""
    assert demo.stderr.endswith("broken\nscripts/demo: the build failed: Command "
                                f"'['{checkout / 'scripts' / 'build'}', '--target', 'libpyzorvik', '--target', "
                                "'zorvik-dl']' returned non-zero exit "
                                "status 3.\n")


def test_a_usage_error_exits_with_2(checkout, tmp_path):
    assert run_demo(checkout, []).returncode == 0
    write_script(tmp_path, "s.py", "print('ran')\n")
    demo = run_demo(checkout, ["-x", "s.py"], cwd=tmp_path)
    assert (demo.returncode, demo.stdout) == (2, "")
    assert demo.stderr.startswith("scripts/demo: -x: the first argument is the script")


def test_a_relative_build_folder_is_taken_in_the_checkout(checkout, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    write_script(elsewhere, "s.py", "print('ran')\n")
    demo = run_demo(checkout, ["s.py"], cwd=elsewhere, env={"ZORVIK_BUILD_DIR": "mybuild"})
    assert (demo.returncode, demo.stdout) == (0, "ran\n"), demo.stderr
    assert steps(checkout)[-1] == f"build PYTHON={sys.executable} ZORVIK_BUILD_DIR={checkout}/mybuild"
    assert not (elsewhere / "mybuild").exists()
