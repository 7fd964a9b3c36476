"""The argument text of a label: the same text `inspect` gives for the frame, and exceptions that
come from elsewhere (signal handlers, asynchronous exceptions) reaching the program."""

import pytest

import profiler_harness as h
from profiler_harness import both_paths  # noqa: F401

# Functions of every argument shape; each call event, and with trace_c each native call made
# inside them, gets a label with the frame's argument text.
SHAPES = '''
import asyncio
def positional_only(a, b=2, /, c=3):
    return len([a])
def keyword_only(a, *, b, c="x"):
    return len([a])
def star_args(*args):
    return len(args)
def star_kwargs(**kwargs):
    return len(kwargs)
def everything(a, /, b, *args, c, d=None, **kwargs):
    return len(args)
def cells(a, b):
    def inner():
        return a + b
    a = a * 10
    return len([inner()])
def deleted(a, b):
    del a
    return len([b])
square = lambda x: len([x * x])
class Box:
    def __repr__(self):
        return "Box()"
    def method(self, n):
        return len([n])
def generator(n):
    for i in range(n):
        yield len([i, n])
async def coroutine(n):
    await asyncio.sleep(0)
    return len([n])
def no_arguments():
    return len([])
def workload():
    positional_only(1, "two")
    keyword_only([1], b={"k": 1})
    star_args(1, "a", None)
    star_kwargs(x=1, y=(2,))
    everything(1, 2, 3, 4, c=5, e=6)
    cells(1, 2)
    deleted(1, 2)
    square(3)
    Box().method(7)
    list(generator(2))
    asyncio.run(coroutine(4))
    no_arguments()
'''
NAMES = ["positional_only", "keyword_only", "star_args", "star_kwargs", "everything", "cells",
         "deleted", "<lambda>", "method", "generator", "coroutine", "no_arguments"]


def test_argument_text_is_that_of_inspect():
    out, _ = h.run(f"""
        import inspect
        ns = define({SHAPES!r})
        names = {NAMES!r}
        expected = []
        def reference(frame, event, arg):
            code = frame.f_code
            if code.co_name in names and code.co_filename == "/src/job.py" and event in ("call", "c_call"):
                try:
                    text = inspect.formatargvalues(*inspect.getargvalues(frame))
                except Exception:
                    text = ""
                expected.append("push [" + code.co_name + text + "][job.py]")
        sys.setprofile(reference)
        ns["workload"]()
        sys.setprofile(None)
        cfg.include_args = True
        cfg.trace_c = True
        cfg.include_filename = True
        cfg.restrict_functions = ["^(" + "|".join(names) + ")$"]
        profiled(ns["workload"])
        emit(expected=expected, pushed=[r for r in regions() if r.startswith("push ") and r.endswith("][job.py]")])
    """)
    assert len(out["expected"]) > 2 * len(NAMES)
    assert out["pushed"] == out["expected"]
    # the shapes the table is for, as inspect shows them
    for text in ["positional_only(a=1, b='two', c=3)", "keyword_only(a=[1], b={'k': 1}, c='x')",
                 "everything(a=1, b=2, c=5, d=None, *args=(3, 4), **kwargs={'e': 6})",
                 "cells(a=10, b=2)", "deleted", "method(self=Box(), n=7)"]:
        assert f"push [{text}][job.py]" in out["pushed"]


# Rounds of profiled calls of f(argument): `start()` begins the round, and the exception it
# brings must reach the loop.
INTERRUPTED_ROUNDS = """
import threading
ns = define('''
def f(a):
    return a
''')
class Shown:
    def __repr__(self):
        return "Shown()"
cfg.include_args = True
def round_reaches_loop(start, stop_type, argument, calls=200_000):
    sys.setprofile(p.profiler_function)
    try:
        start()
        for _ in range(calls):
            ns["f"](argument)
        return False
    except stop_type:
        return True
    finally:
        sys.setprofile(None)
"""


def test_an_exception_from_a_signal_handler_reaches_the_program():
    out, _ = h.run(INTERRUPTED_ROUNDS, """
        import signal
        def alarm(signum, frame):
            raise TimeoutError("alarm")
        signal.signal(signal.SIGALRM, alarm)
        def start():
            signal.setitimer(signal.ITIMER_REAL, 0.002)
        # a repr that is Python code: the handler often runs inside it
        reached = [round_reaches_loop(start, TimeoutError, Shown()) for _ in range(20)]
        emit(reached=reached, regions=len(regions()) > 0)
    """, timeout=600)
    assert out == {"reached": [True] * 20, "regions": True}


# an int's repr runs no Python code; Shown's often runs when the exception is raised
@pytest.mark.parametrize("argument", ["7", "Shown()"])
def test_an_asynchronous_exception_reaches_the_profiled_thread(argument):
    out, _ = h.run(INTERRUPTED_ROUNDS, f"""
        import ctypes
        class Stop(Exception):
            pass
        def profiled_round(started, result):
            result.append(round_reaches_loop(started.set, Stop, {argument}))
        reached = []
        for _ in range(20):
            started, result = threading.Event(), []
            worker = threading.Thread(target=profiled_round, args=(started, result))
            worker.start()
            started.wait()
            ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(worker.ident), ctypes.py_object(Stop))
            worker.join()
            reached += result
        emit(reached=reached)
    """, timeout=600)
    assert out == {"reached": [True] * 20}
