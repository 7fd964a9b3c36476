"""What the per-code-object cache must not change: settings take effect at the next event, and
the code objects it keeps alive are released when it is dropped or its thread ends."""

import pytest

import profiler_harness as h
from profiler_harness import both_paths  # noqa: F401


@pytest.mark.parametrize("change, pushed", [
    ("cfg.exclude_functions = ['^f$']", []),
    ("cfg.restrict_functions = ['^g$']", []),
    ("cfg.exclude_modules = ['job']", []),
    ("cfg.include_filename = True", ["[f][job.py]"]),
    ("cfg.full_filepath = True; cfg.include_filename = True", ["[f][/src/job.py]"]),
    ("cfg.include_line = True", ["f:1"]),
    ("cfg.include_args = True", ["f(n=1)"]),
    ("cfg.include_internal = True", ["f"]),
])
def test_settings_apply_to_the_next_event(change, pushed):
    out, _ = h.run(f"""
        import types
        pkg = types.ModuleType("zorvik"); pkg.__file__ = "/src/pkg/__init__.py"
        sys.modules["zorvik"] = pkg
        p.profiler_init()
        f = define("def f(n):\\n    return n\\n")["f"]
        inner = define("def f(n):\\n    return n\\n", "/src/pkg/inner.py")["f"]
        def both():
            f(1)
            inner(1)
        profiled(both)
        before = regions()
        rt.clear()
        {change}
        profiled(both)
        emit(before=before, after=[r[5:] for r in regions() if r.startswith("push")])
    """)
    assert out["before"] == ["push f", "pop f"]
    # the file under the package directory shows only with include_internal
    assert out["after"] == pushed + (["f"] if "include_internal" in change else [])


def test_lines_of_native_calls_each_get_their_label():
    out, _ = h.run("""
        cfg.trace_c = True
        cfg.include_line = True
        f = define('''
            def f():
                len("a")
                return abs(-1)
        ''')["f"]
        profiled(f); profiled(f)
        emit(regions=regions())
    """)
    assert out["regions"] == ["push f:2", "push f:3", "pop f:3", "push f:4", "pop f:4", "pop f:2"] * 2


def test_cached_code_objects_are_released_on_a_setting_change_and_at_thread_exit():
    out, _ = h.run("""
        import gc, weakref
        def compiled_function():
            f = define("def f():\\n    return 1\\n")["f"]
            return f, weakref.ref(f.__code__)
        f, main_ref = compiled_function()
        profiled(f)
        del f
        gc.collect()
        cfg.verbosity = 0  # any setting change drops this thread's cache
        gc.collect()
        thread_ref = []
        def worker():
            sys.setprofile(p.profiler_function)
            g, ref = compiled_function()
            g()
            sys.setprofile(None)
            thread_ref.append(ref)
        t = threading.Thread(target=worker); t.start(); t.join()
        # the thread's own clean-up runs after join has returned: wait for it, boundedly
        import time
        for _ in range(500):
            gc.collect()
            if thread_ref[0]() is None:
                break
            time.sleep(0.01)
        emit(main=main_ref() is None, thread=thread_ref[0]() is None,
             pushes=[r for r in regions() if r.endswith(" f")])
    """)
    assert out == {"main": True, "thread": True, "pushes": ["push f", "pop f"] * 2}
