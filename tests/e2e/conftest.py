import os
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from harness import Sandbox  # noqa: E402
from service_support import TestService, install_bundle, install_flush_tools  # noqa: E402


@pytest.fixture
def sandbox():
    """A fresh sandbox with uid 501 ("ann") on the console."""
    if os.geteuid() != 0:
        pytest.skip("the sandbox gives the console to uid 501, which needs root")
    sb = Sandbox()
    yield sb
    sb.close()


@pytest.fixture(scope="module")
def service():
    """One local HTTPS test service per test module."""
    svc = TestService(tempfile.mkdtemp(prefix="watchdog-service-"))
    yield svc
    svc.stop()


@pytest.fixture
def bundled(sandbox, service, monkeypatch):
    """The sandbox with the daemon in a bundle that trusts the test CA."""
    service.reset()
    install_flush_tools(sandbox)
    exe = install_bundle(sandbox, service.ca_pem(), version="9.9.9")
    monkeypatch.setenv("WATCHDOG_SANDBOX", exe)
    sandbox.exe = exe
    return sandbox
