import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from harness import Sandbox  # noqa: E402


@pytest.fixture
def sandbox():
    """A fresh sandbox with uid 501 ("ann") on the console."""
    if os.geteuid() != 0:
        pytest.skip("the sandbox gives the console to uid 501, which needs root")
    sb = Sandbox()
    yield sb
    sb.close()
