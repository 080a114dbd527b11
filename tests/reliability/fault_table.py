#!/usr/bin/python3
"""Faults injected into the whole daemon: each file-system and network call that can fail
does fail, for a bounded number of its calls, and the daemon must log what the failure
calls for, keep ticking, and come back to the complete result once the fault is gone,
without a descriptor, a thread or a child process left over.

    fault_table.py            every row
    fault_table.py --short    the rows marked short (what ctest runs)
    fault_table.py --row NAME [--row NAME ...]

WATCHDOG_SANDBOX names the watchdog-sandbox executable (ctest sets it). Needs root, strace.

The daemon runs under libfaketime (FAST times faster), so a guard refresh comes every few
real seconds; strace hands libfaketime to the daemon alone. The factor is kept low enough
that the service call's time-outs, which shrink by the same factor, still leave a traced
TLS exchange room to finish.

A row names the call, its error, which of its calls fail (strace's `when`, with -P to count
only the calls that touch one file), and the line each failure must log (a regular
expression, {root} standing for the sandbox root) or, for a failure that logs nothing by
design, the state the failed refresh leaves. The service call runs on the thread of the
daemon's network worker: its rows trace every thread and detach strace once the failure
has shown (strace counts `when` per thread), and a row may hold a call in the kernel
instead of failing it (a stall), which the call's deadline must end. Every row then asks
for the same recovery: once the faulty calls are spent, a refresh publishes the guard of
the sample rules and the hosts section they ask for, the daemon goes on asking the
service, and while it sleeps between ticks it holds the same descriptors, threads (each
worker's own, idle) and children (none) as a daemon that never met a fault. While the
fault lasts it may hold fewer threads, never more: a worker starts its thread with its
first job, and a failure may come before that job (a session that cannot be read asks the
service nothing) or be that start itself. Rows of the installed scene (an agent, its
bundle and both jobs under the launchctl stand-in) ask besides that the backup tree comes
to equal the installation, or that deleted items come back whole. A teardown row asks
instead that the teardown goes on past the failure and ends the daemon, with everything
else removed.
"""

import argparse
import os
import re
import sys
import tempfile
import time
from dataclasses import dataclass
from typing import Callable, Optional

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import traced  # noqa: E402
from harness import RESTORE_DIR, message  # noqa: E402
from scene import GUARD, HOSTS, INSTALLED, OLD_GUARD, Scene, prepare, rules_file  # noqa: E402
from service_support import TestService  # noqa: E402

FAST = "+0 x20"
ROW_TIMEOUT = 90
STALE = re.escape("guard refresh failed (leaving previous state to go stale): ")
AT_DEADLINE = STALE + re.escape("timed out: the call did not end within 30 seconds") + "$"
GUARD_FAILED = re.escape("could not write guard state: ")
HOSTS_FAILED = re.escape("Domain hosts policy failed: ")
BACKUP_FAILED = re.escape("backup refresh failed: ")
RESTORE_FAILED = re.escape("restore failed: ")
STATE = "/Library/Application Support/Morrowfen"
AGENT_PLIST, WATCHDOG_PLIST = INSTALLED
REQUEST = "disable_request.json"
USER_STATE = "home/ann/Library/Application Support/Morrowfen"


@dataclass
class Fault:
    name: str
    call: str                 # the calls to fail (strace's syntax: "rename,renameat")
    error: Optional[str]      # or None with `stall`
    when: str = "1..2"        # which of the counted calls fail
    # Count only calls on this file: "/..." a built-in path, "~/..." one in the user's
    # state directory.
    path: Optional[str] = None
    # Or fail just the first call that aim(scene, calls, index) picks, for calls -P cannot
    # pick (a random temporary name, a socket, a name relative to a directory descriptor):
    # its ordinal comes from a clean run, which traces `context` besides the call.
    aim: Optional[Callable] = None
    context: tuple = ()
    line: Optional[str] = None  # a regular expression each failure logs
    # Or, for failures that log nothing: a condition the failed refresh leaves.
    seen: Optional[Callable] = None
    short: bool = False
    # Whether the sleeping daemon's descriptors must match a clean run's afterwards.
    same_descriptors: bool = True
    # A call of a worker's thread (the bundle's, the user files'): the daemon's threads are
    # traced too, `path` picks the job's calls (strace counts `when` per thread, over all
    # the jobs of the worker's thread), and strace lets go of the daemon once the failure
    # was seen (traced.start_attached), so that the next job meets no fault.
    attach: bool = False
    # The installed scene: "backups" (the tree is made by the first refresh), "deleted"
    # (backups present, the three items deleted), "tampered" (backups present, a resource
    # of the bundle changed by its user), "teardown" (and a due request).
    scene: Optional[str] = None
    # A call of the network worker's thread: every thread is traced, and strace detaches
    # once the failure has shown.
    threads: bool = False
    # Instead of an error, the call is held this long at its entry (strace's delay_enter,
    # in real time: far beyond the call's deadline at the fast clock).
    stall: Optional[str] = None

    def injection(self, when):
        what = f"delay_enter={self.stall}" if self.stall else f"error={self.error}"
        return f"{self.call}:{what}:when={when}"

    def resolve(self, scene):
        if self.path is None:
            return None
        if self.path.startswith("@"):  # beside the sandbox root: where the bundle lies
            return scene.sb.base + self.path[1:]
        if self.path.startswith("~"):
            return os.path.join(scene.sb.base, USER_STATE, self.path[2:])
        return scene.path(self.path)


def close_scene(s, problems):
    """Removes a row's sandbox, unless the row failed and KEEP_SANDBOX asks to keep it
    (its place is then one of the problems)."""
    if problems and os.environ.get("KEEP_SANDBOX"):
        s.sb.keep = True
        problems.append(f"sandbox kept at {s.sb.base}")
    s.close()


def guard_says(reason):
    """A guard written by this run (the scene's is an older one that says "not logged
    in" too) that gives `reason`."""
    def says(scene):
        text = scene.read(GUARD) or b""
        return text != OLD_GUARD.encode() and f'"reason": "{reason}"'.encode() in text
    return says


def errno_text(name):
    return {"ENOSPC": "No space left on device", "EIO": "Input/output error",
            "EACCES": "Permission denied", "EMFILE": "Too many open files",
            "ECONNRESET": "Connection reset by peer"}[name]


FAULTS = [
    # The guard's writer: each step of write_guard, with the system's text and the path.
    Fault("guard open", "openat", "EACCES", path=STATE + "/guard.json.tmp",
          line=GUARD_FAILED + "Permission denied \\(errno 13\\): {root}" + STATE +
          "/guard.json.tmp$"),
    Fault("guard open EMFILE", "openat", "EMFILE", path=STATE + "/guard.json.tmp",
          line=GUARD_FAILED + "Too many open files \\(errno 24\\): .*guard.json.tmp$"),
    Fault("guard write", "write", "ENOSPC", path=STATE + "/guard.json.tmp",
          line=GUARD_FAILED + "No space left on device \\(errno 28\\): .*guard.json.tmp$",
          short=True),
    # An injected failure replaces the call, so the descriptor stays open, where a real
    # close that fails has released it all the same (Linux): no descriptor count here.
    Fault("guard close", "close", "EIO", path=STATE + "/guard.json.tmp",
          line=GUARD_FAILED + "Input/output error \\(errno 5\\): .*guard.json.tmp$",
          same_descriptors=False),
    Fault("guard chmod", "fchmod", "EIO", path=STATE + "/guard.json.tmp",
          line=GUARD_FAILED + "Input/output error \\(errno 5\\): .*guard.json.tmp$"),
    # strace's -P matches a rename by its first path only: the temporary file's.
    Fault("guard rename", "rename,renameat,renameat2", "EIO", path=STATE + "/guard.json.tmp",
          line=GUARD_FAILED + "Input/output error \\(errno 5\\): {root}" + STATE +
          "/guard.json$"),
    Fault("guard mkdir", "mkdir,mkdirat", "EACCES", path=STATE,
          line=GUARD_FAILED + "Permission denied \\(errno 13\\): {root}" + STATE + "$"),
    # The hosts file's update, through reconcile's one failure line.
    Fault("hosts lock", "openat", "EACCES", path=HOSTS + ".morrowfen-lock",
          line=HOSTS_FAILED + "{root}/etc/hosts.morrowfen-lock: Permission denied$"),
    Fault("hosts lock EMFILE", "openat", "EMFILE", path=HOSTS + ".morrowfen-lock",
          line=HOSTS_FAILED + "{root}/etc/hosts.morrowfen-lock: Too many open files$"),
    Fault("hosts read", "openat", "EIO", path=HOSTS,
          line=HOSTS_FAILED + "{root}/etc/hosts: Input/output error$"),
    Fault("hosts temp create", "openat", "ENOSPC",
          aim=lambda s, calls, i: (calls[i].path() or "").startswith(s.path("/etc/.morrowfen-")),
          line=HOSTS_FAILED + "{root}/etc: No space left on device$"),
    Fault("hosts fsync", "fsync", "EIO",
          line=HOSTS_FAILED + "{root}/etc/\\.morrowfen-\\w{{6}}: Input/output error$",
          short=True),
    Fault("hosts xattr", "setxattr,lsetxattr,fsetxattr", "ENOSPC",
          line=HOSTS_FAILED + "{root}/etc/\\.morrowfen-\\w{{6}}: No space left on device$"),
    # The hosts update's rename comes first in a refresh and the guard's second, and the
    # temporary name is random: the first and third renames are the hosts file's.
    Fault("hosts rename", "rename,renameat,renameat2", "EIO", when="1..3+2",
          line=HOSTS_FAILED + "{root}/etc/hosts: Input/output error$", short=True),
    # The user's state files: unreadable counts as absent, so a session file that cannot
    # be opened reads as signed out (no line of its own).
    # The files are read on the user-files worker's thread.
    Fault("session open", "openat", "EACCES", path="~/session.json", attach=True,
          seen=guard_says("not logged in")),
    Fault("session open EMFILE", "openat", "EMFILE", path="~/session.json", attach=True,
          seen=guard_says("not logged in"), short=True),
    # The service call, on the network worker's thread, failing at each step; first the
    # start of that thread, with the worker's first call.
    Fault("call thread", "clone3,clone", "EAGAIN", threads=True,
          aim=lambda s, calls, i: starts_the_call(calls, i), context=("socket",),
          line=STALE + re.escape("no thread could be started for the call") + "$"),
    Fault("socket EMFILE", "socket", "EMFILE", line=STALE + ".+$", short=True, threads=True),
    # Libraries loaded into the daemon connect elsewhere first: aim at the service's port.
    Fault("connect reset", "connect", "ECONNRESET", line=STALE + ".+$", threads=True,
          aim=lambda s, calls, i: f"htons({s.service.main_port})" in calls[i].args),
    Fault("receive reset", "recvfrom", "ECONNRESET", line=STALE + ".+$", short=True,
          threads=True),
    Fault("send reset", "sendto", "ECONNRESET", line=STALE + ".+$", threads=True),
    # After the handshake: the request (the client's third send, after its hello and its
    # finished message) and the answer (the first receive after the request).
    Fault("request send reset", "sendto", "ECONNRESET", when="3", line=STALE + ".+$",
          threads=True),
    Fault("answer receive reset", "recvfrom", "ECONNRESET", line=STALE + ".+$", threads=True,
          aim=lambda s, calls, i: sends_before(calls, i) == 3, context=("sendto",)),
    # A step that never ends: the call fails at its deadline, the tick going on meanwhile.
    Fault("connect stalls", "connect", None, stall="8s", line=AT_DEADLINE, threads=True,
          aim=lambda s, calls, i: f"htons({s.service.main_port})" in calls[i].args,
          short=True),
    Fault("answer stalls", "recvfrom", None, stall="8s", line=AT_DEADLINE, threads=True,
          aim=lambda s, calls, i: sends_before(calls, i) == 3, context=("sendto",)),
    # The backup refresh: a failed step ends it, and the next refresh makes the whole tree.
    Fault("backup create", "openat", "ENOSPC", scene="backups",
          aim=lambda s, calls, i: creates(calls[i], "com.morrowfen.agent.plist"),
          line=BACKUP_FAILED + "copy of {root}" + AGENT_PLIST + " to {root}" + RESTORE_DIR +
          "/com.morrowfen.agent.plist failed: No space left on device$"),
    Fault("backup bytes", "copy_file_range", "EIO", when="1", scene="backups", short=True,
          line=BACKUP_FAILED + "copy of {root}" + AGENT_PLIST + " .*: Input/output error$"),
    Fault("backup stamp", "utimensat", "EACCES", scene="backups",
          aim=lambda s, calls, i: after_create(calls, i, "com.morrowfen.watchdog.plist"),
          context=("openat",),
          line=BACKUP_FAILED + "copy of {root}" + WATCHDOG_PLIST + " .*: Permission denied$"),
    # The bundle's first copy is made under a name of its own, renamed once whole; its
    # lines name the backup. Both steps run on the bundle worker.
    Fault("backup tree mkdir", "mkdirat", "EACCES", scene="backups", attach=True, when="1",
          path=RESTORE_DIR, short=True,
          line=BACKUP_FAILED + "copy of .*/Morrowfen.app to {root}" + RESTORE_DIR +
          "/Morrowfen.app failed: Permission denied$"),
    Fault("backup tree rename", "renameat2", "EIO", scene="backups", attach=True, when="1",
          path=RESTORE_DIR,
          line=BACKUP_FAILED + "copy of .*/Morrowfen.app to {root}" + RESTORE_DIR +
          "/Morrowfen.app failed: Input/output error$"),
    # The restore: the first failure ends it, the next tick puts everything back.
    # An item is put back under a name of its own and renamed into place once whole.
    Fault("restore create", "openat", "ENOSPC", scene="deleted", short=True,
          aim=lambda s, calls, i: creates(calls[i], ".com.morrowfen.agent.plist.partial"),
          line=RESTORE_FAILED + "copy of {root}" + RESTORE_DIR + "/com.morrowfen.agent.plist "
          "to {root}" + AGENT_PLIST + " failed: No space left on device$"),
    Fault("restore bytes", "copy_file_range", "EIO", when="1", scene="deleted",
          line=RESTORE_FAILED + "copy of {root}" + RESTORE_DIR + "/com.morrowfen.agent.plist "
          ".*: Input/output error$"),
    # The bundle comes back through a staging directory beside its place, recorded in the
    # backup tree: each step may fail, and the next tick puts the bundle back, with nothing
    # left beside it.
    Fault("restore staging mkdir", "mkdirat", "EACCES", scene="deleted", attach=True,
          when="1", path="@/Applications",
          line=RESTORE_FAILED + "copy of {root}" + RESTORE_DIR + "/Morrowfen.app to "
          ".*/Morrowfen.app failed: cannot make a directory in .*/Applications: "
          "Permission denied$"),
    Fault("restore staging record", "write", "ENOSPC", scene="deleted", attach=True,
          when="1", path=RESTORE_DIR + "/.staging.new",
          line=RESTORE_FAILED + "copy of {root}" + RESTORE_DIR + "/Morrowfen.app to "
          ".*/Morrowfen.app failed: cannot record the directory made in .*/Applications$"),
    Fault("restore tree read", "copy_file_range", "EIO", scene="deleted", attach=True,
          when="1", path=RESTORE_DIR + "/Morrowfen.app/Contents/Info.plist",
          line=RESTORE_FAILED + "copy of {root}" + RESTORE_DIR + "/Morrowfen.app to "
          ".*/Morrowfen.app failed for 1 entry: .*/Contents/Info.plist: "
          "Input/output error$"),
    Fault("restore staging rename", "renameat2", "EIO", scene="deleted", attach=True,
          when="1", path="@/Applications", short=True,
          line=RESTORE_FAILED + "copy of {root}" + RESTORE_DIR + "/Morrowfen.app to "
          ".*/Morrowfen.app failed: Input/output error$"),
    # A bundle that is not what its maker signed is put back at the second refresh that
    # finds it so, swapped with a copy of the backup staged beside it: a swap that fails
    # leaves the bundle as it was and nothing beside it, and the next refresh puts it back.
    Fault("replacement swap", "renameat2", "EIO", scene="tampered", attach=True, when="1",
          path="@/Applications", short=True,
          line=RESTORE_FAILED + "copy of {root}" + RESTORE_DIR + "/Morrowfen.app to "
          ".*/Morrowfen.app failed: Input/output error$"),
    # launchctl that cannot be started: the first process the daemon starts is the agent's
    # query (the rules call's outcome, and with it the DNS flush, comes in the pause after
    # the tick; the threads of the workers are no processes).
    Fault("launchctl spawn", "clone3,clone", "EAGAIN", scene="backups", short=True,
          aim=lambda s, calls, i: starts_a_process(calls, i),
          line=re.escape("launchctl failed: cannot start launchctl: ") + ".+$"),
    Fault("launchctl spawn ENOMEM", "clone3,clone", "ENOMEM", scene="backups",
          aim=lambda s, calls, i: starts_a_process(calls, i),
          line=re.escape("launchctl failed: cannot start launchctl: ") + ".+$"),
    # The teardown: a file that cannot be removed is logged, and the rest goes on.
    Fault("teardown unlink", "unlink,unlinkat", "EACCES", scene="teardown", short=True,
          path=AGENT_PLIST,
          line=re.escape("could not remove ") + "{root}" + AGENT_PLIST +
          re.escape(": Permission denied (errno 13)") + "$"),
    Fault("teardown tree", "unlinkat", "EIO", scene="teardown",
          aim=lambda s, calls, i: calls[i].path() == "Strings0.strings",
          line=re.escape("could not remove ") + "{root}" + RESTORE_DIR + ": " +
          re.escape("Input/output error (errno 5): ") + "{root}" + RESTORE_DIR + ".+$"),
]


def starts_a_process(calls, i):
    """A clone that starts a process (posix_spawn's), not a thread."""
    return calls[i].name in ("clone3", "clone") and "CLONE_VFORK" in calls[i].args


def starts_the_call(calls, i):
    """The daemon's creation of the thread that then makes the service call."""
    if calls[i].name not in ("clone3", "clone"):
        return False
    caller = next((c.pid for c in calls if c.name == "socket"), None)
    m = re.match(r"(\d+)", calls[i].result)
    return m is not None and caller is not None and int(m.group(1)) == caller


def sends_before(calls, i):
    """How many sends calls[i]'s thread made before it."""
    return sum(1 for c in calls[:i] if c.pid == calls[i].pid and c.name == "sendto")


def creates(call, name):
    return call.path() == name and "O_CREAT" in call.args


def after_create(calls, i, name):
    """The first utimensat after the daemon created `name`."""
    return calls[i].name == "utimensat" and any(creates(c, name) for c in calls[:i])


def quiet_sample(pid):
    """The daemon's descriptors, threads and children while it sleeps between ticks, or
    None when it is not asleep right now."""
    try:
        with open(f"/proc/{pid}/syscall") as f:
            nr = int(f.read().split()[0])
        # nanosleep, clock_nanosleep (x86-64)
        if nr not in (35, 230):
            return None
        fds = {}
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                fds[int(fd)] = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                pass
        threads = len(os.listdir(f"/proc/{pid}/task"))
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = f.read().split()
    except (OSError, ValueError, IndexError):
        return None
    # Pipes and sockets differ in their inode numbers only, the preloaded libraries' files
    # in the process id and the sandbox's place. libfaketime's own shared memory is the
    # test tool's, not the daemon's, and is missing where a leftover of another process
    # with the same id is in its way: not counted.
    kinds = {fd: re.sub(r"/tmp/watchdog-e2e-[^/]+/", "{base}/",
                        re.sub(r"\[\d+\]|_\d+$", "#", t)) for fd, t in fds.items()
             if not t.startswith("/dev/shm/faketime_")}
    return {"fds": kinds, "threads": threads, "children": children}


class Table:
    def __init__(self, service, log=print):
        self.service, self.log = service, log
        self.scratch = tempfile.mkdtemp(prefix="fault-table-")
        self.baselines = {}

    def scene(self, kind):
        s = Scene(self.service, installed=kind is not None)
        if kind is not None:
            prepare(s, kind)
        return s

    def measure_baseline(self, kind, threads=False):
        """What a sleeping daemon holds after a complete refresh, without any fault, started
        the way the row starts it (strace attached later opens the daemon's files at other
        numbers)."""
        key = (kind is not None, threads)
        if key in self.baselines:
            return
        s = self.scene(kind)
        try:
            start = traced.start_attached if threads else traced.start_traced
            d = start(s.sb, (), os.path.join(self.scratch, "baseline"), ("write",),
                      faketime=FAST, env=s.env())
            try:
                ok = traced.run_until(d, s.guard_is_new, ROW_TIMEOUT)
                sample = self.sample(d)
            finally:
                d.stop()
            if not ok or sample is None:
                raise RuntimeError(f"the scene does not refresh without faults (guard "
                                   f"{s.read(GUARD)!r}, asleep {sample}): {d.lines}")
            self.baselines[key] = sample
        finally:
            s.close()

    def sample(self, d, timeout=30):
        """A quiet sample between ticks. The runner's wait for a launchctl child sleeps
        too, and so does the pause while a read of a state file that overran its bound
        still runs on its worker, so a sample with a child or a job outstanding (each holds
        a pipe, beside the standard output and error, until the tick has taken it) is
        taken again; one that stays shows in the last one taken."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline and d.alive():
            got = quiet_sample(d.tracee)
            if got is not None and not got["children"] and not any(
                    fd > 2 and kind.startswith("pipe:") for fd, kind in got["fds"].items()):
                return got
            last = got or last
            d.collect(0.01)
        return last

    def recovered(self, fault, s):
        """The complete result of the row's scene once the faults are spent."""
        if not (s.guard_is_new() and s.read(HOSTS).decode().count("news.example.org") >= 2):
            return False
        if fault.scene == "backups":
            return s.backup_snapshot() == s.installed_snapshot()
        if fault.scene in ("deleted", "tampered"):
            return s.installed_snapshot() == s.original
        return True

    def run(self, fault):
        """Runs one row; answers the problems found."""
        if fault.scene == "teardown":
            return self.run_teardown(fault)
        self.measure_baseline(fault.scene, fault.attach)
        baseline = self.baselines[(fault.scene is not None, fault.attach)]
        s = self.scene(fault.scene)
        problems = []
        try:
            root = s.sb.root
            path = fault.resolve(s)
            paths, when = ([path] if path else []), fault.when
            if fault.aim:
                when = self.aimed_ordinal(fault)
            if fault.attach:
                d = traced.start_attached(s.sb, (), os.path.join(self.scratch, "trace"),
                                          fault.call.split(","), inject=[fault.injection(when)],
                                          faketime=FAST, env=s.env(), paths=paths)
            else:
                d = traced.start_traced(s.sb, (), os.path.join(self.scratch, "trace"),
                                        fault.call.split(","), inject=[fault.injection(when)],
                                        faketime=FAST, env=s.env(), paths=paths,
                                        follow=fault.threads)
            try:
                line = re.compile(fault.line.format(root=re.escape(root))) if fault.line \
                    else None
                failed = traced.run_until(
                    d, lambda: (any(line.search(m or "") for m in map(message, d.lines))
                                if line else fault.seen(s)), ROW_TIMEOUT)
                if not failed:
                    problems.append(f"the failure was not seen: {d.lines[-8:]}")
                if fault.threads or fault.attach:
                    # The worker's thread counts on: its next call or job could meet the
                    # fault again.
                    d.detach()
                during = self.sample(d)
                recovered = traced.run_until(d, lambda: self.recovered(fault, s), ROW_TIMEOUT)
                if not recovered:
                    problems.append(f"no recovery after the fault: {d.lines[-8:]}")
                # Still ticking: one more request reaches the service.
                seen = len(self.service.requests())
                ticking = traced.run_until(
                    d, lambda: len(self.service.requests()) > seen, ROW_TIMEOUT)
                if not ticking:
                    problems.append("the daemon stopped asking the service")
                after = self.sample(d)
                kept = ("fds", "children") if fault.same_descriptors else ("children",)
                for label, got in (("while failing", during), ("after recovery", after)):
                    if got is None:
                        problems.append(f"no quiet moment {label}: the daemon ended?")
                    elif any(got[k] != baseline[k] for k in kept) or (
                            got["threads"] > baseline["threads"] if label == "while failing"
                            else got["threads"] != baseline["threads"]):
                        problems.append(f"{label}: holds {got}, a clean run {baseline}")
                if not d.alive():
                    problems.append(f"the daemon ended: {d.proc.returncode}")
            finally:
                d.stop()
            if d.stderr.strip():
                problems.append(f"standard error: {d.stderr.strip()[:300]}")
            if s.leftovers():
                problems.append(f"temporary files left: {s.leftovers()}")
        finally:
            close_scene(s, problems)
        return problems

    def run_teardown(self, fault):
        """A teardown row: the failure is logged, the teardown goes on to its end, and only
        what failed (and what the teardown leaves) remains."""
        s = self.scene("teardown")
        problems = []
        try:
            root = s.sb.root
            path = fault.resolve(s)
            when = self.aimed_ordinal(fault) if fault.aim else fault.when
            d = traced.start_traced(s.sb, (), os.path.join(self.scratch, "trace"),
                                    fault.call.split(","), inject=[fault.injection(when)],
                                    faketime=FAST, env=s.env(), paths=[path] if path else [])
            try:
                d.proc.wait(timeout=ROW_TIMEOUT)
            finally:
                d.stop()
            said = [message(l) or "" for l in d.lines]
            line = re.compile(fault.line.format(root=re.escape(root)))
            if not any(line.search(m) for m in said):
                problems.append(f"the failure was not seen: {d.lines[-8:]}")
            if "Teardown complete. Booting self out." not in said:
                problems.append(f"the teardown did not go on to its end: {d.lines[-8:]}")
            failed = {"teardown unlink": AGENT_PLIST, "teardown tree": RESTORE_DIR}[fault.name]
            for p in (*INSTALLED, GUARD, RESTORE_DIR):
                if os.path.lexists(s.path(p)) != (p == failed):
                    problems.append(f"{p} {'remains' if p != failed else 'is gone'}")
            if os.path.exists(os.path.join(s.sb.state_dir(), REQUEST)):
                problems.append("the request remains")
            if s.installed_snapshot()["bundle"] != s.original["bundle"]:
                problems.append("the bundle changed")
        finally:
            close_scene(s, problems)
        return problems

    def aimed_ordinal(self, fault):
        """`when` for the first call that the row aims at: its ordinal among the daemon's
        calls of that name in a run of the same scene without fault. The daemon's calls
        before it are the same in every run, so the fault lands on it; the next attempt
        comes later in the count and succeeds."""
        trace = os.path.join(self.scratch, "count")
        fresh = self.scene(fault.scene)
        try:
            d = traced.start_traced(fresh.sb, (), trace,
                                    fault.call.split(",") + list(fault.context),
                                    faketime=FAST, env=fresh.env(), follow=fault.threads)
            try:
                if fault.scene == "teardown":
                    d.proc.wait(timeout=ROW_TIMEOUT)
                else:
                    traced.run_until(d, lambda: self.recovered(fault, fresh), ROW_TIMEOUT)
            finally:
                d.stop()
            calls = traced.read_trace(trace)
            hits = [traced.ordinal(calls, i) for i, c in enumerate(calls)
                    if c.name in fault.call.split(",") and fault.aim(fresh, calls, i)]
        finally:
            fresh.close()
        if not hits:
            raise RuntimeError(f"{fault.name}: no call to aim at")
        return str(hits[0])


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--short", action="store_true", help="the rows CI runs")
    ap.add_argument("--row", action="append", choices=[f.name for f in FAULTS])
    args = ap.parse_args(argv)
    if os.geteuid() != 0:
        print("fault_table: needs root (the console belongs to uid 501)", file=sys.stderr)
        return 77
    if not traced.can_trace():
        print("fault_table: strace cannot trace here", file=sys.stderr)
        return 77
    rows = [f for f in FAULTS if (not args.short or f.short) and
            (not args.row or f.name in args.row)]
    workdir = tempfile.mkdtemp(prefix="fault-service-")
    service = TestService(workdir, rules_file=rules_file(workdir))
    failures = 0
    started = time.monotonic()
    table = None
    try:
        table = Table(service)

        def run(fault):
            service.reset()
            return table.run(fault)

        failures = traced.run_rows(
            rows, run, lambda fault: f"{fault.name}: {fault.call} "
            f"{fault.error or 'held ' + fault.stall} "
            f"when={'the aimed call' if fault.aim else fault.when}")
    finally:
        traced.clean_up(service, workdir, table.scratch if table is not None else None)
    print(f"{len(rows)} faults, {failures} failed, {time.monotonic() - started:.0f} s")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
