"""How Python sees the profile callback's function objects: `profiler.profiler_function` and the
nameless one that `profiler_resume` installs. Their type, names, docstrings, the TypeError of a
call with wrong arguments, the event names they take, and the exceptions they pass on."""

import sys

import pytest

import profiler_harness as h
from profiler_harness import both_paths  # noqa: F401

SIGNATURE = "(arg0: object, arg1: str, arg2: object) -> None"

# Both function objects, and a frame of a function `run` in /src/job.py.
FUNCTIONS = """
def resumed_function():
    p.profiler_pause(); p.profiler_resume()
    hook = sys.getprofile()
    sys.setprofile(None)
    return hook
functions = {"named": p.profiler_function, "resumed": resumed_function()}
frame = define('''
    import sys
    def run(n):
        return sys._getframe(0)
''')["run"](3)
"""


@pytest.fixture(scope="module")
def properties():
    out, _ = h.run(FUNCTIONS, """
        import re
        def describe(fn):
            return {"type": type(fn).__name__, "name": fn.__name__, "qualname": fn.__qualname__,
                    "module": fn.__module__, "doc": fn.__doc__, "text_signature": fn.__text_signature__,
                    "repr": re.sub(" at 0x[0-9a-f]+>$", ">", repr(fn))}
        second = resumed_function()
        emit(**{kind: describe(fn) for kind, fn in functions.items()},
             distinct=[functions["resumed"] is not p.profiler_function, second is not functions["resumed"],
                       second != functions["resumed"]])
    """)
    return out


@pytest.mark.cache_independent
@pytest.mark.parametrize("kind, expected", [
    ("named", {"type": "builtin_function_or_method", "name": "profiler_function",
               "qualname": "PyCapsule.profiler_function", "module": "libpyzorvik.profiler",
               "doc": f"profiler_function{SIGNATURE}\n\nProfiling function\n", "text_signature": None,
               "repr": "<built-in method profiler_function of PyCapsule object>"}),
    # nameless, with only the signature as its docstring
    ("resumed", {"type": "builtin_function_or_method", "name": "", "qualname": "PyCapsule.",
                 "module": None, "doc": f"{SIGNATURE}\n", "text_signature": None,
                 "repr": "<built-in method  of PyCapsule object>"}),
])
def test_function_objects_look_as_before(properties, kind, expected):
    assert properties[kind] == expected


@pytest.mark.cache_independent
def test_every_resume_installs_the_one_nameless_function_object(properties):
    assert properties["distinct"] == [True, False, False]


STD_NOTE = ("\n\nDid you forget to `#include <pybind11/stl.h>`? Or <pybind11/complex.h>,\n"
            "<pybind11/functional.h>, <pybind11/chrono.h>, etc. Some automatic\n"
            "conversions are optional and require extra headers to be included\n"
            "when compiling your pybind11 module.")

# call arguments, what the message says it was invoked with
BAD_CALLS = [
    ("", ""),
    ("1", "1"),
    ("1, 2", "1, 2"),
    ("1, 2, 3, 4", "1, 2, 3, 4"),
    # a fourth argument is refused even after three that would do
    ("frame, 'call', None, None", None),
    ("None, 5, None", "None, 5, None"),
    ("None, 1.5, None", "None, 1.5, None"),
    ("None, ['call'], None", "None, ['call'], None"),
    ("None, memoryview(b'call'), None", None),  # the repr holds an address
    # a text without a UTF-8 form is refused like any other type
    ("None, '\\udc80', None", "None, '\\udc80', None"),
    ("None, 'call', None, x=1", "None, 'call', None; kwargs: x=1"),
    ("frame=None, what='call', arg=None", "kwargs: frame=None, what='call', arg=None"),
    ("Loud(), 5, None", "<repr raised Error>, 5, None"),
    ("Std(), 5, None", "std::thing, 5, None"),
]


@pytest.fixture(scope="module")
def type_errors():
    calls = "calls = [\n" + "".join(f"    ({args!r}, lambda fn: fn({args})),\n" for args, _ in BAD_CALLS) + "]"
    out, _ = h.run(FUNCTIONS, calls, """
        class Loud:
            def __repr__(self):
                raise ValueError("no repr")
        class Std:
            def __repr__(self):
                return "std::thing"
        out = {}
        for kind, fn in functions.items():
            for args, call in calls:
                try:
                    call(fn)
                    out[kind + args] = "no error"
                except TypeError as err:
                    out[kind + args] = [str(err), err.__cause__ is None, err.__context__ is None]
        emit(**out, regions=regions())
    """)
    return out


@pytest.mark.cache_independent
@pytest.mark.parametrize("kind, name", [("named", "profiler_function"), ("resumed", "")])
@pytest.mark.parametrize("args, invoked", BAD_CALLS)
def test_wrong_arguments_raise_the_binding_layers_type_error(type_errors, kind, name, args, invoked):
    message, no_cause, no_context = type_errors[kind + args]
    head = (f"{name}(): incompatible function arguments. The following argument types are "
            f"supported:\n    1. {SIGNATURE}\n\nInvoked with: ")
    assert message.startswith(head)
    if invoked is not None:
        assert message == head + invoked + (STD_NOTE if "std::" in invoked else "")
    assert no_cause and no_context


def test_wrong_arguments_reach_no_region_call(type_errors):
    assert type_errors["regions"] == []


# the event name as passed, whether the event opens a region
EVENT_NAMES = [
    ("'call'", True),
    ("b'call'", True),
    ("bytearray(b'call')", True),
    ("''.join(['ca', 'll'])", True),  # not the interpreter's own text object
    ("Text('call')", True),
    ("'call\\x00tail'", True),  # read as a C text: it ends at the NUL
    ("b'call\\x00tail'", True),
    ("b'c_call'", True),
    ("None", False),
    ("'exception'", False),
    ("'CALL'", False),
    # only the whole name counts
    ("'calls'", False),
    ("'cal'", False),
    ("b'c_call_'", False),
    ("b''", False),
    ("bytearray()", False),
]


@pytest.fixture(scope="module")
def event_names():
    names = ", ".join(name for name, _ in EVENT_NAMES)
    out, proc = h.run(FUNCTIONS, f"""
        class Text(str):
            pass
        cfg.trace_c = True
        out = {{}}
        for kind, fn in functions.items():
            for source, name in zip({[n for n, _ in EVENT_NAMES]!r}, [{names}]):
                rt.clear()
                fn(frame, name, None)
                pushed = regions()
                fn(frame, "return", None)
                out[kind + source] = pushed
            rt.clear()
            for not_a_frame in (None, 42, "frame", frame.f_code):
                fn(not_a_frame, "call", None)
            out[kind + " not a frame"] = regions()
        emit(**out)
    """)
    return out


@pytest.mark.parametrize("kind", ["named", "resumed"])
@pytest.mark.parametrize("name, pushed", EVENT_NAMES)
def test_event_names_as_str_bytes_or_none(event_names, kind, name, pushed):
    assert event_names[kind + name] == (["push run"] if pushed else [])


# the event name given after a call, whether it closes that call's region
CLOSING_NAMES = [
    ("'return'", True),
    ("b'c_return'", True),
    ("'returned'", False),
    ("'retur'", False),
    ("'c_returns'", False),
    ("'exception'", False),
]


@pytest.fixture(scope="module")
def closing_names():
    names = ", ".join(name for name, _ in CLOSING_NAMES)
    out, _ = h.run(FUNCTIONS, f"""
        cfg.trace_c = True
        out = {{}}
        for kind, fn in functions.items():
            for source, name in zip({[n for n, _ in CLOSING_NAMES]!r}, [{names}]):
                # a native return closes the region of its frame's native call
                fn(frame, "c_call" if "c_" in source else "call", None)
                rt.clear()
                fn(frame, name, None)
                out[kind + source] = regions()
        emit(**out)
    """)
    return out


@pytest.mark.parametrize("kind", ["named", "resumed"])
@pytest.mark.parametrize("name, closes", CLOSING_NAMES)
def test_only_the_whole_return_names_close_a_region(closing_names, kind, name, closes):
    assert closing_names[kind + name] == (["pop run"] if closes else [])


@pytest.mark.parametrize("change", ["name[:] = b'XXXX'", "name[:] = b'X' * 100_000"])
def test_an_event_name_changed_by_the_callback_is_read_as_it_was(change):
    # The trace line prints the event name after the argument reprs ran.
    _, proc = h.run(FUNCTIONS, f"""
        class Changer:
            def __repr__(self):
                {change}
                return "Changer()"
        g = define("import sys\\ndef g(a):\\n    return sys._getframe(0)\\n")["g"]
        changer_frame = g(Changer())
        cfg.verbosity = 4
        cfg.include_args = True
        for fn in functions.values():
            name = bytearray(b"call")
            fn(changer_frame, name, None)
        emit()
    """)
    traces = [m for m in h.messages(proc.stderr) if m.endswith("| job.py | /src/job.py")]
    assert traces == ["    call | g(a=Changer()) | job.py | /src/job.py"] * 2


@pytest.mark.cache_independent
@pytest.mark.parametrize("kind", ["named", "resumed"])
def test_anything_but_a_frame_is_dropped(event_names, kind):
    assert event_names[kind + " not a frame"] == []


def test_an_invalid_pattern_raises_the_same_error_from_both_and_through_the_hook():
    out, _ = h.run(FUNCTIONS, """
        cfg.exclude_functions = ["(unbalanced"]
        f = define("def f():\\n    return 1\\n")["f"]
        out = {}
        for kind, fn in functions.items():
            try:
                fn(frame, "call", None)
                out[kind] = None
            except RuntimeError as err:
                out[kind] = [type(err).__name__, str(err)]
            sys.setprofile(fn)
            try:
                f()
                out[kind + " hook"] = None
            except RuntimeError as err:
                out[kind + " hook"] = [type(err).__name__, str(err)]
            # the interpreter removes a hook that raised
            out[kind + " removed"] = sys.getprofile() is None
            sys.setprofile(None)
        emit(**out, regions=regions())
    """)
    error = out["named"]
    assert error[0] == "RuntimeError" and error[1]
    assert out["resumed"] == out["named hook"] == out["resumed hook"] == error
    assert out["named removed"] and out["resumed removed"]
    assert out["regions"] == []


def test_an_exception_from_the_argument_text_reaches_the_program_as_it_was_raised():
    out, _ = h.run(FUNCTIONS, """
        class Stop(BaseException):
            pass
        raised = []
        class Halt:
            def __repr__(self):
                raised.append(Stop("halt"))
                raise raised[-1]
        g = define("import sys\\ndef g(a):\\n    return sys._getframe(0)\\n")["g"]
        halt_frame = g(Halt())
        cfg.include_args = True
        out = {}
        for kind, fn in functions.items():
            fn(frame, "call", None)
            fn(frame, "return", None)
            for way in ("direct", "hook"):
                try:
                    if way == "direct":
                        fn(halt_frame, "call", None)
                    else:
                        sys.setprofile(fn)
                        g(Halt())
                    out[kind + " " + way] = "no error"
                except Stop as err:
                    out[kind + " " + way] = [err is raised[-1], str(err), sys.getprofile() is None]
                sys.setprofile(None)
        emit(**out, regions=regions())
    """)
    assert out["named direct"] == out["resumed direct"] == [True, "halt", True]
    # the hook stays: the profile goes on after an exception from elsewhere
    assert out["named hook"] == out["resumed hook"] == [True, "halt", False]
    assert out["regions"] == ["push run(n=3)", "pop run(n=3)"] * 2


@pytest.mark.cache_independent
@pytest.mark.parametrize("drop", ["sys.setprofile(None)", "p.profiler_pause()"])
def test_the_running_function_object_outlives_the_loss_of_its_last_owner(drop):
    # Code run inside the hook's call removes the hook. The sanitized suite runs Python on the C
    # allocator, so that a use of a freed function object stops the run.
    out, _ = h.run(f"""
        class Drop:
            def __repr__(self):
                {drop}
                return "drop"
        f = define("def f(a):\\n    return 1\\n")["f"]
        cfg.include_args = True
        p.profiler_pause(); p.profiler_resume()
        f(Drop())
        emit(regions=regions(), hook=sys.getprofile() is None)
    """)
    assert out == {"regions": ["push f(a=drop)"], "hook": True}


# A hook that raises at the call of `caller`, the first Python call it sees: ours through an
# invalid pattern, or one written in Python. With earlier events the raising event reaches ours
# as a C hook, else through its function object.
RAISING_HOOK = """
ns = define('''
    def ok():
        return 1
    def caller():
        return ok()
''')
def python_hook(frame, event, arg):
    if event == "call" and frame.f_code.co_name == "caller":
        raise RuntimeError("from the hook")
def raise_through(hook, earlier_events):
    if hook is not python_hook:
        cfg.exclude_functions = ["(unbalanced"]
    sys.setprofile(hook)
    if earlier_events:
        len([])  # native calls, dropped before any pattern is scanned
    try:
        ns["caller"]()
        return None
    except Exception as err:
        tb, entries = err.__traceback__, []
        while tb:
            entries.append([tb.tb_frame.f_code.co_name, tb.tb_lineno])
            tb = tb.tb_next
        return {"error": type(err).__name__, "traceback": entries, "removed": sys.getprofile() is None}
    finally:
        sys.setprofile(None)
"""


def repeats_an_entry(entries):
    return any(a == b for a, b in zip(entries, entries[1:]))


def without_repeats(entries):
    return [entry for i, entry in enumerate(entries) if i == 0 or entry != entries[i - 1]]


@pytest.mark.parametrize("kind", ["named", "resumed"])
@pytest.mark.parametrize("earlier_events", [False, True])
def test_a_raising_hook_ends_as_the_interpreter_ends_one(kind, earlier_events):
    out, _ = h.run(FUNCTIONS, RAISING_HOOK, f"""
        ours = raise_through(functions[{kind!r}], {earlier_events})
        emit(ours=ours, python=raise_through(python_hook, {earlier_events}), regions=regions())
    """)
    # the same traceback as a Python hook's without the hook's own frame: the event's frame
    # once, at its first line
    python, ours = out["python"], out["ours"]
    assert python["traceback"][-1][0] == "python_hook"
    if repeats_an_entry(python["traceback"]):
        # Some 3.11 releases (Debian 12's 3.11.2) put the event's frame in twice when a Python
        # hook raises, and do so for ours where the interpreter's own call of the hook adds it:
        # only a repeat of an entry is forgiven then.
        python = dict(python, traceback=without_repeats(python["traceback"]))
        ours = dict(ours, traceback=without_repeats(ours["traceback"]))
    assert ours == dict(python, traceback=python["traceback"][:-1])
    assert ours["traceback"][1:] == [["caller", 4]] and ours["removed"]
    assert out["regions"] == []


@pytest.mark.parametrize("kind", ["named", "resumed"])
@pytest.mark.parametrize("earlier_events", [False, True])
def test_a_refused_removal_of_a_raising_hook_raises_the_refusal(kind, earlier_events):
    out, _ = h.run(FUNCTIONS, RAISING_HOOK, f"""
        refuse = False
        def audit(event, args):
            if refuse and event == "sys.setprofile":
                raise PermissionError("profile changes refused")
        sys.addaudithook(audit)
        results = {{}}
        for name, hook in (("ours", functions[{kind!r}]), ("python", python_hook)):
            if hook is not python_hook:
                cfg.exclude_functions = ["(unbalanced"]
            sys.setprofile(hook)
            if {earlier_events}:
                len([])
            refuse = True
            try:
                ns["caller"]()
                results[name] = None
            except BaseException as err:
                results[name] = [type(err).__name__, str(err), sys.getprofile() is hook]
            refuse = False
            sys.setprofile(None)
        emit(**results)
    """)
    # the hook stays, as the audit hook refused its removal
    assert out["ours"] == out["python"] == ["PermissionError", "profile changes refused", True]


@pytest.mark.skipif(sys.version_info >= (3, 14), reason="the hook is taken over on 3.11 to 3.13 only")
@pytest.mark.parametrize("kind", ["named", "resumed"])
def test_later_events_reach_the_c_hook(kind):
    out, _ = h.run(FUNCTIONS, f"""
        import ctypes
        get_state = ctypes.pythonapi.PyThreadState_Get
        get_state.restype = ctypes.c_void_p
        def profile_function():
            # the thread's C profile function, found beside its hook object
            words = (ctypes.c_void_p * 64).from_address(get_state())
            slot = [i for i, word in enumerate(words) if word == id(sys.getprofile())][0]
            return words[slot - 2]
        def python_hook(frame, event, arg):
            pass
        sys.setprofile(python_hook)
        wrapper = profile_function()
        sys.setprofile(None)
        fn = functions[{kind!r}]
        sys.setprofile(fn)
        len([])  # an event through the function object takes the hook over
        taken_over = profile_function()
        same = sys.getprofile() is fn
        sys.setprofile(None)
        emit(taken_over=taken_over != wrapper, same=same)
    """)
    assert out == {"taken_over": True, "same": True}


@pytest.mark.cache_independent
@pytest.mark.parametrize("earlier_events", [False, True])
def test_events_keep_no_reference_to_the_function_objects(earlier_events):
    out, _ = h.run(FUNCTIONS, f"""
        f = define("def f(a):\\n    return a\\n")["f"]
        cfg.include_args = True
        counts = {{}}
        for kind, fn in functions.items():
            before = sys.getrefcount(fn)
            for _ in range(1000 * (not {earlier_events})):
                fn(frame, "call", None)
                fn(frame, "return", None)
            sys.setprofile(fn)
            for _ in range(1000 * {earlier_events}):
                f(1)
            sys.setprofile(None)
            counts[kind] = sys.getrefcount(fn) - before
        emit(**counts)
    """)
    assert out == {"named": 0, "resumed": 0}
