"""The module imported into the test process, and small builders of coverage records."""

import subprocess
import sys

import scenario

sys.path.insert(0, str(scenario.MODULE_DIR))

import libpyzorvik  # noqa: E402

coverage = libpyzorvik.coverage
summary = libpyzorvik.summary

U64_MAX = 2**64 - 1

FIELDS = ("count", "address", "line", "module", "function", "source")


def record(count=0, module="", function="", address=0, line=0, source=""):
    entry = coverage.details()
    entry.count, entry.module, entry.function = count, module, function
    entry.address, entry.line, entry.source = address, line, source
    return entry


def fields(entry):
    return tuple(getattr(entry, name) for name in FIELDS)


def make_summary(count=0, size=0, covered=(), possible=(), modules=((), ()), functions=((), ())):
    result = summary()
    result.count, result.size = count, size
    for attr, addresses, mods, funcs in (("covered", covered, modules[0], functions[0]),
                                         ("possible", possible, modules[1], functions[1])):
        data = getattr(result, attr)
        data.addresses, data.modules, data.functions = set(addresses), set(mods), set(funcs)
        setattr(result, attr, data)
    return result


def summary_fields(value):
    return (value.count, value.size,
            value.covered.addresses, value.covered.modules, value.covered.functions,
            value.possible.addresses, value.possible.modules, value.possible.functions)


SAVING_FOREVER = """
    import sys, threading, libpyzorvik as m
    entries = [m.coverage.details() for _ in range(RECORDS)]
    for index, entry in enumerate(entries):
        entry.count, entry.module = index, "module.py"

    def save_forever():
        while True:
            m.coverage.save(m.summary(), entries, "cov")
            if "--load" in sys.argv:
                m.coverage.load("cov.json")
            print("saved", flush=True)

    if "--daemon" in sys.argv:
        threading.Thread(target=save_forever, daemon=True).start()
        sys.stdin.readline()
    else:
        save_forever()
"""


def saving_process(folder, records, *args, stderr=subprocess.DEVNULL):
    """A process that saves `records` records to cov.json in `folder` over and over, in its main
    thread or (with "--daemon") in a daemon thread until its standard input closes; "--load"
    loads the file after each save."""
    code = SAVING_FOREVER.replace("RECORDS", str(records))
    line = scenario.command(code) + list(args)
    return subprocess.Popen(line, cwd=folder, env=scenario.environment(), text=True,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=stderr)


def complete_file(path, records):
    """Whether `path` holds all that `saving_process` saves."""
    loaded = coverage.load(str(path))[1]
    return loaded is not None and len(loaded) == records and loaded[-1].count == records - 1
