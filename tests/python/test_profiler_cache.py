"""What the per-code-object cache must not change: settings take effect at the next event, and
it keeps no code object alive."""

import pytest

import profiler_harness as h
from profiler_harness import both_paths  # noqa: F401
from scenario import SANITIZED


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
        fake_package(__file__="/src/pkg/__init__.py")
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


def test_profiled_code_objects_are_not_kept_alive():
    out, _ = h.run("""
        import gc, weakref
        refs = []
        def worker():
            f = define("def f():\\n    return 1\\n")["f"]
            refs.append(weakref.ref(f.__code__))
            profiled(f)
        worker()
        t = threading.Thread(target=worker); t.start(); t.join()
        gc.collect()
        emit(alive=[ref() is not None for ref in refs], pushes=[r for r in regions() if r.endswith(" f")])
    """)
    assert out == {"alive": [False, False], "pushes": ["push f", "pop f"] * 2}


def test_a_new_code_object_never_takes_a_dead_ones_outcome():
    out, _ = h.run("""
        import gc
        cfg.exclude_functions = ["^odd"]
        for i in range(40):
            name = ("odd%d" if i % 2 else "even%d") % i
            fn = define(f"def {name}():\\n    return 1\\n", f"/src/{name}.py")[name]
            profiled(fn)
            del fn
            gc.collect()  # the next code object may well reuse this one's memory
        emit(pushed=[r[5:] for r in regions() if r.startswith("push")])
    """)
    assert out["pushed"] == ["even%d" % i for i in range(0, 40, 2)]


def test_a_setting_changed_while_the_argument_text_is_built():
    out, _ = h.run("""
        path = "/src/" + "long_directory_name/" * 3 + "job.py"
        f = define("def f(a):\\n    return 1\\n", path)["f"]
        class Flip:
            def __repr__(self):
                cfg.trace_c = False  # any assignment drops what the thread has cached
                junk = [define("def g():\\n    pass\\n", "/tmp/j%d.py" % i) for i in range(50)]
                return "flip"
        cfg.include_args = True
        cfg.include_filename = True
        cfg.full_filepath = True
        profiled(f, 1)
        profiled(f, Flip())
        profiled(f, Flip())
        emit(path=path, pushed=[r[5:] for r in regions() if r.startswith("push")])
    """)
    assert out["pushed"] == [f"[f(a={arg})][{out['path']}]" for arg in ("1", "flip", "flip")]


def test_a_label_is_built_under_the_settings_its_event_began_with():
    out, _ = h.run("""
        f = define("def f(a):\\n    return 1\\n")["f"]
        class Flip:
            def __repr__(self):
                cfg.include_filename = False
                cfg.include_line = True
                return "flip"
        cfg.include_args = True
        cfg.include_filename = True
        profiled(f, Flip())
        profiled(f, 1)
        emit(pushed=[r[5:] for r in regions() if r.startswith("push")])
    """)
    # the settings changed by the repr apply from the next event on
    assert out["pushed"] == ["[f(a=flip)][job.py]", "f(a=1):1"]


@pytest.mark.cache_independent  # with the cache off no code object gets a key
def test_a_freed_code_object_without_a_key_leaves_the_keys_alone():
    # Another user of the code objects' extra fields: the interpreter then releases every
    # code object's fields, ours unset in most of them.
    out, _ = h.run("""
        import ctypes, gc
        api = ctypes.pythonapi
        request = getattr(api, "PyUnstable_Eval_RequestCodeExtraIndex", None) or api._PyEval_RequestCodeExtraIndex
        set_extra = getattr(api, "PyUnstable_Code_SetExtra", None) or api._PyCode_SetExtra
        request.restype, request.argtypes = ctypes.c_ssize_t, [ctypes.c_void_p]
        set_extra.restype, set_extra.argtypes = ctypes.c_int, [ctypes.py_object, ctypes.c_ssize_t, ctypes.c_void_p]
        f = define("def f():\\n    return 1\\n")["f"]
        profiled(f)  # our keys are in use from here
        index = request(None)
        for i in range(50):
            code = compile("x = %d" % i, "<extra>", "exec")
            assert set_extra(code, index, 1) == 0
            del code
        gc.collect()
        fns = [define("def g%d():\\n    return 1\\n" % i)["g%d" % i] for i in range(20)]
        for fn in fns:
            profiled(fn)
        emit(pushed=len([r for r in regions() if r.startswith("push")]))
    """)
    assert out["pushed"] == 21


def test_every_call_of_an_excluded_function_prints_its_message():
    _, proc = h.run("""
        cfg.exclude_functions = ["^skip$"]
        cfg.verbosity = 2
        skip = define("def skip():\\n    return 1\\n")["skip"]
        profiled(lambda: [skip() for _ in range(3)])
        emit()
    """)
    messages = [m for m in h.messages(proc.stderr) if "skip" in m]
    assert messages == ["Skipping designated function: 'skip'"] * 3


def test_a_list_setter_that_fails_part_way_still_takes_effect_at_the_next_event():
    out, _ = h.run("""
        f = define("def f():\\n    return 1\\n")["f"]
        profiled(f)
        try:
            cfg.exclude_functions = ["^f$", 5]
        except RuntimeError:
            pass
        profiled(f)
        emit(pushed=[r for r in regions() if r.startswith("push")], patterns=sorted(cfg.exclude_functions))
    """)
    assert out == {"pushed": ["push f"], "patterns": ["^<.*>$", "^f$"]}


RESIDENT_KIB = """
def resident_kib():
    import gc
    gc.collect()
    with open("/proc/self/status") as status:
        return next(int(l.split()[1]) for l in status if l.startswith("VmRSS:"))
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizers keep freed memory, so the resident size says nothing")
def test_freed_code_objects_leave_their_cache_places_to_new_ones():
    out, _ = h.run(RESIDENT_KIB, """
        rt.record_regions(False)
        template = define("def f():\\n    return 1\\n")["f"]
        def burst():
            # 60,000 code objects alive at once, each profiled once, then all freed
            fns = [types.FunctionType(template.__code__.replace(co_name="f%d" % i), {})
                   for i in range(60000)]
            sys.setprofile(p.profiler_function)
            for fn in fns:
                fn()
            sys.setprofile(None)
        burst()
        before = resident_kib()
        burst()
        emit(growth_kib=resident_kib() - before)
    """)
    # a cache keeping the first burst's places would hold some 10 MB more
    assert out["growth_kib"] < 3 * 1024, out


@pytest.mark.cache_independent
@pytest.mark.skipif(SANITIZED, reason="the sanitizers keep freed memory, so the resident size says nothing")
def test_compiled_patterns_are_bounded():
    out, _ = h.run(RESIDENT_KIB, """
        rt.record_regions(False)
        f = define("def f():\\n    return 1\\n")["f"]
        def scan_patterns(first):
            # 100 threads each scan 100 patterns no other thread has
            for batch in range(first, first + 10000, 100):
                def work():
                    cfg.exclude_functions = ["^never_called_%d$" % i for i in range(batch, batch + 100)]
                    profiled(f)
                t = threading.Thread(target=work); t.start(); t.join()
        scan_patterns(0)
        before = resident_kib()
        scan_patterns(10000)
        emit(growth_kib=resident_kib() - before, regions=len(regions()))
    """)
    assert out["regions"] == 0  # not recorded
    # every compiled pattern kept would hold some 40 MB more
    assert out["growth_kib"] < 3 * 1024, out


def test_threads_share_outcomes_until_their_settings_differ():
    out, _ = h.run("""
        f = define("def f():\\n    return 1\\n")["f"]
        cfg.exclude_functions = ["^skip$"]
        profiled(f)  # the first thread's outcome for f
        ready, go = threading.Event(), threading.Event()
        labels = {}
        def changer():
            ready.wait()
            cfg.exclude_functions = ["^f$"]  # its own settings from now on
            profiled(f)
        def keeper():
            cfg.verbosity  # takes the same snapshot as the changer
            ready.set()
            go.wait()
            profiled(f)
        def late():
            profiled(f)
        def labels_of(start, join):
            rt.clear()
            start()
            join()
            return regions()
        k, c = threading.Thread(target=keeper), threading.Thread(target=changer)
        k.start()
        labels["changer"] = labels_of(c.start, c.join)
        labels["keeper"] = labels_of(go.set, k.join)
        cfg.include_filename = True  # reaches only threads that start from now on
        t = threading.Thread(target=late)
        labels["late"] = labels_of(t.start, t.join)
        labels["first"] = labels_of(lambda: profiled(f), lambda: None)
        emit(**labels)
    """)
    assert out == {"changer": [], "keeper": ["push f", "pop f"],
                   "late": ["push [f][job.py]", "pop [f][job.py]"],
                   "first": ["push [f][job.py]", "pop [f][job.py]"]}


def test_threads_sharing_the_copy_with_file_brackets_keep_their_own_changes():
    out, _ = h.run("""
        f = define("def f():\\n    return 1\\n")["f"]
        cfg.full_filepath = True  # later threads' copies switch the file brackets on
        def changer():
            cfg.include_line = True
            profiled(f)
        def keeper():
            profiled(f)
        labels = {}
        for name, target in (("keeper", keeper), ("changer", changer), ("keeper again", keeper)):
            rt.clear()
            t = threading.Thread(target=target); t.start(); t.join()
            labels[name] = regions()
        rt.clear()
        profiled(f)
        labels["first"] = regions()
        emit(**labels)
    """)
    assert out == {"keeper": ["push [f][/src/job.py]", "pop [f][/src/job.py]"],
                   "changer": ["push [f][/src/job.py:1]", "pop [f][/src/job.py:1]"],
                   "keeper again": ["push [f][/src/job.py]", "pop [f][/src/job.py]"],
                   "first": ["push f", "pop f"]}
