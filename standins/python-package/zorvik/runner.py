"""Runs a Python script under the profiler: `python3 -m zorvik SCRIPT [ARGS...]`.

The script runs as `python3 SCRIPT [ARGS...]` runs it: the interpreter is started again on the
same command line, minus `-m zorvik`, and runs the script itself. `SCRIPT` may be anything the
interpreter runs (a file, a folder or zip file with `__main__.py`, a `.pyc` file, or `-` for
standard input). The runtime's report is the only addition: it goes to the standard error this
command was started with, after everything the interpreter writes at exit."""

# Only os and sys up front: this process's start-up adds to every profiled run.
import os
import sys

_PACKAGE_DIR = os.path.dirname(os.path.realpath(__file__))
_STARTUP_DIR = os.path.join(_PACKAGE_DIR, "startup")

# The profiler settings that a caller may have set before calling `main`; the started
# interpreter applies them before the profiler starts.
SCALAR_SETTINGS = ("trace_c", "include_internal", "include_args", "include_line",
                   "include_filename", "full_filepath", "annotate_trace", "verbosity")
PATTERN_SETTINGS = ("restrict_functions", "restrict_modules", "include_functions",
                    "include_modules", "exclude_functions", "exclude_modules")


class LaunchError(Exception):
    pass


def _initial_environment():
    """The environment this process was started with, before the interpreter changed any of it
    (a coerced C locale sets LC_CTYPE)."""
    try:
        with open("/proc/self/environ", "rb") as source:
            pairs = [item.partition(b"=") for item in source.read().split(b"\0") if item]
        # A name set twice has its first value, as the interpreter itself reads it.
        environment = {}
        for name, _, value in pairs:
            environment.setdefault(name, value)
        return environment
    except OSError:
        return {os.fsencode(k): os.fsencode(v) for k, v in os.environ.items()}


def _configured_settings():
    if "libpyzorvik" not in sys.modules:
        return None
    config = sys.modules["libpyzorvik"].profiler.config
    settings = {name: getattr(config, name) for name in SCALAR_SETTINGS}
    settings.update({name: sorted(getattr(config, name)) for name in PATTERN_SETTINGS})
    return settings


def _module_dir():
    import importlib.util

    spec = importlib.util.find_spec("libpyzorvik")
    if spec is None or not spec.origin:
        raise LaunchError("libpyzorvik is not on the path: build it (scripts/build) and put "
                          "its folder on PYTHONPATH")
    return os.path.dirname(spec.origin)


def _report_descriptor():
    """A copy of standard error as it is now, which the started interpreter keeps for the report
    (numbered above the low descriptors that scripts commonly use)."""
    import fcntl

    try:
        return fcntl.fcntl(2, fcntl.F_DUPFD, 10)
    except OSError:
        return -1


def launch_environment(module_dir, report_fd, settings=None):
    env = _initial_environment()
    if b"PYTHONPATH" in env:
        env[b"ZORVIK_RUNNER_PYTHONPATH"] = env[b"PYTHONPATH"]
    startup = os.fsencode(_STARTUP_DIR)
    env[b"PYTHONPATH"] = b":".join(filter(None, [startup, env.get(b"PYTHONPATH")]))
    env[b"ZORVIK_RUNNER_MODULE_DIR"] = os.fsencode(module_dir)
    env[b"ZORVIK_RUNNER_REPORT_FD"] = str(report_fd).encode()
    if settings is not None:
        import json

        env[b"ZORVIK_RUNNER_SETTINGS"] = json.dumps(settings).encode()
    return env


def launch(args, options=(), module_dir=None):
    """Replaces this process by the interpreter running `args` (the script and its arguments)
    with the interpreter options `options`, profiled; returns only on a usage error, with the
    status to exit with."""
    if not args or args[0] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if args else 2
    if args[0].startswith("-") and args[0] not in ("-", "--"):
        raise LaunchError(f"{args[0]}: the first argument is the script (a file, a folder, a zip "
                          "file, or - for standard input); interpreter options are not taken here")
    env = launch_environment(module_dir or _module_dir(), _report_descriptor(),
                             _configured_settings())
    argv0 = sys.orig_argv[0] if sys.orig_argv else sys.executable
    for stream in (sys.stdout, sys.stderr):  # None when the descriptor was closed at start
        if stream is not None:
            stream.flush()
    try:
        os.execve(sys.executable, [argv0, *options, *args], env)
    except OSError as error:
        raise LaunchError(f"cannot start {sys.executable}: {error.strerror}") from None


def _interpreter_options():
    """The options this interpreter was given before `-m zorvik` (or before `-c CODE`, when
    `main` is called from a command), as the interpreter reads them: letters may be combined
    (`-Pm zorvik`, `-Bmzorvik`), and -W and -X take the rest of their word or the next one."""
    options, words = [], sys.orig_argv[1:]
    index = 0
    while index < len(words):
        word = words[index]
        if word in ("-", "--") or not word.startswith("-"):
            break  # the script: `main` was called from a script file
        if word.startswith("--"):
            taken = 2 if word == "--check-hash-based-pycs" else 1
            options += words[index:index + taken]
            index += taken
            continue
        for position, letter in enumerate(word[1:], start=1):
            if letter in "mc":
                if position > 1:
                    options.append(word[:position])
                return options
            if letter in "WX":
                options += words[index:index + (1 if position + 1 < len(word) else 2)]
                index += 0 if position + 1 < len(word) else 1
                break
        else:
            options.append(word)
        index += 1
    return options


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    options = _interpreter_options()
    try:
        if sys.flags.ignore_environment or sys.flags.no_site:
            raise LaunchError("the script's interpreter must read PYTHONPATH and import site: "
                              "run without -E, -I and -S")
        return launch(argv, options)
    except LaunchError as error:
        print(f"zorvik: {error}", file=sys.stderr)
        return 2
