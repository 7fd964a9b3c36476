"""Merging, summarising and ranking record lists from Python."""

import pytest

from coverage_records import U64_MAX, coverage, fields, record, summary_fields


def counts(entries):
    return [e.count for e in entries]


def test_concat_of_empty_lists():
    assert coverage.concat([], []) == []


def test_concat_with_an_empty_side_sorts_and_keeps_every_record():
    entries = [record(count=1, module="m"), record(count=3, module="m"), record(count=2, module="n")]
    assert counts(coverage.concat(entries, [])) == [3, 2, 1]
    assert counts(coverage.concat([], entries)) == [3, 2, 1]


def test_concat_adds_into_the_first_record_of_a_key_and_keeps_its_fields():
    lhs = [record(count=5, module="m", function="f", address=16, line=10, source="s1")]
    rhs = [record(count=3, module="m", function="f", address=16, line=20, source="s2")]
    result = coverage.concat(lhs, rhs)
    assert [fields(e) for e in result] == [(8, 16, 10, "m", "f", "s1")]


def test_concat_changes_only_the_first_record_of_a_key():
    lhs = [record(count=1, module="m"), record(count=2, module="m")]
    assert counts(coverage.concat(lhs, [record(count=4, module="m")])) == [5, 2]


def test_concat_keeps_unmatched_records_of_the_second_list_apart():
    lhs = [record(count=9, module="other")]
    rhs = [record(count=1, module="m"), record(count=2, module="m")]
    result = coverage.concat(lhs, rhs)
    assert [(e.module, e.count) for e in result] == [("other", 9), ("m", 2), ("m", 1)]


def test_concat_sums_wrap_around():
    result = coverage.concat([record(count=U64_MAX)], [record(count=2)])
    assert counts(result) == [1]


@pytest.mark.parametrize("call", [
    lambda a, b: coverage.concat(a, b),
    lambda a, b: coverage.get_summary(a),
    lambda a, b: coverage.get_top(a, 1),
    lambda a, b: coverage.get_bottom(b, 1),
])
def test_callers_lists_are_never_changed(call):
    lhs = [record(count=c, module="m", address=a) for c, a in ((1, 1), (3, 2), (2, 1))]
    rhs = [record(count=5, module="m", address=1), record(count=1, module="n")]
    before = [[fields(e) for e in side] for side in (lhs, rhs)]
    objects = [list(map(id, side)) for side in (lhs, rhs)]
    call(lhs, rhs)
    assert [[fields(e) for e in side] for side in (lhs, rhs)] == before
    assert [list(map(id, side)) for side in (lhs, rhs)] == objects


@pytest.mark.parametrize("entries,expected", [
    ([], (0, 0, set(), set(), set(), set(), set(), set())),
    ([record(module="m", function="f", address=16)],
     (0, 1, set(), set(), set(), {16}, {"m"}, {"f"})),
    ([record(count=0, module="m", function="f", address=16, line=1, source="a"),
      record(count=2, module="m", function="f", address=16, line=2, source="b")],
     (1, 1, {16}, {"m"}, {"f"}, {16}, {"m"}, {"f"})),
    ([record(count=U64_MAX, module="m", function="f", address=16),
      record(count=1, module="m", function="f", address=16)],
     (0, 1, set(), set(), set(), {16}, {"m"}, {"f"})),
    ([record(count=1, module="m1", function="f", address=16),
      record(count=1, module="m2", function="f", address=16)],
     (2, 2, {16}, {"m1", "m2"}, {"f"}, {16}, {"m1", "m2"}, {"f"})),
])
def test_get_summary(entries, expected):
    assert summary_fields(coverage.get_summary(entries)) == expected


def test_get_summary_ratios():
    entries = [record(count=1, module="a"), record(count=0, module="b")]
    result = coverage.get_summary(entries)
    assert result.get_code_coverage() == 0.5
    assert result.get_uncovered_modules() == {"b"}


@pytest.mark.parametrize("n,top,bottom", [(0, [], []), (2, [5, 3], [1, 3]), (3, [5, 3, 1], [1, 3, 5]),
                                          (10, [5, 3, 1], [1, 3, 5])])
def test_top_and_bottom_by_count(n, top, bottom):
    entries = [record(count=c) for c in (1, 5, 3)]
    assert counts(coverage.get_top(entries, n)) == top
    assert counts(coverage.get_bottom(entries, n)) == bottom


def test_equal_counts_rank_by_bytes_then_the_other_fields():
    entries = [record(count=1, module=m, function=f, address=a, line=l, source=s)
               for m, f, a, l, s in [("a", "f", 0, 0, ""), ("B", "f", 0, 0, ""),
                                     ("ab", "f", 0, 0, ""), ("a", "e", 0, 0, ""),
                                     ("a", "f", 1, 0, ""), ("a", "f", 0, 2, ""),
                                     ("a", "f", 0, 0, "s"), ("\u00e9", "f", 0, 0, "")]]
    bottom = [fields(e) for e in coverage.get_bottom(entries, 100)]
    assert [f[3] for f in bottom] == ["B", "a", "a", "a", "a", "a", "ab", "\u00e9"]
    assert bottom[1:6] == [(1, 0, 0, "a", "e", ""), (1, 0, 0, "a", "f", ""),
                           (1, 0, 0, "a", "f", "s"), (1, 0, 2, "a", "f", ""),
                           (1, 1, 0, "a", "f", "")]
    assert [fields(e) for e in coverage.get_top(entries, 100)] == bottom[::-1]


def test_records_of_one_key_are_ranked_one_by_one():
    entries = [record(count=2), record(count=7)]
    assert counts(coverage.get_top(entries)) == [7, 2]
    assert counts(coverage.get_bottom(entries)) == [2, 7]
