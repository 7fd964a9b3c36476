"""The module imported into the test process, and small builders of coverage records."""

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
