"""Reads and drives the stand-in tracing runtime from Python, in the process that loaded it.

With ZORVIK_STANDIN_REPORT on, the runtime keeps its record of calls only when
ZORVIK_STANDIN_RECORD=1 asks for it too."""

import ctypes
import json

_lib = ctypes.CDLL("libzorvik-dl.so.1")
_lib.zorvik_standin_json.restype = ctypes.c_char_p
_lib.zorvik_standin_count.restype = ctypes.c_size_t
_lib.zorvik_standin_pause.argtypes = [ctypes.c_int]
_lib.zorvik_standin_resume.argtypes = [ctypes.c_int]
_REGION_HOOK = ctypes.CFUNCTYPE(None, ctypes.c_int)
_lib.zorvik_standin_on_region.argtypes = [_REGION_HOOK]
_lib.zorvik_standin_record_regions.argtypes = [ctypes.c_int]
_hook = _REGION_HOOK()  # kept alive while the runtime holds it
_libc = ctypes.CDLL(None)
_libc.getenv.restype = ctypes.c_char_p
_libc.getenv.argtypes = [ctypes.c_char_p]


def calls():
    """Every call the runtime received since load or the last clear, oldest first. Texts that
    are not UTF-8 (labels and files of paths the file system could not decode) come back as
    os.fsdecode gives them."""
    return json.loads(_lib.zorvik_standin_json().decode("utf-8", "surrogateescape"))


def call_names():
    return [c["call"] for c in calls()]


def count():
    return _lib.zorvik_standin_count()


def clear():
    _lib.zorvik_standin_clear()


def on_region(hook):
    """Has the runtime call `hook(is_push)` inside every region push and pop; None removes it."""
    global _hook
    _hook = _REGION_HOOK(lambda is_push: hook(bool(is_push))) if hook else _REGION_HOOK()
    _lib.zorvik_standin_on_region(_hook)


def record_regions(on):
    """Records region pushes and pops (the default), or takes them and does nothing else."""
    _lib.zorvik_standin_record_regions(1 if on else 0)


def pause(native_thread=True):
    """Makes the runtime call the registered pause callback; False when none is registered."""
    return bool(_lib.zorvik_standin_pause(1 if native_thread else 0))


def resume(native_thread=True):
    return bool(_lib.zorvik_standin_resume(1 if native_thread else 0))


def process_getenv(name):
    """The process environment as C code sees it (os.environ is a snapshot taken at start-up)."""
    value = _libc.getenv(name.encode())
    return None if value is None else value.decode()
