#!/usr/bin/python3
"""Crash consistency: the daemon killed with SIGKILL before each write-side call of each of
its writing paths, then started again.

    crash_sweep.py            every call of every path (the full sweep)
    crash_sweep.py --short    a fixed subset: each kind of call of each path once, and the
                              last call of each path (what ctest runs)
    crash_sweep.py --path NAME [--path NAME ...] [--keep]

WATCHDOG_SANDBOX names the watchdog-sandbox executable (ctest sets it). Needs root, strace.

A path is a row of PATHS: the arguments of the run that takes it (none for the daemon, the
switch for a clearing run), the stretch of the run's calls that belongs to it, and the
invariants that must hold right after a kill and after the next complete run. For each row
the sweep first runs the scene once under strace without a fault and lists the calls of
the stretch; each listed call then becomes one kill point, strace's
`inject=CALL:signal=KILL:when=N` with N the call's ordinal among the daemon's calls of
that name, so the kill lands on the same call in every run, whatever the timing. The
sweep checks that it did: the last call of each killed run must be the one aimed at.

The service call runs on a thread of the daemon's network worker: its row traces every
thread (-f) and kills at each of that thread's network calls, from its socket to its last
receive (strace counts `when=N` per thread, and only that thread makes such calls), so
the daemon dies with a call outstanding and nothing of its outcome acted on.

A path is one row: its scene, its stretch, its invariants. The rows of the installed
scene (an agent, its bundle, both property lists and both jobs under the launchctl
stand-in) take the backup refresh with the bundle's first tree copy, the restore of deleted
property lists and bundle, and the teardown of a due disable request. The launchctl
stand-in is a child of the daemon, which strace does not follow: only the daemon's own
calls are counted and killed.

The bundle's copies run on the bundle worker's thread, which serves every job of that
worker, its status calls included. Its rows (worker=True) are traced with the daemon's
threads (`strace -f`), and since strace counts `when` per thread, each kill point is aimed
through -P at a path that the call touches and that no other thread or process touches
with that call: the call is then the Nth such call of the worker's thread, the same in
every run, since the jobs before it in the first tick are the same. Calls named only by a path
that differs from run to run (the staging directory's random name) cannot be aimed at
this way and are left out; the steps around them (making, recording, renaming and removing
the staging directory, and the copy's reads of each backed-up entry) are not.

No fast clock is needed: the daemon's first tick takes every path at once. (The fault
table, which waits for later ticks, runs the daemon under libfaketime; see traced.py.)
"""

import argparse
import os
import shutil
import stat
import sys
import tempfile
import time
from dataclasses import dataclass, field
from typing import Callable, List, Optional

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import traced  # noqa: E402
from harness import AGENT_LABEL, BUNDLE_NS, RESTORE_DIR, WATCHDOG_LABEL  # noqa: E402
from scene import (GUARD, HOSTS, INSTALLED, OLD_GUARD, OLD_SECTION, USER_LINES, Scene,  # noqa: E402
                   first_tick, full_snapshot, launchctl_queries, prepare, rules_file)
from service_support import TestService  # noqa: E402

RUN_TIMEOUT = 60
# Calls that start a child (the flush tools, launchctl): traced beside the write-side ones
# only to mark where a job's stretch ends.
SPAWN = ("clone", "clone3", "vfork")
# The steps of a service call on the network worker's thread.
NETWORK = ("socket", "connect", "sendto", "recvfrom")
REQUEST = "disable_request.json"


# --- stretches: which calls of a run belong to a path ------------------------------------

def hosts_update(calls, scene):
    """From opening the hosts lock to closing it: the whole locked update."""
    lock = scene.path(HOSTS) + ".morrowfen-lock"
    start = next(i for i, c in enumerate(calls) if c.name in ("open", "openat") and
                 c.path() == lock)
    fd = str(calls[start].fd_result())
    end = next(i for i in range(start + 1, len(calls))
               if calls[i].name == "close" and calls[i].first_arg() == fd)
    return start, end


def guard_publication(calls, scene):
    """From the first directory the guard's writer makes to the rename of its temporary
    file."""
    state_dir = os.path.dirname(scene.path(GUARD))
    start = next(i for i, c in enumerate(calls) if c.name in ("mkdir", "mkdirat") and
                 c.path() is not None and state_dir.startswith(c.path()))
    end = next(i for i in range(start, len(calls)) if calls[i].name.startswith("rename") and
               (calls[i].path() or "").endswith("guard.json.tmp"))
    return start, end


def next_spawn(calls, start):
    """The last call before the first child started after `start` (or the last call)."""
    return next((i - 1 for i in range(start, len(calls)) if calls[i].name in SPAWN),
                len(calls) - 1)


def backup_refresh(calls, scene):
    """From making the backup tree to the end of the tick's file work: both property lists
    and the bundle's first tree copy (and the restore's look, which finds nothing missing)."""
    restore = scene.path(RESTORE_DIR)
    start = next(i for i, c in enumerate(calls) if c.name in ("mkdir", "mkdirat") and
                 c.path() == restore)
    return start, next_spawn(calls, start)


def restore(calls, scene):
    """From opening the agent list's directory to put its backup there, to the end of the
    tick's file work: both property lists and the bundle's fresh tree copy."""
    agents = os.path.dirname(scene.path(INSTALLED[0]))
    start = next(i for i, c in enumerate(calls) if c.name in ("open", "openat") and
                 c.path() == agents)
    return start, next_spawn(calls, start)


def network_thread(calls):
    """The thread that makes the service call: the first to open a socket."""
    return next(c.pid for c in calls if c.name == "socket")


def service_call(calls, scene):
    """The steps of the service call's thread (indices, not a range: the other threads'
    calls lie in between): its socket, its connect, each of its sends (the hello, the
    finished message, the request, the closing alert after the whole answer came) and its
    first receive, in the handshake. Later receives are left out: how many there are
    depends on whether a read came before its data, so their ordinals drift from run to
    run."""
    pid = network_thread(calls)
    return [i for i, c in enumerate(calls) if c.pid == pid and c.name in NETWORK and
            (c.name != "recvfrom" or traced.ordinal(calls, i) == 1)]


def teardown(calls, scene):
    """From the hosts lock of the clearing to the daemon's last call."""
    start, _ = hosts_update(calls, scene)
    return start, max(i for i, c in enumerate(calls) if c.result != "?")


# --- invariants --------------------------------------------------------------------------

def hosts_is(*allowed):
    """The hosts file holds one of the allowed texts whole, with its mode, owner, group and
    extended attributes as the scene set them."""
    def check(scene, stage):
        text = scene.read(HOSTS)
        got = []
        if text is None or text.decode(errors="replace") not in allowed:
            got.append(f"hosts file is not {' or '.join(map(repr, allowed))}: {text!r}")
        meta = scene.hosts_metadata()
        if meta != scene.hosts_before:
            got.append(f"hosts metadata {meta} differs from {scene.hosts_before}")
        return got
    return check


def guard_is(*allowed):
    """guard.json is the old document or a complete new one (allowed: "old", "new")."""
    def check(scene, stage):
        text = scene.read(GUARD)
        if "old" in allowed and text == OLD_GUARD.encode():
            return []
        if "new" in allowed and scene.guard_is_new():
            st = os.stat(scene.path(GUARD))
            return [] if (st.st_mode & 0o7777, st.st_uid) == (0o644, 0) else \
                [f"new guard has mode {st.st_mode & 0o7777:o}, owner {st.st_uid}"]
        return [f"guard.json is not {' or '.join(allowed)}: {text!r}"]
    return check


def no_leftovers(scene, stage):
    left = scene.leftovers()
    return [f"temporary files outlived a complete run: {left}"] if left else []


def backups_converged(scene, stage):
    got, want = scene.backup_snapshot(), scene.installed_snapshot()
    return [] if got == want else [f"backup differs from the installation: {differences(got, want)}"]


def installed_as_before(scene, stage):
    got = scene.installed_snapshot()
    return [] if got == scene.original else \
        [f"installation differs from the original: {differences(got, scene.original)}"]


def differences(got, want):
    out = []
    for part in ("plists", "bundle"):
        g, w = got[part] or {}, want[part] or {}
        if got[part] is None or want[part] is None:
            out.append(f"{part}: {'missing' if got[part] is None else 'present'}")
            continue
        for k in sorted(set(g) | set(w)):
            if g.get(k) != w.get(k):
                short = lambda v: v if v is None else v[:3]  # noqa: E731
                out.append(f"{k}: {short(g.get(k))} != {short(w.get(k))}")
    return out[:6]


def torn_down(scene, stage):
    """Only what the teardown leaves: the bundle, the state directories, the lock file."""
    got = []
    for p in (*INSTALLED, GUARD, RESTORE_DIR):
        if os.path.lexists(scene.path(p)):
            got.append(f"{p} remains")
    if os.path.lexists(os.path.join(scene.sb.state_dir(), REQUEST)):
        got.append("the request remains")
    for p in ("session.json", "device.json"):
        if not os.path.exists(os.path.join(scene.sb.state_dir(), p)):
            got.append(f"{p} is gone")
    if not os.path.exists(scene.path(HOSTS) + ".morrowfen-lock"):
        got.append("the hosts lock file is gone")
    bundle = scene.installed_snapshot()["bundle"]
    if bundle != scene.original["bundle"]:
        got.append("the bundle changed")
    for target in (f"gui/501/{AGENT_LABEL}", f"system/{WATCHDOG_LABEL}"):
        if scene.sb.job_loaded(target):
            got.append(f"{target} is still loaded")
    return got


def request_gone(scene):
    return not os.path.exists(os.path.join(scene.sb.state_dir(), REQUEST))


def only_bootout_left(scene, stage):
    """A teardown cut after the request went has nothing left to do but boot the daemon
    out: every file is gone by then, the daemon's own property list too, so launchd does
    not start it again at the next boot. (A start before that, by launchd's keep-alive,
    finds no request and runs as usual: the one window no order of the steps can close,
    since the request, the only sign of a teardown, must go before the bootout ends the
    process.)"""
    return [p for p in torn_down(scene, stage) if not p.endswith("is still loaded")]


BUNDLE_BACKUP = os.path.join(RESTORE_DIR, "Morrowfen.app")
STAGING = ".morrowfen-restore-"


def bundle_backup(scene):
    return full_snapshot(scene.path(BUNDLE_BACKUP))


def backup_whole_or_absent(scene, stage):
    """The first copy takes the backup's name only once whole."""
    got = bundle_backup(scene)
    return [] if got is None or got == scene.installed_snapshot()["bundle"] else \
        ["a partial first copy stands as the backup"]


def backup_old_or_new(scene, stage):
    """The backup is the one made before the update or the update's, whole."""
    got = bundle_backup(scene)
    return [] if got in (scene.old_backup, scene.installed_snapshot()["bundle"]) else \
        [f"the backup is neither the old one nor the new: "
         f"{differences_of(got or {}, scene.installed_snapshot()['bundle'])}"]


def backup_never_claims_current(scene, stage):
    """A backup whose top carries the bundle's time is the bundle: a merge cut short leaves
    its mark (an older time), never the bundle's."""
    got, want = bundle_backup(scene), scene.installed_snapshot()["bundle"]
    if got is None or got["."][2] != want["."][2] or got == want:
        return []
    return [f"the backup claims to be current and is not: {differences_of(got, want)}"]


def differences_of(got, want):
    return [k for k in sorted(set(got) | set(want)) if got.get(k) != want.get(k)][:6]


def bundle_whole_or_absent(scene, stage):
    """Nothing partial ever stands in the bundle's place."""
    got = scene.installed_snapshot()["bundle"]
    return [] if got is None or got == scene.original["bundle"] else \
        [f"a partial bundle stands in place: {differences_of(got, scene.original['bundle'])}"]


def staging_left(scene):
    """What the restore's staging left beside the bundle: {name: entries inside}."""
    apps = os.path.dirname(scene.sb.bundle())
    out = {}
    for name in os.listdir(apps):
        if name.startswith(STAGING):
            full = os.path.join(apps, name)
            st = os.lstat(full)
            out[name] = (stat.S_IMODE(st.st_mode), st.st_uid, len(os.listdir(full)))
    return out


def staging_harmless(scene, stage):
    """A staging directory left by a kill is root's and only root can enter it."""
    return [f"staging directory {n} is open to others: {v}" for n, v in staging_left(scene).items()
            if v[:2] != (0o700, 0)]


def staging_gone(scene, stage):
    """After the next complete run nothing of the staging is left: the name of a staging
    directory is recorded before it is made, so a stop at any point leaves one the next
    restore can tell as the daemon's own; and nothing is left recorded."""
    got = [f"staging directory {n} is left: {v}" for n, v in staging_left(scene).items()]
    if os.path.lexists(scene.path(os.path.join(RESTORE_DIR, ".staging"))):
        got.append("a staging directory is still recorded")
    return got


def backup_tree_clean(scene, stage):
    """Only the items' copies and the record of the bundle's owners in the backup tree: no
    first copy's leftover, no staging record."""
    names = sorted(os.listdir(scene.path(RESTORE_DIR)))
    want = [".Morrowfen.app.owners", "Morrowfen.app", "com.morrowfen.agent.plist",
            "com.morrowfen.watchdog.plist"]
    return [] if names == want else [f"the backup tree holds {names}"]


def merge_bundle(scene):
    """With the signature check off: backups made, then the bundle changed at its top and
    below; the next refresh merges."""
    scene.signature_check = False
    change_bundle(scene)


def update_bundle(scene):
    """Backups made, then an update: the bundle changed and signed again, as its maker
    would; the next refresh checks it, copies it apart and swaps the copy in."""
    change_bundle(scene)
    scene.sb.sign_bundle()
    scene.old_backup = bundle_backup(scene)


def change_bundle(scene):
    """Backups made, then the bundle changed at its top and below."""
    first_tick(scene)
    top = scene.sb.bundle()
    res = os.path.join(top, "Contents", "Resources", "es.lproj")
    os.makedirs(res)
    for i in range(4):
        with open(os.path.join(res, f"Strings{i}.strings"), "w") as f:
            f.write(f'"key{i}" = "es {i}";\n')
    with open(os.path.join(top, "Contents", "Frameworks", "Kit.framework", "Versions", "A",
                           "Kit"), "wb") as f:
        f.write(os.urandom(50000))
    os.utime(top, ns=(BUNDLE_NS + 5000, BUNDLE_NS + 5000))


def delete_bundle(scene):
    first_tick(scene)
    scene.original = scene.installed_snapshot()
    shutil.rmtree(scene.sb.bundle())


def converged_and_checked(scene):
    """The backups equal the installation and the job that made them has cleared up after
    itself (the backup that an update's copy replaced goes last)."""
    return (agent_checked(scene) and scene.backup_snapshot() == scene.installed_snapshot() and
            not scene.leftovers())


def bundle_back(scene):
    return agent_checked(scene) and scene.installed_snapshot() == scene.original


# --- the paths ---------------------------------------------------------------------------

@dataclass
class Path:
    name: str
    args: tuple
    stretch: Callable          # (calls, scene) -> (first index, last index)
    after_kill: List[Callable]   # invariants right after the kill
    after_restart: List[Callable]  # and after the next complete run
    prepare: Optional[Callable] = None  # changes to the scene's before state
    # For runs that do not end by themselves: when the path has been taken in full.
    done: Optional[Callable] = None
    installed: bool = False  # the scene with the agent, its bundle and launchd
    # A state after the kill from which the path counts as finished without a restart,
    # and what must hold in it.
    finished: Optional[Callable] = None
    when_finished: List[Callable] = field(default_factory=list)
    # The calls traced and killed at, and whether every thread of the daemon is traced.
    calls: tuple = traced.WRITE_SIDE + SPAWN
    follow: bool = False
    # A row of the bundle worker: marker(call, scene) picks a call of the job, and so the
    # worker's thread, and paths holding `volatile` differ from run to run.
    worker: bool = False
    marker: Optional[Callable] = None
    volatile: Optional[str] = None


NEW_HOSTS = []  # filled by the reference run: the hosts text the sample rules give


def new_hosts():
    return NEW_HOSTS[0]


def refresh_done(scene):
    return scene.guard_is_new()


def after_refresh():
    return [lambda s, st: hosts_is(new_hosts())(s, st), guard_is("new"), no_leftovers]


def agent_checked(scene):
    """A whole tick: the tick has come to the agent's check, and the guard of this run's
    refresh, written in the pause after that check when the rules call's outcome comes, is
    new (a scene whose first tick already made a new guard needs it written again)."""
    return (queries(scene) > scene.queries_at_start and scene.guard_is_new() and
            guard_stamp(scene) != scene.guard_at_start)


def guard_stamp(scene):
    try:
        st = os.stat(scene.path(GUARD))
        return (st.st_ino, st.st_mtime_ns)
    except FileNotFoundError:
        return None


def queries(scene):
    return launchctl_queries(scene)


PATHS = [
    Path("hosts-refresh", (), hosts_update,
         after_kill=[lambda s, st: hosts_is(USER_LINES + OLD_SECTION, new_hosts())(s, st),
                     guard_is("old")],
         after_restart=after_refresh(), done=refresh_done),
    Path("guard", (), guard_publication,
         after_kill=[lambda s, st: hosts_is(new_hosts())(s, st), guard_is("old", "new")],
         after_restart=after_refresh(), done=refresh_done),
    # Killed while the rules call is under way: nothing of it was acted on, the next
    # daemon makes it again.
    Path("service-call", (), service_call,
         after_kill=[lambda s, st: hosts_is(USER_LINES + OLD_SECTION)(s, st), guard_is("old")],
         after_restart=after_refresh(), done=refresh_done, calls=NETWORK, follow=True),
    Path("hosts-clear", ("--clear-domain-hosts",), hosts_update,
         after_kill=[hosts_is(USER_LINES + OLD_SECTION, USER_LINES), guard_is("old")],
         after_restart=[hosts_is(USER_LINES), guard_is("old"), no_leftovers]),
    Path("backup-refresh", (), backup_refresh, after_kill=[],
         after_restart=[backups_converged, no_leftovers], done=agent_checked, installed=True),
    Path("restore", (), restore, after_kill=[],
         after_restart=[installed_as_before, backups_converged, no_leftovers],
         prepare=lambda s: prepare(s, "deleted"), done=agent_checked, installed=True),
    Path("bundle-first-copy", (), None, worker=True, installed=True,
         marker=lambda c, s: c.name == "mkdirat" and ".Morrowfen.app.partial" in c.args,
         after_kill=[backup_whole_or_absent],
         after_restart=[backups_converged, backup_tree_clean, no_leftovers],
         done=converged_and_checked),
    Path("bundle-merge", (), None, worker=True, installed=True, prepare=merge_bundle,
         marker=lambda c, s: c.name == "utimensat" and "tv_sec=0, tv_nsec=0" in c.args,
         after_kill=[backup_never_claims_current],
         after_restart=[backups_converged, backup_tree_clean, no_leftovers],
         done=converged_and_checked),
    Path("bundle-update", (), None, worker=True, installed=True, prepare=update_bundle,
         marker=lambda c, s: c.name == "mkdirat" and ".Morrowfen.app.partial" in c.args,
         after_kill=[backup_old_or_new],
         after_restart=[backups_converged, backup_tree_clean, no_leftovers],
         done=converged_and_checked),
    Path("bundle-restore", (), None, worker=True, installed=True, prepare=delete_bundle,
         marker=lambda c, s: c.name == "mkdirat" and STAGING in c.args, volatile=STAGING,
         after_kill=[bundle_whole_or_absent, staging_harmless],
         after_restart=[installed_as_before, backups_converged, staging_gone, no_leftovers],
         done=bundle_back),
    Path("teardown", (), teardown, after_kill=[],
         after_restart=[hosts_is(USER_LINES), torn_down, no_leftovers], prepare=lambda s: prepare(s, "teardown"),
         installed=True, finished=request_gone,
         when_finished=[hosts_is(USER_LINES), only_bootout_left, no_leftovers]),
]


# --- running -----------------------------------------------------------------------------

class Sweep:
    def __init__(self, service, keep=False, log=print):
        self.service, self.keep, self.log = service, keep, log
        self.scratch = tempfile.mkdtemp(prefix="crash-sweep-")

    def scene(self, path):
        s = Scene(self.service, installed=path.installed)
        if path.prepare:
            path.prepare(s)
        s.hosts_before = s.hosts_metadata()
        return s

    def run(self, path, scene, inject=(), trace="trace"):
        """One run of the path's scene under strace; answers (daemon, calls)."""
        trace_file = os.path.join(self.scratch, trace)
        scene.queries_at_start = queries(scene)
        scene.guard_at_start = guard_stamp(scene)
        d = traced.start_traced(scene.sb, path.args, trace_file, path.calls,
                                inject=inject, env=scene.env(), follow=path.follow)
        if path.done is None:
            d.proc.wait(timeout=RUN_TIMEOUT)
        else:
            traced.run_until(d, lambda: path.done(scene), RUN_TIMEOUT)
        d.stop()
        return d, traced.read_trace(trace_file)

    def restart(self, path, scene):
        """The next complete run, without strace."""
        scene.queries_at_start = queries(scene)
        scene.guard_at_start = guard_stamp(scene)
        if path.done is None:
            # A run that should end by itself; one that ticks on instead has not.
            r = traced.start_plain(scene.sb, path.args, env=scene.env())
            traced.run_until(r, lambda: path.installed and agent_checked(scene), RUN_TIMEOUT)
            ticking = r.alive()
            status = r.stop()
            if ticking:
                return [f"restarted run did not end, it ticked on: {r.lines}"]
            # The teardown's bootout of its own job ends it as launchd would.
            ended = (0, -15) if path.installed else (0,)
            return [] if status in ended else [f"restarted run exited {status}: {r.lines}"]
        d = traced.start_plain(scene.sb, path.args, env=scene.env())
        ok = traced.run_until(d, lambda: path.done(scene), RUN_TIMEOUT)
        d.stop()
        return [] if ok else [f"restarted daemon did not complete the path: {d.lines}"]

    def reference(self):
        """A complete daemon run of the scene: what the new hosts file is."""
        if NEW_HOSTS:
            return
        s = Scene(self.service)
        d = traced.start_plain(s.sb, (), env=s.env())
        ok = traced.run_until(d, lambda: refresh_done(s), RUN_TIMEOUT)
        d.stop()
        if not ok:
            raise RuntimeError(f"the scene's reference run did not refresh: {d.lines}")
        NEW_HOSTS.append(s.read(HOSTS).decode())
        s.close()

    def kill_points(self, path):
        """(call name, N, signature) for every call of the path's stretch."""
        if path.worker:
            return self.worker_kill_points(path)
        s = self.scene(path)
        try:
            d, calls = self.run(path, s)
            if path.done is not None and not path.done(s):
                raise RuntimeError(f"{path.name}: the counting run did not complete: {d.lines}")
            stretch = path.stretch(calls, s)
            if isinstance(stretch, tuple):
                stretch = range(stretch[0], stretch[1] + 1)
            return [(calls[i].name, traced.ordinal(calls, i), calls[i].signature(s.sb.base))
                    for i in stretch]
        finally:
            s.close()

    def worker_kill_points(self, path):
        """(call name, N, signature, path aimed at) for every call of the worker's thread
        that can be aimed at; see the module's description."""
        s = self.scene(path)
        prefix = os.path.join(self.scratch, "threads")
        try:
            scene_base = s.sb.base
            s.queries_at_start = queries(s)
            s.guard_at_start = guard_stamp(s)
            d = traced.start_traced(s.sb, path.args, prefix, traced.WRITE_SIDE + SPAWN,
                                    env=s.env(), threads=True)
            done = traced.run_until(d, lambda: path.done(s), RUN_TIMEOUT)
            d.stop()
            if not done:
                raise RuntimeError(f"{path.name}: the counting run did not complete: {d.lines}")
            traces = traced.read_traces(prefix)
            jobs = [t for t, calls in traces.items() if any(path.marker(c, s) for c in calls)]
            if len(jobs) != 1:
                raise RuntimeError(f"{path.name}: {len(jobs)} threads took the path")
            job = traces[jobs[0]]
            self.job_calls = len(job)
            others = [c for t, calls in traces.items() if t != jobs[0] for c in calls]
            points = []
            for i, call in enumerate(job):
                aims = [p for p in call.touched() if p.startswith(scene_base) and
                        not (path.volatile and path.volatile in p)]
                for aim in aims:
                    if any(c.name == call.name and aim in c.touched() for c in others):
                        continue
                    n = sum(1 for c in job[:i + 1] if c.name == call.name and aim in c.touched())
                    points.append((call.name, n, call.name + "(" + aim.replace(scene_base, "{base}")
                                   + ")", aim.replace(scene_base, "{base}")))
                    break
            return points
        finally:
            self.remove_traces("threads.")
            s.close()

    def after_restart(self, path, s, problems):
        """Starts the daemon again after a kill and adds what fails to `problems`; keeps
        the sandbox of a failed point when asked."""
        problems += [f"restart: {p}" for p in self.restart(path, s)]
        problems += [f"after restart: {p}" for c in path.after_restart
                     for p in c(s, "restarted")]
        if problems and self.keep:
            s.sb.keep = True
            problems.append(f"sandbox kept at {s.sb.base}")
        return problems

    def remove_traces(self, prefix):
        """Removes the per-thread trace files of one run (`strace -ff`)."""
        for name in os.listdir(self.scratch):
            if name.startswith(prefix):
                os.unlink(os.path.join(self.scratch, name))

    def worker_kill_at(self, path, point):
        """Kills the worker's thread at one aimed call; answers the problems found."""
        name, n, signature, aim = point
        s = self.scene(path)
        prefix = os.path.join(self.scratch, "killed")
        problems = []
        try:
            target = aim.replace("{base}", s.sb.base)
            s.queries_at_start = queries(s)
            s.guard_at_start = guard_stamp(s)
            d = traced.start_traced(s.sb, path.args, prefix, [name], env=s.env(), threads=True,
                                    paths=[target], inject=[f"{name}:signal=KILL:when={n}"])
            traced.run_until(d, lambda: not d.alive() or path.done(s), RUN_TIMEOUT)
            d.stop()
            if not d.killed_by_injection():
                return [f"not killed (exit {d.proc.returncode}); log {d.lines}"]
            lasts = [calls[-1] for calls in traced.read_traces(prefix).values() if calls]
            if not any(c.name == name and c.result == "?" and target in c.touched()
                       for c in lasts):
                return [f"killed elsewhere than at {signature}: the run drifted ({lasts})"]
            problems += [f"after kill: {p}" for c in path.after_kill for p in c(s, "killed")]
            return self.after_restart(path, s, problems)
        finally:
            self.remove_traces("killed.")
            s.close()

    def kill_at(self, path, point):
        """Kills at one point; answers the problems found."""
        if path.worker:
            return self.worker_kill_at(path, point)
        name, n, signature = point
        s = self.scene(path)
        problems = []
        try:
            d, calls = self.run(path, s, inject=[f"{name}:signal=KILL:when={n}"])
            if not d.killed_by_injection():
                return [f"not killed (exit {d.proc.returncode}); log {d.lines}"]
            if path.follow and calls:
                # The aimed thread's last call; the other threads' may come after it.
                pid = network_thread(calls)
                calls = [c for c in calls if c.pid == pid]
            if not calls or calls[-1].signature(s.sb.base) != signature or calls[-1].result != "?":
                last = calls[-1] if calls else None
                return [f"killed at {last!r}, not at {signature}: the run drifted"]
            problems += [f"after kill: {p}" for c in path.after_kill for p in c(s, "killed")]
            if path.finished and path.finished(s):
                problems += [f"cut after its end: {p}" for c in path.when_finished
                             for p in c(s, "killed")]
                return problems
            return self.after_restart(path, s, problems)
        finally:
            s.close()


def short_subset(points):
    """Each kind of call once (its first occurrence) and the last call."""
    seen, out = set(), []
    for p in points:
        if p[0] not in seen:
            seen.add(p[0])
            out.append(p)
    if points and points[-1] not in out:
        out.append(points[-1])
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--short", action="store_true", help="the fixed subset CI runs")
    ap.add_argument("--path", action="append", choices=[p.name for p in PATHS])
    ap.add_argument("--keep", action="store_true", help="keep the sandbox of a failed point")
    ap.add_argument("--count", action="store_true",
                    help="only count each path's kill points (one clean run per path)")
    args = ap.parse_args(argv)
    if os.geteuid() != 0:
        print("crash_sweep: needs root (the console belongs to uid 501)", file=sys.stderr)
        return 77
    if not traced.can_trace():
        print("crash_sweep: strace cannot trace here", file=sys.stderr)
        return 77
    rows = [p for p in PATHS if not args.path or p.name in args.path]
    workdir = tempfile.mkdtemp(prefix="crash-service-")
    service = TestService(workdir, rules_file=rules_file(workdir))
    failures, total = 0, 0
    started = time.monotonic()
    sweep = None
    try:
        sweep = Sweep(service, keep=args.keep)
        sweep.reference()
        for path in rows:
            points = sweep.kill_points(path)
            chosen = short_subset(points) if args.short else points
            if path.worker:
                print(f"{path.name}: {sweep.job_calls} write-side calls of the worker's thread, "
                      f"{len(points)} can be aimed at, killing at {len(chosen)}", flush=True)
            else:
                print(f"{path.name}: {len(points)} write-side calls, killing at {len(chosen)}",
                      flush=True)
            total += len(chosen)
            if args.count:
                continue
            failures += traced.run_rows(chosen, lambda point: sweep.kill_at(path, point),
                                        lambda point: f"{point[0]} #{point[1]} {point[2]}",
                                        indent="  ")
    finally:
        traced.clean_up(service, workdir, sweep.scratch if sweep is not None else None)
    print(f"{total} kill points, {failures} failed, {time.monotonic() - started:.0f} s")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
