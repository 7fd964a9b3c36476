"""Import, the loader-library open, initialise and finalise, and the pause callbacks."""

import json
import sys
import textwrap

import pytest

import scenario

LIFECYCLE = """
    import json, libpyzorvik as m, zorvik_standin as rt
    out = {"before": [m.is_initialized(), m.is_finalized()]}
    def attempt(fn, *args):
        try:
            fn(*args)
            return "ok"
        except Exception as err:
            return f"{type(err).__name__}: {err}"
    out["steps"] = [attempt(*step) for step in STEPS]
    out["after"] = [m.is_initialized(), m.is_finalized()]
    out["calls"] = rt.calls()
    out["command_line"] = rt.process_getenv("ZORVIK_COMMAND_LINE")
    print(json.dumps(out))
"""


def lifecycle(steps, env=None, extra_path=()):
    code = "import libpyzorvik as m\nSTEPS = " + steps + "\n" + LIFECYCLE.replace("\n    ", "\n")
    result, _ = scenario.run_json(code, env=env, extra_path=extra_path)
    return result


def test_import_prints_nothing_and_starts_unset():
    proc = scenario.run("import libpyzorvik as m; assert not m.is_initialized() and not m.is_finalized()")
    assert proc.stderr == "" and proc.stdout == ""


def test_only_the_module_entry_is_exported():
    import subprocess
    so = next(scenario.MODULE_DIR.glob("libpyzorvik*.so"))
    out = subprocess.run(["nm", "-D", "--defined-only", str(so)], capture_output=True, text=True).stdout
    assert [line.split()[-1] for line in out.splitlines()] == ["PyInit_libpyzorvik"]
    dyn = subprocess.run(["readelf", "-d", str(so)], capture_output=True, text=True).stdout
    assert "[libzorvik-dl.so.1]" in dyn
    assert "[$ORIGIN:$ORIGIN/../../../]" in dyn


def test_loader_library_symbols_resolve_globally_after_import():
    proc = scenario.run("""
        import ctypes
        process = ctypes.CDLL(None)  # the global symbol scope
        before = hasattr(process, "zorvik_init_tooling")
        import libpyzorvik
        print(before, hasattr(process, "zorvik_init_tooling"))
    """, env={"ZORVIK_DL_LIBRARY": str(scenario.MODULE_DIR / "libzorvik-dl.so.1")})
    assert proc.stdout.split() == ["False", "True"] and proc.stderr == ""


def test_module_functions_docstrings_and_signatures():
    result, _ = scenario.run_json("""
        import json, libpyzorvik as m
        names = ["is_initialized", "is_finalized", "initialize", "finalize"]
        print(json.dumps({name: getattr(m, name).__doc__ for name in names}))
    """)
    assert result == {
        "is_initialized": "is_initialized() -> bool\n\nInitialization state\n",
        "is_finalized": "is_finalized() -> bool\n\nFinalization state\n",
        "initialize": "initialize(*args, **kwargs)\nOverloaded function.\n\n"
                      "1. initialize(arg0: str) -> None\n\nInitialize zorvik\n\n"
                      "2. initialize(arg0: list) -> None\n\nInitialize zorvik\n",
        "finalize": "finalize() -> None\n\nFinalize zorvik\n",
    }

@pytest.mark.parametrize("env, opened", [
    ({"ZORVIK_DL_LIBRARY": "/nonexistent/libx.so"}, "/nonexistent/libx.so"),
    ({"ZORVIK_PATH": "/opt/x"}, "/opt/x/libzorvik-dl.so"),
    ({"ZORVIK_PATH": "/opt/x/"}, "/opt/x//libzorvik-dl.so"),
    ({"ZORVIK_PATH": "/opt/x", "ZORVIK_DL_LIBRARY": "/elsewhere/liby.so"}, "/elsewhere/liby.so"),
])
def test_failed_open_reports_two_lines_and_import_succeeds(env, opened):
    proc = scenario.run("""
        import os, libpyzorvik as m
        m.initialize("prog"); m.finalize()
        print(os.getpid())
    """, env=env)
    pid = proc.stdout.strip()
    lines = proc.stderr.splitlines()
    msg = f'dlopen("{opened}", RTLD_NOW | RTLD_GLOBAL)'
    assert len(lines) == 2, proc.stderr
    assert lines[0].startswith(msg + ": ")
    assert lines[1].startswith(f"[zorvik][dl][pid={pid}] {msg} :: ")
    assert opened in lines[1].split(" :: ", 1)[1]


@pytest.mark.parametrize("env", [{}, {"ZORVIK_PATH": ""}])
def test_default_name_is_found_through_the_search_path(env):
    env = dict(env, LD_LIBRARY_PATH=str(scenario.MODULE_DIR))
    assert scenario.run("import libpyzorvik", env=env).stderr == ""


def test_empty_dl_library_value_is_used_unchanged():
    # dlopen("") names the main program, which always opens.
    proc = scenario.run("import libpyzorvik", env={"ZORVIK_DL_LIBRARY": "", "ZORVIK_PATH": "/opt/x"})
    assert proc.stderr == ""


def test_string_form_calls_in_order():
    out = lifecycle('[(m.initialize, "prog"), (m.initialize, "again"), (m.initialize, ["x"])]')
    assert out["steps"] == ["ok"] + ["RuntimeError: Error! zorvik is already initialized"] * 2
    calls = out["calls"]
    assert [c["call"] for c in calls] == [
        "zorvik_external_register_pause_callbacks", "zorvik_set_mpi", "zorvik_init"]
    assert calls[0]["value"] == 3  # both callbacks non-null
    assert calls[1]["value"] is False
    assert calls[2] == {"call": "zorvik_init", "thread": 0, "mode": "trace", "flag": False,
                        "program": "prog"}
    assert out["command_line"] is None
    assert out["after"] == [True, False]


@pytest.mark.parametrize("argv, program, command_line", [
    ([], "", None),
    (["", "prog", "-x", "a b"], "prog", "prog -x a b"),
    ([""], "", None),
    ([" "], " ", None),
    (["  ", "\tx"], "  ", "\tx"),
])
def test_list_form_program_and_command_line(argv, program, command_line):
    out = lifecycle(f"[(m.initialize, {argv!r})]")
    calls = out["calls"]
    assert [c["call"] for c in calls] == [
        "zorvik_external_register_pause_callbacks", "zorvik_set_instrumented", "zorvik_set_mpi",
        "zorvik_init"]
    assert calls[1]["value"] == 2
    assert calls[3]["program"] == program
    assert out["command_line"] == command_line


def test_list_subclass_selects_the_list_form():
    out = lifecycle("[(m.initialize, type('L', (list,), {})(['a', 'b']))]")
    assert "zorvik_set_instrumented" in [c["call"] for c in out["calls"]]
    assert out["command_line"] == "a b"


def test_existing_command_line_is_never_overwritten():
    out = lifecycle('[(m.initialize, ["prog", "-x"])]', env={"ZORVIK_COMMAND_LINE": "kept"})
    assert out["command_line"] == "kept"
    out = lifecycle('[(m.initialize, ["prog", "-x"])]', env={"ZORVIK_COMMAND_LINE": ""})
    assert out["command_line"] == ""


def test_non_string_element_raises_cast_error_and_leaves_initialized():
    out = lifecycle('[(m.initialize, ["a", 1]), (m.initialize, "again")]')
    assert out["steps"][0].startswith("RuntimeError")
    assert out["steps"][1] == "RuntimeError: Error! zorvik is already initialized"
    assert [c["call"] for c in out["calls"]] == [
        "zorvik_external_register_pause_callbacks", "zorvik_set_instrumented", "zorvik_set_mpi"]
    assert out["command_line"] is None


@pytest.mark.parametrize("arg", ["42", "None", "('a',)", "{'a'}"])
def test_wrong_argument_type_raises_type_error_before_anything(arg):
    out = lifecycle(f"[(m.initialize, {arg}), (m.initialize, 'prog')]")
    assert out["steps"][0].startswith("TypeError")
    assert out["steps"][1] == "ok"


def test_state_table_of_the_two_flags():
    out = lifecycle("[(m.finalize,), (m.finalize,), (m.initialize, 'p'), (m.finalize,)]")
    assert out["steps"] == ["ok", "RuntimeError: Error! zorvik is already finalized", "ok",
                            "RuntimeError: Error! zorvik is already finalized"]
    assert out["after"] == [True, True]
    assert [c["call"] for c in out["calls"]].count("zorvik_finalize") == 1


def test_mpi_probe_sees_an_importable_mpi4py(tmp_path):
    (tmp_path / "mpi4py").mkdir()
    (tmp_path / "mpi4py" / "__init__.py").write_text("")
    out = lifecycle("[(m.initialize, 'p')]", extra_path=[tmp_path])
    assert [c for c in out["calls"] if c["call"] == "zorvik_set_mpi"][0]["value"] is True


def test_mpi_probe_passes_other_errors_through(tmp_path):
    (tmp_path / "mpi4py").mkdir()
    (tmp_path / "mpi4py" / "__init__.py").write_text("raise ValueError('broken mpi')")
    out = lifecycle("[(m.initialize, ['p']), (m.initialize, 'p')]", extra_path=[tmp_path])
    assert out["steps"][0] == "ValueError: broken mpi"
    assert out["steps"][1] == "RuntimeError: Error! zorvik is already initialized"
    assert [c["call"] for c in out["calls"]] == [
        "zorvik_external_register_pause_callbacks", "zorvik_set_instrumented"]


def test_mpi_probe_treats_import_error_subclass_as_absent(tmp_path):
    (tmp_path / "mpi4py").mkdir()
    (tmp_path / "mpi4py" / "__init__.py").write_text("raise ModuleNotFoundError('no mpi here')")
    out = lifecycle("[(m.initialize, 'p')]", extra_path=[tmp_path])
    assert [c for c in out["calls"] if c["call"] == "zorvik_set_mpi"][0]["value"] is False


def test_runtime_pause_callbacks_from_a_native_thread():
    proc = scenario.run("""
        import libpyzorvik as m, zorvik_standin as rt
        assert rt.pause() is False  # nothing registered before initialize
        m.initialize("p")
        assert rt.pause(native_thread=True) and rt.resume(native_thread=True)
        assert rt.pause(native_thread=False) and rt.resume(native_thread=False)
        print("ok")
    """)
    assert proc.stdout.strip() == "ok"


@pytest.mark.parametrize("main_first", [False, True], ids=["sub-interpreter-first", "main-first"])
def test_import_in_a_sub_interpreter_is_refused(main_first, tmp_path):
    refusal = tmp_path / "refusal"
    result, _ = scenario.run_json(f"""
        import json, sys
        # A sub-interpreter that shares the main one's lock, which single-phase modules need.
        try:
            import _interpreters as interpreters  # 3.13
            new_interpreter = lambda: interpreters.create("legacy")
        except ImportError:
            import _xxsubinterpreters as interpreters
            if sys.version_info >= (3, 12):
                new_interpreter = lambda: interpreters.create(isolated=False)
            else:
                new_interpreter = interpreters.create
        if {main_first}:
            import libpyzorvik
        sub = new_interpreter()
        interpreters.run_string(sub, '''if True:
            try:
                import libpyzorvik
                refused = ""
            except ImportError as err:
                refused = "ImportError: " + str(err)
            with open({str(refusal)!r}, "w") as out:
                out.write(refused)
        ''')
        interpreters.destroy(sub)
        # the main interpreter imports it afterwards, or again, and gets the one module
        first = sys.modules.pop("libpyzorvik", None)
        import libpyzorvik
        print(json.dumps({{"same": first is None or first is libpyzorvik,
                          "works": libpyzorvik.profiler.config.verbosity == 0}}))
    """, timeout=60)
    refused = refusal.read_text()
    assert refused.startswith("ImportError: ")
    assert "sub-interpreter" in refused
    assert result["same"] and result["works"]


# `initialize` given the interpreter's own argument list, or texts of its own. What the system
# gave as bytes crosses as those bytes (the interpreter decodes what it cannot as surrogate
# escapes, which os.fsencode reverses); a text no encoding can give is refused, naming itself.
INITIALIZE_WITH = """
    import ctypes, json, sys, libpyzorvik as m, zorvik_standin as rt
    getenv = ctypes.CDLL(None).getenv
    getenv.restype = ctypes.c_char_p
    try:
        m.initialize(ARGUMENT)
        raised = None
    except Exception as err:
        raised = f"{type(err).__name__}: {err}"
    program = [c["program"] for c in rt.calls() if c["call"] == "zorvik_init"]
    print(json.dumps({"raised": raised,
                      "program": [p.encode("utf-8", "surrogateescape").hex() for p in program],
                      "command_line": (getenv(b"ZORVIK_COMMAND_LINE") or b"").hex()}))
"""


@pytest.mark.parametrize("argument, args, env, program, command_line, raised", [
    ("sys.argv", [b"\xff", "caf\u00e9".encode()], {}, b"-c", b"-c \xff caf\xc3\xa9", None),
    ("sys.argv", [b"x\xffy"], {"LC_ALL": "C", "LANG": "C"}, b"-c", b"-c x\xffy", None),
    ("sys.argv[1]", [b"prog\xfe"], {}, b"prog\xfe", b"", None),
    ("[b'\\xfe', 'a']", [], {}, b"\xfe", b"\xfe a", None),
    ("['ok', '\\ud800']", [], {}, None, b"", "UnicodeEncodeError: element 1 of the argument list"),
    ("'\\ud800'", [], {}, None, b"", "UnicodeEncodeError: the program name"),
    # path objects, as os.fsencode takes them
    ("[__import__('pathlib').PurePosixPath('/opt/prog\\udcfe'), 'a']", [], {}, b"/opt/prog\xfe",
     b"/opt/prog\xfe a", None),
    ("[type('P', (), {'__fspath__': lambda self: b'\\xfe'})()]", [], {}, b"\xfe", b"\xfe", None),
    ("['a', type('P', (), {'__fspath__': lambda self: 1})()]", [], {}, None, b"",
     "TypeError: __fspath__"),
])
def test_initialize_passes_system_texts_as_their_bytes(argument, args, env, program, command_line,
                                                        raised):
    code = INITIALIZE_WITH.replace("ARGUMENT", argument)
    argv = [sys.executable, "-c", textwrap.dedent(code)] + args
    proc = scenario.run_command(argv, env=env)
    out = json.loads(proc.stdout)
    assert out["program"] == ([] if program is None else [program.hex()])
    assert out["command_line"] == command_line.hex()
    if raised is None:
        assert out["raised"] is None
    else:
        kind, what = raised.split(": ")
        assert out["raised"].startswith(kind + ": ") and what in out["raised"]
        assert "Unable to cast" not in out["raised"]


# The interpreter's debug allocator checks that each block is freed by the family that allocated
# it; the sanitized runs put Python on the C allocator, where such a mismatch goes unseen.
DEBUG_ALLOCATOR_SCENARIO = """
    import sys, libpyzorvik as m
    from libpyzorvik import profiler as p
    p.config.include_args = True
    m.initialize(sys.argv); p.profiler_init()
    def work(n, text, pairs):
        return n * len(text) + len(pairs)
    sys.setprofile(p.profiler_function)
    total = sum(work(i, "x" * i, {"k": [i]}) for i in range(50))
    sys.setprofile(None)
    entry = m.coverage.details()
    entry.count, entry.module, entry.function, entry.line = 3, "job.py", "work", 7
    summary = m.summary(); summary.count, summary.size = 1, 2
    m.coverage.save(summary, [entry], "cov")
    loaded_summary, loaded = m.coverage.load("cov.json")
    m.finalize()
    print(total, loaded_summary.count, loaded[0].count)
"""


def test_a_profiled_run_with_coverage_passes_the_debug_allocator(tmp_path):
    proc = scenario.run(DEBUG_ALLOCATOR_SCENARIO, cwd=tmp_path, check=False,
                        env={"PYTHONDEVMODE": "1", "PYTHONMALLOC": "debug"})
    assert (proc.returncode, proc.stdout.split()) == (0, ["40475", "1", "3"]), proc.stderr
    assert "Fatal Python error" not in proc.stderr
