"""What a profiled thread leaves behind once it has ended: nothing that grows with the number of
threads, and nothing that events late in its teardown can reach."""

import pytest

import profiler_harness as h
import scenario
from profiler_harness import both_paths  # noqa: F401

# The sanitizers keep freed memory in quarantine or shadow it, so the resident size says nothing.
SANITIZED = scenario.SANITIZED


@pytest.mark.parametrize("threads, depth", [(100 if SANITIZED else 1000, 1000)])
def test_ended_deep_threads_leave_no_memory_behind(threads, depth):
    out, _ = h.run(f"""
        sys.setrecursionlimit({depth} + 100)
        rt.record_regions(False)
        cfg.exclude_functions = ["^never_called_%d$" % i for i in range(50)]

        dive = define("def dive(n):\\n    return 0 if n == 0 else dive(n - 1) + 1\\n")["dive"]

        def resident_kib():
            with open("/proc/self/status") as status:
                return next(int(l.split()[1]) for l in status if l.startswith("VmRSS:"))

        def run_threads(count):
            for _ in range(count):
                t = threading.Thread(target=dive, args=({depth},)); t.start(); t.join()

        cfg.verbosity  # this thread keeps the process-wide configuration
        threading.setprofile(p.profiler_function)
        run_threads(50)  # the allocator's arenas and the interpreter's caches settle
        before = resident_kib()
        run_threads({threads})
        emit(growth_kib=resident_kib() - before)
    """)
    if not SANITIZED:
        # Each copy kept would hold 72 bytes per level and its pattern sets: about 75 MB here.
        assert out["growth_kib"] < 24 * 1024, out


def test_events_late_in_a_threads_teardown_are_handled():
    # A thread-local value's finalizer runs while the interpreter clears the ended thread,
    # with the hook still installed.
    out, _ = h.run("""
        f = define("def f():\\n    return 1\\n")["f"]
        store = threading.local()
        class Late:
            def __del__(self):
                f()
        def worker():
            store.value = Late()
            f()
        threading.setprofile(p.profiler_function)
        for _ in range(20):
            t = threading.Thread(target=worker); t.start(); t.join()
        threading.setprofile(None)
        emit(pushes=sum(r == "push f" for r in regions()), unpaired=unpaired())
    """)
    assert out["pushes"] >= 20 and out["unpaired"] == {"wrong_pops": 0, "open": 0}


# What a Python thread leaves behind on its system thread: a native thread that calls into Python
# again (a ctypes callback, PyGILState_Ensure) is a new Python thread each time, with a new
# profile hook, and starts from nothing of its last visit.
LEFT_BEHIND = {
    "a pause": "p.profiler_pause()",
    # the hook taken off inside a function that hides its callees: its return goes unseen
    "an unseen return of a hiding function": "ns['hidden']()",
    "its own settings": "cfg.include_line = True",
}


@pytest.mark.parametrize("left", LEFT_BEHIND)
def test_a_native_thread_entering_python_again_starts_afresh(left):
    out, _ = h.run(f"""
        import ctypes
        native = ctypes.CDLL({str(scenario.NATIVE_VISITS_LIBRARY)!r})
        VISIT = ctypes.CFUNCTYPE(None, ctypes.c_int)
        ns = define('''
            def f():
                return 1
            def hidden():
                sys.setprofile(None)
        ''')
        ns["sys"] = sys
        cfg.exclude_functions = ["^hidden$"]  # this thread is the first
        errors = []
        def visit(index):
            try:
                sys.setprofile(p.profiler_function)
                for _ in range(8):
                    ns["f"]()
                if index == 0:
                    {LEFT_BEHIND[left]}
                sys.setprofile(None)
            except BaseException as err:
                errors.append(repr(err))
        callback = VISIT(visit)
        assert native.zorvik_test_native_visits(callback, 3) == 0
        emit(regions=regions(), errors=errors)
    """)
    assert out == {"regions": ["push f", "pop f"] * 24, "errors": []}


def test_events_after_a_threads_end_reach_nothing_of_it():
    # The values of the thread's own dictionary are released in the order they were stored: one
    # stored before the thread's first event goes while the thread's profiler state is still
    # there, one stored after it goes once the state has been freed.
    out, _ = h.run("""
        import ctypes
        get_dict = ctypes.pythonapi.PyThreadState_GetDict
        get_dict.restype = ctypes.c_void_p  # a borrowed reference
        def thread_dict():
            return ctypes.cast(get_dict(), ctypes.py_object).value
        ns = define('''
            def f():
                return 1
            def early():
                return 1
            def late():
                return 1
        ''')
        cfg.restrict_functions = ["^(f|early|late)$"]
        class Finalized:
            def __init__(self, fn):
                self.fn = fn
            def __del__(self):
                self.fn()
        def worker():
            thread_dict()["test early"] = Finalized(ns["early"])
            sys.setprofile(p.profiler_function)
            ns["f"]()
            thread_dict()["test late"] = Finalized(ns["late"])
        for _ in range(20):
            t = threading.Thread(target=worker); t.start(); t.join()
        emit(regions=regions())
    """)
    assert out["regions"] == ["push f", "pop f", "push early", "pop early"] * 20
