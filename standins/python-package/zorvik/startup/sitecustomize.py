"""Starts the profiler in an interpreter that the runner started: the interpreter imports this
module while it sets itself up, before it adds the script's folder (or the working folder) to
sys.path, so what the runner imports here cannot be replaced by the caller's files. Everything
the runner passed through the environment is taken out of it again, so that the script and its
children see the environment of a plain run. The sitecustomize that the interpreter would have
run (the caller's, or the interpreter's own) runs after this one and takes its place in
sys.modules; with none, this one leaves none there."""

import os
import site
import sys


def _take_runner_settings():
    """Takes the runner's variables out of the environment, PYTHONPATH as it was before."""
    here = os.path.dirname(os.path.abspath(__file__))
    if "ZORVIK_RUNNER_PYTHONPATH" in os.environ:
        os.environ["PYTHONPATH"] = os.environ.pop("ZORVIK_RUNNER_PYTHONPATH")
    else:
        os.environ.pop("PYTHONPATH", None)
    if here in sys.path:
        sys.path.remove(here)
    sys.path_importer_cache.pop(here, None)
    return {name: os.environ.pop(name) for name in list(os.environ)
            if name.startswith("ZORVIK_RUNNER_")}


def _start():
    if "ZORVIK_RUNNER_MODULE_DIR" not in os.environ:
        return
    settings = _take_runner_settings()
    package_parent = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    added = [settings["ZORVIK_RUNNER_MODULE_DIR"], package_parent]
    known = set(sys.path_importer_cache)
    sys.path[:0] = added
    try:
        from zorvik import profiled
    finally:
        del sys.path[:len(added)]
    try:
        profiled.start(int(settings.get("ZORVIK_RUNNER_REPORT_FD", -1)),
                       settings.get("ZORVIK_RUNNER_SETTINGS"))
    finally:
        # The import system keeps a finder for each folder it searched; those of the folders
        # that the profiler's modules came from are none of the script's business.
        for folder in set(sys.path_importer_cache) - known:
            del sys.path_importer_cache[folder]


def _run_the_interpreters_own():
    """Runs the sitecustomize that the interpreter would have run (the caller's PYTHONPATH
    first), in this one's place; tells whether there is one."""
    this = sys.modules.pop(__name__)
    site.execsitecustomize()
    if __name__ in sys.modules:
        return True
    # The import that runs this module ends by looking it up under its name.
    sys.modules[__name__] = this
    return False


try:
    _start()
except Exception:
    _run_the_interpreters_own()
    raise
# An interrupt has ended start-up above; otherwise, with no sitecustomize of the interpreter's
# own, this import ends as the interpreter's own search would have: not found, which site passes
# over in silence and which leaves no sitecustomize in sys.modules.
if not _run_the_interpreters_own():
    raise ModuleNotFoundError(f"No module named {__name__!r}", name=__name__)
