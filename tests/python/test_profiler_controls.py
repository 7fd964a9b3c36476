"""profiler_init and profiler_finalize, and the nesting pause counter with the runtime's pause."""

import pytest

import profiler_harness as h
from profiler_harness import both_paths  # noqa: F401

JOBS = """
jobs = [define("def work():\\n    return 1\\n", path)["work"]
        for path in ("/opt/pkg/a.py", "/opt/pkg_extra/b.py", "/opt/other.py", "__init__.py/c.py")]
"""


@pytest.mark.parametrize("package_file, profiled", [
    # plain prefix, no separator test: the sibling directory counts as internal too
    ("/opt/pkg/__init__.py", ["/opt/other.py", "__init__.py/c.py"]),
    ("__init__.py", ["/opt/pkg/a.py", "/opt/pkg_extra/b.py", "/opt/other.py"]),
    # the empty directory marks no file as internal
    ("/x.py", ["/opt/pkg/a.py", "/opt/pkg_extra/b.py", "/opt/other.py", "__init__.py/c.py"]),
])
def test_init_records_the_package_directory_for_the_internal_test(package_file, profiled):
    out, proc = h.run(JOBS, f"""
        fake_package(__file__={package_file!r})
        p.profiler_init()
        emit(profiled=pushed_files(jobs), running=cfg._is_running)
    """)
    assert out == {"profiled": profiled, "running": True}
    assert proc.stderr == ""


def test_a_package_directory_that_is_not_utf8_is_recorded():
    out, proc = h.run("""
        fake_package(__file__="/opt/lat\\udce9n/__init__.py")
        p.profiler_init()
        work = [define("def work():\\n    return 1\\n", path)["work"]
                for path in ("/opt/lat\\udce9n/a.py", "/opt/other.py")]
        emit(profiled=pushed_files(work))
    """)
    assert out["profiled"] == ["/opt/other.py"]
    assert proc.stderr == ""

def test_internal_files_pass_with_include_internal():
    out, _ = h.run(JOBS, """
        fake_package(__file__="/opt/pkg/__init__.py")
        p.profiler_init()
        cfg.include_internal = True
        emit(profiled=pushed_files(jobs))
    """)
    assert out["profiled"] == ["/opt/pkg/a.py", "/opt/pkg_extra/b.py", "/opt/other.py", "__init__.py/c.py"]


def test_without_init_nothing_is_internal():
    out, _ = h.run(JOBS, "emit(profiled=pushed_files(jobs))")
    assert len(out["profiled"]) == 4


def test_prefix_is_frozen_at_the_first_event_but_not_by_a_dropped_one():
    out, _ = h.run(JOBS, """
        p.profiler_function(None, "call", None)  # no frame: fixes nothing
        fake_package(__file__="/opt/pkg/__init__.py")
        p.profiler_init()
        first = pushed_files(jobs)
        fake_package(__file__="/opt/other.py")
        p.profiler_init()
        emit(first=first, second=pushed_files(jobs))
    """)
    assert out["first"] == out["second"] == ["/opt/other.py", "__init__.py/c.py"]


def test_the_real_package_directory_is_recorded():
    out, _ = h.run(JOBS, """
        import zorvik, os
        pkgdir = os.path.dirname(zorvik.__file__)
        jobs.append(define("def work():\\n    return 1\\n", pkgdir + "/a.py")["work"])
        p.profiler_init()
        emit(profiled=pushed_files(jobs), pkgdir=pkgdir)
    """)
    assert out["pkgdir"].endswith("standins/python-package/zorvik")
    assert out["pkgdir"] + "/a.py" not in out["profiled"]
    assert "/opt/other.py" in out["profiled"]


def test_package_file_none_prints_a_line_and_still_starts():
    out, proc = h.run("""
        fake_package(__file__=None)
        p.profiler_init()
        emit(running=cfg._is_running, calls=call_names())
    """)
    assert out == {"running": True, "calls": ["zorvik_init_tooling"]}
    lines = proc.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("[profiler_init]> ")


@pytest.mark.parametrize("setup, error", [
    ("sys.modules['zorvik'] = None", "ModuleNotFoundError"),
    ("fake_package()", "AttributeError"),
])
def test_init_without_a_usable_package_raises_and_starts_nothing(setup, error):
    out, _ = h.run(f"""
        {setup}
        try:
            p.profiler_init()
            result = "ok"
        except Exception as err:
            result = type(err).__name__
        emit(result=result, running=cfg._is_running, calls=call_names())
    """)
    assert out == {"result": error, "running": False, "calls": []}


@pytest.mark.cache_independent
def test_a_later_thread_copies_the_running_mark_and_the_package_directory():
    out, _ = h.run(JOBS, """
        fake_package(__file__="/opt/pkg/__init__.py")
        p.profiler_init()  # on the first thread, before any event
        seen = {}
        def later():
            seen["running"] = cfg._is_running
            # this thread's first event fixes the prefix from its own copy
            seen["profiled"] = pushed_files(jobs)
        t = threading.Thread(target=later); t.start(); t.join()
        emit(**seen)
    """)
    assert out == {"running": True, "profiled": ["/opt/other.py", "__init__.py/c.py"]}


@pytest.mark.cache_independent
def test_init_that_fails_on_the_package_file_leaves_no_configuration_behind():
    out, _ = h.run("""
        fake_package()
        failed = []
        def first():
            try:
                p.profiler_init()
            except AttributeError:
                failed.append(True)
        def later(seen):
            seen.append(cfg.trace_c)
        t = threading.Thread(target=first); t.start(); t.join()
        cfg.trace_c = True  # this thread asks first now: it owns the process-wide configuration
        seen = []
        t = threading.Thread(target=later, args=(seen,)); t.start(); t.join()
        emit(failed=failed, seen=seen)
    """)
    assert out == {"failed": [True], "seen": [True]}

@pytest.mark.cache_independent
@pytest.mark.parametrize("steps, tooling_calls, running", [
    (["init", "init"], 1, True),
    (["init", "finalize", "init"], 2, True),
    (["finalize"], 0, False),
    (["init", "finalize", "finalize"], 1, False),
    (["mark_running", "init"], 0, True),
])
def test_tooling_starts_once_per_change_to_running(steps, tooling_calls, running):
    out, _ = h.run(f"""
        actions = {{"init": p.profiler_init, "finalize": p.profiler_finalize,
                    "mark_running": lambda: setattr(cfg, "_is_running", True)}}
        for step in {steps!r}:
            actions[step]()
        emit(tooling=call_names().count("zorvik_init_tooling"), running=cfg._is_running)
    """)
    assert out == {"tooling": tooling_calls, "running": running}


def test_finalize_drops_pending_regions_and_keeps_the_hook():
    out, _ = h.run("""
        ns = define('''
            def outer(finish):
                inner()
                finish()
            def inner():
                return 1
        ''')
        p.profiler_init()
        profiled(ns["outer"], lambda: (p.profiler_finalize(), sys.getprofile()))
        sys.setprofile(p.profiler_function)
        p.profiler_finalize()
        hook = sys.getprofile() is p.profiler_function
        sys.setprofile(None)
        emit(regions=regions(), hook=hook, running=cfg._is_running)
    """)
    # outer's pop was pending when the profiler was finalised: it never comes.
    assert out["regions"] == ["push outer", "push inner", "pop inner"]
    assert out["hook"] is True and out["running"] is False


PAUSE = """
def hook_state():
    hook = sys.getprofile()
    if hook is None:
        return "none"
    return "profiler_function" if hook is p.profiler_function else type(hook).__name__
ops = {"pause": p.profiler_pause, "resume": p.profiler_resume,
       "rt_pause": lambda: rt.pause(native_thread=True), "rt_resume": lambda: rt.resume(native_thread=True),
       "install": lambda: sys.setprofile(p.profiler_function)}
def trace(steps):
    out = []
    for step in steps:
        ops[step]()
        out.append(hook_state())
    sys.setprofile(None)
    return out
m.initialize("prog")
"""


@pytest.mark.cache_independent
@pytest.mark.parametrize("steps, states", [
    (["install", "pause", "pause", "resume", "resume"],
     ["profiler_function", "none", "none", "none", "builtin_function_or_method"]),
    # an unbalanced resume installs nothing; the pause that follows brings the counter back to 0
    (["install", "resume", "pause", "pause"],
     ["profiler_function", "profiler_function", "profiler_function", "none"]),
    # a thread without a hook gets one from pause and resume
    (["pause", "resume"], ["none", "builtin_function_or_method"]),
    # the runtime's pause blocks the reinstall, and its resume does not reinstall either
    (["install", "pause", "rt_pause", "resume", "rt_resume"],
     ["profiler_function", "none", "none", "none", "none"]),
])
def test_pause_and_resume_nest(steps, states):
    out, _ = h.run(PAUSE, f"emit(states=trace({steps!r}))")
    assert out["states"] == states


def test_reinstalled_hook_profiles_and_is_one_nameless_function_object():
    out, _ = h.run(PAUSE, """
        ns = define("def f():\\n    return 1\\n")
        p.profiler_pause(); p.profiler_resume()
        hook = sys.getprofile()
        ns["f"]()
        sys.setprofile(None)
        p.profiler_pause(); p.profiler_resume()
        again = sys.getprofile()
        sys.setprofile(None)
        emit(regions=regions(), named=hook is p.profiler_function, reused=again is hook)
    """)
    assert out["regions"] == ["push f", "pop f"]
    assert out == {"regions": ["push f", "pop f"], "named": False, "reused": True}


# Pause and resume from code the interpreter runs while it readies a hook call (a collection
# triggered by the event's frame object): the hook being called loses its owner, the thread.
GC_PAUSES = {
    "gc callback": """
        def keep_collections_out(phase, info):
            (p.profiler_pause if phase == "start" else p.profiler_resume)()
        gc.callbacks.append(keep_collections_out)
        class Node:
            def __init__(self, kids):
                self.kids = kids
        def build():
            return [Node([Node([]), Node([])]) for _ in range(20_000)]
        sys.setprofile(p.profiler_function)
    """,
    "finalizer": """
        gc.set_threshold(1)
        pauses = 0
        class Node:
            def __init__(self):
                self.me = self
            def __del__(self):
                global pauses
                pauses += 1
                p.profiler_pause()
        def build():
            global pauses
            for _ in range(2_000):
                Node()
                while pauses:
                    pauses -= 1
                    p.profiler_resume()
        p.profiler_pause(); p.profiler_resume()
    """,
}


@pytest.mark.parametrize("pauser", GC_PAUSES)
def test_pause_and_resume_inside_a_collection_keep_the_hook_valid(pauser):
    out, _ = h.run("import gc", GC_PAUSES[pauser], """
        for _ in range(3):
            build()
        sys.setprofile(None)
        gc.callbacks.clear()
        emit(done=True)
    """, timeout=300)
    assert out == {"done": True}


def test_pause_on_one_thread_leaves_another_alone():
    out, _ = h.run(PAUSE, """
        seen = {}
        ready, go = threading.Event(), threading.Event()
        def other():
            sys.setprofile(p.profiler_function)
            ready.set(); go.wait()
            seen["hook"] = hook_state()
            p.profiler_pause()  # counter of this thread starts at 0
            seen["paused"] = hook_state()
        t = threading.Thread(target=other); t.start(); ready.wait()
        sys.setprofile(p.profiler_function)
        p.profiler_pause(); p.profiler_pause()
        go.set(); t.join()
        emit(seen=seen, main=hook_state())
    """)
    assert out == {"seen": {"hook": "profiler_function", "paused": "none"}, "main": "none"}


@pytest.mark.parametrize("counter, runtime_paused, pushed", [
    (1, False, False),
    (-1, False, True),
    (0, True, False),
    (0, False, True),
])
def test_events_are_dropped_while_paused(counter, runtime_paused, pushed):
    out, _ = h.run(PAUSE, f"""
        ns = define("def f():\\n    return 1\\n")
        for _ in range(abs({counter})):
            (p.profiler_pause if {counter} > 0 else p.profiler_resume)()
        if {runtime_paused}:
            rt.pause(native_thread=True)
        sys.setprofile(p.profiler_function)  # installed directly, so the counter decides alone
        ns["f"]()
        sys.setprofile(None)
        rt.resume(native_thread=True)
        profiled(ns["f"])  # the runtime resumed: events pass again
        emit(regions=regions())
    """)
    expected = (["push f", "pop f"] if pushed else []) + ["push f", "pop f"] * (counter <= 0)
    assert out["regions"] == expected


@pytest.mark.cache_independent
def test_each_control_keeps_the_setprofile_it_first_used():
    out, _ = h.run("""
        calls = []
        p.profiler_pause()  # looks sys.setprofile up now and keeps it
        sys.setprofile = lambda hook: calls.append("replacement")
        p.profiler_resume()  # its first use: it finds the replacement
        p.profiler_pause()  # still the original, which removes the hook
        p.profiler_resume()
        emit(calls=calls)
    """)
    assert out["calls"] == ["replacement", "replacement"]


@pytest.mark.parametrize("remove", [
    "sys.setprofile(None)",
    "p.profiler_pause()",
])
@pytest.mark.parametrize("where", ["repr", "region call"])
@pytest.mark.parametrize("install", ["resume", "module attribute deleted"])
def test_hook_removed_inside_its_own_call_stays_alive_until_it_returns(install, where, remove):
    # Python code inside the callback removes the hook whose call is running; the sanitized
    # suite runs Python on the C allocator, so that it sees a use of a freed function object.
    out, _ = h.run(PAUSE, f"""
        ns = define("def f(arg):\\n    return 1\\n")
        class Remover:
            def __repr__(self):
                {remove if where == "repr" else "pass"}
                return "Remover()"
        cfg.include_args = True
        cfg.restrict_functions = ["^f$"]
        if {where == "region call"}:
            rt.on_region(lambda is_push: {remove})
        if {install == "resume"}:
            p.profiler_pause(); p.profiler_resume()
        else:
            hook = p.profiler_function
            del p.profiler_function
            sys.setprofile(hook)
            del hook
        ns["f"](Remover())
        rt.on_region(None)
        emit(regions=regions(), hook=hook_state())
    """)
    # the call's push happened; with the hook gone, its return is never seen
    assert out["regions"] == ["push f(arg=Remover())"]
    assert out["hook"] == "none"


def test_a_refused_pause_or_resume_changes_nothing():
    out, _ = h.run(PAUSE, """
        refuse = False
        def audit(event, args):
            if refuse and event == "sys.setprofile":
                raise PermissionError("profile changes refused")
        sys.addaudithook(audit)
        ns = define("def f():\\n    return 1\\n")
        def refused(control):
            global refuse
            refuse = True
            try:
                control()
                return "done"
            except PermissionError:
                return "refused"
            finally:
                refuse = False
        sys.setprofile(p.profiler_function)
        steps = [refused(p.profiler_pause), hook_state()]
        ns["f"]()  # the counter is still 0: profiled
        p.profiler_pause()
        steps += [hook_state(), refused(p.profiler_resume), hook_state()]
        p.profiler_resume()  # the counter is still 1: this resume reinstalls the hook
        steps.append(hook_state())
        ns["f"]()
        sys.setprofile(None)
        emit(steps=steps, regions=regions())
    """)
    assert out["steps"] == ["refused", "profiler_function", "none", "refused", "none",
                            "builtin_function_or_method"]
    assert out["regions"] == ["push f", "pop f"] * 2
