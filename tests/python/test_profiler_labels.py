"""Region labels, the argument text, annotations and the record stack of pop actions."""

import pytest

import profiler_harness as h
from profiler_harness import both_paths  # noqa: F401

# f is defined on line 12 of /a/x.py; at its call event the frame is on that line.
F_AT_LINE_12 = """
ns = define("\\n" * 11 + '''def f(a):
    return g()
def g():
    return 0
''', "/a/x.py")
"""


LABELS = [
    (False, False, False, False, "f"),
    (False, False, False, True, "f"),
    (False, False, True, False, "f:12"),
    (False, True, False, False, "f(a=1)"),
    (False, True, True, True, "f(a=1):12"),
    (True, False, False, False, "[f][x.py]"),
    (True, False, True, False, "[f][x.py:12]"),
    (True, True, False, False, "[f(a=1)][x.py]"),
    (True, True, True, False, "[f(a=1)][x.py:12]"),
    (True, False, False, True, "[f][/a/x.py]"),
    (True, True, True, True, "[f(a=1)][/a/x.py:12]"),
]


@pytest.mark.parametrize("include_filename, include_args, include_line, full_filepath, label", LABELS)
def test_label_table(include_filename, include_args, include_line, full_filepath, label):
    # The rows share one interpreter, each in a thread with its own settings.
    row = (include_filename, include_args, include_line, full_filepath, label)
    assert h.table_row(LABELS, row, F_AT_LINE_12, """
        def body(include_filename, include_args, include_line, full_filepath, label):
            cfg.include_filename = include_filename
            cfg.include_args = include_args
            cfg.include_line = include_line
            cfg.full_filepath = full_filepath
            cfg.restrict_functions = ["^f$"]
            profiled(ns["f"], 1)
            return regions()
    """) == [f"push {label}", f"pop {label}"]


@pytest.mark.parametrize("error, verbosity, regions, printed", [
    ("AttributeError", 2, ["push [f][x.py]", "pop [f][x.py]"], True),
    ("AttributeError", 1, ["push [f][x.py]", "pop [f][x.py]"], False),
    # any Exception gives the empty argument text and the event is profiled
    ("ValueError", 2, ["push [f][x.py]", "pop [f][x.py]"], True),
    ("RuntimeError", 1, ["push [f][x.py]", "pop [f][x.py]"], False),
    # an interrupt still reaches the program, and the event has no region
    ("KeyboardInterrupt", 2, [], True),
])
def test_argument_text_errors(error, verbosity, regions, printed):
    out, proc = h.run(F_AT_LINE_12, f"""
        class Broken:
            def __repr__(self):
                raise {error}("no arguments here")
        cfg.include_filename = True
        cfg.include_args = True
        cfg.restrict_functions = ["^f$"]
        cfg.verbosity = {verbosity}
        try:
            profiled(ns["f"], Broken())
            raised = None
        except BaseException as err:
            raised = type(err).__name__
        emit(regions=regions(), raised=raised)
    """)
    assert out["regions"] == regions
    assert out["raised"] == (error if error == "KeyboardInterrupt" else None)
    assert (f"[operator()]> Error! {error}: no arguments here" in proc.stderr) == printed


REPRS = """
ns = define('''
    def outer(arg):
        inner(arg)
        return last()
    def inner(arg):
        return 1
    def last():
        return 1
''')
class Shown:
    def __init__(self, fail):
        self.fail, self.calls = fail, 0
    def __repr__(self):
        self.calls += 1
        if self.fail:
            raise ValueError("cannot show this")
        return "Shown()"
cfg.include_args = True
"""


def nested(outer, *inner):
    return [f"push {outer}"] + [r for label in inner for r in (f"push {label}", f"pop {label}")] + [f"pop {outer}"]


@pytest.mark.parametrize("setup, fail, regions", [
    ("", False, nested("outer(arg=Shown())", "inner(arg=Shown())", "last()")),
    ("cfg.include_line = True", False, nested("outer(arg=Shown()):2", "inner(arg=Shown()):5", "last():7")),
    ("", True, nested("outer", "inner", "last()")),
    # an empty label opens no region, and its return closes none
    ("ns['inner'].__code__ = ns['inner'].__code__.replace(co_name='')", True, nested("outer", "last()")),
])
def test_argument_reprs_run_at_calls_only_and_returns_pop_their_push(setup, fail, regions):
    out, _ = h.run(REPRS, f"""
        {setup}
        shown = Shown({fail})
        result = profiled(ns["outer"], shown)
        emit(regions=regions(), result=result, reprs=shown.calls)
    """)
    assert out["result"] == 1
    # one repr per call event with the argument; the returns use the labels their pushes kept
    assert out["reprs"] == 2
    assert out["regions"] == regions


def test_asyncio_program_behaves_as_unprofiled():
    out, _ = h.run("""
        import asyncio
        ns = define('''
            import asyncio
            async def double(x):
                await asyncio.sleep(0)
                return 2 * x
            async def fails():
                await asyncio.sleep(0)
                raise KeyError("kept")
            async def main():
                values = await asyncio.gather(*(double(i) for i in range(5)))
                errors = await asyncio.gather(fails(), return_exceptions=True)
                return values, [repr(e) for e in errors]
        ''')
        def program():
            return asyncio.run(ns["main"]())
        plain = program()
        cfg.include_args = True
        sys.setprofile(p.profiler_function)
        result = program()
        kept = sys.getprofile() is p.profiler_function
        sys.setprofile(None)
        emit(same=result == plain, kept=kept, pairing=unpaired(), pushes=len(regions()) // 2)
    """)
    assert out["same"] and out["kept"]
    assert out["pairing"] == {"wrong_pops": 0, "open": 0} and out["pushes"] > 0


# f's five integer annotations all differ, so that none can stand in for another unseen; the
# hook reads the frame's own line and instruction at each call beside the profiler.
ANNOTATED = """
ns = define("\\n" * 11 + '''def f(a, b=2, *rest):
    c = a + b
    d, e = c, [c, c, (c, c)]
    return g()
def g():
    return 0
''', "/a/x.py")
at_call = {}
def hook(frame, event, arg):
    if event == "call":
        at_call[frame.f_code.co_name] = [frame.f_lineno, frame.f_lasti]
    p.profiler_function(frame, event, arg)
def expected(name):
    code = ns[name].__code__
    return at_call[name] + [code.co_argcount, code.co_nlocals, code.co_stacksize]
"""
INTEGER_NOTES = ["line", "lasti", "argcount", "nlocals", "stacksize"]


def test_annotations_of_a_pop_are_those_of_its_push():
    out, _ = h.run(ANNOTATED, """
        cfg.annotate_trace = True
        sys.setprofile(hook)
        ns["f"](1)
        sys.setprofile(None)
        emit(regions=regions(annotations=True), f=expected("f"), g=expected("g"))
    """)
    (push_f, f_notes, f_count), (push_g, g_notes, _), pop_g, (pop_f, f_pop_notes, _) = out["regions"]
    assert (push_f, push_g, pop_g[0], pop_f) == ("push f", "push g", "pop g", "pop f")
    assert f_count == 6
    assert f_notes["file"] == "/a/x.py" and f_notes["line"] == 12
    assert len(set(out["f"])) == 5
    assert [f_notes[name] for name in INTEGER_NOTES] == out["f"]
    assert [g_notes[name] for name in INTEGER_NOTES] == out["g"]
    assert f_notes["types"] == [1, 7, 7, 7, 7, 7]
    assert f_notes["names"] == ["file", "line", "lasti", "argcount", "nlocals", "stacksize"]
    assert f_pop_notes == f_notes


@pytest.mark.parametrize("before, after, push_has, pop_has", [
    (False, True, False, False),  # the pop passes null, since its push did
    (True, False, True, True),    # the pop still passes its push's array
    (False, False, False, False),
])
def test_annotate_trace_flipped_between_call_and_return(before, after, push_has, pop_has):
    out, _ = h.run(f"""
        ns = define('''
            def f(flip):
                flip()
                return 1
        ''')
        cfg.annotate_trace = {before}
        profiled(ns["f"], lambda: setattr(cfg, "annotate_trace", {after}))
        emit(regions=regions(annotations=True))
    """)
    (push, push_notes, push_count), (pop, pop_notes, pop_count) = out["regions"]
    assert (push, pop) == ("push f", "pop f") and push_count == pop_count == 6
    assert (push_notes is not None, pop_notes is not None) == (push_has, pop_has)


def test_return_without_pending_record_makes_no_region_call():
    out, _ = h.run(F_AT_LINE_12, """
        ns2 = define('''
            def outer(install):
                install()
                return 1
        ''')
        ns2["outer"](lambda: sys.setprofile(p.profiler_function))
        sys.setprofile(None)
        emit(regions=regions())
    """)
    assert out["regions"] == []


def test_a_region_is_popped_by_the_return_of_its_frame_though_filtered_there():
    out, _ = h.run("""
        ns = define('''
            def outer(restrict):
                f(restrict)
                return 1
            def f(restrict):
                restrict()
                return 1
        ''')
        profiled(ns["outer"], lambda: setattr(cfg, "restrict_functions", ["^outer$"]))
        emit(regions=regions())
    """)
    # f's return would be filtered out now, yet f pushed a region: f's return pops it
    assert out["regions"] == ["push outer", "push f", "pop f", "pop outer"]


def test_an_interrupt_from_a_repr_caught_and_the_hook_reinstalled_pops_the_right_regions():
    out, _ = h.run("""
        cfg.include_args = True
        class Boom:
            def __repr__(self):
                raise KeyboardInterrupt
        class Holder:
            def __init__(self, boom):
                self.boom = boom
            def __repr__(self):
                return "holder"
        ns = define('''
            def top(holder, reinstall):
                return main(holder, reinstall)
            def main(holder, reinstall):
                try:
                    job(holder)
                except KeyboardInterrupt:
                    reinstall()
                return after()
            def job(holder):
                return inner(holder.boom)
            def inner(boom):
                return 1
            def after():
                return 2
        ''')
        result = profiled(ns["top"], Holder(Boom()), lambda: sys.setprofile(p.profiler_function))
        emit(result=result, regions=[r.split("(")[0] for r in regions()], pairing=unpaired())
    """)
    assert out["result"] == 2
    # inner's call raised and pushed nothing; each return pops its own frame's region
    assert out["regions"] == ["push top", "push main", "push job", "pop job", "push after", "pop after",
                              "pop main", "pop top"]
    assert out["pairing"] == {"wrong_pops": 0, "open": 0}


def test_regions_of_frames_that_returned_unseen_close_before_the_next_seen_return():
    out, _ = h.run("""
        ns = define('''
            def top(remove, reinstall):
                return main(remove, reinstall)
            def main(remove, reinstall):
                try:
                    job(remove)
                except KeyboardInterrupt:
                    reinstall()
                return after()
            def job(remove):
                remove()
                raise KeyboardInterrupt
            def after():
                return 2
        ''')
        result = profiled(ns["top"], lambda: sys.setprofile(None), lambda: sys.setprofile(p.profiler_function))
        emit(result=result, regions=regions(), pairing=unpaired())
    """)
    assert out["result"] == 2
    # job's return went unseen: its region stays open until main's return, which closes it first
    assert out["regions"] == ["push top", "push main", "push job", "push after", "pop after", "pop job",
                              "pop main", "pop top"]
    assert out["pairing"] == {"wrong_pops": 0, "open": 0}


def test_labels_of_other_threads_and_their_records():
    out, _ = h.run(F_AT_LINE_12, """
        def worker():
            ns["f"](2)
        cfg.restrict_functions = ["^(f|g)$"]
        threading.setprofile(p.profiler_function)
        t = threading.Thread(target=worker); t.start(); t.join()
        threading.setprofile(None)
        emit(calls=[(c["call"][7:11], c["label"], c["thread"]) for c in rt.calls()])
    """)
    threads = {thread for _, _, thread in out["calls"]}
    assert len(threads) == 1
    assert [(kind, label) for kind, label, _ in out["calls"]] == [
        ("push", "f"), ("push", "g"), ("pop_", "g"), ("pop_", "f")]


@pytest.mark.parametrize("annotate", [True, False], ids=["annotated", "plain"])
@pytest.mark.parametrize("during", ["push", "pop"])
def test_runtime_finalizing_the_profiler_inside_a_region_call(during, annotate):
    out, _ = h.run(f"""
        path = "/src/" + "long_directory_name/" * 3 + "job.py"
        ns = define('''
            def f():
                return 1
            def g():
                return 2
            def both():
                f()
                g()
        ''', path)
        p.profiler_init()
        cfg.annotate_trace = {annotate}
        # a runtime that runs Python code inside its region calls before it reads their
        # arguments; this code drops every pending record, the one of this very call included
        rt.on_region(lambda is_push: is_push == ({during!r} == "push") and p.profiler_finalize())
        profiled(ns["both"])
        rt.on_region(None)
        emit(path=path, regions=regions(annotations=True))
    """)
    regions = out["regions"]
    # both's record went with the rest; g, pushed afterwards, still gets its pop
    assert [text for text, _, _ in regions] == ["push both", "push f", "pop f", "push g", "pop g"]
    assert all((notes["file"] == out["path"]) if annotate else notes is None for _, notes, _ in regions)


def test_equal_labels_share_one_text_per_thread():
    out, _ = h.run("""
        first = define("def f():\\n    return 1\\n", "/a/x.py")["f"]
        second = define("def f():\\n    return 2\\n", "/b/y.py")["f"]
        profiled(first); profiled(second)
        cfg.include_filename = True
        profiled(first)
        emit(calls=[(c["label"], c["label_address"]) for c in rt.calls() if "region" in c["call"]])
    """)
    labels = [label for label, _ in out["calls"]]
    assert labels == ["f"] * 4 + ["[f][x.py]"] * 2
    addresses = [address for _, address in out["calls"]]
    # both functions, and each push with its pop, hand over the one stored text
    assert len(set(addresses[:4])) == 1 and addresses[4] == addresses[5] != addresses[0]


def test_names_that_are_not_utf8_are_profiled(tmp_path):
    out, proc = h.run(f"""
        import os
        directory = os.path.join(os.fsencode({str(tmp_path)!r}), b"lat\\xe9n")
        os.mkdir(directory)
        with open(os.path.join(directory, b"latin_mod.py"), "w") as f:
            f.write("def f(a):\\n    return a + 1\\n")
        sys.path.insert(0, os.fsdecode(directory))
        import latin_mod
        g = define("def g(a):\\n    return a * 2\\n")["g"]
        def renamed(name):
            return types.FunctionType(g.__code__.replace(co_name=name), g.__globals__)
        cfg.include_filename = True
        cfg.full_filepath = True
        cfg.annotate_trace = True
        cfg.verbosity = 3  # the names go through the messages too
        results = [profiled(fn, 1) for fn in (latin_mod.f, renamed("g\\udce9"), renamed("g\\ud800"))]
        emit(results=results, regions=[r[:2] for r in regions(annotations=True)])
    """)
    assert out["results"] == [2, 2, 2]
    # the bytes of the file system come back as they were; a surrogate that stands for no byte
    # is written as its escape
    module = f"{tmp_path}/lat\udce9n/latin_mod.py"
    labels = [f"[f][{module}]", "[g\udce9][/src/job.py]", "[g\\ud800][/src/job.py]"]
    files = [module, "/src/job.py", "/src/job.py"]
    assert [text for text, _ in out["regions"]] == [
        f"{kind} {label}" for label in labels for kind in ("push", "pop")]
    assert [notes["file"] for _, notes in out["regions"]] == [file for file in files for _ in range(2)]
    assert "Error" not in proc.stderr


# A repr's own errors, whatever instruction they stand on: the argument text is empty, the
# program never sees them, and the hook stays.
OWN_ERRORS = {
    "raise": "raise ValueError('own')",
    "suspended generator": "it = numbers(); next(it); it.throw(ValueError('thrown'))",
    "fresh generator": "numbers().throw(ValueError('thrown'))",
    "suspended coroutine": "co = waiting(); co.send(None); co.throw(ValueError('thrown'))",
    "missing attribute": "return self.missing",
    "recursion": "return repr(self)",
    "not a text": "return 42",
    "after a native call": "return str(int('x'))",
}


def test_a_reprs_own_errors_are_dropped_and_the_hook_stays():
    out, _ = h.run(F_AT_LINE_12, f"""
        def numbers():
            yield 1
            yield 2
        class Pending:
            def __await__(self):
                yield
        async def waiting():
            await Pending()
        cfg.include_filename = True
        cfg.include_args = True
        cfg.restrict_functions = ["^f$"]
        out = {{}}
        for name, body in {OWN_ERRORS!r}.items():
            Broken = type("Broken", (), {{}})
            exec("def __repr__(self):\\n    " + body, globals(), vars_ := {{}})
            Broken.__repr__ = vars_["__repr__"]
            rt.clear()
            sys.setprofile(p.profiler_function)
            try:
                ns["f"](Broken())
                raised = None
            except BaseException as err:
                raised = type(err).__name__
            out[name] = [raised, sys.getprofile() is p.profiler_function, regions()]
            sys.setprofile(None)
        emit(**out)
    """)
    assert out == {name: [None, True, ["push [f][x.py]", "pop [f][x.py]"]] for name in OWN_ERRORS}


# Arguments of profiled calls, and what their reprs raised, are freed once the calls are done.
FREED_ARGUMENTS = {
    "shown": ("False", "f(value)"),
    "own error": ("True", "f(value)"),
    "own error in *args": ("True", "h(1, value)"),
    "own error in **kwargs": ("True", "k(a=value)"),
    # no raise statement: the repr is called again, and its second error dropped too
    "own error of an instruction": ("'attribute'", "f(value)"),
    "exception from elsewhere": ("'stop'", "f(value)"),
}


def test_arguments_and_their_repr_errors_are_freed():
    out, _ = h.run(f"""
        import gc, weakref
        ns = define('''
        def f(a):
            return 1
        def h(*args):
            return 1
        def k(**kwargs):
            return 1
        ''')
        class Stop(BaseException):
            pass
        class Value:
            deleted = []
            def __init__(self, fail):
                self.fail = fail
            def __repr__(self):
                if self.fail == "stop":
                    raise Stop()
                if self.fail == "attribute":
                    return self.missing
                if self.fail:
                    raise ValueError("cannot show this")
                return "Value()"
            def __del__(self):
                Value.deleted.append(self.fail)
        cfg.include_args = True
        out = {{}}
        for name, (fail, call) in {FREED_ARGUMENTS!r}.items():
            Value.deleted.clear()
            freed = []
            value = Value(eval(fail))
            ref = weakref.ref(value, lambda _: freed.append(True))
            try:
                profiled(eval("lambda value: " + call, ns), value)
            except Stop:
                pass
            del value
            gc.collect()
            out[name] = [ref() is None, freed, len(Value.deleted)]
        emit(**out)
    """)
    assert out == {name: [True, [True], 1] for name in FREED_ARGUMENTS}


# A frame freed while its region is open, its return unseen, must not be taken for a later
# frame at the same address: each region is closed by the return of its own frame only.
STALE_FRAMES = {
    # job takes the hook off and returns unseen; X, resumed after the hook is back, calls a
    # function whose argument's repr raises an interrupt, then W
    "hook taken off": ("""
        cfg.include_args = True
        class Boom:
            def __repr__(self):
                raise KeyboardInterrupt
        class Holder:
            boom = Boom()
            def __repr__(self):
                return "holder"
        ns = define('''
            def main(gen, off, on):
                job(off)
                on()
                return next(gen)
            def job(off):
                off()
                return 1
            def X(holder):
                try:
                    f(holder.boom)
                except KeyboardInterrupt:
                    pass
                W()
                yield 2
            def f(arg):
                return 1
            def W():
                return 3
        ''')
        import functools
        off, on = functools.partial(sys.setprofile, None), functools.partial(sys.setprofile, p.profiler_function)
        run = lambda: profiled(ns["main"], ns["X"](Holder()), off, on)
    """, ["push main", "push job", "push X", "push W", "pop W", "pop X", "pop job", "pop main"]),
    # job pauses and returns; work pauses and resumes through a helper, then calls inner
    "pause": ("""
        ns = define('''
            def main():
                job()
                return work()
            def job():
                pause()
                return 1
            def work():
                pause()
                helper()
                return inner()
            def helper():
                resume()
                resume()
                return 0
            def inner():
                return 2
        ''')
        ns["pause"], ns["resume"] = p.profiler_pause, p.profiler_resume
        run = lambda: profiled(ns["main"])
    """, ["push main", "push job", "push inner", "pop inner", "pop job", "pop main"]),
}


@pytest.mark.parametrize("case", STALE_FRAMES)
def test_a_region_left_open_by_a_freed_frame_is_closed_by_no_other_frame(case):
    setup, expected = STALE_FRAMES[case]
    out, _ = h.run(setup, """
        import gc
        results = []
        for _ in range(10):
            rt.clear()
            gc.collect()
            run()
            results.append([r.split("(")[0] for r in regions()])
        emit(results=results, pairing=unpaired())
    """)
    assert out["results"] == [expected] * 10
    assert out["pairing"] == {"wrong_pops": 0, "open": 0}


# A native call's record and its frame's own: each is closed by its own kind of event, or, when
# that went unseen, by the frame's later return.
NATIVE_RECORDS = {
    # sorted's return goes unseen (native events switched off inside it): f's return closes
    # sorted's region, then its own, before outer goes on
    "native return unseen": ("cfg.trace_c = True", "False",
                             ["push outer:2", "push f:5", "push f:6", "push g:9", "pop g:9", "pop f:6",
                              "pop f:5", "push g:9", "pop g:9", "pop outer:2"]),
    # sorted's call went unseen: its return closes nothing of f's
    "native call unseen": ("", "True",
                           ["push outer:2", "push f:5", "push g:9", "pop g:9", "pop f:5", "push g:9",
                            "pop g:9", "pop outer:2"]),
}


@pytest.mark.parametrize("case", NATIVE_RECORDS)
def test_native_and_python_records_of_one_frame(case):
    setup, switch, expected = NATIVE_RECORDS[case]
    out, _ = h.run(f"""
        ns = define('''
            def outer(switch):
                f(switch)
                return g()
            def f(switch):
                sorted([2, 1], key=switch)
                g()
                return 1
            def g():
                return 2
        ''')
        cfg.include_line = True
        cfg.restrict_functions = ["^(outer|f|g)$"]
        {setup}
        def switch(value):
            cfg.trace_c = {switch}
            return value
        profiled(ns["outer"], switch)
        cfg.trace_c = False
        emit(regions=regions(), pairing=unpaired())
    """)
    assert out["regions"] == expected
    assert out["pairing"] == {"wrong_pops": 0, "open": 0}


# A record keeps its frame, and so the frame's locals, alive: until its region pops, until the
# profiler drops it, or until its thread ends.
RELEASES = {
    "popped": "profiled(ns['main'], off, on, check)",
    "dropped": "profiled(ns['main'], off, lambda: (on(), check(), p.profiler_finalize()), lambda: None)",
    "thread end": "t = threading.Thread(target=profiled, args=(ns['main'], off, check, lambda: None)); "
                  "t.start(); t.join()",
}


@pytest.mark.parametrize("case", RELEASES)
def test_a_frame_is_released_with_its_record(case):
    out, _ = h.run(f"""
        import functools, gc, weakref
        ns = define('''
            def main(off, on, check):
                job(off)
                on()
                return check()
            def job(off):
                local = Local()
                seen.append(weakref.ref(local))
                off()
                return 1
        ''')
        class Local:
            pass
        seen = []
        ns.update(Local=Local, seen=seen, weakref=weakref)
        off, on = functools.partial(sys.setprofile, None), functools.partial(sys.setprofile, p.profiler_function)
        alive = []
        check = lambda: alive.append(seen[0]() is not None)
        {RELEASES[case]}
        gc.collect()
        emit(alive_while_open=alive, alive_after=seen[0]() is not None)
    """)
    # job's return went unseen: its locals live as long as its record
    assert out == {"alive_while_open": [True], "alive_after": False}


def test_a_generator_resumed_again_closes_only_its_newest_region_at_its_return():
    out, _ = h.run("""
        import functools
        ns = define('''
            def main(gen, off, on):
                next(gen)
                on()
                return H(gen, off, on)
            def H(gen, off, on):
                gen.send(None)
                return K()
            def G(off, on):
                off()
                yield 1
                J(off)
                on()
                yield 2
            def J(off):
                off()
                return 3
            def K():
                return 4
        ''')
        off, on = functools.partial(sys.setprofile, None), functools.partial(sys.setprofile, p.profiler_function)
        gen = ns["G"](off, on)
        profiled(ns["main"], gen, off, on)
        emit(regions=regions(), pairing=unpaired())
    """)
    # G's first yield and J's return went unseen; G's second yield closes J's region and its
    # own second one, not the first, which main's return closes
    assert out["regions"] == ["push main", "push G", "push H", "push G", "push J", "pop J", "pop G",
                              "push K", "pop K", "pop H", "pop G", "pop main"]
    assert out["pairing"] == {"wrong_pops": 0, "open": 0}
