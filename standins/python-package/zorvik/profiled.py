"""The profiled side of the runner, started in the script's interpreter before the script runs:
initialises the runtime, starts the profiler on every thread and, as the interpreter's last exit
function, stops it and finalises the runtime. The runtime's report follows at the very end of
the interpreter's shutdown, after everything the interpreter itself writes, on the standard error
that the runner was started with."""

import atexit
import ctypes
import os
import sys
import threading

import libpyzorvik
from libpyzorvik import profiler

_runtime = ctypes.CDLL("libzorvik-dl.so.1")
_runtime.zorvik_standin_report_at_exit.argtypes = [ctypes.c_int]


def _install_everywhere():
    threading.setprofile(profiler.profiler_function)
    sys.setprofile(profiler.profiler_function)


def _remove_from_every_thread_3_11():
    # What threading.setprofile_all_threads(None) does from 3.12 on.
    api = ctypes.pythonapi
    api.PyInterpreterState_Get.restype = ctypes.c_void_p
    api.PyInterpreterState_ThreadHead.restype = ctypes.c_void_p
    api.PyInterpreterState_ThreadHead.argtypes = [ctypes.c_void_p]
    api.PyThreadState_Next.restype = ctypes.c_void_p
    api.PyThreadState_Next.argtypes = [ctypes.c_void_p]
    api._PyEval_SetProfile.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
    state = api.PyInterpreterState_ThreadHead(api.PyInterpreterState_Get())
    while state:
        following = api.PyThreadState_Next(state)
        api._PyEval_SetProfile(state, None, None)
        state = following


def _remove_everywhere():
    """Takes the profile function off every thread, so that no region call reaches the runtime
    once it is finalised, not even from daemon threads that are still running."""
    if hasattr(threading, "setprofile_all_threads"):
        threading.setprofile_all_threads(None)
    else:
        threading.setprofile(None)
        sys.setprofile(None)
        _remove_from_every_thread_3_11()


def _apply(settings):
    if not settings:
        # Files in the labels, so that the report tells functions of one name apart.
        profiler.config.include_filename = True
        profiler.config.full_filepath = True
        return
    import json

    from .runner import PATTERN_SETTINGS, SCALAR_SETTINGS

    values = json.loads(settings)
    for name in SCALAR_SETTINGS + PATTERN_SETTINGS:
        setattr(profiler.config, name, values[name])


def _initialize(argv):
    # The runtime reads its settings at its first call; the script then sees the environment
    # it was given, without the command line that initialize publishes.
    added = {name: name not in os.environ
             for name in ("ZORVIK_STANDIN_REPORT", "ZORVIK_COMMAND_LINE")}
    os.environ.setdefault("ZORVIK_STANDIN_REPORT", "1")
    try:
        libpyzorvik.initialize(argv)
    finally:
        if added["ZORVIK_STANDIN_REPORT"]:
            del os.environ["ZORVIK_STANDIN_REPORT"]
        if added["ZORVIK_COMMAND_LINE"]:
            os.unsetenv("ZORVIK_COMMAND_LINE")


def _report_at_exit(report_fd):
    """The report waits for the end of the interpreter's shutdown (its last C-level exit
    function), so that it comes after everything the interpreter writes at exit, also when the
    process then ends itself by SIGINT. Without a descriptor (standard error was closed) there
    is none: finalize never writes it to whatever file then has descriptor 2."""
    if report_fd >= 0:
        os.set_inheritable(report_fd, False)
    _runtime.zorvik_standin_report_at_exit(report_fd)
    api = ctypes.pythonapi
    api.Py_AtExit.argtypes = [ctypes.c_void_p]
    api.Py_AtExit(ctypes.cast(_runtime.zorvik_standin_print_report, ctypes.c_void_p))


def _finish(started_by):
    # A child made with os.fork() runs the exit functions too; only the process that started
    # the profiler finalises it.
    if os.getpid() != started_by:
        return
    _remove_everywhere()
    profiler.profiler_finalize()
    libpyzorvik.finalize()


def start(report_fd, settings=None):
    _apply(settings)
    _initialize(list(sys.argv))
    profiler.profiler_init()
    _report_at_exit(report_fd)
    # Registered before the script registers any: exit functions run last in first out, so the
    # script's own run before this one, still profiled.
    atexit.register(_finish, os.getpid())
    _install_everywhere()
