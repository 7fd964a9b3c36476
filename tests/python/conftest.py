import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from scenario import MODULE_DIR  # noqa: E402


def pytest_sessionstart(session):
    if not any(MODULE_DIR.glob("libpyzorvik*.so")):
        raise RuntimeError(f"libpyzorvik is not built in {MODULE_DIR}; build the project first")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "cache_independent: the per-code-object cache cannot change the result; the test "
        "runs with the cache on only")


def pytest_generate_tests(metafunc):
    if "both_paths" in metafunc.fixturenames:
        from profiler_harness import cache_paths
        metafunc.parametrize("both_paths", cache_paths(metafunc.definition), indirect=True)
