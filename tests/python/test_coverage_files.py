"""Saving and loading coverage files from Python."""

import json
import os
import sys

import pytest

import scenario
from coverage_records import (U64_MAX, coverage, fields, make_summary, record, summary,
                              summary_fields)


def sample_summary():
    return make_summary(count=2, size=3, covered={16, 32}, possible={16, 32, U64_MAX},
                        modules=({"a.py"}, {"a.py", "b \"q\"\t.py"}),
                        functions=({"run"}, {"run", "caf\u00e9"}))


def sample_details():
    return [record(count=5, module="a.py", function="run", address=16, line=3, source="run(x)"),
            record(count=U64_MAX, module="b \"q\"\t.py", function="caf\u00e9", address=32),
            record(module="\\", line=U64_MAX)]


def test_round_trip_keeps_every_field_and_the_order(tmp_path):
    coverage.save(sample_summary(), sample_details(), str(tmp_path / "cov"))
    loaded_summary, loaded_details = coverage.load(str(tmp_path / "cov.json"))
    assert summary_fields(loaded_summary) == summary_fields(sample_summary())
    assert [fields(e) for e in loaded_details] == [fields(e) for e in sample_details()]


# As an editor on another system writes the file back: every line ends in a carriage return too.
def test_a_file_with_crlf_line_ends_loads_the_same(tmp_path):
    path = tmp_path / "cov.json"
    coverage.save(sample_summary(), sample_details(), str(path))
    path.write_bytes(path.read_bytes().replace(b"\n", b"\r\n"))
    loaded_summary, loaded_details = coverage.load(str(path))
    assert summary_fields(loaded_summary) == summary_fields(sample_summary())
    assert [fields(e) for e in loaded_details] == [fields(e) for e in sample_details()]


def test_loaded_objects_belong_to_what_is_returned_only(tmp_path):
    coverage.save(sample_summary(), sample_details(), str(tmp_path / "cov"))
    for _ in range(3):
        loaded_summary, loaded_details = coverage.load(str(tmp_path / "cov.json"))
        # each is held once (by its name or its list) besides the argument of getrefcount
        assert sys.getrefcount(loaded_summary) == 2
        assert [sys.getrefcount(loaded_details[i]) for i in range(3)] == [2] * 3
        assert sys.getrefcount(loaded_details) == 2


def test_saving_twice_gives_identical_files_ending_in_one_line_feed(tmp_path):
    for name in ("one", "two"):
        coverage.save(sample_summary(), sample_details(), str(tmp_path / name))
    first, second = (tmp_path / "one.json").read_bytes(), (tmp_path / "two.json").read_bytes()
    assert first == second
    assert first.endswith(b"\n}\n") and not first.endswith(b"\n\n")


def test_saved_ratios_do_not_influence_loading(tmp_path):
    path = tmp_path / "cov.json"
    coverage.save(make_summary(count=3, size=0), [], str(path))
    text = path.read_text()
    assert '"total": Infinity' in text and '"details": []' in text
    path.write_text(text.replace("Infinity", "0.25"))
    loaded_summary, loaded_details = coverage.load(str(path))
    assert (loaded_summary.count, loaded_summary.size, loaded_details) == (3, 0, [])


@pytest.mark.parametrize("given,written", [
    ("out", "out.json"), ("out.json", "out.json"), ("out.JSON", "out.JSON.json"),
    ("", ".json"), ("a/b/c", "a/b/c.json"), ("x.json.json", "x.json.json"),
    ("x.jso", "x.jso.json"), ("cov.json.bak", "cov.json.bak.json"),
    ("run.json.d/cov", "run.json.d/cov.json"),
])
def test_file_name_rule(tmp_path, monkeypatch, given, written):
    monkeypatch.chdir(tmp_path)
    coverage.save(summary(), [], given)
    assert sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if p.is_file()) \
        == [written]


def test_default_name_replaces_an_existing_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "coverage.json").write_text("old " * 1000)
    coverage.save(summary(), [record(count=1)])
    assert json.loads((tmp_path / "coverage.json").read_text(), parse_constant=float)["zorvik"]


@pytest.mark.parametrize("name,fixed", [("x/y", "x/y.json"), ("x/y/z.json", "x/y/z.json"),
                                        ("d", "d.json"), ("bad\0name", "bad")])
def test_unopenable_file_raises_without_notice_or_file(tmp_path, monkeypatch, capfd, name, fixed):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "x").write_text("a regular file")
    (tmp_path / "x.json").write_text("a regular file")
    (tmp_path / "d.json").mkdir()
    before = sorted(tmp_path.rglob("*"))
    with pytest.raises(RuntimeError) as err:
        coverage.save(summary(), [], name)
    assert str(err.value) == "Error opening coverage output file: " + fixed
    assert capfd.readouterr().err == ""
    assert sorted(tmp_path.rglob("*")) == before
    assert (tmp_path / "x.json").read_text() == "a regular file"


NOTICE = """
    import os, libpyzorvik as m
    m.coverage.save(m.summary(), [], "out/cov")
    print(os.getpid())
"""


@pytest.mark.parametrize("env,begin,end", [({"ZORVIK_MONOCHROME": "1"}, "", ""),
                                           ({}, "\x1b[01;32m", "\x1b[0m")])
def test_one_notice_line_before_the_write(tmp_path, env, begin, end):
    proc = scenario.run(NOTICE, env=env, cwd=tmp_path)
    pid = proc.stdout.strip()
    assert proc.stderr == f"{begin}[zorvik][{pid}][coverage]> Outputting 'out/cov.json'{end}\n"
    assert (tmp_path / "out" / "cov.json").is_file()


def write(tmp_path, text):
    path = tmp_path / "input.json"
    path.write_bytes(text if isinstance(text, bytes) else text.encode())
    return str(path)


def inner(members):
    return '{"zorvik": {"coverage": {' + members + '}}}'


@pytest.mark.parametrize("text", [
    "", "[]", "{}", '{"other": 1}', '{"zorvik": 5}', '{"zorvik": {"coverage": 5}}',
    '{"zorvik": {"coverage": {}}} trailing', b"\xff\xfe\x00\x01",
    pytest.param("[" * 1_000_000, id="million_nested_arrays"),
    '{"zorvik": {"coverage": {"summary": {"count": 1e999}}}}',
])
def test_unreadable_files_give_none(tmp_path, capfd, text):
    assert coverage.load(write(tmp_path, text)) == (None, None)
    assert capfd.readouterr() == ("", "")


SMALL_STACK = """
    import threading, libpyzorvik as m
    m.coverage.save(m.summary(), [], "saved")
    open("deep.json", "w").write('{"zorvik": ' + "[" * 512 + "]" * 512 + "}")
    threading.stack_size(STACK)
    results = []
    reader = threading.Thread(target=lambda: results.extend(
        m.coverage.load(name)[0] is not None for name in ("saved.json", "deep.json")))
    reader.start()
    reader.join()
    print(results)
"""


# Python lets threads run on as little as 32 KiB of stack; a reader that needs more crashes them.
# AddressSanitizer's frames are several times larger, so its runs allow it more.
def test_loading_on_a_small_thread_stack(tmp_path):
    stack = 262144 if scenario.ADDRESS_SANITIZED else 32768
    proc = scenario.run(SMALL_STACK.replace("STACK", str(stack)), cwd=tmp_path)
    assert proc.stdout.strip() == "[True, False]"


def test_missing_file_and_directory_give_none(tmp_path, capfd):
    assert coverage.load(str(tmp_path / "absent.json")) == (None, None)
    assert coverage.load(str(tmp_path)) == (None, None)
    assert coverage.load("") == (None, None)
    assert capfd.readouterr() == ("", "")


def test_a_nul_in_the_name_loads_nothing(tmp_path):
    coverage.save(sample_summary(), sample_details(), str(tmp_path / "bad"))
    (tmp_path / "bad.json").rename(tmp_path / "bad")
    assert coverage.load(str(tmp_path / "bad"))[0] is not None
    assert coverage.load(str(tmp_path / "bad\0name")) == (None, None)


def many_records(n):
    return [record(count=i * 7919, module=f"pkg/m{i % 13}.py", function=f"f{i % 101}", address=i,
                   line=i % 997, source=f"f{i % 101}(x, \"y\")") for i in range(n)]


# Well over one read block of the reader.
def test_round_trip_of_thousands_of_records(tmp_path):
    entries = many_records(2000)
    total = coverage.get_summary(entries)
    coverage.save(total, entries, str(tmp_path / "many"))
    assert (tmp_path / "many.json").stat().st_size > 4 * 65536
    loaded_summary, loaded_details = coverage.load(str(tmp_path / "many.json"))
    assert summary_fields(loaded_summary) == summary_fields(total)
    assert [fields(e) for e in loaded_details] == [fields(e) for e in entries]


SUMMARY = ('"summary": {"count": 1, "size": 2, '
           '"covered": {"addresses": [16], "modules": ["m"], "functions": []}, '
           '"possible": {"addresses": [16, 32], "modules": ["m"], "functions": []}}')
RECORD = '{"count": 1, "line": 2, "address": 3, "module": "m", "function": "f", "source": "s"}'


@pytest.mark.parametrize("members,count,size,details", [
    ("", 0, 0, []),
    ('"summary": 7', 0, 0, []),
    ('"summary": {"count": 4, "size": -2}', 4, 0, []),
    (SUMMARY, 1, 2, []),
    (SUMMARY + ', "details": "none"', 1, 2, []),
    (SUMMARY + ', "details": [' + RECORD + ', {"count": 9, "line": "x"}, ' + RECORD + ']', 1, 2,
     [(1, 3, 2, "m", "f", "s"), (9, 0, 0, "", "", ""), (0, 0, 0, "", "", "")]),
    (SUMMARY + ', "details": [' + RECORD + ']', 1, 2, [(1, 3, 2, "m", "f", "s")]),
])
def test_partial_files_give_what_was_read(tmp_path, monkeypatch, members, count, size, details):
    monkeypatch.setenv("CEREAL_VERBOSE", "0")
    loaded_summary, loaded_details = coverage.load(write(tmp_path, inner(members)))
    assert (loaded_summary.count, loaded_summary.size) == (count, size)
    assert [fields(e) for e in loaded_details] == details


def test_strings_that_are_not_utf8_load_and_fail_when_read(tmp_path):
    text = inner(SUMMARY + ', "details": [' + RECORD.replace('"m"', '"\xff"') + ']')
    _, loaded_details = coverage.load(write(tmp_path, text.encode("latin-1")))
    with pytest.raises(UnicodeDecodeError):
        loaded_details[0].module
    assert loaded_details[0].function == "f"


WARNINGS = """
    import libpyzorvik as m
    s, d = m.coverage.load("unversioned.json")
    print(len(d))
"""


@pytest.mark.parametrize("verbose,warnings", [(None, 3), ("0", 0), ("-4", 0), ("", 0),
                                              ("no", 0), ("2", 3), ("3abc", 3)])
def test_missing_class_versions_warn_per_class(tmp_path, verbose, warnings):
    (tmp_path / "unversioned.json").write_text(inner(SUMMARY + ', "details": [' + RECORD + "]"))
    env = {} if verbose is None else {"CEREAL_VERBOSE": verbose}
    proc = scenario.run(WARNINGS, env=env, cwd=tmp_path)
    assert proc.stdout.strip() == "1"
    lines = proc.stderr.splitlines()
    assert len(lines) == warnings
    classes = ["N6zorvik8coverage13code_coverageE", "N6zorvik8coverage13code_coverage4dataE",
               "N6zorvik8coverage13coverage_dataE"]
    for line, name in zip(lines, classes):
        assert line == ("[cereal] Warning! JSON Parsing failed - provided NVP (cereal_class_version)"
                        f" not found :: assuming version 0 for {name} (suppress with "
                        "CEREAL_VERBOSE=0)")


def test_file_names_cross_as_the_bytes_of_the_file_system(tmp_path):
    # what os.fsdecode gives for bytes that are not UTF-8 names the file of those bytes
    directory = os.path.join(os.fsencode(tmp_path), b"lat\xe9n")
    name = os.fsdecode(os.path.join(directory, b"cov\xff.json"))
    coverage.save(make_summary(count=4), [record(count=2)], name)
    assert os.listdir(directory) == [b"cov\xff.json"]
    loaded_summary, loaded_details = coverage.load(name)
    assert loaded_summary.count == 4 and [e.count for e in loaded_details] == [2]
    # a text no encoding can give is refused, naming itself
    for call in (lambda: coverage.save(summary(), [], "\ud800"), lambda: coverage.load("\ud800")):
        with pytest.raises(UnicodeEncodeError, match="the file name"):
            call()
