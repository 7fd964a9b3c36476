"""The submodule `profiler`, the class `profiler.config`, its conversions and per-thread copies."""

import pytest

import profiler_harness as h
from profiler_harness import both_paths  # noqa: F401

# Settings are read and assigned here, no event is profiled.
pytestmark = pytest.mark.cache_independent

BOOLS = ["_is_running", "trace_c", "include_internal", "include_args", "include_line",
         "include_filename", "full_filepath", "annotate_trace"]
LISTS = ["restrict_functions", "restrict_modules", "include_functions", "include_modules",
         "exclude_functions", "exclude_modules"]
DEFAULT_EXCLUDE_FUNCTIONS = ["^<.*>$"]
DEFAULT_EXCLUDE_MODULES = sorted(["(encoder|decoder|threading).py$", "^<.*>$"])


def snapshot_code(target="cfg"):
    return (f"{{name: (sorted(getattr({target}, name)) if name in {LISTS!r} "
            f"else getattr({target}, name)) for name in {BOOLS + ['verbosity'] + LISTS!r}}}")


def test_fresh_configuration_has_the_defaults():
    out, _ = h.run(f"emit(config={snapshot_code()})")
    config = out["config"]
    assert all(config[name] is False for name in BOOLS)
    assert config["verbosity"] == 0
    assert all(config[name] == [] for name in LISTS[:4])
    assert config["exclude_functions"] == DEFAULT_EXCLUDE_FUNCTIONS
    assert config["exclude_modules"] == DEFAULT_EXCLUDE_MODULES


def test_submodule_functions_and_class_with_docstrings():
    out, _ = h.run("""
        props = {k: [v.fget.__doc__.strip().splitlines(), v.fset.__doc__.strip().splitlines()]
                 for k, v in vars(cfg).items() if isinstance(v, property)}
        funcs = ["profiler_function", "profiler_init", "profiler_finalize", "profiler_pause",
                 "profiler_resume"]
        try:
            cfg()
            construct = "constructed"
        except TypeError as err:
            construct = str(err)
        emit(doc=p.__doc__, name=p.__name__, in_modules=p.__name__ in sys.modules,
             funcs={f: getattr(p, f).__doc__.splitlines() for f in funcs},
             props=props, class_doc=cfg.__doc__, construct=construct)
    """)
    assert out["doc"] == "Profiling functions"
    assert out["name"] == "libpyzorvik.profiler" and out["in_modules"]
    funcs = out["funcs"]
    assert funcs["profiler_function"][0] == "profiler_function(arg0: object, arg1: str, arg2: object) -> None"
    assert [lines[-1] for lines in funcs.values()] == [
        "Profiling function", "Initialize the profiler", "Finalize the profiler", "Pause the profiler",
        "Resume the profiler"]
    assert funcs["profiler_init"][0] == "profiler_init() -> None"
    assert out["class_doc"] == "Profiler configuration"
    assert out["construct"].endswith(": No constructor defined!")
    props = out["props"]
    assert list(props) == BOOLS + ["verbosity"] + LISTS
    assert props["trace_c"] == [["(arg0: object) -> bool", "", "Enable tracing C functions"],
                                ["(arg0: object, arg1: bool) -> None", "", "Enable tracing C functions"]]
    assert props["verbosity"][1] == ["(arg0: object, arg1: int) -> None", "", "Verbosity of the logging"]
    assert props["exclude_modules"][0] == [
        "(arg0: object) -> list", "", "Filename regexes to filter out of collection"]
    assert props["include_internal"][0][-1] == "Include functions within horalith"


CONVERSIONS = [
    ("trace_c", "None", False),
    ("trace_c", "0", False),
    ("trace_c", "2", True),
    ("trace_c", "0.5", True),
    ("trace_c", "'yes'", "TypeError"),
    ("trace_c", "[1]", "TypeError"),
    ("verbosity", "3", 3),
    ("verbosity", "-2**31", -2**31),
    ("verbosity", "2**31", "TypeError"),
    ("verbosity", "1.5", "TypeError"),
    ("verbosity", "'2'", "TypeError"),
    # an integer index converts; a number that only truncates to one does not
    ("verbosity", "type('Index', (), {'__index__': lambda self: 4})()", 4),
    ("verbosity", "True", 1),
    ("verbosity", "2**31 - 1", 2**31 - 1),
    ("verbosity", "__import__('decimal').Decimal('1.9')", "TypeError"),
    ("verbosity", "__import__('fractions').Fraction(7, 2)", "TypeError"),
    ("verbosity", "type('OnlyInt', (), {'__int__': lambda self: 4})()", "TypeError"),
    ("exclude_functions", "('a',)", "TypeError"),
    ("exclude_functions", "{'a'}", "TypeError"),
]


@pytest.mark.parametrize("name, value, result", CONVERSIONS)
def test_property_conversions(name, value, result):
    # The rows share one interpreter, each in a thread with its own settings.
    row = (name, value, result)
    assert h.table_row(CONVERSIONS, row, """
        def body(name, value, result):
            before = getattr(cfg, name)
            try:
                setattr(cfg, name, eval(value))
                return getattr(cfg, name)
            except TypeError:
                return "TypeError" if getattr(cfg, name) == before else "changed"
    """) == result


def test_list_setters_only_add():
    out, _ = h.run("""
        cfg.restrict_functions = ["a"]
        cfg.restrict_functions = ["b", "a"]
        cfg.restrict_functions = []
        cfg.exclude_functions = ["^skip$"]
        class Sub(list):
            pass
        cfg.include_modules = Sub(["x"])
        try:
            cfg.include_functions = ["a", 1, "b"]
            cast = "no error"
        except RuntimeError:
            cast = "RuntimeError"
        emit(restrict=sorted(cfg.restrict_functions), exclude=sorted(cfg.exclude_functions),
             include_modules=cfg.include_modules, include=cfg.include_functions, cast=cast)
    """)
    assert out["restrict"] == ["a", "b"]
    assert out["exclude"] == sorted(["^<.*>$", "^skip$"])
    assert out["include_modules"] == ["x"]
    assert out["cast"] == "RuntimeError" and out["include"] == ["a"]


def test_a_pattern_that_is_not_utf8_is_refused():
    out, _ = h.run("""
        try:
            cfg.include_functions = ["a", b"\\xff", "b"]
            result = "stored"
        except UnicodeDecodeError:
            result = "UnicodeDecodeError"
        cfg.include_modules = [b"^/src/"]
        emit(result=result, include=cfg.include_functions, modules=cfg.include_modules)
    """)
    # As with any element that does not convert, those before it are in.
    assert out == {"result": "UnicodeDecodeError", "include": ["a"], "modules": ["^/src/"]}


def test_later_threads_copy_the_first_thread_once():
    out, _ = h.run(f"""
        cfg.verbosity  # this thread is the first: it works on the process-wide instance
        early = {{}}
        ready, go = threading.Event(), threading.Event()
        def early_thread():
            cfg.verbosity  # takes its copy now
            ready.set()
            go.wait()
            early["config"] = {snapshot_code()}
        t0 = threading.Thread(target=early_thread); t0.start()
        ready.wait()
        cfg.trace_c = True
        cfg.exclude_functions = ["^skip$"]
        cfg.full_filepath = True
        cfg.verbosity = 2
        late = {{}}
        def late_thread():
            late["before"] = {snapshot_code()}
            cfg.include_args = True
            late["after"] = cfg.include_args
        t1 = threading.Thread(target=late_thread); t1.start(); t1.join()
        cfg.annotate_trace = True
        go.set(); t0.join()
        emit(main={snapshot_code()}, late=late, early=early["config"])
    """)
    main, late, early = out["main"], out["late"], out["early"]
    # The copy carries what the first thread had set, with the file brackets switched on.
    assert late["before"]["trace_c"] and late["before"]["full_filepath"]
    assert late["before"]["include_filename"] is True
    assert late["before"]["verbosity"] == 2
    assert "^skip$" in late["before"]["exclude_functions"]
    assert late["before"]["annotate_trace"] is False and late["after"] is True
    # The first thread keeps its own coupling-free values and sees no other thread's change.
    assert main["include_filename"] is False and main["include_args"] is False
    assert main["annotate_trace"] is True
    # A thread that took its copy before the changes sees none of them.
    assert early["trace_c"] is False and early["verbosity"] == 0
    assert early["exclude_functions"] == DEFAULT_EXCLUDE_FUNCTIONS


def test_threads_started_after_each_change_of_a_full_path_setting_see_it():
    # With a full path and no file brackets on the first thread, later threads share one copy
    # with the brackets switched on: every change the first thread makes afterwards gives the
    # threads that start after it a new one.
    out, _ = h.run("""
        def later():
            seen = {}
            def read():
                seen.update(trace_c=cfg.trace_c, verbosity=cfg.verbosity,
                            excluded="^skip$" in cfg.exclude_functions,
                            running=cfg._is_running, brackets=cfg.include_filename)
            t = threading.Thread(target=read); t.start(); t.join()
            return seen
        cfg.full_filepath = True
        steps = [later()]
        for change in ["cfg.trace_c = True", "cfg.exclude_functions = ['^skip$']",
                       "cfg.verbosity = 1", "p.profiler_init()"]:
            exec(change)
            steps.append(later())
        emit(steps=steps)
    """)
    keys = ["trace_c", "excluded", "verbosity", "running"]
    for index, seen in enumerate(out["steps"]):
        assert seen["brackets"] is True
        assert [bool(seen[key]) for key in keys] == [i < index for i in range(len(keys))], index


def test_a_thread_started_by_another_takes_the_first_threads_settings_and_run_state():
    out, _ = h.run("""
        cfg.trace_c = True  # this thread is the first
        p.profiler_init()
        seen = {}
        def grandchild():
            seen["grandchild"] = [cfg.trace_c, cfg.include_line, cfg._is_running]
        def worker():
            cfg.include_line = True
            p.profiler_finalize()  # stops this thread's mark only
            t = threading.Thread(target=grandchild); t.start(); t.join()
            seen["worker"] = [cfg.trace_c, cfg.include_line, cfg._is_running]
        t = threading.Thread(target=worker); t.start(); t.join()
        emit(seen=seen, main=[cfg.trace_c, cfg.include_line, cfg._is_running],
             tooling=call_names().count("zorvik_init_tooling"))
    """)
    assert out["seen"] == {"grandchild": [True, False, True], "worker": [True, True, False]}
    assert out["main"] == [True, False, True] and out["tooling"] == 1
