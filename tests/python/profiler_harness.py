"""Shared scenario prelude for the profiler tests: workload files with chosen paths, the profile
hook around a call, and the region calls the stand-in runtime received."""

import os
import textwrap

import pytest

import scenario

PRELUDE = '''
import json, sys, textwrap, threading, types
import libpyzorvik as m
import zorvik_standin as rt
from libpyzorvik import profiler as p
cfg = p.config

def define(src, path="/src/job.py"):
    """Runs `src` as if it were the file `path`; returns its namespace."""
    ns = {"__name__": "job"}
    exec(compile(textwrap.dedent(src), path, "exec"), ns)
    return ns

def profiled(fn, *args):
    sys.setprofile(p.profiler_function)
    try:
        return fn(*args)
    finally:
        sys.setprofile(None)

_KINDS = {"zorvik_push_category_region_python": "push", "zorvik_pop_category_region_python": "pop"}

def regions(annotations=False):
    out = []
    for c in rt.calls():
        if c["call"] in _KINDS:
            text = _KINDS[c["call"]] + " " + c["label"]
            out.append([text, c["annotations"], c["count"]] if annotations else text)
    return out

def call_names():
    return [c["call"] for c in rt.calls()]

def unpaired():
    """Pops that do not close their thread's newest open region by its label, and regions
    left open."""
    stacks, wrong_pops = {}, 0
    for c in rt.calls():
        kind = _KINDS.get(c["call"])
        stack = stacks.setdefault(c["thread"], [])
        if kind == "push":
            stack.append(c["label"])
        elif kind == "pop" and (not stack or stack.pop() != c["label"]):
            wrong_pops += 1
    return {"wrong_pops": wrong_pops, "open": sum(len(s) for s in stacks.values())}

def pushed_files(funcs):
    """The file annotation of every push made while `funcs` run one after another."""
    rt.clear()
    cfg.annotate_trace = True
    for fn in funcs:
        profiled(fn)
    return [c["annotations"]["file"] for c in rt.calls()
            if c["call"] == "zorvik_push_category_region_python"]

def fake_package(**attrs):
    """Puts a driving package "zorvik" with these attributes (`__file__`, or none) in place."""
    pkg = types.ModuleType("zorvik")
    vars(pkg).update(attrs)
    sys.modules["zorvik"] = pkg

def emit(**values):
    print(json.dumps(values))
'''

MONOCHROME = {"ZORVIK_MONOCHROME": "1"}


def run(*parts, env=None, **kwargs):
    """Runs the prelude and the code `parts` (each dedented); returns the last JSON line emitted
    and the process. Colours are off unless `env` says otherwise."""
    code = PRELUDE + "\n".join(textwrap.dedent(part) for part in parts)
    return scenario.run_json(code, env=dict(MONOCHROME, **(env or {})), **kwargs)


def messages(stderr):
    """The message parts of the diagnostic lines: the text after the function field."""
    out = []
    for line in stderr.splitlines():
        if "]> " in line and line.endswith("..."):
            out.append(line.split("]> ", 1)[1][:-3])
    return out


CACHE_PATHS = ["cached", "uncached"]


def cache_paths(definition):
    """The cache paths a test runs on: both, unless it is marked as one whose result the
    per-code-object cache cannot change."""
    return CACHE_PATHS[:1] if definition.get_closest_marker("cache_independent") else CACHE_PATHS


@pytest.fixture(autouse=True)
def both_paths(request, monkeypatch):
    """Runs a test with the per-code-object cache on and, where the cache can change its result,
    off: the suite covers both paths (the parametrisation is conftest.py's)."""
    monkeypatch.setenv("ZORVIK_PROFILER_CODE_CACHE", "1" if request.param == "cached" else "0")


ROWS = """
def run_rows(rows, body):
    \"\"\"Runs `body(*row)` for each row in a thread of its own, one after another, each with the
    settings it makes itself (a later thread copies the first thread's, which stay untouched);
    returns what each returned, or the name of what it raised, with the region calls cleared
    before each row.\"\"\"
    cfg.verbosity  # this thread is the first: the rows' threads are later ones
    results = []
    for row in rows:
        box = {}
        def target():
            try:
                box["result"] = body(*row)
            except BaseException as err:
                box["result"] = type(err).__name__
        rt.clear()
        t = threading.Thread(target=target); t.start(); t.join()
        results.append(box["result"])
    return results
"""

_TABLES = {}


def table_row(table, row, *parts, **kwargs):
    """The result of `row` of a table whose rows are independent: every row of `table` (a list
    of tuples) runs in one interpreter, once per cache path, through `run_rows` and the code
    `parts`, which define `body` and leave the rows' results to emit."""
    key = (repr(table), parts, os.environ.get("ZORVIK_PROFILER_CODE_CACHE"))
    if key not in _TABLES:
        out, _ = run(ROWS, f"rows = {table!r}", *parts,
                     "emit(results=run_rows(rows, body))", **kwargs)
        _TABLES[key] = out["results"]
    return _TABLES[key][table.index(row)]
