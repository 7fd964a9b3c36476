"""Runs a piece of Python in a fresh interpreter, for state that a process sets only once."""

import json
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("ZORVIK_BUILD_DIR", ROOT / "build")).resolve()
MODULE_DIR = BUILD_DIR / "python"
STANDIN_RUNTIME_DIR = ROOT / "standins" / "tracing-runtime"
STANDIN_PACKAGE_DIR = ROOT / "standins" / "python-package"

_CLEARED = ("ZORVIK_PATH", "ZORVIK_DL_LIBRARY", "ZORVIK_COMMAND_LINE", "ZORVIK_MONOCHROME",
            "MONOCHROME", "CEREAL_VERBOSE", "ZORVIK_DEBUG_THREADING_GET_ID")


# A sanitizer's report: under the sanitized runs it fails the scenario that printed it, whatever
# the child's exit status (a report from a thread at interpreter exit can leave it at 0).
_SANITIZER_REPORT = re.compile(r"^(==\d+==ERROR: \w+Sanitizer|WARNING: ThreadSanitizer:|\S+:\d+:\d+: runtime error: )",
                               re.MULTILINE)


def python_path(*extra):
    parts = [str(p) for p in extra] + [str(MODULE_DIR), str(STANDIN_RUNTIME_DIR),
                                       str(STANDIN_PACKAGE_DIR)]
    return os.pathsep.join(parts)


def run(code, env=None, extra_path=(), cwd=None, timeout=120, check=True):
    """Runs `code` in a new interpreter; returns the completed process (text output)."""
    full_env = {k: v for k, v in os.environ.items() if k not in _CLEARED}
    full_env["PYTHONPATH"] = python_path(*extra_path)
    full_env.update(env or {})
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full_env,
                          capture_output=True, text=True, cwd=cwd, timeout=timeout)
    if _SANITIZER_REPORT.search(proc.stderr):
        raise AssertionError(f"sanitizer report ({proc.returncode}):\n{proc.stderr}")
    if check and proc.returncode != 0:
        raise AssertionError(f"scenario failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


def run_json(code, **kwargs):
    """Runs `code`, which prints one JSON document as its last line of output, and decodes it."""
    proc = run(code, **kwargs)
    return json.loads(proc.stdout.strip().splitlines()[-1]), proc
