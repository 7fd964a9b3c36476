"""Saves from several Python threads at once: each runs without the interpreter lock, so nothing
it formats with may be shared unguarded, and what it saves is what it was given at the call.
ThreadSanitizer runs this file too (scripts/test-tsan)."""

import os
import random
import time

import pytest

import coverage_records
import scenario

# The first save of a process registers the class versions of the records; every thread here
# makes its first save at the same moment.
FIRST_SAVES_AT_ONCE = """
    import json, threading, libpyzorvik as m
    threads = 8
    start = threading.Barrier(threads)
    entries = [m.coverage.details() for _ in range(1000)]

    def save(index):
        start.wait()
        m.coverage.save(m.summary(), entries, f"cov{index}")

    workers = [threading.Thread(target=save, args=(index,)) for index in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    print(json.dumps(sorted({open(f"cov{index}.json").read() for index in range(threads)}) ==
                     [open("cov0.json").read()]))
"""


def test_first_saves_from_several_threads_at_once(tmp_path):
    for _ in range(3):
        result, _ = scenario.run_json(FIRST_SAVES_AT_ONCE, cwd=tmp_path)
        assert result is True


# The summary is written first; one large enough keeps the writer busy with it while another
# thread replaces its fields. The long switch interval keeps that thread waiting until the save
# lets the interpreter lock go.
SUMMARY_CHANGED_DURING_SAVE = """
    import json, sys, threading, time, libpyzorvik as m
    total = m.summary()
    covered = total.covered
    covered.addresses = set(range(200000))
    total.covered = covered
    total.count, total.size = 1, 2
    changed, other = total.possible, total.possible
    changed.addresses, changed.modules = {5}, {"changed"}
    entries = [m.coverage.details() for _ in range(200000)]
    saving, stop = threading.Event(), False

    def change():
        saving.wait()
        while not stop:
            total.count, total.possible = 3, changed
            total.possible = other
            time.sleep(0)

    thread = threading.Thread(target=change)
    thread.start()
    sys.setswitchinterval(1000)
    saving.set()
    m.coverage.save(total, entries, "cov")
    stop = True
    thread.join()
    saved = json.load(open("cov.json"))["zorvik"]["coverage"]["summary"]
    print(json.dumps([saved["count"], saved["size"], len(saved["covered"]["addresses"]),
                      saved["possible"]["addresses"], saved["possible"]["modules"]]))
"""


def test_the_summary_is_saved_as_it_was_at_the_call(tmp_path):
    result, _ = scenario.run_json(SUMMARY_CHANGED_DURING_SAVE, cwd=tmp_path)
    assert result == [1, 2, 200000, [], []]


# The exit of a process waits for its saves; a child forked while another thread saved never
# sees that save end, and must not wait for it.
FORK_WHILE_SAVING = """
    import json, os, sys, threading, time, warnings, libpyzorvik as m
    warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads running
    entries = [m.coverage.details() for _ in range(100000)]
    saving = threading.Event()

    def save_forever():
        while True:
            saving.set()
            m.coverage.save(m.summary(), entries, "cov")

    threading.Thread(target=save_forever, daemon=True).start()
    saving.wait()
    children = []
    for _ in range(5):
        time.sleep(0.03)
        child = os.fork()
        if child == 0:
            sys.exit(0)
        children.append(child)
    deadline, ended = time.monotonic() + 20, 0
    while children and time.monotonic() < deadline:
        done = [c for c in children if os.waitpid(c, os.WNOHANG)[0] == c]
        children = [c for c in children if c not in done]
        ended += len(done)
        time.sleep(0.01)
    for child in children:
        os.kill(child, 9)
    print(json.dumps(ended))
"""


# AddressSanitizer's allocator takes no lock around fork: a child forked while the saving thread
# allocates can wait for ever on the allocator's own mutex, whatever the module does.
@pytest.mark.skipif(scenario.ADDRESS_SANITIZED,
                    reason="AddressSanitizer's allocator is not fork-safe with threads running")
def test_a_child_forked_during_a_save_exits(tmp_path):
    result, _ = scenario.run_json(FORK_WHILE_SAVING, cwd=tmp_path)
    assert result == 5


# A child forked while another thread sets up the process's first save (held there by the shim)
# must not find that set-up begun for good.
FORK_DURING_FIRST_SAVE = """
    import json, os, threading, time, warnings, libpyzorvik as m
    warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads running
    threading.Thread(target=m.coverage.save, args=(m.summary(), [], "first"), daemon=True).start()
    time.sleep(0.2)
    child = os.fork()
    if child == 0:
        m.coverage.save(m.summary(), [], "child")
        os._exit(0)
    deadline, status = time.monotonic() + 20, None
    while status is None and time.monotonic() < deadline:
        pid, wait_status = os.waitpid(child, os.WNOHANG)
        if pid == child:
            status = os.waitstatus_to_exitcode(wait_status)
        time.sleep(0.01)
    if status is None:
        os.kill(child, 9)
        os.waitpid(child, 0)
    print(json.dumps(status))
"""


@pytest.mark.skipif(scenario.SANITIZED,
                    reason="the sanitizers' runtimes register exit handlers through the call the "
                           "shim holds, and AddressSanitizer's allocator is not fork-safe")
def test_a_child_forked_while_the_first_save_sets_up_can_save(tmp_path):
    result, _ = scenario.run_json(FORK_DURING_FIRST_SAVE, env=scenario.fail_calls("atexit"),
                                  cwd=tmp_path, timeout=60)
    assert result == 0


# Four threads save without a pause while the main thread forks; each child saves once. A
# child must not inherit a lock that one of those threads held at the fork.
FORK_WHILE_THREADS_SAVE = """
    import json, os, threading, time, warnings, libpyzorvik as m
    warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads running
    entries = [m.coverage.details() for _ in range(50)]
    started = threading.Barrier(5)

    def save_forever(index):
        started.wait()
        while True:
            m.coverage.save(m.summary(), entries, f"thread{index}")

    for index in range(4):
        threading.Thread(target=save_forever, args=(index,), daemon=True).start()
    started.wait()
    children = {}
    for index in range(80):
        child = os.fork()
        if child == 0:
            m.coverage.save(m.summary(), entries, f"child{index}")
            os._exit(0)
        children[child] = index
    deadline, saved = time.monotonic() + 60, 0
    while children and time.monotonic() < deadline:
        for child in list(children):
            pid, status = os.waitpid(child, os.WNOHANG)
            if pid == child:
                saved += os.waitstatus_to_exitcode(status) == 0
                del children[child]
        time.sleep(0.01)
    for child in children:
        os.kill(child, 9)
        os.waitpid(child, 0)
    print(json.dumps([saved, len(children)]))
"""


@pytest.mark.skipif(scenario.ADDRESS_SANITIZED,
                    reason="AddressSanitizer's allocator is not fork-safe with threads running")
def test_children_forked_while_threads_save_can_save(tmp_path):
    result, _ = scenario.run_json(FORK_WHILE_THREADS_SAVE, cwd=tmp_path, timeout=180)
    assert result == [80, 0]


# Two threads write a file in place (it has two names) at once while a third loads it: the saves
# follow one another, and the loads see one whole text or the other.
IN_PLACE_AT_ONCE = """
    import json, os, threading, libpyzorvik as m

    def entries(count, number):
        made = [m.coverage.details() for _ in range(number)]
        for entry in made:
            entry.count = count
        return made

    big, small = entries(1, 20000), entries(2, 100)
    texts = set()
    for name, records in (("big", big), ("small", small)):
        m.coverage.save(m.summary(), records, name)
        texts.add(open(f"{name}.json", "rb").read())
        os.remove(f"{name}.json")
    m.coverage.save(m.summary(), small, "cov")
    os.link("cov.json", "other.json")
    wholes = {(1, 20000), (2, 100)}
    seen, done = [], threading.Event()

    def save(records):
        for _ in range(40):
            m.coverage.save(m.summary(), records, "cov")

    def load():
        while not done.is_set():
            loaded = m.coverage.load("other.json")[1]
            seen.append(None if loaded is None else
                        (loaded[0].count if loaded else 0, len(loaded)))

    loader = threading.Thread(target=load)
    loader.start()
    savers = [threading.Thread(target=save, args=(records,)) for records in (big, small)]
    for saver in savers:
        saver.start()
    for saver in savers:
        saver.join()
    done.set()
    loader.join()
    print(json.dumps([sum(s not in wholes for s in seen),
                      open("cov.json", "rb").read() in texts, sorted(os.listdir("."))]))
"""


def test_in_place_saves_at_once_follow_one_another(tmp_path):
    for _ in range(3):
        result, _ = scenario.run_json(IN_PLACE_AT_ONCE, cwd=tmp_path)
        assert result == [0, True, ["cov.json", "other.json"]]
        for name in result[2]:
            os.remove(tmp_path / name)


# The exit handlers wait for the save in progress. A sanitizer's report from the saving thread
# can come too late to change the exit status, so its output is read as well.
# A long save outlasts the interpreter's own finalization; short saves and loads end during it,
# and their thread must then stop without being unwound through the bindings.
@pytest.mark.parametrize("work,records", [(["--daemon"], 200000),
                                          (["--daemon", "--load"], 200000),
                                          (["--daemon", "--load"], 2000)],
                         ids=["long saves", "long saves and loads", "short saves and loads"])
def test_an_interpreter_exit_while_a_daemon_thread_saves_leaves_a_complete_file(tmp_path, work,
                                                                                records):
    folder = tmp_path / "saves"
    folder.mkdir()
    for _ in range(3):
        with open(tmp_path / "stderr", "w+") as stderr:
            proc = coverage_records.saving_process(folder, records, *work, stderr=stderr)
            assert proc.stdout.readline() == "saved\n"
            time.sleep(random.uniform(0, 0.05))
            proc.stdin.close()
            assert proc.wait(timeout=60) == 0
            stderr.seek(0)
            assert scenario.sanitizer_report(stderr.read()) is None
        assert os.listdir(folder) == ["cov.json"]
        assert coverage_records.complete_file(folder / "cov.json", records)
