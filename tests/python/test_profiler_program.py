"""A profiled program behaves as it does unprofiled: the same results and exceptions, the hook
still in place, and every region it opens closed by its own label."""

import pytest

import profiler_harness as h
from profiler_harness import both_paths  # noqa: F401

PROGRAM = """
prog = define('''
    import asyncio

    def outcome(step):
        try:
            return ["ok", repr(step())]
        except Exception as err:
            return ["raised", repr(err)]

    def raising_builtins():
        out = []
        for values in ([], [1, 2], []):
            try:
                out.append(max(values))
            except ValueError as err:
                out.append(repr(err))
        try:
            out.append(int("x"))
        except ValueError as err:
            out.append(repr(err))
        try:
            next(iter([]))
        except StopIteration:
            out.append("stopped")
        return out

    async def job(n):
        await asyncio.sleep(0)
        if n == 2:
            raise ValueError("two")
        return n * 10

    async def gather_jobs():
        return await asyncio.gather(job(1), job(2), job(3), return_exceptions=True)

    def asyncio_gather():
        return [outcome(lambda: asyncio.run(gather_jobs())) for _ in range(2)]

    class BadRepr:
        def __repr__(self):
            raise ValueError("no repr")

    def takes(value, times=2):
        return times

    def argument_repr_raises():
        return [outcome(lambda: takes(BadRepr())), outcome(lambda: repr(BadRepr()))]
''', "/src/prog.py")

import os
directory = os.path.join(os.fsencode(TMP), b"lat\\xe9n")
os.mkdir(directory)
with open(os.path.join(directory, b"latin_mod.py"), "w") as f:
    f.write('''def latin_work(values):
    try:
        return max(values)
    except ValueError as err:
        return repr(err)
''')
sys.path.insert(0, os.fsdecode(directory))
import latin_mod

CASES = {
    "raising built-ins": prog["raising_builtins"],
    "non-UTF-8 module path": lambda: [latin_mod.latin_work([]), latin_mod.latin_work([3, 4])],
    "asyncio gather": prog["asyncio_gather"],
    "argument repr raises": prog["argument_repr_raises"],
}

def program(names):
    return [prog["outcome"](CASES[name]) for name in names]
"""

# Labels that show the case's own code was profiled, not only that nothing broke.
PROFILED = {
    "raising built-ins": "raising_builtins()",
    "non-UTF-8 module path": "latin_work(values=[])",
    "asyncio gather": "job(n=2)",
    "argument repr raises": "takes",
}

@pytest.mark.parametrize("names", [
    ["raising built-ins"],
    ["non-UTF-8 module path"],
    ["asyncio gather"],
    ["argument repr raises"],
    pytest.param(list(PROFILED), id="all together"),
], ids=lambda names: names[0])
def test_a_profiled_program_behaves_as_unprofiled(names, tmp_path):
    out, _ = h.run(f"TMP = {str(tmp_path)!r}", PROGRAM, f"""
        names = {names!r}
        unprofiled = program(names)
        rt.clear()
        cfg.include_args = True
        cfg.trace_c = True
        sys.setprofile(p.profiler_function)
        try:
            profiled_result = program(names)
        except BaseException as err:
            profiled_result = ["escaped", repr(err)]
        hook_kept = sys.getprofile() is p.profiler_function
        sys.setprofile(None)
        emit(unprofiled=unprofiled, profiled=profiled_result, hook_kept=hook_kept,
             pairing=unpaired(), pushed=[r[5:] for r in regions() if r.startswith("push")])
    """)
    assert out["profiled"] == out["unprofiled"]
    assert out["hook_kept"] is True
    assert out["pairing"] == {"wrong_pops": 0, "open": 0}
    for name in names:
        assert any(label.startswith(PROFILED[name]) for label in out["pushed"]), name
