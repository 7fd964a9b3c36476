"""Shared scenario prelude for the profiler tests: workload files with chosen paths, the profile
hook around a call, and the region calls the stand-in runtime received."""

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


@pytest.fixture(autouse=True, params=["cached", "uncached"])
def both_paths(request, monkeypatch):
    """Runs a test with the per-code-object cache on and off: the suite covers both paths."""
    monkeypatch.setenv("ZORVIK_PROFILER_CODE_CACHE", "1" if request.param == "cached" else "0")
