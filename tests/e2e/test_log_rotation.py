"""The daemon's log across newsyslog's rotations: watchdog-sandbox started with its standard
output and error on the log file, as launchd starts it, and the file renamed away while it
runs. Each event is a property list deleted and put back, one "restored" line."""

import glob
import gzip
import os
import subprocess
import time

from harness import AGENT_PLIST, LOG_LINE, RESTORE_DIR, _remove_faketime_leftovers, message, run_promptly

LOG = "/Library/Logs/morrowfen-watchdog.log"
# A tick every 1/6 s: the events take no time worth counting.
FAST = "+0 x60"
# Only ends a hung run: every wait below ends at the event it waits for.
BOUND = 120


def lines_of(text, name):
    """The lines of a log file's text; every one whole and in the daemon's form."""
    assert text == "" or text.endswith("\n"), (name, text)
    lines = text.splitlines()
    for line in lines:
        assert LOG_LINE.match(line), (name, line)
    return lines


def read(path):
    try:
        if path.endswith(".gz"):
            with gzip.open(path, "rt") as f:
                return f.read()
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wait_for(proc, ready, what):
    deadline = time.monotonic() + BOUND
    while not ready():
        assert proc.poll() is None, f"{what}: the daemon ended ({proc.returncode})"
        assert time.monotonic() < deadline, f"{what}: not reached"
        time.sleep(0.02)


def newsyslog_rotation(log):
    """What newsyslog does to a log of count 5 with compression and no signal: the older
    files move down, the log gets a second name (.0) and a fresh empty file replaces it,
    made beside it and renamed into place; then .0 is compressed and removed."""
    for n in range(3, -1, -1):
        if os.path.exists(f"{log}.{n}.gz"):
            os.rename(f"{log}.{n}.gz", f"{log}.{n + 1}.gz")
    if os.path.exists(f"{log}.0"):
        os.rename(f"{log}.0", f"{log}.1")
    os.link(log, f"{log}.0")
    fresh = f"{log}.new"
    os.close(os.open(fresh, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
    os.rename(fresh, log)
    with open(f"{log}.0", "rb") as src, gzip.open(f"{log}.0.gz", "wb") as dst:
        dst.write(src.read())
    os.unlink(f"{log}.0")


def test_every_line_lands_whole_in_one_file_and_new_lines_in_the_fresh_log(sandbox):
    sb = sandbox
    sb.install_launchd()
    log = sb.path(LOG)
    agent = sb.path(AGENT_PLIST)
    os.makedirs(os.path.dirname(log))
    out = os.open(log, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o644)
    exe, cmd = sb.command([])
    proc = subprocess.Popen(cmd, executable=exe, env=sb.env(faketime=FAST),
                            stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                            preexec_fn=run_promptly)
    os.close(out)
    # Oldest first: the file names the lines end up in after both rotations.
    files = [f"{log}.1", f"{log}.0.gz", log]

    def restored():
        """In whichever files there are now, so that a line gone astray fails the checks
        at the end rather than a wait."""
        return sum(1 for name in glob.glob(glob.escape(log) + "*")
                   for line in read(name).splitlines() if message(line) == f"restored {agent}")

    def events(n):
        for _ in range(n):
            before = restored()
            os.unlink(agent)
            wait_for(proc, lambda: restored() == before + 1, "the list put back")

    try:
        wait_for(proc, lambda: "started" in map(message, read(log).splitlines()), "started")
        # A list deleted before its first backup exists has nothing to come back from.
        backup = os.path.join(sb.path(RESTORE_DIR), os.path.basename(AGENT_PLIST))
        wait_for(proc, lambda: os.path.exists(backup), "the list backed up")
        events(2)
        # Renamed away with nothing put in its place: the daemon makes the fresh file.
        os.rename(log, f"{log}.0")
        events(2)
        umask = os.umask(0)
        os.umask(umask)
        assert os.stat(log).st_mode & 0o7777 == 0o644 & ~umask
        newsyslog_rotation(log)
        events(2)
    finally:
        proc.terminate()
        proc.wait(timeout=30)
        _remove_faketime_leftovers(proc.pid)

    per_file = {name: [message(l) for l in lines_of(read(name), name)] for name in files}
    assert not os.path.exists(f"{log}.0"), "compressed and removed"
    everything = [m for name in files for m in per_file[name]]
    assert everything.count("started") == 1, per_file
    assert everything.count(f"restored {agent}") == 6, per_file
    # Each file holds the events between its rotations, and only those.
    for name in files:
        assert [m for m in per_file[name] if m.startswith("restored ")] == \
            [f"restored {agent}"] * 2, (name, per_file)
    assert per_file[files[0]][0] == "started", per_file
