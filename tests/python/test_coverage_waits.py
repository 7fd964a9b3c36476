"""Loads and saves kept from a file by another process's lock or lease: they wait without holding
anything a fork, the exit or another thread needs, can be interrupted, and give up in the end."""

import textwrap

import pytest

import scenario

# Takes a lock or a lease on a file and keeps it until its standard input closes; a lease is
# given up when a writer or reader opens the file only with "release".
HOLDER = """
    import fcntl, os, signal, sys
    kind, path = sys.argv[1], sys.argv[2]
    F_SETLEASE = getattr(fcntl, "F_SETLEASE", 1024)
    fd = os.open(path, os.O_RDONLY)
    if kind.startswith("lease"):
        def release(*_):
            if kind == "lease released":
                fcntl.fcntl(fd, F_SETLEASE, fcntl.F_UNLCK)
        signal.signal(signal.SIGIO, release)
        fcntl.fcntl(fd, F_SETLEASE, fcntl.F_WRLCK)
    else:
        fcntl.flock(fd, fcntl.LOCK_EX if kind == "exclusive" else fcntl.LOCK_SH)
    print("ready", flush=True)
    sys.stdin.readline()
"""

# Shared by the scenarios: a file to load and a way to save it in place (it has two names), and
# a holder started on it.
PRELUDE = """
    import json, os, signal, subprocess, sys, threading, time, warnings, libpyzorvik as m
    warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads running
    entries = [m.coverage.details() for _ in range(100)]
    m.coverage.save(m.summary(), entries, "cov")
    os.link("cov.json", "other.json")

    def hold(kind, path="cov.json"):
        holder = subprocess.Popen([sys.executable, "-c", HOLDER, kind, path],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert holder.stdout.readline() == "ready\\n"
        return holder

    def work(operation, name="cov"):
        if operation == "load":
            return len(m.coverage.load(name + ".json")[1])
        m.coverage.save(m.summary(), entries, name)
        return "saved"
"""


def run_scenario(code, tmp_path, **kwargs):
    full = (PRELUDE + code).replace("HOLDER", repr(textwrap.dedent(HOLDER)))
    return scenario.run_json(full, cwd=tmp_path, **kwargs)


# (operation, what the other process holds): a save in place waits for any lock, a load for an
# exclusive one or a write lease.
HELD = [("load", "exclusive"), ("save", "shared"), ("load", "lease")]

INTERRUPTED = """
    # Ctrl-C's action whatever this process inherited (SIGINT ignored under nohup).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    holder = hold(KIND)
    start = time.monotonic()
    threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
    try:
        outcome = work(OPERATION)
    except KeyboardInterrupt:
        outcome = "interrupted"
    elapsed = time.monotonic() - start
    holder.stdin.close()
    holder.wait()
    print(json.dumps([outcome, elapsed < 0.3 + 0.5, work(OPERATION)]))
"""


@pytest.mark.parametrize("operation,kind", HELD, ids=[f"{o} {k}" for o, k in HELD])
def test_a_wait_for_another_process_is_interrupted_by_a_signal(tmp_path, operation, kind):
    code = INTERRUPTED.replace("KIND", repr(kind)).replace("OPERATION", repr(operation))
    result, _ = run_scenario(code, tmp_path, timeout=60)
    assert result == ["interrupted", True, 100 if operation == "load" else "saved"]


# A heartbeat thread beats while a load waits in another thread and the main thread forks; the
# child saves, and so does the parent after the fork, while the load still waits.
FORK_WHILE_WAITING = """
    holder = hold("exclusive")
    beats, stop = [], False

    def beat():
        while not stop:
            beats.append(time.monotonic())
            time.sleep(0.01)

    loaded = []
    threading.Thread(target=beat).start()
    loader = threading.Thread(target=lambda: loaded.append(work("load")))
    loader.start()
    time.sleep(0.3)
    child = os.fork()
    if child == 0:
        m.coverage.save(m.summary(), entries, "child")
        os._exit(0)
    status = os.waitstatus_to_exitcode(os.waitpid(child, 0)[1])
    m.coverage.save(m.summary(), entries, "parent")
    waiting = loader.is_alive()
    time.sleep(0.3)
    holder.stdin.close()
    holder.wait()
    loader.join()
    stop = True
    gaps = [later - earlier for earlier, later in zip(beats, beats[1:])]
    print(json.dumps([status, waiting, loaded, max(gaps) < 0.5,
                      len(m.coverage.load("child.json")[1]),
                      len(m.coverage.load("parent.json")[1])]))
"""


# AddressSanitizer's allocator takes no lock around fork: a child forked while the heartbeat
# allocates can wait for ever on the allocator's own mutex, whatever the module does.
@pytest.mark.skipif(scenario.ADDRESS_SANITIZED,
                    reason="AddressSanitizer's allocator is not fork-safe with threads running")
def test_a_fork_while_a_load_waits_for_another_process_goes_on(tmp_path):
    result, _ = run_scenario(FORK_WHILE_WAITING, tmp_path, timeout=30)
    assert result == [0, True, [100], True, 100, 100]


EXIT_WHILE_WAITING = """
    holder = hold(KIND)
    threading.Thread(target=work, args=(OPERATION,), daemon=True).start()
    time.sleep(0.3)
    print(json.dumps("exiting"))
"""


@pytest.mark.parametrize("operation,kind", HELD, ids=[f"{o} {k}" for o, k in HELD])
def test_the_exit_does_not_wait_for_a_daemon_thread_that_waits(tmp_path, operation, kind):
    code = EXIT_WHILE_WAITING.replace("KIND", repr(kind)).replace("OPERATION", repr(operation))
    # the holder, a child of the scenario, ends when its standard input closes with it
    result, _ = run_scenario(code, tmp_path, timeout=30)
    assert result == "exiting"


# Each case waits out the limit in a thread of its own, all at once; a lease and a lock cannot
# be held on one file together.
GIVING_UP = """
    m.coverage.save(m.summary(), entries, "leased")
    holders = [hold("exclusive"), hold("lease", "leased.json")]
    outcomes = {}

    def attempt(operation, name):
        try:
            outcomes[f"{operation} {name}"] = work(operation, name)
        except RuntimeError as err:
            outcomes[f"{operation} {name}"] = str(err)

    threads = [threading.Thread(target=attempt, args=case)
               for case in (("load", "cov"), ("save", "cov"), ("load", "leased"))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for holder in holders:
        holder.stdin.close()
        holder.wait()
    print(json.dumps(outcomes))
"""


def test_a_wait_for_another_process_gives_up_after_its_limit(tmp_path):
    result, _ = run_scenario(GIVING_UP, tmp_path, timeout=60)
    locked = ": locked by another process"
    assert result == {"load cov": "Error reading coverage file: cov.json" + locked,
                      "save cov": "Error writing coverage output file: cov.json" + locked,
                      "load leased": "Error reading coverage file: leased.json" + locked}


LEASE_GIVEN_UP = """
    holder = hold("lease released")
    loaded = work("load")
    holder.stdin.close()
    holder.wait()
    print(json.dumps(loaded))
"""


def test_a_load_waits_for_a_write_lease_to_be_given_up(tmp_path):
    result, _ = run_scenario(LEASE_GIVEN_UP, tmp_path, timeout=60)
    assert result == 100
