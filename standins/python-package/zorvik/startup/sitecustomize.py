"""Starts the profiler in an interpreter that the runner started: the interpreter imports this
module while it sets itself up, before it adds the script's folder (or the working folder) to
sys.path, so what the runner imports here cannot be replaced by the caller's files. Everything
the runner passed through the environment is taken out of it again, so that the script and its
children see the environment of a plain run. A sitecustomize of the interpreter's own still
runs after this one."""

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
    sys.path[:0] = added
    try:
        from zorvik import profiled
    finally:
        del sys.path[:len(added)]
        for folder in added:
            sys.path_importer_cache.pop(folder, None)
    profiled.start(int(settings.get("ZORVIK_RUNNER_REPORT_FD", -1)),
                   settings.get("ZORVIK_RUNNER_SETTINGS"))


try:
    _start()
finally:
    _this = sys.modules.pop(__name__)
    site.execsitecustomize()
    # The import that runs this module ends by looking it up under its name.
    sys.modules.setdefault(__name__, _this)
