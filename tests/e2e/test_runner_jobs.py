"""A command that outlives its time-out takes whatever it started with it: a launchctl or
a flush tool that ignores SIGTERM and leaves helpers of its own running is ended whole,
so nothing of it lives on under init."""

import os
import re
import select
import signal
import time

import pytest

from harness import message, launchctl_standin

FAKE = "+0 x100"  # the runner's 20 seconds pass in a fifth of a second, a flush's 10 in half


def stubborn(path, fifo, marker, then):
    """A program that, on its first run, ignores SIGTERM, starts two helpers that hold
    `fifo` open (their process ids go to marker), says so through it and waits for ever;
    later runs `then` (an argument vector prefix, or exit 0 when empty)."""
    later = f'exec {" ".join(then)} "$@"' if then else "exit 0"
    script = f"""#!/bin/sh
if [ -e '{marker}' ]; then {later}; fi
: > '{marker}'
trap '' TERM
exec 3>'{fifo}'
sleep infinity &
echo $! >> '{marker}'
sleep infinity &
echo $! >> '{marker}'
echo started >&3
wait
"""
    with open(path, "w") as f:
        f.write(script)
    os.chmod(path, 0o755)


def read_until_ended(fd, d, timeout=60):
    """Everything the job's processes said through the fifo, and whether every one of them
    has let go of it (end of file after something was said)."""
    said = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        d.collect(0.01)
        ready, _, _ = select.select([fd], [], [], 0.05)
        if not ready:
            continue
        chunk = os.read(fd, 4096)
        if chunk:
            said += chunk
        elif said:
            return said, True
    return said, False


@pytest.mark.parametrize("tool", ["launchctl", "dscacheutil"])
def test_timed_out_command_leaves_nothing_running(sandbox, tool):
    sb = sandbox
    fifo = os.path.join(sb.base, "job.fifo")
    marker = os.path.join(sb.base, "job.ran")
    os.mkfifo(fifo)
    for name in ("dscacheutil", "killall"):
        sb.write_root(f"usr/bin/{name}", "#!/bin/sh\nexit 0\n", mode=0o755)
    if tool == "launchctl":
        sb.install_launchd()
        os.unlink(os.path.join(sb.bin, "launchctl"))
        stubborn(os.path.join(sb.bin, "launchctl"), fifo, marker, [launchctl_standin()])
        line = "launchctl failed: launchctl print gui/501/com.morrowfen.agent timed out after " \
               "20 seconds"
    else:
        # A managed section that the first refresh (no session: not signed in) removes,
        # so that the flush runs.
        with open(sb.path("/etc/hosts"), "a") as f:
            f.write("# BEGIN MORROWFEN DOMAINS\n0.0.0.0 a.example\n:: a.example\n"
                    "# END MORROWFEN DOMAINS\n")
        stubborn(sb.path("/usr/bin/dscacheutil"), fifo, marker, [])
        line = "Domain hosts policy failed: " + sb.path("/usr/bin/dscacheutil") + \
               " -flushcache timed out after 10 seconds"
    # Open before any writer, without waiting for one: the job's opens then never block.
    fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        with sb.start(faketime=FAKE) as d:
            d.wait_for_line(r"watchdog: " + re.escape(line) + "$", timeout=60)
            said, ended = read_until_ended(fd, d)
            assert said == b"started\n", (tool, said, d.lines)
            assert ended, (tool, "a process of the timed-out job lives on", d.lines)
            assert d.alive(), tool
            assert message(d.lines[0]) == "started"
    finally:
        os.close(fd)
        # Helpers that outlived their job (only when the runner failed) must not outlive
        # the test; they ignore SIGTERM.
        for pid in open(marker).read().split() if os.path.exists(marker) else []:
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if f.read().startswith(b"sleep\0infinity"):
                        os.kill(int(pid), signal.SIGKILL)
            except OSError:
                pass
