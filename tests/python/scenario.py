"""Runs a piece of Python in a fresh interpreter, for state that a process sets only once."""

import functools
import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("ZORVIK_BUILD_DIR", ROOT / "build")).resolve()
MODULE_DIR = BUILD_DIR / "python"
STANDIN_RUNTIME_DIR = ROOT / "standins" / "tracing-runtime"
STANDIN_PACKAGE_DIR = ROOT / "standins" / "python-package"
FAIL_CALLS_LIBRARY = BUILD_DIR / "shims" / "libzorvik-fail-calls.so"
NATIVE_VISITS_LIBRARY = BUILD_DIR / "shims" / "libzorvik-native-visits.so"
# The tests themselves run under AddressSanitizer or ThreadSanitizer (scripts/test-sanitized and
# scripts/test-tsan preload their runtimes).
ADDRESS_SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")
SANITIZED = ADDRESS_SANITIZED or "tsan" in os.environ.get("LD_PRELOAD", "")

_CLEARED = ("ZORVIK_PATH", "ZORVIK_DL_LIBRARY", "ZORVIK_COMMAND_LINE", "ZORVIK_MONOCHROME",
            "MONOCHROME", "CEREAL_VERBOSE", "ZORVIK_DEBUG_THREADING_GET_ID")


# Any line of a sanitizer's report: under the sanitized runs it fails the scenario that printed
# it, whatever the child's exit status (a report from a thread at interpreter exit can leave it
# at 0).
_SANITIZER_REPORT = re.compile(
    r"runtime error:|ERROR: AddressSanitizer|WARNING: ThreadSanitizer|LeakSanitizer")


def sanitizer_report(text):
    """The first line of `text` that belongs to a sanitizer's report, or None."""
    found = _SANITIZER_REPORT.search(text or "")
    return None if found is None else text[text.rfind("\n", 0, found.start()) + 1:].split("\n")[0]


def python_path(*extra):
    parts = [str(p) for p in extra] + [str(MODULE_DIR), str(STANDIN_RUNTIME_DIR),
                                       str(STANDIN_PACKAGE_DIR)]
    return os.pathsep.join(parts)


@functools.cache
def cannot_switch_user():
    """Why a scenario cannot run as the user nobody here, or None when it can."""
    if os.geteuid() != 0:
        return "switching users needs root"
    if shutil.which("setpriv") is None:
        return "setpriv (util-linux) is missing"
    # An interpreter installed under a private home folder cannot load its library as nobody.
    probe = subprocess.run(command("pass", user=pwd.getpwnam("nobody").pw_uid),
                           capture_output=True, text=True)
    if probe.returncode != 0:
        return f"{sys.executable} does not run as nobody: {probe.stderr.strip()}"
    return None


def fail_calls(*calls):
    """Environment that makes the module's own `calls` (fsync, close, rename) fail with EIO."""
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(FAIL_CALLS_LIBRARY)]))
    return {"LD_PRELOAD": preload, "ZORVIK_FAIL_CALLS": ",".join(calls)}


def command(code, user=None):
    """The command line that runs `code`, as `user` when one is given."""
    line = [sys.executable, "-c", textwrap.dedent(code)]
    if user is None:
        return line
    return ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"] + line


def environment(env=None, extra_path=()):
    """The test's environment with the module and the stand-ins on the Python path, updated by
    `env`, in which None removes a variable."""
    full_env = {k: v for k, v in os.environ.items() if k not in _CLEARED}
    full_env["PYTHONPATH"] = python_path(*extra_path)
    full_env.update(env or {})
    return {k: v for k, v in full_env.items() if v is not None}


def run(code, env=None, extra_path=(), cwd=None, timeout=120, check=True, user=None):
    """Runs `code` in a new interpreter, as `user` (a user id) when one is given; returns the
    completed process (text output)."""
    return run_command(command(code, user), env=env, extra_path=extra_path, cwd=cwd,
                       timeout=timeout, check=check)


def _default_sigint():
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def run_command(argv, env=None, extra_path=(), cwd=None, timeout=120, check=True,
                stderr=subprocess.PIPE, input=None, interruptible=False):
    """Runs the program `argv` (bytes elements passed as they are) with the module and the
    stand-ins on its Python path, `input` on its standard input when given. `interruptible`:
    the program starts with SIGINT's default action, whatever this process inherited (a shell
    without job control starts its background jobs with SIGINT ignored)."""
    proc = subprocess.run([a if isinstance(a, bytes) else str(a) for a in argv],
                          env=environment(env, extra_path), stdout=subprocess.PIPE,
                          stderr=stderr, text=True, cwd=cwd, timeout=timeout, input=input,
                          preexec_fn=_default_sigint if interruptible else None)
    if sanitizer_report(proc.stderr):
        raise AssertionError(f"sanitizer report ({proc.returncode}):\n{proc.stderr}")
    if check and proc.returncode != 0:
        raise AssertionError(f"scenario failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


def run_json(code, **kwargs):
    """Runs `code`, which prints one JSON document as its last line of output, and decodes it."""
    proc = run(code, **kwargs)
    return json.loads(proc.stdout.strip().splitlines()[-1]), proc
