"""The profiling callback: event kinds, the depth rule, native events, the filters and their
precedence, internal files, invalid patterns and the diagnostic messages."""

import re

import pytest

import profiler_harness as h
from profiler_harness import both_paths  # noqa: F401

WORKLOAD = """
ns = define('''
    def main():
        run_all()
        rerun()
        return skip()
    def run_all():
        return run()
    def rerun():
        return run()
    def run():
        return len("abc")
    def skip():
        return run()
''')
"""


FUNCTION_FILTERS = [
    ("", ["main", "run_all", "run", "rerun", "run", "skip", "run"]),
    # patterns search anywhere in the name
    ("cfg.restrict_functions = ['run']", ["run_all", "run", "rerun", "run", "run"]),
    ("cfg.restrict_functions = ['^run$']", ["run", "run", "run"]),
    # an excluded function hides itself and everything it calls
    ("cfg.exclude_functions = ['^skip$']", ["main", "run_all", "run", "rerun", "run"]),
    ("cfg.exclude_functions = ['^run']", ["main", "rerun", "skip"]),
    # an include match wins over the exclude set
    ("cfg.exclude_functions = ['run']; cfg.include_functions = ['^run_all$']",
     ["main", "run_all", "skip"]),
    # restrict ignores the include and exclude sets
    ("cfg.restrict_functions = ['^main$']; cfg.include_functions = ['run']", ["main"]),
    ("cfg.trace_c = True; cfg.restrict_functions = ['^run$']", ["run", "run", "run", "run", "run", "run"]),
    # a name holding a NUL is matched by its whole text
    ("ns['skip'].__code__ = ns['skip'].__code__.replace(co_name='sk\\x00ip'); cfg.exclude_functions = ['ip$']",
     ["main", "run_all", "run", "rerun", "run"]),
]


@pytest.mark.parametrize("setup, pushed", FUNCTION_FILTERS)
def test_function_filters(setup, pushed):
    # The rows share one interpreter, each in a thread with its own settings and functions.
    assert h.table_row(FUNCTION_FILTERS, (setup, pushed), f"""
        def body(setup, pushed):
            exec({WORKLOAD!r} + setup, globals())
            profiled(ns["main"])
            return [r[len("push "):] for r in regions() if r.startswith("push")]
    """) == pushed


def test_native_events_carry_the_calling_function():
    out, _ = h.run(WORKLOAD, """
        cfg.trace_c = True
        cfg.restrict_functions = ["^run$"]
        profiled(ns["run"])
        emit(regions=regions())
    """)
    # len's c_call and c_return, named after run, nest inside run's own region
    assert out["regions"] == ["push run", "push run", "pop run", "pop run"]


def test_a_native_call_that_raises_closes_its_region():
    out, proc = h.run("""
        cfg.trace_c = True
        cfg.include_line = True
        cfg.verbosity = 3
        ns = define('''
            def outer():
                for _ in range(1000):
                    try:
                        max([])
                    except ValueError:
                        pass
                return inner()
            def inner():
                return len("ab")
        ''')
        result = profiled(ns["outer"])
        emit(result=result, regions=regions(), pairing=unpaired())
    """)
    regions = out["regions"]
    assert out["result"] == 2
    # max's region opens at its c_call and closes when the interpreter reports its exception
    assert regions[:5] == ["push outer:2", "push outer:5", "pop outer:5", "push outer:5", "pop outer:5"]
    assert regions.count("push outer:5") == regions.count("pop outer:5") == 1000
    assert regions[-5:] == ["push inner:9", "push inner:10", "pop inner:10", "pop inner:9", "pop outer:2"]
    assert out["pairing"] == {"wrong_pops": 0, "open": 0}
    # the exception event is handled, not ignored
    assert not [m for m in h.messages(proc.stderr) if m.startswith("Ignoring what")]


FILES = """
paths = ["/src/job.py", "/usr/lib/python3/json/encoder.py", "/src/threading.py",
         "/src/threading_tools.py", "<string>", "/src/decoderXpy", "/src/keep/encoder.py"]
funcs = [define("def work_%d():\\n    return 1\\n" % i, path)["work_%d" % i]
         for i, path in enumerate(paths)]
"""


FILE_FILTERS = [
    ("", ["/src/job.py", "/src/threading_tools.py"]),
    ("cfg.include_modules = ['/keep/']", ["/src/job.py", "/src/threading_tools.py", "/src/keep/encoder.py"]),
    ("cfg.exclude_modules = ['job']", ["/src/threading_tools.py"]),
    # restrict ignores the include and exclude sets of files
    ("cfg.restrict_modules = ['^/src/']; cfg.exclude_modules = ['job']; cfg.include_modules = ['json']",
     ["/src/job.py", "/src/threading.py", "/src/threading_tools.py", "/src/decoderXpy",
      "/src/keep/encoder.py"]),
    # a forcing function pattern skips the file filters
    ("cfg.include_functions = ['^work_1$']", ["/src/job.py", "/usr/lib/python3/json/encoder.py",
                                               "/src/threading_tools.py"]),
    ("cfg.restrict_functions = ['^work_(4|2)$']", ["/src/threading.py", "<string>"]),
]


@pytest.mark.parametrize("setup, profiled", FILE_FILTERS)
def test_file_filters(setup, profiled):
    # The rows share one interpreter, each in a thread with its own settings.
    assert h.table_row(FILE_FILTERS, (setup, profiled), FILES, """
        def body(setup, profiled):
            exec(setup, globals())
            return pushed_files(funcs)
    """) == profiled


def test_forced_functions_still_skip_internal_files():
    out, _ = h.run(FILES, """
        fake_package(__file__="/src/__init__.py")
        p.profiler_init()
        cfg.restrict_functions = ["work"]
        emit(profiled=pushed_files(funcs))
    """)
    # restrict forces every work_* past the file filters, but not past the internal test
    assert out["profiled"] == ["/usr/lib/python3/json/encoder.py", "<string>"]


def test_depth_rule_under_an_excluded_function():
    out, proc = h.run(WORKLOAD, """
        cfg.exclude_functions = ["^skip$"]
        cfg.verbosity = 3
        profiled(ns["skip"])
        emit(regions=regions())
    """)
    assert out["regions"] == []
    msgs = [m for m in h.messages(proc.stderr) if "skip" in m or m.startswith("Ignoring call/return")]
    assert msgs == [
        "Skipping designated function: 'skip'",
        "Ignoring call/return :: call :: 1",
        "Ignoring call/return :: c_call :: 2",
        "Ignoring call/return :: c_return :: 2",
        "Ignoring call/return :: return :: 2",
        "Ignoring call/return :: return :: 1",
    ]


def test_module_bodies_hide_only_themselves():
    out, proc = h.run(WORKLOAD, """
        cfg.verbosity = 2
        sys.setprofile(p.profiler_function)
        exec(compile("main()\\n", "/src/script.py", "exec"), ns)
        sys.setprofile(None)
        emit(regions=[r for r in regions() if r.startswith("push")])
    """)
    # the first event seen is the <module> body's own call, and what it calls is profiled
    assert out["regions"][:2] == ["push main", "push run_all"]
    assert "Skipping designated function: '<module>'" in h.messages(proc.stderr)


def test_negative_depth_warns_on_every_event_until_an_excluded_call():
    out, proc = h.run(WORKLOAD, """
        ns2 = define('''
            def skip():
                install()
                return 1
            def after():
                return skip()
        ''', "/src/two.py")
        cfg.exclude_functions = ["^skip$"]
        ns2["install"] = lambda: sys.setprofile(p.profiler_function)
        ns2["skip"]()          # its return drives the depth to -1
        ns["run"]()            # processed, with a warning per event
        ns2["after"]()         # skip's call brings the depth back to 0, its return to -1 again
        sys.setprofile(None)
        emit(regions=regions())
    """)
    warnings = [m for m in h.messages(proc.stderr) if m.startswith("WARNING")]
    assert set(warnings) == {"WARNING! ignore_stack_depth is < 0 :: -1"}
    # events at depth -1 are processed normally
    assert out["regions"] == ["push run", "pop run", "push after", "pop after"]
    # run: 4 events; after's call and skip's call (back to 0); after's return and the final
    # setprofile c_call, both at -1 again
    assert len(warnings) == 8


@pytest.mark.parametrize("pattern, message", [
    ("'(unbalanced'", "missing ): (unbalanced"),
    # beyond the engine's size limits
    ("'x' * 2_000_000", "pattern too large - compile failed"),
    ("'a{1001}'", "invalid repetition size: {1001}"),
])
def test_invalid_pattern_raises_at_every_scan_and_the_next_event_works(pattern, message):
    out, _ = h.run(f"""
        keep_frame = define("import sys\\ndef keep():\\n    return sys._getframe(0)\\n")["keep"]()
        other_frame = define("import sys\\ndef other():\\n    return sys._getframe(0)\\n")["other"]()
        cfg.exclude_functions = [{pattern}]
        cfg.include_functions = ["^keep$"]
        errors = []
        for frame in (other_frame, other_frame, keep_frame, other_frame):
            try:
                p.profiler_function(frame, "call", None)
                errors.append(None)
            except RuntimeError as err:
                errors.append(str(err))
        emit(errors=errors, regions=regions())
    """)
    # the pattern engine's own message, at every scan that reaches the pattern
    assert out["errors"] == [message, message, None, message]
    assert out["regions"] == ["push keep"]


LONG_NAMES = """
long_file = define("def f():\\n    return 1\\n", "<" + "x" * 50000 + ">")["f"]
named = define("def g():\\n    return 1\\n", "/src/job.py")["g"]
long_name = type(named)(named.__code__.replace(co_name="<" + "n" * 50000 + ">"), {})
plain = define("def plain():\\n    return 1\\n", "/srv/app/job.py")["plain"]
deep = "/srv/" + "directory/" * 40
on_srv = [define("def deep_%d():\\n    return 1\\n" % i, deep + name)["deep_%d" % i]
          for i, name in enumerate(["x.txt", "x.py"])]
def run_all():
    for fn in [long_file, long_name, plain] + on_srv:
        profiled(fn)
"""


@pytest.mark.parametrize("stack_size", [None, 65536], ids=["main-thread", "small-stack-thread"])
@pytest.mark.parametrize("setup, pushed", [
    # the default patterns hide names wholly in angle brackets, however long
    ("", ["plain", "deep_0", "deep_1"]),
    ("cfg.restrict_modules = ['^/srv/.*[.]py$']", ["plain", "deep_1"]),
    ("cfg.exclude_functions = ['(' * 30000 + 'deep_0' + ')' * 30000]", ["plain", "deep_1"]),
])
def test_long_names_and_large_patterns_in_any_stack(stack_size, setup, pushed):
    out, _ = h.run(LONG_NAMES, f"""
        def work():
            {setup}
            run_all()
        if {stack_size}:
            threading.stack_size({stack_size})
            t = threading.Thread(target=work); t.start(); t.join()
        else:
            work()
        emit(regions=[r for r in regions() if r.startswith("push")])
    """)
    assert out["regions"] == [f"push {name}" for name in pushed]


@pytest.mark.cache_independent
@pytest.mark.parametrize("frame, event", [
    ("None", "'call'"),
    ("42", "'call'"),
    ("'not a frame'", "'return'"),
    ("sys._getframe(0)", "None"),
])
def test_direct_calls_without_a_frame_or_event_are_dropped(frame, event):
    out, proc = h.run(f"""
        cfg.verbosity = 4
        p.profiler_function({frame}, {event}, None)
        emit(calls=call_names())
    """)
    assert out["calls"] == [] and proc.stderr == ""


def event_frame_code(event):
    return f"""
        ns = define('''
            import sys
            def run(n):
                return sys._getframe(0)
        ''')
        frame = ns["run"](3)
        cfg.trace_c = True
        {{setup}}
        p.profiler_function(frame, {event!r}, None)
        emit(regions=regions())
    """


MESSAGES = [
    # event, setup, verbosity, expected message (None: nothing printed)
    ("exception", "", 3, "Ignoring what != {CALL,C_CALL,RETURN,C_RETURN} :: exception"),
    ("exception", "", 2, None),
    ("c_call", "cfg.trace_c = False", 3, "Ignoring C call/return :: c_call"),
    ("c_call", "cfg.trace_c = False", 2, None),
    ("call", "cfg.restrict_functions = ['load_data']", 3, "Skipping non-restricted function: run"),
    ("call", "cfg.restrict_functions = ['load_data']", 2, None),
    ("call", "cfg.exclude_functions = ['^run$']", 2, "Skipping designated function: 'run'"),
    ("call", "cfg.exclude_functions = ['^run$']", 1, None),
    ("call", "cfg.restrict_modules = ['nothing']", 3, "Skipping non-restricted file: /src/job.py"),
    ("call", "cfg.restrict_modules = ['nothing']", 2, None),
    ("call", "cfg.exclude_modules = ['job']", 3, "Skipping non-included file: /src/job.py"),
    ("call", "cfg.exclude_modules = ['job']", 2, None),
    ("call", "", 4, "    call | run(n=3) | job.py | /src/job.py"),
    ("call", "", 3, None),
    # a return runs no Python code: its trace line has no argument text
    ("c_return", "", 4, "c_return | run | job.py | /src/job.py"),
    ("return", "", 4, "  return | run | job.py | /src/job.py"),
    # a native call's exception closes its region like its c_return
    ("c_exception", "", 3, None),
    ("c_exception", "", 4, "c_exception | run | job.py | /src/job.py"),
    ("c_exception", "cfg.trace_c = False", 3, "Ignoring C call/return :: c_exception"),
]


@pytest.mark.parametrize("event, setup, verbosity, message", MESSAGES)
def test_messages_and_their_verbosity(event, setup, verbosity, message):
    code = event_frame_code(event).replace("{setup}", f"{setup}\n        cfg.verbosity = {verbosity}")
    _, proc = h.run(code)
    assert h.messages(proc.stderr) == ([message] if message else [])


@pytest.mark.cache_independent
def test_internal_message_names_the_function():
    _, proc = h.run("""
        fake_package(__file__="/src/__init__.py")
        p.profiler_init()
        cfg.verbosity = 3
        profiled(define("def start():\\n    return 1\\n")["start"])
        emit()
    """)
    skips = [m for m in h.messages(proc.stderr) if m.startswith("Skipping")]
    assert skips == ["Skipping internal function: start"] * 2


@pytest.mark.cache_independent
def test_diagnostic_line_format_without_colours():
    _, proc = h.run(event_frame_code("exception").replace("{setup}", "cfg.verbosity = 3"))
    line = proc.stderr.splitlines()[0]
    match = re.fullmatch(r"\[zorvik\]\[pid=(\d+)\]\[tid=0\]\[([^\]]+):(\d+)\]\[profiler_function\]> (.*)\.\.\.",
                         line)
    assert match, line
    assert match.group(2).endswith(".cpp")
    assert proc.stderr.endswith("...\n")


@pytest.mark.cache_independent
def test_diagnostic_line_with_colours():
    _, proc = h.run(event_frame_code("exception").replace("{setup}", "cfg.verbosity = 3"),
                    env={"ZORVIK_MONOCHROME": "0"})
    assert proc.stderr.startswith("\x1b[01;34m[zorvik][pid=")
    assert proc.stderr.endswith("...\n\x1b[0m")


@pytest.mark.cache_independent
def test_messages_name_the_thread():
    _, proc = h.run(event_frame_code("exception").replace("{setup}", """
        def other():
            cfg.verbosity = 3
            p.profiler_function(frame, "exception", None)
        t = threading.Thread(target=other); t.start(); t.join()
        cfg.verbosity = 3"""))
    # identifiers go in order of first use: the other thread printed (and asked) first
    tids = re.findall(r"\]\[tid=(\d+)\]\[", proc.stderr)
    assert tids == ["0", "1"]


# Each list holds a pattern that matches the function: no scan may stop before the invalid one.
INVALID_AMONG_VALID = [(["(", "^a$"],), (["^a$", "("],),
                       (["^a$"] + ["^name_%d$" % i for i in range(300)] + ["(bad"],),
                       (["(bad"] + ["^name_%d$" % i for i in range(300)] + ["^a$"],)]


@pytest.mark.parametrize("row", INVALID_AMONG_VALID, ids=["first", "last", "last of many", "first of many"])
def test_an_invalid_pattern_raises_the_same_error_wherever_it_stands(row):
    message = h.table_row(INVALID_AMONG_VALID, row, """
        a = define("def a():\\n    return 1\\n")["a"]
        def body(patterns):
            cfg.exclude_functions = patterns
            errors = []
            for _ in range(2):
                try:
                    profiled(a)
                    errors.append("no error")
                except RuntimeError as err:
                    errors.append(str(err))
            return errors
    """)
    expected = "missing ): (" if "(" in row[0] else "missing ): (bad"
    assert message == [expected] * 2


# The callback entered again on its own thread, by Python code it runs (the interpreter itself
# sends no events while its profile function runs) or that the runtime runs inside a region
# call, does nothing.
REENTRY = {
    "from a repr": ("cfg.include_args = True", "profiled(ns['f'], Calling())"),
    "from the runtime": ("rt.on_region(lambda is_push: enter())", "profiled(ns['f'], 1); rt.on_region(None)"),
}


@pytest.mark.parametrize("case", REENTRY)
def test_the_callback_entered_again_inside_itself_does_nothing(case):
    setup, run = REENTRY[case]
    out, _ = h.run(f"""
        ns = define('''
            import sys
            def f(a):
                return 1
            def helper():
                return sys._getframe(0)
        ''')
        helper_frame = ns["helper"]()
        def enter():
            p.profiler_function(helper_frame, "call", None)
        class Calling:
            def __repr__(self):
                enter()
                return "calling"
        {setup}
        {run}
        emit(regions=[r.split("(")[0] for r in regions()])
    """)
    assert out["regions"] == ["push f", "pop f"]
