"""The agent's bundle turned against the daemon by the console user who owns it and its
folder: one case per way found to make root's copies stall, disclose, delete or fill the
disk, through the whole daemon (watchdog-sandbox, the launchctl stand-in, the test service
for the tamper reports, a libfaketime clock three times as fast).

Every user action runs as uid 501 (setuid in the child before its exec), except where
Linux itself forbids it to an unprivileged user here and macOS does not: mounting FUSE
(/dev/fuse is root's in this container) and a hard link to a file of root's
(fs.protected_hardlinks); root does those in the user's place.

The daemon checks the bundle's code signature (the stand-in of the sandbox): what the user
puts into the bundle is not what its maker signed, so a refresh that finds it says so and
the next puts the backup in its place, and no refresh copies it into the backup. A case
whose hostile shape is about copies has the maker sign it, as an update would bring it.
Each case asserts, besides its own outcome:
- the agent check kept its pace: no gap of more than two ticks between two `launchctl
  print` calls while the case ran (each call is stamped by a wrapper from the kernel's
  uptime, which no fake clock moves, and the gap is counted in the daemon's ticks);
- nothing changed outside the bundle's place, its staging names and the backup tree;
- the user's taking the bundle away after the case is still undone at the next tick.

With HOSTILE_REPORT=FILE, the longest gap of each case (in ticks) and the backup's disk use
after the sparse case are written to FILE as JSON.
"""

import contextlib
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import time

import pytest

from harness import (AGENT_LABEL, LOG_LINE, RESTORE_DIR, FakeClock, asleep, launchctl_standin,
                     message, tree_snapshot, wait_for_mount)
from service_support import install_bundle_apart, install_flush_tools

SPEED = 3
TICK = 10
USER, STAFF = 501, 20
TARGET = f"gui/501/{AGENT_LABEL}"
STALLING_FS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stalling_fs.py")
STAGING = ".morrowfen-restore-"
REPORT = {}

# Put first on the daemon's PATH as launchctl: stamps each agent check with the kernel's
# uptime, then becomes the stand-in.
WRAPPER = """#!/usr/bin/python3 -S
import os, sys
if sys.argv[1:2] == ["print"]:
    with open("/proc/uptime") as f:
        up = f.read().split()[0]
    with open({stamps!r}, "a") as f:
        f.write(up + "\\n")
os.execv({standin!r}, [{standin!r}] + sys.argv[1:])
"""


def as_user(code, **kw):
    """Runs Python `code` as uid 501; raises when it fails."""
    def drop():
        os.setgroups([])
        os.setgid(STAFF)
        os.setuid(USER)
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "FAKETIME")}
    subprocess.run(["/usr/bin/python3", "-c", code], preexec_fn=drop, env=env, check=True,
                   **kw)


def snapshot(top, skip):
    """Every entry below `top` not below one of the relative paths `skip` (glob-free
    prefixes, or names starting with a prefix ending in '*'): kind, mode, owner, times,
    link target or content digest."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(top):
        rel_dir = os.path.relpath(dirpath, top)
        keep = []
        for name in dirnames:
            rel = os.path.normpath(os.path.join(rel_dir, name))
            if not skipped(rel, skip):
                keep.append(name)
        dirnames[:] = keep
        for name in [*dirnames, *filenames]:
            rel = os.path.normpath(os.path.join(rel_dir, name))
            if skipped(rel, skip):
                continue
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            item = [stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid,
                    st.st_mtime_ns]
            if stat.S_ISLNK(st.st_mode):
                item.append(os.readlink(full))
            elif stat.S_ISREG(st.st_mode) and st.st_size <= 1 << 20:
                with open(full, "rb") as f:
                    item.append(hash(f.read()))
            else:
                item.append(st.st_size)
            out[rel] = tuple(item)
    return out


def skipped(rel, skip):
    for s in skip:
        if s.startswith("="):  # that entry alone, not what lies below it
            if rel == s[1:]:
                return True
        elif s.endswith("*"):
            if os.path.basename(rel).startswith(os.path.basename(s[:-1])) and \
                    os.path.dirname(rel) == os.path.dirname(s[:-1]):
                return True
        elif rel == s or rel.startswith(s + "/"):
            return True
    return False


class StallingMount:
    """stalling_fs.py mounted (by root) at `where`, answering until stall() and nothing
    after."""

    def __init__(self, where):
        self.where = where
        self.scratch = tempfile.mkdtemp(prefix="watchdog-stall-")
        self.flag = os.path.join(self.scratch, "stall")
        self.server = subprocess.Popen(
            ["/usr/bin/python3", STALLING_FS, where, "everything", "--flag", self.flag],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        why = wait_for_mount(self.server, where, 20)
        if why is not None:
            self.close()
            pytest.skip("cannot mount a FUSE file system here: " + why)
        self.dev = os.stat(where).st_dev

    def stall(self):
        open(self.flag, "w").close()

    def place(self):
        """Where the mount is now: a bundle taken out of its place whole takes it along."""
        with open("/proc/self/mountinfo") as f:
            for line in f:
                fields = line.split()
                if fields[2] == f"{os.major(self.dev)}:{os.minor(self.dev)}":
                    return re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)),
                                  fields[4])
        return self.where

    def close(self):
        """Server first: what waits on it then fails (ENOTCONN); then the mount."""
        where = self.place()
        if self.server.poll() is None:
            self.server.kill()
        self.server.wait()
        self.server.stderr.close()
        subprocess.run(["umount", "-l", where], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        shutil.rmtree(self.scratch, ignore_errors=True)


@pytest.fixture
def fuse_available():
    if not os.path.exists("/dev/fuse"):
        pytest.skip("no /dev/fuse")
    if subprocess.run(["/usr/bin/python3", "-c", "import fuse"],
                      capture_output=True).returncode != 0:
        pytest.skip("python3-fuse is not installed")


class Case:
    """The installation with a bundle and folder of uid 501's, the daemon running."""

    def __init__(self, sb, service, stamps):
        self.sb, self.service, self.stamps = sb, service, stamps
        self.bundle = sb.bundle()
        self.apps = os.path.dirname(self.bundle)
        self.restore = sb.path(RESTORE_DIR)
        self.backup = os.path.join(self.restore, os.path.basename(self.bundle))
        self.d = None
        self.seen = 0
        self.marks = 0

    # --- the daemon ---------------------------------------------------------------

    def start(self):
        self.clock = FakeClock(self.sb.base, SPEED, offset=getattr(self, "clock_offset", 0))
        self.d = self.sb.start(faketime=self.clock, env=self.service.env())
        self.seen = 0
        self.mark()
        return self.d

    def stop(self):
        self.clock_offset = self.clock.offset
        self.d.stop()

    def wait(self, ready, what, timeout=240):
        deadline = time.monotonic() + timeout
        while not ready():
            if time.monotonic() > deadline or not self.d.alive():
                raise AssertionError(f"{what}: not reached; log {self.d.lines!r}")
            self.d.collect(0.02)
        self.d.collect(0.05)

    def checks(self):
        return sum(1 for c in self.sb.launchctl_calls() if c == ["print", TARGET])

    def ticks(self, n=1):
        target = self.checks() + n
        self.wait(lambda: self.checks() >= target, f"{n} more ticks")

    @contextlib.contextmanager
    def paused(self):
        """The daemon stopped in its pause between ticks for the time of the block."""
        pid = self.d.pid
        while True:
            self.wait(lambda: asleep(pid), "the pause between ticks")
            os.kill(pid, signal.SIGSTOP)
            if asleep(pid):
                break
            os.kill(pid, signal.SIGCONT)
        try:
            yield
        finally:
            os.kill(pid, signal.SIGCONT)

    def refresh(self, before=None):
        """The clock set forward between two ticks to the next guard refresh, after
        `before` (done while the daemon is stopped); waits for the tick that refreshes and
        one more (the bundle's job has ended by then)."""
        with self.paused():
            if before:
                before()
            self.clock.forward(60)
        self.ticks(2)

    def new_lines(self):
        """Messages logged since the last call."""
        got = [message(l) for l in self.d.lines[self.seen:]]
        self.seen = len(self.d.lines)
        return got

    def reports(self):
        return sum(1 for r in self.service.requests() if r["path"] == "/devices/tamper")

    # --- the agent check's pace ---------------------------------------------------

    def mark(self):
        """From here on the pace counts."""
        self.marks = len(self.read_stamps())

    def read_stamps(self):
        try:
            with open(self.stamps) as f:
                return [float(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def longest_gap(self):
        """In ticks of the daemon's clock, since the last mark."""
        got = self.read_stamps()[max(0, self.marks - 1):]
        gaps = [b - a for a, b in zip(got, got[1:])]
        return max(gaps, default=0) * SPEED / TICK

    # --- the user's doing ---------------------------------------------------------

    def touch_top(self):
        as_user(f"import os; os.utime({self.bundle!r})")

    def take_away(self, name):
        as_user(f"import os; os.rename({self.bundle!r}, {os.path.join(self.apps, name)!r})")

    def outside(self, *more):
        """Everything but the bundle's place, its staging names, the system state directory
        (the guard and the backup tree), launchd's state and the clock; the bundle's folder
        itself gains and loses those names."""
        return snapshot(self.sb.base, ["Applications/Morrowfen.app", f"Applications/{STAGING}*",
                                       "=Applications", "root/Library/Application Support/Morrowfen",
                                       "root/var", "faketime", "faketime.tmp", *more])


@pytest.fixture
def case(sandbox, service, monkeypatch, tmp_path):
    service.reset()
    install_flush_tools(sandbox)
    # The daemon's own bundle is root's and lies elsewhere: only the agent's is the user's.
    monkeypatch.setenv("WATCHDOG_SANDBOX", install_bundle_apart(sandbox, service.ca_pem()))
    sandbox.install_launchd()
    sandbox.write_state("session.json", '{"token": "t"}')
    stamps = str(tmp_path / "checks")
    wrapper = os.path.join(sandbox.bin, "launchctl")
    os.unlink(wrapper)
    with open(wrapper, "w") as f:
        f.write(WRAPPER.format(stamps=stamps, standin=launchctl_standin()))
    os.chmod(wrapper, 0o755)
    apps = os.path.dirname(sandbox.bundle())
    os.lchown(apps, USER, STAFF)
    for dirpath, dirnames, filenames in os.walk(apps):
        for name in [*dirnames, *filenames]:
            os.lchown(os.path.join(dirpath, name), USER, STAFF)
    c = Case(sandbox, service, stamps)
    yield c
    if c.d is not None:
        c.d.stop()


def first_backup(c):
    """The daemon started; its first refresh has made the bundle's backup."""
    c.start()
    c.wait(lambda: os.path.isdir(c.backup) and c.checks() >= 2, "the first backup")
    assert tree_snapshot(c.backup) == tree_snapshot(c.bundle)
    c.new_lines()


def end_case(c, name, **report):
    """What every case asserts at its end; then the bundle taken away is put back."""
    gap = c.longest_gap()
    with open(f"/proc/{c.d.pid}/status") as f:
        peak = next(l.split(":")[1].strip() for l in f if l.startswith("VmHWM"))
    REPORT[name] = {"longest gap (ticks)": round(gap, 2), "daemon peak memory": peak, **report}
    assert gap <= 2, f"{name}: the agent check paused for {gap:.2f} ticks"
    assert all(LOG_LINE.match(l) for l in c.d.lines), c.d.lines
    c.new_lines()
    reports = c.reports()
    c.take_away(f"Taken{len(os.listdir(c.apps))}.app")
    restored = f"restored {c.bundle}"
    c.wait(lambda: restored in [message(l) for l in c.d.lines[c.seen:]], "a restore")
    c.wait(lambda: c.reports() > reports, "the restore's report")
    assert tree_snapshot(c.bundle) == tree_snapshot(c.backup), name
    # The user's bundle comes back as theirs; the backup it came from is root's.
    assert (os.lstat(c.bundle).st_uid, os.lstat(c.bundle).st_gid) == (USER, STAFF)
    assert os.lstat(c.backup).st_uid == 0


@pytest.fixture(scope="module", autouse=True)
def report():
    yield
    path = os.environ.get("HOSTILE_REPORT")
    if path:
        with open(path, "w") as f:
            json.dump(REPORT, f, indent=2, sort_keys=True)


def not_signed(c, reason):
    """The line of a refresh that finds the bundle not to be what its maker signed."""
    return f"backup refresh failed: {c.bundle} is not what its maker signed: {reason}"


def flood(c, rel, code):
    """Runs `code` as the user to fill the new directory FLOOD outside the bundle (the
    daemon does not look there); answers what moves it to `rel` in the bundle and touches
    the top: a step for Case.refresh, so that exactly one refresh finds it in place."""
    staged = os.path.join(c.apps, ".flood")
    as_user(f"import os\nFLOOD = {os.path.join(staged, 'd')!r}\nos.makedirs(FLOOD)\n{code}")

    def move_in():
        as_user(f"import os; os.rename({os.path.join(staged, 'd')!r}, "
                f"{os.path.join(c.bundle, rel)!r}); os.rmdir({staged!r}); os.utime({c.bundle!r})")
    return move_in


def disk_use(top):
    total = 0
    for dirpath, dirnames, filenames in os.walk(top):
        for name in [*dirnames, *filenames]:
            total += os.lstat(os.path.join(dirpath, name)).st_blocks * 512
    return total


# --- the cases -----------------------------------------------------------------------------

def test_a_link_in_the_bundles_place_is_never_followed(case):
    """The user puts a link to a directory only root can read in the bundle's place and
    waits for a refresh: nothing of that directory reaches the backup or the bundle's
    place; the link goes, and the bundle comes back."""
    c = case
    private = os.path.join(c.sb.base, "private")
    os.makedirs(private, mode=0o700)
    with open(os.path.join(private, "key"), "w") as f:
        f.write("root's secret")
    os.chmod(private, 0o700)
    first_backup(c)
    backup = tree_snapshot(c.backup)
    reports = c.reports()

    def plant():
        c.take_away("Moved.app")
        as_user(f"import os; os.symlink({private!r}, {c.bundle!r})")
        c.before = c.outside()
    # Planted between two ticks, so that the refresh meets the link before the restore.
    c.refresh(before=plant)
    assert c.new_lines() == [f"restored {c.bundle}"]
    assert c.reports() == reports + 1
    assert not os.path.islink(c.bundle)
    assert not os.path.exists(os.path.join(c.bundle, "key"))
    assert tree_snapshot(c.backup) == backup, "nothing taken through the link"
    assert c.outside() == c.before
    end_case(c, "link in the bundle's place")


@pytest.mark.parametrize("planted", ["file", "root's application"])
def test_a_name_beside_the_bundle_neither_blocks_nor_is_removed(case, planted):
    """A file, or a root-owned application the user cannot delete but may rename, at the
    name an older daemon staged under: the bundle comes back beside it, which stays."""
    c = case
    partial = os.path.join(c.apps, ".Morrowfen.app.partial")
    if planted == "file":
        as_user(f"open({partial!r}, 'w').write('the user\\'s')")
    else:
        other = os.path.join(c.apps, "Other.app")
        os.makedirs(os.path.join(other, "Contents", "MacOS"))
        with open(os.path.join(other, "Contents", "MacOS", "Other"), "w") as f:
            f.write("root's")
        as_user(f"import os; os.rename({other!r}, {partial!r})")
    first_backup(c)
    c.take_away("Away.app")
    before = c.outside()
    c.ticks(2)
    assert f"restored {c.bundle}" in c.new_lines()
    assert c.outside() == before
    end_case(c, f"a {planted} at .Morrowfen.app.partial")


@pytest.mark.parametrize("where", ["inside the bundle", "over the bundle"])
def test_a_file_system_that_never_answers(case, fuse_available, where):
    """The user's file system mounted inside the bundle, or over it, stops answering: the
    agent check keeps its pace, refresh after refresh; once it is gone, the bundle comes
    back as ever."""
    c = case
    first_backup(c)
    backup = tree_snapshot(c.backup)
    point = os.path.join(c.bundle, "Contents", "Mounted") if where == "inside the bundle" \
        else c.bundle
    os.makedirs(point, exist_ok=True)
    mount = StallingMount(point)
    try:
        mount.stall()
        if where == "inside the bundle":
            os.utime(c.bundle)
        before = c.outside()
        for _ in range(3):
            c.refresh()
        lines = c.new_lines()
        if where == "inside the bundle":
            # What lies on another file system cannot be checked: the bundle is not its
            # maker's. The next refresh takes it out of its place whole, the mount inside
            # it too, into a staging directory it cannot remove while the mount stands.
            assert lines == [not_signed(c, "Contents/Mounted: on another file system, not entered"),
                             f"restored {c.bundle}"], lines
            assert tree_snapshot(c.bundle) == backup
        else:
            # One line per refresh: three at least (the clock also brings refreshes).
            assert len(lines) >= 3, lines
            assert set(lines) == {f"backup refresh failed: copy of {c.bundle} to {c.backup} "
                                  "failed: on another file system, not entered"}, lines
        assert tree_snapshot(c.backup) == backup
        assert c.outside() == before
    finally:
        mount.close()
    end_case(c, f"a file system that never answers, {where}")


def test_a_sparse_file_of_fifty_gigabytes_costs_its_data(case):
    """Beyond what a check of the bundle would read: refused before anything is read or
    copied."""
    c = case
    first_backup(c)
    backup = tree_snapshot(c.backup)
    huge = os.path.join(c.bundle, "Contents", "Resources", "huge")
    before = c.outside()
    c.refresh(before=lambda: as_user(
        f"f = open({huge!r}, 'wb'); f.write(b'data at the start'); "
        f"f.truncate(50 << 30); f.close(); import os; os.utime({c.bundle!r})"))
    assert c.new_lines() == [not_signed(c, "more than 4294967296 bytes of data")]
    assert tree_snapshot(c.backup) == backup
    use = disk_use(c.backup)
    assert use < 16 << 20, use
    assert c.outside() == before
    end_case(c, "a sparse file of 50 GB", **{"backup disk use (bytes)": use,
                                            "bundle disk use (bytes)": disk_use(c.bundle)})


def test_two_hundred_thousand_files(case):
    """Far more entries than a bundle holds: the refresh refuses it whole, in one line,
    before any check or copy, and the restore, whenever the user takes the bundle away, puts
    back the last backup, not a copy of the flood."""
    c = case
    first_backup(c)
    move_in = flood(c, "Contents/Resources/many",
                    "for i in range(200000): open(os.path.join(FLOOD, str(i)), 'w').close()")
    backup = tree_snapshot(c.backup)
    c.mark()
    before = c.outside("Applications/Away*", "Applications/.flood")
    c.refresh(before=move_in)
    assert c.new_lines() == [not_signed(c, "more than 100000 entries")]
    for n in range(2):
        c.take_away(f"Away{n}.app")
        c.ticks(2)
        assert c.new_lines() == [f"restored {c.bundle}"], n
        assert tree_snapshot(c.bundle) == backup, n
        c.refresh()
    assert tree_snapshot(c.backup) == backup
    assert c.outside("Applications/Away*", "Applications/.flood") == before
    end_case(c, "200,000 empty files")


def test_a_top_touched_all_through_the_first_copy(case):
    """The first copy stands even while the user keeps touching the bundle's top; the next
    refresh after the touching stops makes the backup equal to the bundle."""
    c = case
    res = os.path.join(c.bundle, "Contents", "Resources", "bulk")
    as_user(f"import os\nos.mkdir({res!r})\n"
            f"for i in range(3000): open(os.path.join({res!r}, str(i)), 'w').write('x' * i)")
    c.sb.sign_bundle()  # as its maker shipped it
    stop = os.path.join(c.sb.base, "stop-touching")
    toucher = subprocess.Popen(
        ["/usr/bin/python3", "-c",
         f"import os\nwhile not os.path.exists({stop!r}): os.utime({c.bundle!r})"],
        preexec_fn=lambda: (os.setgroups([]), os.setgid(STAFF), os.setuid(USER)))
    try:
        c.start()
        c.wait(lambda: os.path.isdir(c.backup) and c.checks() >= 2, "the first copy")
    finally:
        open(stop, "w").close()
        toucher.wait()
    c.new_lines()
    before = c.outside("stop-touching")
    c.refresh()
    assert tree_snapshot(c.backup) == tree_snapshot(c.bundle)
    assert c.new_lines() == []
    assert c.outside("stop-touching") == before
    end_case(c, "the top touched through the first copy")


def test_a_name_that_holds_a_line_break_and_a_log_line(case):
    c = case
    first_backup(c)
    forged = "evil\n[2026-12-15 10:00:00] watchdog: Teardown complete. Booting self out."
    path = os.path.join(c.bundle, "Contents", forged)
    as_user(f"import os; os.mkfifo({path!r}); os.utime({c.bundle!r})")
    before = c.outside()
    c.refresh()
    lines = c.new_lines()
    assert len(lines) == 1 and "evil\\x0a[2026-12-15 10:00:00]" in lines[0], lines
    assert "Teardown complete. Booting self out." not in [message(l) for l in c.d.lines]
    assert all(LOG_LINE.match(l) for l in c.d.lines), c.d.lines
    assert c.outside() == before
    end_case(c, "a name with a line break and a log line")


def test_a_hundred_thousand_named_pipes(case):
    c = case
    first_backup(c)
    move_in = flood(c, "Contents/pipes",
                    "for i in range(100000): os.mkfifo(os.path.join(FLOOD, str(i)))")
    c.mark()
    before = c.outside("Applications/.flood")
    c.refresh(before=move_in)
    lines = c.new_lines()
    assert lines == [not_signed(c, "more than 100000 entries")], [l[:300] for l in lines]
    assert c.outside("Applications/.flood") == before
    end_case(c, "100,000 named pipes")


def test_links_inside_the_bundle_are_compared_not_failed(case):
    c = case
    first_backup(c)
    link = os.path.join(c.bundle, "Contents", "Resources", "Current")
    before = c.outside()
    for target in ("en.lproj", "de.lproj"):
        def change():
            as_user(f"import os\nif os.readlink({link!r}) != {target!r}:\n"
                    f"    os.unlink({link!r}); os.symlink({target!r}, {link!r})\n"
                    f"os.utime({c.bundle!r})")
            c.sb.sign_bundle()  # an update that changes the link
        c.refresh(before=change)
        assert c.new_lines() == [], target
        assert os.readlink(os.path.join(c.backup, "Contents", "Resources", "Current")) == target
    assert c.outside() == before
    end_case(c, "a symbolic link inside the bundle")


def test_a_hard_link_to_roots_set_uid_program(case):
    """No set-id bit comes out of a copy: neither the backup nor the bundle put back holds
    a frozen set-uid copy of root's program."""
    c = case
    first_backup(c)
    program = os.path.join(c.sb.base, "sbin", "program")
    os.makedirs(os.path.dirname(program))
    shutil.copy("/bin/true", program)
    os.chmod(program, 0o4755)
    # As the user would on macOS; Linux's protected_hardlinks keeps uid 501 from it here.
    # Signed as the maker's: the bundle passes its check, and the copy is what is at stake.
    linked = os.path.join(c.bundle, "Contents", "MacOS", "program")
    before = c.outside()

    def plant():
        os.link(program, linked)
        c.touch_top()
        c.sb.sign_bundle()
    c.refresh(before=plant)
    assert c.new_lines() == []
    copy = os.path.join(c.backup, "Contents", "MacOS", "program")
    assert stat.S_IMODE(os.stat(copy).st_mode) == 0o755
    assert stat.S_IMODE(os.stat(program).st_mode) == 0o4755
    assert c.outside() == before
    end_case(c, "a hard link to root's set-uid program")
    assert stat.S_IMODE(os.stat(linked).st_mode) == 0o755


def test_a_copy_for_the_backup_cut_short_is_done_again(case):
    """The daemon stopped in the middle of the copy of an update for the backup, after its
    first new entry (strace kills it as it opens the first new directory of the copy, made
    apart from the backup in root's tree): the backup stays the one made before, whole, and
    the next daemon makes the new one."""
    c = case
    first_backup(c)
    c.stop()
    backup = tree_snapshot(c.backup)
    bulk = os.path.join(c.bundle, "Contents", "Resources", "bulk")
    as_user(f"import os\nos.mkdir({bulk!r})\n"
            f"for i in range(20): open(os.path.join({bulk!r}, str(i)), 'w').write('y' * i)\n"
            f"os.utime({c.bundle!r})")
    c.sb.sign_bundle()  # the update, as its maker signed it
    copied = os.path.join(c.restore, ".Morrowfen.app.partial", "Morrowfen.app", "Contents",
                          "Resources", "bulk")
    env = c.sb.env(extra=c.service.env())
    exe, cmd = c.sb.command(())
    killed = subprocess.run(
        ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=openat", "-P", copied,
         "-e", "inject=openat:signal=KILL:when=1", "-E", "LD_PRELOAD=" + env["LD_PRELOAD"],
         "--", exe],
        env={k: v for k, v in env.items() if k != "LD_PRELOAD"}, stdin=subprocess.DEVNULL,
        capture_output=True, timeout=120)
    assert killed.returncode in (-signal.SIGKILL, 128 + signal.SIGKILL), killed
    assert tree_snapshot(c.backup) == backup, "the backup made before stands, whole"
    assert os.listdir(copied) == [], "cut short after its first new entry"
    c.start()
    c.wait(lambda: tree_snapshot(c.backup) == tree_snapshot(c.bundle), "the copy done again")
    c.ticks(2)
    assert c.new_lines() == ["started"]
    end_case(c, "a copy for the backup cut short")
