"""A user state file on a file system that never answers: the user owns their home and
may mount a FUSE or network volume there. session.json is a link into such a mount; the
daemon must count it as missing and go on ticking, whichever operation stalls."""

import json
import os
import signal
import subprocess
import tempfile
import time

import pytest

from harness import message

GUARD = "/Library/Application Support/Morrowfen/guard.json"
SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stalling_fs.py")


class StallingMount:
    """stalling_fs.py serving session.json at a fresh mount point."""

    def __init__(self, stalled):
        self.dir = tempfile.mkdtemp(prefix="watchdog-fuse-")
        os.chmod(self.dir, 0o755)
        self.file = os.path.join(self.dir, "session.json")
        self.server = subprocess.Popen(["/usr/bin/python3", SERVER, self.dir, stalled],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while not os.path.ismount(self.dir):
            if self.server.poll() is not None or time.monotonic() > deadline:
                why = self.server.stderr.read().decode(errors="replace") \
                    if self.server.poll() is not None else "no mount in time"
                self.close()
                pytest.skip("cannot mount a FUSE file system here: " + why.strip())
            time.sleep(0.05)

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

    def make(stalled):
        m = StallingMount(stalled)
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
    mount = stalling_mount(stalled)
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
