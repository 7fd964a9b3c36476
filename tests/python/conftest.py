import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from scenario import MODULE_DIR  # noqa: E402


def pytest_sessionstart(session):
    if not any(MODULE_DIR.glob("libpyzorvik*.so")):
        raise RuntimeError(f"libpyzorvik is not built in {MODULE_DIR}; build the project first")
