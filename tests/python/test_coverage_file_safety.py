"""Saving and loading coverage files when the disk, the memory or the file system works against
them: a save completes or raises and leaves the old file, a load never blocks or crashes."""

import json
import os
import random
import stat
import subprocess
import time

import pytest

import coverage_records
import scenario
from coverage_records import coverage, fields, record, summary

FULL_DISK = """
    import os, resource, signal, libpyzorvik as m
    entries = [m.coverage.details() for _ in range(200)]
    m.coverage.save(m.summary(), entries, "cov")
    before = open("cov.json", "rb").read()
    for entry in entries:
        entry.count = 12345
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
    try:
        m.coverage.save(m.summary(), entries, "cov")
        print("saved")
    except RuntimeError as err:
        print(err)
    print(open("cov.json", "rb").read() == before, len(before) > 4096, sorted(os.listdir(".")))
"""


def test_a_write_that_fails_raises_and_keeps_the_old_file(tmp_path):
    proc = scenario.run(FULL_DISK, cwd=tmp_path)
    error, kept = proc.stdout.splitlines()
    # the first failure is the one reported
    assert error == "Error writing coverage output file: cov.json: File too large"
    assert kept == "True True ['cov.json']"
    assert proc.stderr.count("Outputting") == 1


# Anything but a regular file is refused, and none of them may block the interpreter: not even a
# FIFO with a complete document waiting in it. Devices are made here, never the machine's own:
# a save that stopped refusing them would replace what the name points to.
NOT_REGULAR = """
    import os, stat, libpyzorvik as m
    m.coverage.save(m.summary(), [m.coverage.details()], "document")
    os.mkfifo("pipe.json")
    os.mkfifo("waiting.json")
    writer = os.open("waiting.json", os.O_RDWR | os.O_NONBLOCK)
    os.write(writer, open("document.json", "rb").read())
    os.remove("document.json")
    names = ["pipe", "waiting"]
    print(m.coverage.load("pipe.json"), m.coverage.load("waiting.json"))
    if os.geteuid() == 0:
        for name, minor in (("null", 3), ("zero", 5), ("full", 7)):
            os.mknod(name, stat.S_IFCHR | 0o666, os.makedev(1, minor))
        os.symlink("full", "full.json")
        names.append("full")
        print(m.coverage.load("null"), m.coverage.load("zero"), m.coverage.load("full.json"))
    for name in names:
        try:
            m.coverage.save(m.summary(), [], name)
            print("saved")
        except RuntimeError as err:
            print(err)
    print(stat.S_ISCHR(os.stat("full.json").st_mode) if os.geteuid() == 0 else True)
"""


def test_files_that_are_not_regular_are_neither_read_nor_written(tmp_path):
    as_root = os.geteuid() == 0
    devices = ["full", "full.json", "null", "zero"] if as_root else []
    try:
        proc = scenario.run(NOT_REGULAR, cwd=tmp_path, timeout=30)
        assert proc.stdout.splitlines() == (
            ["(None, None) (None, None)"]
            + ["(None, None) (None, None) (None, None)"] * as_root
            + ["Error opening coverage output file: pipe.json",
               "Error opening coverage output file: waiting.json"]
            + ["Error opening coverage output file: full.json"] * as_root
            + ["True"])
        assert proc.stderr.count("Outputting") == 1
        assert sorted(os.listdir(tmp_path)) == sorted(devices + ["pipe.json", "waiting.json"])
    finally:
        # device nodes must not outlive the test in the folders pytest keeps
        for name in devices:
            if os.path.lexists(tmp_path / name):
                os.remove(tmp_path / name)


FIFO_READER = """
    import sys
    print(repr(open(sys.argv[1]).read()), flush=True)
"""


def blocked_in_open(pid):
    """Whether the process is waiting in its open of a FIFO."""
    try:
        return open(f"/proc/{pid}/wchan").read() in ("wait_for_partner", "fifo_open")
    except OSError:
        return False


def test_a_fifo_with_a_reader_waiting_is_left_alone(tmp_path):
    fifo = tmp_path / "pipe.json"
    os.mkfifo(fifo)
    with subprocess.Popen(scenario.command(FIFO_READER) + [str(fifo)], text=True,
                          stdout=subprocess.PIPE) as reader:
        deadline = time.monotonic() + 30
        while not blocked_in_open(reader.pid) and time.monotonic() < deadline:
            time.sleep(0.01)
        with pytest.raises(RuntimeError, match="^Error opening coverage output file: "):
            coverage.save(summary(), [], str(fifo))
        # the reader still waits for the first writer (a woken one would have read the end of
        # the text by now), and reads what that one writes
        time.sleep(0.2)
        assert blocked_in_open(reader.pid)
        writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        os.write(writer, b"token")
        os.close(writer)
        assert reader.stdout.read() == "'token'\n"
    assert os.listdir(tmp_path) == ["pipe.json"]


# Another user renames a FIFO or a link over the name between its check and its opening (the shim
# does it at the module's first opening of cov.json): the save neither blocks nor follows it.
SWAPPED_AT_THE_OPEN = """
    import os, stat, libpyzorvik as m
    m.coverage.save(m.summary(), [], "cov")
    with open("victim.json", "w") as victim:
        victim.write("victim")
    os.environ["ZORVIK_FAIL_CALLS"] = os.environ.pop("LATER_FAIL_CALLS")
    try:
        m.coverage.save(m.summary(), [m.coverage.details()], "cov")
        print("saved")
    except RuntimeError as err:
        print(err)
    mode = os.lstat("cov.json").st_mode
    print(sorted(os.listdir(".")), open("victim.json").read(), stat.S_ISFIFO(mode),
          stat.S_ISLNK(mode))
"""


@pytest.mark.skipif(scenario.ADDRESS_SANITIZED,
                    reason="the sanitizer's own wrappers hide the caller")
@pytest.mark.parametrize("swapped", ["fifo", "symlink"])
def test_a_fifo_or_a_link_swapped_in_at_the_open_is_refused(tmp_path, swapped):
    env = scenario.fail_calls()
    env["LATER_FAIL_CALLS"] = swapped
    proc = scenario.run(SWAPPED_AT_THE_OPEN, cwd=tmp_path, env=env, timeout=20)
    assert proc.stdout.splitlines() == [
        "Error opening coverage output file: cov.json",
        f"['cov.json', 'victim.json'] victim {swapped == 'fifo'} {swapped == 'symlink'}"]
    assert "Outputting" in proc.stderr and proc.stderr.count("Outputting") == 1


# A name taken by another save's temporary is skipped, never opened (the shim's random numbers
# make the first name the taken one).
CLASHING_TEMPORARY = """
    import os, libpyzorvik as m
    m.coverage.save(m.summary(), [], "cov")
    clash = ".cov.json.0000000000000000.tmp"
    with open(clash, "w") as other:
        other.write("another save's")
    os.environ["ZORVIK_FAIL_CALLS"] = "tmpfile,random"
    m.coverage.save(m.summary(), [m.coverage.details()], "cov")
    print(sorted(os.listdir(".")), open(clash).read(), len(m.coverage.load("cov.json")[1]))
"""


@pytest.mark.skipif(scenario.ADDRESS_SANITIZED,
                    reason="the sanitizer's own wrappers hide the caller")
def test_a_temporary_name_in_use_is_skipped(tmp_path):
    proc = scenario.run(CLASHING_TEMPORARY, cwd=tmp_path, env=scenario.fail_calls())
    assert proc.stdout == "['.cov.json.0000000000000000.tmp', 'cov.json'] another save's 1\n"


def test_saving_through_a_symbolic_link_replaces_the_file_it_names(tmp_path):
    (tmp_path / "real").mkdir()
    (tmp_path / "sub").mkdir()
    target = tmp_path / "real" / "target.json"
    target.write_text("old")
    target.chmod(0o640)
    link = tmp_path / "sub" / "cov.json"
    link.symlink_to("../real/target.json")
    dangling = tmp_path / "sub" / "new.json"
    dangling.symlink_to("fresh.json")
    entries = [record(count=3, module="m", function="f", address=16)]

    coverage.save(summary(), entries, str(tmp_path / "sub" / "cov"))
    coverage.save(summary(), entries, str(dangling))

    assert os.readlink(link) == "../real/target.json" and os.readlink(dangling) == "fresh.json"
    assert [fields(e) for e in coverage.load(str(target))[1]] == [fields(e) for e in entries]
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    umask = os.umask(0)
    os.umask(umask)
    assert stat.S_IMODE((tmp_path / "sub" / "fresh.json").stat().st_mode) == 0o666 & ~umask
    assert sorted(os.listdir(tmp_path / "real")) == ["target.json"]
    assert sorted(os.listdir(tmp_path / "sub")) == ["cov.json", "fresh.json", "new.json"]


# With a long switch interval the counter runs only while the interpreter lock is free: the
# main thread never hands it over unless the module releases it.
LOCK_FREE_DURING_FILE_WORK = """
    import json, sys, threading, time, libpyzorvik as m
    entries = [m.coverage.details() for _ in range(200000)]
    total = m.summary()
    sys.setswitchinterval(1000)
    count, stop = 0, False

    def counter():
        global count
        while not stop:
            count += 1
            time.sleep(0.0001)

    thread = threading.Thread(target=counter)
    thread.start()
    while count == 0:
        time.sleep(0.001)
    before = count
    m.coverage.save(total, entries, "big")
    during_save = count - before
    before = count
    loaded = m.coverage.load("big.json")
    during_load = count - before
    stop = True
    thread.join()
    print(json.dumps([during_save > 0, during_load > 0, len(loaded[1])]))
"""


def test_other_threads_run_while_a_file_is_saved_and_loaded(tmp_path):
    result, _ = scenario.run_json(LOCK_FREE_DURING_FILE_WORK, cwd=tmp_path)
    assert result == [True, True, 200000]


# The limit steps up from just above the process's size until the operation succeeds.
UNDER_PRESSURE = """
    import json, os, resource, libpyzorvik as m
    entries = [m.coverage.details() for _ in range(200000)]
    for entry in entries[::7]:
        entry.count, entry.module = 3, "module.py"
    m.coverage.save(m.summary(), entries, "complete")
    complete = open("complete.json", "rb").read()
    m.coverage.save(m.summary(), [], "target")
    old = open("target.json", "rb").read()
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    page = resource.getpagesize()

    def limited(operation, extra_mib):
        size = int(open("/proc/self/statm").read().split()[0]) * page
        resource.setrlimit(resource.RLIMIT_AS, (size + extra_mib * 2**20, hard))
        try:
            return operation()
        except MemoryError:
            return "MemoryError"
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

    def load():
        loaded_summary, loaded = m.coverage.load("complete.json")
        # every element is touched: a slot left empty by a failed allocation would crash here
        return "none" if loaded is None else f"{sum(e.count >= 0 for e in loaded)} records"

    def save():
        m.coverage.save(m.summary(), entries, "target")
        return "saved"

    outcomes = []
    for extra_mib in range(0, 2048, 4):
        outcome = limited(WHICH, extra_mib)
        if "WHICH" == "save":
            text = open("target.json", "rb").read()
            state = "complete" if text == complete else "old" if text == old else "cut"
            outcome += f" (file {state})"
        outcomes.append(outcome)
        if not outcome.startswith("MemoryError"):
            break
    results = {"WHICH": sorted(set(outcomes))}
    results["after"] = load()
    results["files"] = sorted(os.listdir("."))
    print(json.dumps(results))
"""


# AddressSanitizer reserves terabytes of address space, so an address-space limit cannot apply.
@pytest.mark.skipif(scenario.ADDRESS_SANITIZED, reason="needs a real address-space limit")
@pytest.mark.parametrize("operation,outcomes", [
    ("load", ["200000 records", "MemoryError"]),
    ("save", ["MemoryError (file old)", "saved (file complete)"]),
])
def test_running_out_of_memory_raises_and_changes_nothing(tmp_path, operation, outcomes):
    result, proc = scenario.run_json(UNDER_PRESSURE.replace("WHICH", operation), cwd=tmp_path,
                                     timeout=300)
    assert result == {operation: outcomes, "after": "200000 records",
                      "files": ["complete.json", "target.json"]}
    notices = 2 + (operation == "save")
    assert proc.stderr.count("Outputting") == notices


# The preloaded library fails the module's own calls only; sanitizer runtimes that wrap the same
# calls come before it and hide who called.
FAILING_CALL = """
    import os, libpyzorvik as m
    old = m.coverage.details()
    m.coverage.save(m.summary(), [old], "cov")
    before = open("cov.json", "rb").read()
    os.environ["ZORVIK_FAIL_CALLS"] = os.environ.pop("LATER_FAIL_CALLS")
    if os.environ.get("LINK_FIRST"):
        os.link("cov.json", "other.json")
    new = m.coverage.details()
    new.count = 7
    try:
        m.coverage.save(m.summary(), [new], "cov")
        print("saved")
    except RuntimeError as err:
        print(err)
    print(open("cov.json", "rb").read() == before, sorted(os.listdir(".")))
"""


WRITE_FAILED = "Error writing coverage output file: cov.json: Input/output error"


# "tmpfile" runs the same save through a named temporary file, as on file systems that offer no
# file without a name.
FAILURES = [(calls + failing, WRITE_FAILED, "True")
            for calls in ("", "tmpfile,") for failing in ("fsync", "close", "rename")]
FAILURES.append(("tmpfile", "saved", "False"))


@pytest.mark.skipif(scenario.ADDRESS_SANITIZED,
                    reason="the sanitizer's own wrappers hide the caller")
@pytest.mark.parametrize("calls,outcome,old_kept", FAILURES, ids=[f[0] for f in FAILURES])
def test_a_failed_flush_close_or_rename_raises_and_keeps_the_old_file(tmp_path, calls, outcome,
                                                                       old_kept):
    env = scenario.fail_calls()
    env["LATER_FAIL_CALLS"] = calls
    proc = scenario.run(FAILING_CALL, cwd=tmp_path, env=env)
    assert proc.stdout.splitlines() == [outcome, f"{old_kept} ['cov.json']"]
    assert proc.stderr.count("Outputting") == 1 + (outcome == "saved")


# A file written in place reports a failed flush or close as well; its old text is gone then.
@pytest.mark.skipif(scenario.ADDRESS_SANITIZED,
                    reason="the sanitizer's own wrappers hide the caller")
@pytest.mark.parametrize("calls", ["fsync", "close"])
def test_a_failed_flush_or_close_of_a_file_written_in_place_raises(tmp_path, calls):
    env = scenario.fail_calls()
    env.update(LATER_FAIL_CALLS=calls, LINK_FIRST="1")
    proc = scenario.run(FAILING_CALL, cwd=tmp_path, env=env)
    assert proc.stdout.splitlines() == [WRITE_FAILED, "False ['cov.json', 'other.json']"]
    assert proc.stderr.count("Outputting") == 1


# With every descriptor but a few in use, a save either replaces the file by a new one or raises
# and leaves it as it was; it never falls back to writing over the old text.
FEW_DESCRIPTORS = """
    import json, os, resource, libpyzorvik as m
    m.coverage.save(m.summary(), [m.coverage.details()], "cov")
    resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    outcomes = []
    for free in range(8):
        before = open("cov.json", "rb").read(), os.stat("cov.json").st_ino
        entry = m.coverage.details()
        entry.count = free + 10
        taken = []
        try:
            while True:
                taken.append(os.open("/dev/null", os.O_RDONLY))
        except OSError:
            pass
        for fd in taken[:free]:
            os.close(fd)
        try:
            m.coverage.save(m.summary(), [entry], "cov")
            outcome = "saved"
        except RuntimeError:
            outcome = "raised"
        finally:
            for fd in taken[free:]:
                os.close(fd)
        after = open("cov.json", "rb").read(), os.stat("cov.json").st_ino
        replaced = after[0] != before[0] and after[1] != before[1]
        kept = after == before
        outcomes.append(outcome == "saved" and replaced or outcome == "raised" and kept)
    print(json.dumps([outcomes, sorted(os.listdir("."))]))
"""


# The sanitizers check memory through descriptors of their own, which this scenario leaves none.
@pytest.mark.skipif(scenario.ADDRESS_SANITIZED,
                    reason="the sanitizers' own checks need free descriptors")
def test_a_temporary_that_cannot_be_made_raises_and_keeps_the_old_file(tmp_path):
    result, _ = scenario.run_json(FEW_DESCRIPTORS, cwd=tmp_path)
    assert result == [[True] * 8, ["cov.json"]]


def test_a_save_killed_midway_leaves_the_old_or_the_new_file(tmp_path):
    records, kills = 100000, 6
    for kill in range(kills):
        proc = coverage_records.saving_process(tmp_path, records)
        assert proc.stdout.readline() == "saved\n"
        time.sleep(random.uniform(0, 0.2))
        proc.kill()
        proc.wait()
        assert coverage_records.complete_file(tmp_path / "cov.json", records)
    # only a kill between naming the new file and renaming it can leave a name behind, and
    # that one holds the complete text; later saves leave it alone
    leftovers = [name for name in os.listdir(tmp_path) if name != "cov.json"]
    assert len(leftovers) <= kills
    for name in leftovers:
        assert name.startswith(".cov.json.") and name.endswith(".tmp")
        assert coverage_records.complete_file(tmp_path / name, records)
    coverage.save(summary(), [], str(tmp_path / "cov"))
    assert sorted(os.listdir(tmp_path)) == sorted(["cov.json"] + leftovers)


# Temporaries named the way earlier versions named them, by processes dead or alive, by this
# process (as every first process of a container is numbered alike) and by another user. A
# save neither removes them nor stumbles over them, and never reads its folder to look for
# them; "tmpfile" saves through a named temporary as on file systems without unnamed files.
OTHERS_TEMPORARIES = """
    import json, os, libpyzorvik as m
    dead, alive = int(os.environ["DEAD"]), int(os.environ["ALIVE"])
    names = [f".cov.json.{pid}.{seq}.tmp" for pid in (os.getpid(), dead, alive)
             for seq in range(4)] + [".other.json.1.0.tmp", "cov.json.1.tmp"]
    for name in names:
        with open(name, "w") as partial:
            partial.write("partial")
    if os.geteuid() == 0:
        os.chown(names[-4], 65534, 65534)
    outcomes = []
    for calls in ("opendir", "opendir,tmpfile"):
        os.environ["ZORVIK_FAIL_CALLS"] = calls
        try:
            m.coverage.save(m.summary(), [], "cov")
            outcomes.append("saved")
        except RuntimeError as err:
            outcomes.append(str(err))
    left = sorted(os.listdir("."))
    print(json.dumps([outcomes, left == sorted(names + ["cov.json"]),
                      all(open(name).read() == "partial" for name in names)]))
"""


@pytest.mark.skipif(scenario.ADDRESS_SANITIZED,
                    reason="the sanitizer's own wrappers hide the caller")
def test_a_save_leaves_every_other_temporary_alone(tmp_path):
    dead = subprocess.Popen(["true"])
    dead.wait()
    with subprocess.Popen(["sleep", "60"]) as alive:
        env = scenario.fail_calls()
        env.update(DEAD=str(dead.pid), ALIVE=str(alive.pid))
        result, _ = scenario.run_json(OTHERS_TEMPORARIES, cwd=tmp_path, env=env)
        alive.kill()
    assert result == [["saved", "saved"], True, True]
