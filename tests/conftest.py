from __future__ import annotations

import importlib.util
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from support import RuntimeVariant, build_site_without_runtime  # noqa: E402


@pytest.fixture(scope="session")
def site_without_runtime(tmp_path_factory) -> Path:
    """site-packages of the running interpreter, less the node runtime."""
    return build_site_without_runtime(tmp_path_factory.mktemp("site") / "site-packages")


@pytest.fixture
def runtime_variant(tmp_path, site_without_runtime) -> RuntimeVariant:
    """A private copy of the node runtime to edit; run children against it with ``.run``."""
    return RuntimeVariant(tmp_path, site_without_runtime)


@pytest.fixture(scope="session")
def kit_file() -> Path:
    """The installed extension file of the kit (found without importing it)."""
    spec = importlib.util.find_spec("vesk_sdk")
    assert spec is not None and spec.origin, "vesk_sdk is not installed"
    return Path(spec.origin)
