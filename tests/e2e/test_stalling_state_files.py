"""User state files on a file system that never answers, or answers late: the user owns
their home and may mount a FUSE or network volume there. A stalled session.json counts as
missing and the daemon goes on ticking, whichever operation stalls; a state directory that
answers just too late keeps what the daemon last read there, so the policy stays."""

import json
import os
import signal
import subprocess
import tempfile
import time

import pytest

from harness import message, wait_for_mount
from service_support import header

GUARD = "/Library/Application Support/Morrowfen/guard.json"
SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stalling_fs.py")


class StallingMount:
    """stalling_fs.py serving session.json at a fresh mount point."""

    def __init__(self, stalled, at=None, options=()):
        """Mounts at `at` (an empty directory) or at a fresh one; `options` go to the
        server (see stalling_fs.py)."""
        self.own_dir = at is None
        self.dir = tempfile.mkdtemp(prefix="watchdog-fuse-") if at is None else at
        os.chmod(self.dir, 0o755)
        self.file = os.path.join(self.dir, "session.json")
        self.server = subprocess.Popen(["/usr/bin/python3", SERVER, self.dir, stalled,
                                        *options],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE)
        why = wait_for_mount(self.server, self.dir, 10)
        if why is not None:
            self.close()
            pytest.skip("cannot mount a FUSE file system here: " + why)

    def stop_server(self):
        """Ends the server; every request still waiting on it then fails (ENOTCONN)."""
        if self.server.poll() is None:
            self.server.kill()
        self.server.wait()
        self.server.stderr.close()

    def close(self):
        self.stop_server()
        subprocess.run(["umount", "-l", self.dir], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        if self.own_dir:
            try:
                os.rmdir(self.dir)
            except OSError:
                pass


@pytest.fixture
def stalling_mount(request):
    if not os.path.exists("/dev/fuse"):
        pytest.skip("no /dev/fuse")
    check = subprocess.run(["/usr/bin/python3", "-c", "import fuse"], capture_output=True)
    if check.returncode != 0:
        pytest.skip("python3-fuse is not installed")
    mounts = []

    def make(stalled, at=None, options=()):
        m = StallingMount(stalled, at, options)
        mounts.append(m)
        return m
    yield make
    for m in mounts:
        m.close()


def guard_stamps(sb, d, count, timeout=30):
    """Reads the log until the guard has been written `count` times (seen as distinct
    updatedAt values); answers the guard documents seen, in order."""
    seen = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and len(seen) < count:
        d.collect(0.02)
        try:
            with open(sb.path(GUARD)) as f:
                doc = json.loads(f.read())
        except (OSError, ValueError):
            continue
        if not seen or seen[-1]["updatedAt"] != doc["updatedAt"]:
            seen.append(doc)
    return seen


@pytest.mark.parametrize("stalled", ["getattr", "open", "read"])
def test_stalled_session_file_counts_as_signed_out_and_the_loop_goes_on(
        sandbox, stalling_mount, stalled):
    mount = stalling_mount(stalled, options=["--uid", "501"])  # ann's own file
    os.makedirs(sandbox.state_dir(), exist_ok=True)
    os.symlink(mount.file, os.path.join(sandbox.state_dir(), "session.json"))
    sandbox.install_launchd()  # the agent check finds it loaded and says nothing
    with sandbox.start(faketime="+0 x100") as d:
        try:
            # Three refreshes a minute apart: the first meets the stalled read and waits
            # out the bound, the later ones find it still stuck and do not wait at all.
            guards = guard_stamps(sandbox, d, 3)
            assert [g.get("reason") for g in guards] == ["not logged in"] * 3, \
                (stalled, guards, d.lines)
            assert [message(line) for line in d.lines] == ["started"], (stalled, d.lines)
        finally:
            mount.stop_server()
        # With the server gone the stuck read fails, and the daemon stops as usual.
        assert d.stop() == -signal.SIGTERM, stalled


RULES = {"rules": [{"name": "Focus", "activeNow": True,
                    "effectiveBlockedDomains": ["news.example.org"]}]}


def test_state_directory_that_answers_too_late_keeps_the_policy(bundled, service,
                                                                 stalling_mount, tmp_path):
    """The whole state directory is a mount whose every answer, once the test says so,
    comes half a second late: five seconds of the daemon's clock at x10, past the two-second
    bound of a read. What the daemon last read there stands: the session goes on, the
    rules are asked for with its token, the hosts section and the guard keep the policy."""
    sb = bundled
    sb.install_launchd()  # the agent check finds it loaded and says nothing
    service.script("/rules", *[{"body": json.dumps(RULES)}] * 20)  # the same rules each time
    delay = str(tmp_path / "delay")
    state = sb.state_dir()
    os.makedirs(state)
    mount = stalling_mount("read", at=state, options=[
        "--uid", "501", "--data", '{"token": "slow-home"}', "--delay-file", delay])
    hosts = sb.path("/etc/hosts")
    with sb.start(faketime="+0 x10", env=service.env()) as d:
        try:
            d.wait_for_line(r"watchdog: Domain hosts policy applied: 1 hostnames$", timeout=60)
            assert guard_stamps(sb, d, 1)[0]["anyRuleActive"] is True, d.lines
            with open(delay, "w") as f:
                f.write("0.5\n")
            asked = len(service.requests())
            # Two more refreshes a minute apart, each with reads that did not answer.
            guards = guard_stamps(sb, d, 3, timeout=90)[1:]
            served = open(delay + ".served").read().count("served")
        finally:
            os.unlink(delay)
            mount.stop_server()
        assert len(guards) == 2 and served > 0, (guards, served, d.lines)
        assert all(g["anyRuleActive"] is True for g in guards), guards
        later = service.requests()[asked:]
        assert later and all(header(r, "Authorization") == "Bearer slow-home" for r in later), \
            later
        assert "news.example.org" in open(hosts).read()
        assert [message(line) for line in d.lines] == [
            "started", "Domain hosts policy applied: 1 hostnames"], d.lines
