"""The Python surface of coverage records: classes, properties, conversions and operators."""

import math

import pytest

import scenario
from coverage_records import U64_MAX, coverage, libpyzorvik, record, summary


def test_classes_live_where_they_are_registered():
    assert libpyzorvik.summary.__doc__ == "Code coverage summary"
    assert libpyzorvik.summary.data.__doc__ == "Code coverage data"
    assert coverage.details.__doc__ == "Code coverage data"
    assert coverage.__doc__ == "Code coverage"
    assert coverage.__name__ == "libpyzorvik.coverage"
    assert not hasattr(coverage, "summary")


def test_summary_data_has_no_constructor():
    with pytest.raises(TypeError):
        summary.data()


def test_new_summary_is_empty_with_nan_ratios():
    value = summary()
    assert (value.count, value.size) == (0, 0)
    for data in (value.covered, value.possible):
        assert (data.addresses, data.modules, data.functions) == (set(), set(), set())
    for ratio in (value.get_code_coverage, value.get_module_coverage, value.get_function_coverage):
        assert math.isnan(ratio())
    assert value.get_uncovered_modules() == set() and value.get_uncovered_functions() == set()


def test_new_details_is_empty():
    entry = coverage.details()
    assert (entry.count, entry.address, entry.line) == (0, 0, 0)
    assert (entry.module, entry.function, entry.source) == ("", "", "")


def test_summary_methods_compute_ratios_and_uncovered_sets():
    value = summary()
    value.count, value.size = 3, 4
    covered, possible = value.covered, value.possible
    covered.modules, possible.modules = {"b", "d"}, {"a", "b", "c"}
    covered.functions, possible.functions = {"f"}, set()
    value.covered, value.possible = covered, possible
    assert value.get_code_coverage() == 0.75
    assert value.get_module_coverage() == 2 / 3
    assert value.get_function_coverage() == math.inf
    assert value.get_uncovered_modules() == {"a", "c"}
    assert value.get_uncovered_functions() == set()


DOCS = [
    (summary, "__init__", "Create a default instance"),
    (summary, "get_code_coverage", "Get coverage fraction"),
    (summary, "get_module_coverage", "Get coverage fraction"),
    (summary, "get_function_coverage", "Get coverage fraction"),
    (summary, "get_uncovered_modules", "List of uncovered modules"),
    (summary, "get_uncovered_functions", "List of uncovered functions"),
    (summary, "count", "Number of times covered"),
    (summary, "size", "Total number of coverage entries"),
    (summary, "covered", "Covered information"),
    (summary, "possible", "Possible information"),
    (summary.data, "addresses", "Addresses"),
    (summary.data, "modules", "Modules"),
    (summary.data, "functions", "Functions"),
    (coverage.details, "__init__", "Create a default instance"),
    (coverage.details, "count", "Number of times invoked"),
    (coverage.details, "address", "Address of coverage entity (in binary)"),
    (coverage.details, "line", "Line number of coverage entity"),
    (coverage.details, "module", "Name of the containing module"),
    (coverage.details, "function", "Name of the function (basic)"),
    (coverage.details, "source", "Full signature of the function"),
    (coverage, "load", "Load code coverage data"),
    (coverage, "save", "Save code coverage data"),
    (coverage, "concat", "Combined code coverage details"),
    (coverage, "get_summary", "Generate a code coverage summary"),
    (coverage, "get_top", "Get the top covered functions"),
    (coverage, "get_bottom", "Get the bottom covered functions"),
]


@pytest.mark.parametrize("owner,name,doc", DOCS)
def test_docstrings(owner, name, doc):
    attr = owner.__dict__[name] if isinstance(owner, type) else getattr(owner, name)
    if isinstance(attr, property):
        assert attr.__doc__ == doc
        assert attr.fget.__doc__.rstrip().endswith(doc) and attr.fset.__doc__.rstrip().endswith(doc)
    else:
        assert attr.__doc__.rstrip().endswith(doc)


@pytest.mark.parametrize("function,signature", [
    (coverage.save, "save(summary: libpyzorvik.summary, details: list[libpyzorvik.coverage.details], "
                    "filename: str = 'coverage.json') -> None"),
    (coverage.get_top, "get_top(details: list[libpyzorvik.coverage.details], n: int = 10)"),
    (coverage.get_bottom, "get_bottom(details: list[libpyzorvik.coverage.details], n: int = 10)"),
    (coverage.load, "load(arg0: str) -> tuple[libpyzorvik.summary, "
                    "list[libpyzorvik.coverage.details]]"),
    (coverage.concat, "concat(arg0: list[libpyzorvik.coverage.details], "
                      "arg1: list[libpyzorvik.coverage.details])"),
])
def test_argument_names_and_defaults(function, signature):
    assert function.__doc__.startswith(signature)


def test_property_reads_are_copies():
    value = summary()
    value.covered.modules.add("m")
    modules = value.covered.modules
    modules.add("n")
    assert value.covered.modules == set()

    covered = value.covered
    covered.modules = {"a"}
    assert value.covered.modules == set()
    value.covered = covered
    assert value.covered.modules == {"a"}
    covered.modules = {"b"}
    assert value.covered.modules == {"a"}


@pytest.mark.parametrize("owner", [summary, coverage.details])
@pytest.mark.parametrize("bad", [-1, 2**64, 1.5, "3", None])
def test_integer_fields_refuse_what_does_not_fit(owner, bad):
    target = owner()
    name = "count" if owner is summary else "line"
    setattr(target, name, 7)
    with pytest.raises(TypeError):
        setattr(target, name, bad)
    assert getattr(target, name) == 7
    setattr(target, name, U64_MAX)
    assert getattr(target, name) == U64_MAX


@pytest.mark.parametrize("bad", [["a"], ("a",), "abc", {1}, None])
def test_name_sets_take_only_sets_of_str(bad):
    data = summary().covered
    data.modules = {"kept"}
    with pytest.raises(TypeError):
        data.modules = bad
    assert data.modules == {"kept"}


@pytest.mark.parametrize("name", ["modules", "functions"])
def test_name_sets_refuse_text_that_is_not_utf8_and_keep_their_value(name):
    data = summary().covered
    setattr(data, name, {"kept"})
    with pytest.raises(UnicodeDecodeError):
        setattr(data, name, {b"\xc3", "x"})
    assert getattr(data, name) == {"kept"}
    setattr(data, name, {b"caf\xc3\xa9"})
    assert getattr(data, name) == {"caf\u00e9"}


# Run apart: an object without its record could crash the interpreter.
NEW_ONLY = """
    import json, libpyzorvik as m
    s = m.summary.__new__(m.summary)
    d = m.coverage.details.__new__(m.coverage.details)
    data = m.summary.data.__new__(m.summary.data)
    out = [s.count, s.size, sorted(s.covered.addresses), sorted(s.possible.modules),
           d.count, d.address, d.line, d.module, d.function, d.source,
           sorted(data.addresses), sorted(data.modules), sorted(data.functions)]
    d.__init__()
    s.covered = data
    m.coverage.save(s, [d], "new_only")
    loaded, records = m.coverage.load("new_only.json")
    out += [loaded.count, [r.count for r in records], m.summary().count, d.count]
    print(json.dumps(out))
"""


def test_objects_made_by_new_alone_hold_default_records(tmp_path):
    result, _ = scenario.run_json(NEW_ONLY, cwd=tmp_path)
    assert result == [0, 0, [], [], 0, 0, 0, "", "", "", [], [], [], 0, [0], 0, 0]


def test_sets_accept_frozensets_and_read_back_as_sets():
    data = summary().possible
    data.modules = frozenset({"a", "b"})
    data.addresses = frozenset({U64_MAX, 0})
    assert type(data.modules) is set and data.modules == {"a", "b"}
    assert data.addresses == {0, U64_MAX}
    with pytest.raises(TypeError):
        data.addresses = {-1}


def test_none_in_place_of_an_object_is_refused(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # a save that stopped refusing None writes here
    value = summary()
    with pytest.raises(TypeError):
        value.covered = None
    with pytest.raises(TypeError):
        summary.get_code_coverage(None)
    with pytest.raises(TypeError):
        coverage.save(None, [])
    with pytest.raises(TypeError):
        coverage.get_summary(None)
    with pytest.raises(TypeError):
        coverage.get_top([record(), None])


def test_strings_that_are_not_utf8_fail_only_when_read():
    entry = coverage.details()
    entry.module = b"caf\xc3\xa9"
    assert entry.module == "caf\u00e9"
    entry.source = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        entry.source
    assert entry.module == "caf\u00e9"


def test_in_place_sum_keeps_the_left_object():
    left, right = record(count=2, line=1), record(count=3, line=9)
    before = left
    left += right
    assert left is before and left.count == 5 and left.line == 1
    total = left + right
    assert total is not left and total.count == 8
    assert (left.count, right.count) == (5, 3)


def test_orderings_match_the_records():
    a = record(count=5, module="m", function="f", address=16, line=10, source="s1")
    b = record(count=1, module="m", function="f", address=16, line=20, source="s2")
    c = record(count=3, module="n", function="f", address=16)
    assert a == b and not a != b
    assert b < a and not a < b
    assert not a > b and not b > a
    assert a <= b and b <= a
    assert a >= b and not b >= a
    assert a > c and c > b


@pytest.mark.parametrize("other", [5, None, "x"])
def test_foreign_operands_fall_back_to_python(other):
    entry = record()
    assert (entry == other) is False
    assert (entry != other) is True
    with pytest.raises(TypeError):
        entry < other
    with pytest.raises(TypeError):
        entry + other


def test_details_are_unhashable_and_summaries_hash_by_identity():
    assert coverage.details.__hash__ is None
    with pytest.raises(TypeError):
        {record()}
    value = summary()
    assert hash(value) == hash(value) and {value: 1}[value] == 1


@pytest.mark.parametrize("call", [
    lambda: coverage.get_top([], -1),
    lambda: coverage.get_top([], 1.5),
    lambda: coverage.load(filename="x.json"),
    lambda: coverage.concat(lhs=[], rhs=[]),
    lambda: coverage.get_top([5]),
    lambda: coverage.concat("ab", []),
])
def test_arguments_that_do_not_convert_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_keywords_reach_named_arguments():
    entries = [record(count=n) for n in range(12)]
    assert len(coverage.get_top(details=entries)) == 10
    assert [e.count for e in coverage.get_bottom(details=entries, n=2)] == [0, 1]
    assert [e.count for e in coverage.get_top(tuple(entries), 1)] == [11]
