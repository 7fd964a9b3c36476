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
# brings must reach the loop, with the profiler still installed. A round that goes on for
# seconds lost its exception.
INTERRUPTED_ROUNDS = """
import dataclasses, functools, threading, time
ns = define('''
def f(a):
    return a
''')
class Shown:
    def __repr__(self):
        return "Shown()"
@dataclasses.dataclass
class Point:
    x: object
    y: object
class Sleeper:
    def __repr__(self):
        time.sleep(0.0002)
        return "Sleeper()"
class Joiner:
    def __repr__(self):
        return "".join(str(i) for i in range(30))
class Looper:
    def __repr__(self):
        total = 0
        for i in range(300):
            total += i
        return str(total)
cfg.include_args = True
# The loop has a frame of its own: 3.13.0 can let an exception raised at a loop's jump back
# pass the handler that encloses the loop in the same frame.
def keep_calling(argument, seconds=1):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ns["f"](argument)
def round_reaches_loop(start, stop_type, argument):
    sys.setprofile(p.profiler_function)
    try:
        start()
        keep_calling(argument)
        return "lost"
    except stop_type:
        return "reached" if sys.getprofile() is p.profiler_function else "hook removed"
    finally:
        sys.setprofile(None)
"""

# the handler, what it raises
HANDLERS = {
    "plain function": ("alarm", "TimeoutError"),
    "partial": ("functools.partial(alarm)", "TimeoutError"),
    "callable instance": ("Alarm()", "TimeoutError"),
    "bound method": ("Alarm().ring", "TimeoutError"),
    # built-ins: the interrupt handler, and one that refuses the handler's arguments
    "built-in interrupt": ("signal.default_int_handler", "KeyboardInterrupt"),
    "built-in refusing": ("int", "TypeError"),
}


@pytest.mark.parametrize("argument", ["Shown()", "Point(1, Point(2, 3))", "Sleeper()"])
def test_an_exception_from_a_signal_handler_reaches_the_program(argument):
    out, _ = h.run(INTERRUPTED_ROUNDS, f"""
        import signal
        def alarm(*_):
            raise TimeoutError("alarm")
        class Alarm:
            def __call__(self, *_):
                raise TimeoutError("alarm")
            def ring(self, *_):
                raise TimeoutError("alarm")
        def start():
            signal.setitimer(signal.ITIMER_REAL, 0.002)
        reached = {{}}
        for name, (handler, raised) in {HANDLERS!r}.items():
            signal.signal(signal.SIGALRM, eval(handler))
            stop = eval(raised)
            reached[name] = [round_reaches_loop(start, stop, {argument}) for _ in range(10)]
        emit(reached=reached, regions=len(regions()) > 0)
    """, timeout=600)
    assert out == {"reached": {name: ["reached"] * 10 for name in HANDLERS}, "regions": True}


# an int's repr runs no Python code; the others run Python code where the exception is often
# raised: after a native call (a dataclass's generated repr, a sleep, a join over a generator),
# at a function's entry, or at a loop's jump back
@pytest.mark.parametrize("argument", ["7", "Shown()", "Point(1, Point('a', [2.5]))", "Sleeper()",
                                      "Joiner()", "Looper()"])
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
    assert out == {"reached": ["reached"] * 20}


# A repr that sends the signal itself: the handler raises at every call, so only its frame in
# the traceback tells its exception from the repr's own. Every signal number is looked at.
@pytest.mark.parametrize("signal_name", ["SIGUSR1", "SIGRTMIN", "SIGRTMAX"])
def test_an_exception_from_a_handler_of_any_signal_reaches_the_program(signal_name):
    out, _ = h.run(INTERRUPTED_ROUNDS, f"""
        import os, signal
        number = signal.{signal_name}
        def handler(*_):
            raise TimeoutError("handled")
        signal.signal(number, handler)
        class Signalling:
            def __repr__(self):
                os.kill(os.getpid(), number)
                return "Signalling()"
        emit(reached=[round_reaches_loop(lambda: None, TimeoutError, Signalling()) for _ in range(3)])
    """)
    assert out == {"reached": ["reached"] * 3}


def test_after_an_interrupt_the_program_goes_on_profiled():
    out, _ = h.run(INTERRUPTED_ROUNDS, """
        import os, signal
        # the action this process may have inherited (ignored, under nohup) is not the test's
        signal.signal(signal.SIGINT, signal.default_int_handler)
        ns.update(define('''
        def g():
            return 1
        '''))
        def interrupted_then_goes_on():
            sys.setprofile(p.profiler_function)
            try:
                threading.Timer(0.002, os.kill, (os.getpid(), signal.SIGINT)).start()
                keep_calling(Sleeper())
                return "lost"
            except KeyboardInterrupt:
                rt.clear()
                for _ in range(3):
                    ns["g"]()
                return [sys.getprofile() is p.profiler_function, [r for r in regions() if r.endswith(" g()")]]
            finally:
                sys.setprofile(None)
        emit(rounds=[interrupted_then_goes_on() for _ in range(10)])
    """, timeout=300)
    assert out == {"rounds": [[True, ["push g()", "pop g()"] * 3]] * 10}
