"""Runs a script plainly (`python3 ARGS...`) and profiled through the stand-in driving package's
runner, with the same folder, environment and input, for comparison."""

import re
import subprocess
import sys
import textwrap

import scenario

REPORT_START = "\n[zorvik stand-in runtime]"
# What scripts/demo runs once its build is there: the runner on an interpreter that reads no
# environment and no site, with the build under test.
LAUNCH = ("import sys; sys.path.insert(0, sys.argv.pop(1)); from zorvik.runner import launch; "
          "sys.exit(launch(sys.argv[2:], module_dir=sys.argv[1]))")
# Ways to start a profiled run. The runner's form runs without PYTHONPATH, as scripts/demo does;
# `python3 -m zorvik` needs the module and the package on it, and the plain run then has them too.
LAUNCHERS = {
    "runner": ([sys.executable, "-I", "-S", "-c", LAUNCH, scenario.STANDIN_PACKAGE_DIR,
                scenario.MODULE_DIR], {"PYTHONPATH": None}),
    "-m zorvik": ([sys.executable, "-m", "zorvik"],
                  {"PYTHONPATH": scenario.python_path()}),
}


def write_script(folder, name, source):
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / name
    path.write_text(textwrap.dedent(source))
    return path


def without_report(stderr):
    return stderr.split(REPORT_START)[0]


def comparable(text):
    # Object addresses differ from run to run.
    return re.sub(r"0x[0-9a-f]+", "0x?", text)


def closing(*fds):
    """A prefix for a command line that starts the program with the descriptors `fds` closed."""
    closes = " ".join(f"{fd}>&-" for fd in fds)
    return ["/bin/sh", "-c", f'exec "$@" {closes}', "sh"]


def run_plain(args, cwd, env=None, input=None, options=(), launcher="runner", wrapper=(),
              python=sys.executable, stderr=subprocess.PIPE, interruptible=False):
    """`wrapper` goes before the command line; `python` names the interpreter started."""
    env = dict(LAUNCHERS[launcher][1], **(env or {}))
    return scenario.run_command([*wrapper, python, *options, *args], cwd=cwd, env=env,
                                check=False, input=input, stderr=stderr,
                                interruptible=interruptible)


def run_profiled(args, cwd, env=None, input=None, options=(), launcher="runner", wrapper=(),
                 python=sys.executable, stderr=subprocess.PIPE, interruptible=False):
    """`python` is the interpreter both of the runner and of the script."""
    prefix, launcher_env = LAUNCHERS[launcher]
    prefix = [python, *prefix[1:]]
    if options:
        assert launcher == "-m zorvik", "the runner's form takes no interpreter options"
        prefix = [prefix[0], *options, *prefix[1:]]
    return scenario.run_command([*wrapper, *prefix, *args], cwd=cwd,
                                env=dict(launcher_env, **(env or {})), check=False, input=input,
                                stderr=stderr, interruptible=interruptible)


def run_both(args, cwd, **kwargs):
    """(plain, profiled) completed processes."""
    return run_plain(args, cwd, **kwargs), run_profiled(args, cwd, **kwargs)


def run_both_reading(args, cwd, written, **kwargs):
    """(plain, profiled) completed processes, each with the text of the file `written` (below
    `cwd`) that its run left as `.written`."""
    runs = []
    for run in (run_plain, run_profiled):
        proc = run(args, cwd, **kwargs)
        proc.written = (cwd / written).read_text()
        runs.append(proc)
    return runs


_REPORT_LINE = re.compile(
    r"(|\[zorvik stand-in runtime\] .*|thread \d+: .*|\s+calls\s+incl\. ms\s+share\s+region"
    r"|\s+\d+\s+[\d.]+\s+[\d.]+%  .*|\s+\.\.\. deeper calls not shown|  \(.*\)"
    r"|\(no regions were recorded\))")


def assert_same_run(plain, profiled):
    """The profiled run did what the plain one did, and added one report, after everything the
    plain run wrote on standard error."""
    assert profiled.returncode == plain.returncode, profiled.stderr
    assert comparable(profiled.stdout) == comparable(plain.stdout)
    before, start, report = profiled.stderr.partition(REPORT_START)
    assert start, f"no report:\n{profiled.stderr}"
    assert REPORT_START not in report, f"a second report:\n{profiled.stderr}"
    assert comparable(before) == comparable(plain.stderr)
    report_lines = (start + report).splitlines()
    assert all(_REPORT_LINE.fullmatch(line) for line in report_lines), profiled.stderr
