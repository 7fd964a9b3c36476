"""Runs a Python script under the profiler: `python3 -m zorvik SCRIPT [ARGS...]`.

The script runs as `python3 SCRIPT [ARGS...]` would run it, from the caller's folder; the
runtime's report, when it prints one, is the only addition, on standard error."""

import atexit
import builtins
import ctypes
import importlib.machinery
import os
import sys
import threading
import types

import libpyzorvik
from libpyzorvik import profiler


class ScriptNotFound(OSError):
    pass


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


def _compile(path):
    try:
        with open(path, "rb") as source:
            text = source.read()
    except OSError as error:
        raise ScriptNotFound(error.errno, error.strerror, path) from None
    return compile(text, path, "exec", dont_inherit=True)


def _fresh_main_module(path):
    """A module `__main__` with the globals that the interpreter gives a script it runs."""
    main = types.ModuleType("__main__")
    main.__annotations__ = {}
    main.__builtins__ = builtins
    main.__loader__ = importlib.machinery.SourceFileLoader("__main__", path)
    main.__file__ = path
    main.__cached__ = None
    return main


def _from_script_on(traceback, code):
    """The traceback without the runner's own frames above the script's."""
    while traceback is not None and traceback.tb_frame.f_code is not code:
        traceback = traceback.tb_next
    return traceback


def _print_uncaught(error, code=None):
    # The hook prints the traceback that the exception carries, so that is the one trimmed.
    error.with_traceback(_from_script_on(error.__traceback__, code))
    try:
        sys.excepthook(type(error), error, error.__traceback__)
    except BaseException as hook_error:  # noqa: B036 - reported as the interpreter reports it
        print("Error in sys.excepthook:", file=sys.stderr)
        sys.__excepthook__(type(hook_error), hook_error, hook_error.__traceback__)
        print("\nOriginal exception was:", file=sys.stderr)
        sys.__excepthook__(type(error), error, error.__traceback__)


def _exit_status(code):
    """The process status that `sys.exit(code)` gives, printing a code that is not a number."""
    if code is None:
        return 0
    if isinstance(code, int):
        return code
    print(code, file=sys.stderr)
    return 1


def _run_as_main(code, path):
    """Runs the script's code in a fresh `__main__` module; returns the exit status."""
    main = _fresh_main_module(path)
    # Left in place afterwards, as the interpreter leaves it: threads, pickling and atexit
    # functions of the script look it up there until the process ends.
    sys.modules["__main__"] = main
    _install_everywhere()
    try:
        exec(code, main.__dict__)
    except SystemExit as stop:
        return _exit_status(stop.code)
    except Exception as error:
        _print_uncaught(error, code)
        return 1
    return 0


def _wait_for_threads():
    """Waits for the script's non-daemon threads and runs its exit functions, as the interpreter
    does before it shuts down."""
    if threading.current_thread() is threading.main_thread():
        threading._shutdown()
    else:
        for thread in threading.enumerate():
            if not thread.daemon and thread is not threading.current_thread():
                thread.join()
    atexit._run_exitfuncs()


def _flush_stdout():
    """So that the script's output comes before the report; a flush that fails (a closed pipe)
    is reported by the interpreter's own flush at exit, as for any script."""
    try:
        sys.stdout.flush()
    except (AttributeError, OSError, ValueError):
        pass


def _initialize(argv):
    # The runtime reads its settings at its first call; the script then sees the environment
    # it was given.
    added = "ZORVIK_STANDIN_REPORT" not in os.environ
    os.environ.setdefault("ZORVIK_STANDIN_REPORT", "1")
    try:
        libpyzorvik.initialize(argv)
    finally:
        if added:
            del os.environ["ZORVIK_STANDIN_REPORT"]
    profiler.profiler_init()


def _put_script_folder_first(full_path):
    """sys.path[0] becomes the script's folder, links resolved, in place of the folder that
    `-m` or `-c` put there; with -P (safe_path) neither is added."""
    if sys.flags.safe_path:
        return
    script_folder = os.path.dirname(os.path.realpath(full_path))
    if sys.path:
        sys.path[0] = script_folder
    else:
        sys.path.append(script_folder)


def run_script(path, args=()):
    """Runs the script `path` with `args` as `python3 path args...` would, profiled in every
    thread, then finalises the runtime; returns the exit status. As at the end of a program,
    it waits for the script's threads and runs the exit functions registered with atexit, so
    it is meant to be called once, as a program's last step."""
    argv = [path, *args]
    full_path = os.path.abspath(path)
    code = _compile(full_path)
    sys.argv = list(argv)
    _put_script_folder_first(full_path)
    _initialize(argv)
    try:
        try:
            status = _run_as_main(code, full_path)
        finally:
            # Also after an interruption: the interpreter would still wait for them.
            _wait_for_threads()
    finally:
        _remove_everywhere()
        _flush_stdout()
        profiler.profiler_finalize()
        libpyzorvik.finalize()
    return status


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if not argv or argv[0] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if argv else 2
    try:
        return run_script(argv[0], argv[1:])
    except SyntaxError as error:
        _print_uncaught(error)
        return 1
    except ScriptNotFound as missing:
        print(f"{os.path.basename(sys.executable)}: can't open file {missing.filename!r}: "
              f"[Errno {missing.errno}] {missing.strerror}", file=sys.stderr)
        return 2
