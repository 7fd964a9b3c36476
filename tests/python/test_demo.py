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
from runner_harness import assert_same_run, run_plain, write_script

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


def run_demo(checkout, args, cwd=None, python=sys.executable, env=None):
    """Runs scripts/demo as its first line does, on `python`."""
    env = dict(DEMO_ENV, **(env or {}))
    return scenario.run_command([python, "-I", "-S", checkout / "scripts" / "demo", *args],
                                cwd=cwd or checkout, env=env, check=False)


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
