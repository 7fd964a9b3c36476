"""Runs a Python script under the profiler: `python3 -m zorvik SCRIPT [ARGS...]`."""

import os
import sys
import threading

import libpyzorvik
from libpyzorvik import profiler


def _install_everywhere():
    threading.setprofile(profiler.profiler_function)
    sys.setprofile(profiler.profiler_function)


def _remove_everywhere():
    sys.setprofile(None)
    threading.setprofile(None)


def _execute(path, argv):
    with open(path, "rb") as source:
        code = compile(source.read(), path, "exec")
    sys.argv = list(argv)
    namespace = {"__name__": "__main__", "__file__": path, "__builtins__": __builtins__}
    _install_everywhere()
    try:
        exec(code, namespace)
    finally:
        _remove_everywhere()


def run_script(path, args=()):
    """Initialises the runtime, profiles `path` run as __main__ with `args`, then finalises."""
    argv = [path, *args]
    libpyzorvik.initialize(argv)
    profiler.profiler_init()
    try:
        _execute(path, argv)
    finally:
        sys.stdout.flush()
        profiler.profiler_finalize()
        libpyzorvik.finalize()


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if not argv or argv[0] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if argv else 2
    # The stand-in runtime prints its per-region report at finalize when asked to.
    os.environ.setdefault("ZORVIK_STANDIN_REPORT", "1")
    sys.path.insert(0, os.path.dirname(os.path.abspath(argv[0])))
    try:
        run_script(argv[0], argv[1:])
    except SystemExit as stop:
        return stop.code
    return 0
