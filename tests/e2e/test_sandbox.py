"""scripts/sandbox's runner as a newcomer meets it: the whole installation running at a fast
clock, and a disable request that tears it down and leaves no process behind."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from harness import (Daemon, _remove_faketime_leftovers, launchctl_standin, message,
                     sandbox_executable)

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "service_support.py")


def state(pid):
    """The process's state letter, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return None


def test_sandbox_runs_the_installation_and_its_teardown_ends_the_service():
    if os.geteuid() != 0:
        pytest.skip("the sandbox gives the console to uid 501, which needs root")
    scratch = tempfile.mkdtemp(prefix="watchdog-sandbox-run-")
    base = os.path.join(scratch, "sandbox")
    service = None
    # Standard error goes to a file: a service left behind would hold a pipe open for ever.
    err = open(os.path.join(scratch, "stderr"), "w")
    proc = subprocess.Popen(["/usr/bin/python3", RUNNER, base, sandbox_executable(),
                             launchctl_standin(), "--speed", "60"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)
    d = Daemon(proc)
    try:
        d.wait_for_line("Domain hosts policy applied: 3 hostnames$", timeout=120)
        with open(os.path.join(base, "service", "pid")) as f:
            service = int(f.read())
        launchd = os.path.join(base, "root", "var", "launchd")
        for job in ("gui/501/com.morrowfen.agent", "system/com.morrowfen.watchdog"):
            assert os.path.exists(os.path.join(launchd, job + ".loaded")), job
        assert "news.example.org" in open(os.path.join(base, "root", "etc", "hosts")).read()

        state_dir = os.path.join(base, "home/ann/Library/Application Support/Morrowfen")
        request = os.path.join(state_dir, "disable_request.json")
        with open(request, "w") as f:
            json.dump({"unlock_at": 0}, f)
        os.chown(request, 501, 20)  # ann's own, as morrowfenctl run by her writes it
        d.wait_for_line("Teardown complete. Booting self out.$", timeout=120)
        proc.wait(timeout=60)
        assert proc.returncode in (0, -signal.SIGTERM), proc.returncode
        assert "Disable delay elapsed \u2014 tearing down." in [message(l) for l in d.lines]
        # The service goes with the daemon it was started beside (a zombie at most, where
        # nothing reaps orphans).
        deadline = time.monotonic() + 30
        while state(service) not in (None, "Z") and time.monotonic() < deadline:
            time.sleep(0.05)
        assert state(service) in (None, "Z"), state(service)
    finally:
        for pid in (proc.pid, service):
            if pid is not None and state(pid) not in (None, "Z"):
                os.kill(pid, signal.SIGKILL)
        proc.wait()
        _remove_faketime_leftovers(proc.pid)
        proc.stdout.close()
        err.close()
        shutil.rmtree(scratch, ignore_errors=True)
