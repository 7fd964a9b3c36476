"""The argument text of a label: the same text `inspect` gives for the frame, and exceptions that
come from elsewhere (signal handlers, asynchronous exceptions) reaching the program."""

import os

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


# Whose is an error raised in an argument's repr. The rows of each table run one after another
# in the main thread of one interpreter (signal handlers run there only); `parts` define
# `body(*values)`, which returns the row's result.
_ROW_RUNS = {}


def row_result(table, row, *parts, **kwargs):
    key = (repr(table), parts, os.environ.get("ZORVIK_PROFILER_CODE_CACHE"))
    if key not in _ROW_RUNS:
        out, _ = h.run(f"rows = {table!r}", *parts,
                       "emit(results={name: body(*values) for name, values in rows.items()})", **kwargs)
        _ROW_RUNS[key] = out["results"]
    return _ROW_RUNS[key][row]


PROFILED_F = """
import ctypes, functools, os, signal
ns = define('''
def f(a):
    return a
''')
cfg.include_args = True
def outcome_of_f(argument, caught=Exception):
    \"\"\"Calls f(argument) profiled: what reached the program (its type, then those of its
    context chain), whether the hook stayed, and the regions.\"\"\"
    rt.clear()
    sys.setprofile(p.profiler_function)
    try:
        ns["f"](argument)
        reached = None
    except caught as err:
        reached, chain = [], err
        while chain is not None:
            reached.append(type(chain).__name__)
            chain = chain.__context__
    finally:
        kept = sys.getprofile() is p.profiler_function
        sys.setprofile(None)
    return {"reached": reached, "kept": kept, "regions": regions()}
"""

# Handlers that take themselves off before they raise: none of them is installed when the error
# is judged. The repr sends itself SIGALRM at its first call.
ONE_SHOT_HANDLERS = {
    "one-shot function": ["one_shot"],
    "class": ["ClassHandler"],
    "lambda *a": ["lambda *a: take_off_and_raise()"],
    "partial": ["functools.partial(tagged, 'partial')"],
    "bound method": ["Handlers().method"],
    "callable instance": ["Handlers()"],
    "handler calling a helper": ["calls_helper"],
}

ONE_SHOT = PROFILED_F + """
def take_off_and_raise():
    signal.signal(signal.SIGALRM, signal.SIG_DFL)
    raise TimeoutError("alarm")
def one_shot(signum, frame):
    signal.signal(signum, signal.SIG_DFL)
    raise TimeoutError("alarm")
def tagged(tag, signum, frame):
    take_off_and_raise()
class ClassHandler:
    def __init__(self, signum, frame):
        signal.signal(signum, signal.SIG_DFL)
        raise TimeoutError("alarm")
class Handlers:
    def __call__(self, signum, frame):
        signal.signal(signum, signal.SIG_DFL)
        raise TimeoutError("alarm")
    def method(self, signum, frame):
        signal.signal(signum, signal.SIG_DFL)
        raise TimeoutError("alarm")
def calls_helper(signum, frame):
    take_off_and_raise()
class Signalling:
    def __init__(self):
        self.calls = 0
    def __repr__(self):
        self.calls += 1
        if self.calls == 1:
            os.kill(os.getpid(), signal.SIGALRM)
        return "Signalling()"
def body(handler):
    signal.signal(signal.SIGALRM, eval(handler))
    shown = Signalling()
    result = outcome_of_f(shown)
    return [result["reached"], result["kept"], shown.calls]
"""


@pytest.mark.cache_independent
@pytest.mark.parametrize("handler", ONE_SHOT_HANDLERS)
def test_an_exception_from_a_handler_no_longer_installed_reaches_the_program(handler):
    assert row_result(ONE_SHOT_HANDLERS, handler, ONE_SHOT) == [["TimeoutError"], True, 1]


def test_a_handler_run_as_the_repr_begins_is_told_by_its_frame():
    # The repr of a long list checks for signals before each item: the handler receives the
    # profiled function's own frame, and is the first entry of the traceback.
    out, _ = h.run(ONE_SHOT, """
        signal.signal(signal.SIGALRM, one_shot)
        numbers = list(range(3_000_000))
        sys.setprofile(p.profiler_function)
        try:
            signal.setitimer(signal.ITIMER_REAL, 0.002)
            ns["f"](numbers)
            reached = None
        except TimeoutError:
            reached = "TimeoutError"
        finally:
            kept = sys.getprofile() is p.profiler_function
            sys.setprofile(None)
        emit(reached=reached, kept=kept)
    """)
    assert out == {"reached": "TimeoutError", "kept": True}


def test_judging_a_reprs_error_imports_nothing():
    # An interrupt landing in an import the judgement made would be lost with it.
    out, _ = h.run(PROFILED_F, """
        import builtins
        class Broken:
            def __repr__(self):
                raise ValueError("own")
        imported = []
        real_import = builtins.__import__
        def interrupted_import(name, *args, **kwargs):
            imported.append(name)
            raise KeyboardInterrupt
        builtins.__import__ = interrupted_import
        try:
            result = outcome_of_f(Broken(), BaseException)
        finally:
            builtins.__import__ = real_import
        emit(imported=imported, reached=result["reached"], regions=result["regions"])
    """)
    assert out == {"imported": [], "reached": None, "regions": ["push f", "pop f"]}


# An exception raised by the __str__ of a repr's error while the error is described
@pytest.mark.cache_independent
@pytest.mark.parametrize("raised, reached", [
    ("KeyboardInterrupt", ["KeyboardInterrupt"]),
    ("ValueError", None),
])
def test_an_exception_raised_while_an_error_is_described(raised, reached):
    out, proc = h.run(PROFILED_F, f"""
        class Described(Exception):
            def __str__(self):
                raise {raised}("in __str__")
        class Broken:
            def __repr__(self):
                raise Described()
        cfg.verbosity = 2
        emit(**outcome_of_f(Broken(), BaseException))
    """)
    assert out["reached"] == reached
    assert out["kept"] is True
    assert "[operator()]> Error! Described..." in proc.stderr


# A repr's own errors raised by an instruction other than a call: dropped after one call.
OWN_ERRORS_ONCE = {
    "attribute lookup": ["self.missing"],
    "operator": ["1 + 'a'"],
    "iteration": ["for _ in 5: pass"],
    "subscript": ["{}['key']"],
    "raise": ["raise ValueError('own')"],
    "a dict grown while iterated": ["for key in self.items:\n        if self.calls == 1: self.items[key + 1] = 1"],
    "in a helper the repr calls": ["helper(self)"],
}

OWN_ERROR = PROFILED_F + """
def helper(shown):
    return shown.missing
def body(statement):
    class Shown:
        def __init__(self):
            self.calls, self.items = 0, {1: 1}
    exec("def __repr__(self):\\n    self.calls += 1\\n    " + statement + "\\n    return 'Shown()'",
         globals(), methods := {})
    Shown.__repr__ = methods["__repr__"]
    shown = Shown()
    result = outcome_of_f(shown)
    return [result["reached"], result["kept"], shown.calls, result["regions"]]
"""


@pytest.mark.cache_independent
@pytest.mark.parametrize("error", OWN_ERRORS_ONCE)
def test_a_reprs_own_error_of_an_instruction_is_dropped_after_one_call(error):
    assert row_result(OWN_ERRORS_ONCE, error, OWN_ERROR) == [None, True, 1, ["push f", "pop f"]]


# An error at the end of a call into native code: the repr is called once more, never again.
# first call's statement, later calls' statement, what reaches the program (newest first)
NATIVE_CALL_ERRORS = {
    "the same error again": ["int('x')", "int('x')", None],
    "no error the second time": ["int('x')", "pass", ["ValueError"]],
    "another error the second time": ["int('x')", "len(5)", ["TypeError", "ValueError"]],
    "the repr's own error the second time": ["int('x')", "self.missing", ["ValueError"]],
    "an interrupt the second time": ["int('x')", "raise KeyboardInterrupt", ["KeyboardInterrupt", "ValueError"]],
}

NATIVE_CALL = PROFILED_F + """
def body(first, later, _):
    class Shown:
        calls = 0
    exec("def __repr__(self):\\n    self.calls += 1\\n    if self.calls == 1:\\n        " + first +
         "\\n    else:\\n        " + later + "\\n    return 'Shown()'", globals(), methods := {})
    Shown.__repr__ = methods["__repr__"]
    shown = Shown()
    result = outcome_of_f(shown, BaseException)
    return [result["reached"], result["kept"], shown.calls]
"""


@pytest.mark.cache_independent
@pytest.mark.parametrize("case", NATIVE_CALL_ERRORS)
def test_an_error_at_the_end_of_a_native_call_is_settled_by_one_more_call(case):
    reached = NATIVE_CALL_ERRORS[case][2]
    assert row_result(NATIVE_CALL_ERRORS, case, NATIVE_CALL) == [reached, True, 2]


# An exception sent from another thread while the repr runs code where only pending work can
# raise (function entries, a loop's jump back), or ends native calls: it reaches the program,
# after one call or, at a native call's end, two.
PENDING_WORK = {
    "function entry": ["entries", 1],
    "loop's jump back": ["loop", 1],
    "end of a native call": ["native_calls", 2],
}

PENDING = PROFILED_F + """
import textwrap, threading
class Stop(Exception):
    pass
def nothing():
    pass
def lines(statement, count):
    return textwrap.indent("\\n".join([statement] * count), "    ")
# straight-line code: no loop, so no jump back
exec("def entries_1000():\\n" + lines("nothing()", 1000), globals())
exec("def entries():\\n" + lines("entries_1000()", 500), globals())
exec("def native_3000():\\n" + lines("abs(1)", 3000), globals())
exec("def native_calls():\\n" + lines("native_3000()", 200), globals())
def loop():
    for _ in range(50_000_000):
        pass
def send_stop(ready, target):
    ready.wait()
    ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(target), ctypes.py_object(Stop))
sys.setswitchinterval(0.0001)
def body(workload, _):
    class Busy:
        calls = 0
        def __repr__(self):
            self.calls += 1
            if self.calls == 1:
                ready.set()
                globals()[workload]()
            return "Busy()"
    ready = threading.Event()
    sender = threading.Thread(target=send_stop, args=(ready, threading.get_ident()))
    sender.start()
    busy = Busy()
    result = outcome_of_f(busy, Stop)
    sender.join()
    return [result["reached"], result["kept"], busy.calls]
"""


@pytest.mark.cache_independent
@pytest.mark.parametrize("where", PENDING_WORK)
def test_an_exception_sent_to_the_thread_while_a_repr_runs_reaches_the_program(where):
    calls = PENDING_WORK[where][1]
    assert row_result(PENDING_WORK, where, PENDING, timeout=300) == [["Stop"], True, calls]


def test_a_repr_returning_null_without_an_exception_is_its_own_system_error():
    out, proc = h.run(PROFILED_F, """
        class Faulty:
            pass
        # a native repr that fails without saying why
        null_repr = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.py_object)(lambda obj: None)
        tp_repr = ctypes.c_void_p.from_address(id(Faulty) + 11 * ctypes.sizeof(ctypes.c_void_p))
        tp_repr.value = ctypes.cast(null_repr, ctypes.c_void_p).value
        try:
            repr(Faulty())
        except SystemError:
            pass
        cfg.verbosity = 2
        emit(**outcome_of_f(Faulty(), BaseException))
    """)
    assert out == {"reached": None, "kept": True, "regions": ["push f", "pop f"]}
    assert "[operator()]> Error! SystemError: " in proc.stderr


# Nothing a judgement takes is kept: over many rounds the exceptions are freed and no reference
# count grows (the exception types, the argument, the repr's code and its bytes).
LEAK_CASES = {
    "the repr's own error": ["raise Own()", "raise Own()"],
    "an own error at a native call's end, twice": ["raise_natively(Own())", "raise_natively(Own())"],
    "from a signal handler": ["os.kill(os.getpid(), signal.SIGUSR1)", "pass"],
    "from elsewhere, then the repr's own": ["raise_natively(Stop())", "raise Own()"],
    "from elsewhere, then undecided": ["raise_natively(Stop())", "raise_natively(Other())"],
}

LEAKS = PROFILED_F + """
import gc, weakref
live = weakref.WeakSet()
class Counted(Exception):
    def __init__(self, *args):
        super().__init__(*args)
        live.add(self)
class Own(Counted): pass
class Stop(Counted): pass
class Other(Counted): pass
class Alarm(Counted): pass
def alarm(signum, frame):
    raise Alarm()
signal.signal(signal.SIGUSR1, alarm)
set_error = ctypes.pythonapi.PyErr_SetObject
set_error.argtypes = [ctypes.py_object, ctypes.py_object]
def raise_natively(error):
    set_error(type(error), error)
def body(first, later):
    class Shown:
        calls = 0
    exec("def __repr__(self):\\n    self.calls += 1\\n    if self.calls % 2:\\n        " + first +
         "\\n    else:\\n        " + later + "\\n    return 'Shown()'", globals(), methods := {})
    Shown.__repr__ = methods["__repr__"]
    shown, code = Shown(), Shown.__repr__.__code__
    def counts():
        gc.collect()
        return [sum(sys.getrefcount(t) for t in (Own, Stop, Other, Alarm)), sys.getrefcount(shown),
                sys.getrefcount(code), sys.getrefcount(code.co_code), len(live)]
    def rounds(count):
        sys.setprofile(p.profiler_function)
        for _ in range(count):
            shown.calls = 0
            try:
                ns["f"](shown)
            except Counted:
                pass
        sys.setprofile(None)
    rounds(20)
    before = counts()
    rounds(300)
    return [after - was for after, was in zip(counts(), before)]
"""


@pytest.mark.cache_independent
@pytest.mark.parametrize("case", LEAK_CASES)
def test_judging_a_reprs_error_keeps_nothing(case):
    assert row_result(LEAK_CASES, case, LEAKS) == [0, 0, 0, 0, 0]
