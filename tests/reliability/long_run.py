#!/usr/bin/python3
"""A long run: the installed daemon for a simulated stretch of days on a fast clock, with the
service flapping, the agent booted out and installed items deleted at random (a fixed
seed), while the daemon's anonymous memory, descriptors and children are sampled.

    long_run.py [--days 1] [--speed 300] [--seed 7] [--events 60] [--samples 24]
                [--plot FILE.png]

WATCHDOG_SANDBOX and LAUNCHCTL_STANDIN name the sandbox executable and the launchctl
stand-in (as in ctest). Needs root. A measurement, not a test: it prints a table of the
samples and the accounting of every event, and exits 1 only when an event is not
accounted for (a "restored {path}" line for each deletion, an "agent not loaded for uid 501
— bootstrapping" line for each bootout, nothing more), a restore failed, or the daemon
ended. The bundle is deleted as a user's `rm -rf` would, beside the daemon, which may put
a file back into the half-deleted bundle meanwhile; the lines of such files are counted
apart (see Run.tally).

Samples are taken while the daemon sleeps between ticks (as the fault table takes them), so
a descriptor that a tick holds for a moment is not counted, and one that stays is.

The speed is bounded by the daemon's own bounds, which shrink with the clock: the 2-second
bound on reads of the user's files is 7 ms of real time at x300 but 1 ms at x2000, where
reads of the session file overrun on a busy machine, the daemon sees the user signed out
on every other refresh and clears and re-applies the hosts section each minute. x300 keeps
every bound above what a read and a local TLS exchange take here: a simulated day is
about five minutes of real time, a week about 34.
"""

import argparse
import os
import random
import re
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import traced  # noqa: E402
from fault_table import quiet_sample  # noqa: E402
from harness import AGENT_LABEL, message, run_promptly  # noqa: E402
from scene import INSTALLED, Scene, first_tick, rules_file  # noqa: E402
from service_support import TestService  # noqa: E402

GONE = "agent not loaded for uid 501 \u2014 bootstrapping"
RESTORED = re.compile(r"^restored (.+)$")
RESTORE_FAILED = "restore failed: "
# A launchctl call of the agent check that did not end within the runner's bound (20 s,
# 56 ms of real time at x360): a query the daemon counts as "not loaded", as it must, or a
# bootstrap that may not have loaded the agent, which the next tick then loads again.
AGENT_CALL_TIMED_OUT = re.compile(
    r"^launchctl failed: launchctl (print|bootstrap) gui/\d+\S* .*timed out after ")


def rss_anon_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    return None


def remove_tree(path):
    """rm -rf as the user would run it, beside the daemon: the daemon may put a file back
    into the half-deleted bundle (see Run.tally), and the removal then meets a directory
    that is not empty; it goes on until the bundle is gone."""
    for _ in range(1000):
        if not os.path.lexists(path):
            return
        shutil.rmtree(path, ignore_errors=True)
    raise RuntimeError(f"{path} could not be removed")


class Run:
    def __init__(self, scene, service, daemon, speed):
        self.s, self.service, self.d, self.speed = scene, service, daemon, speed
        self.started = time.monotonic()
        self.expected_restored = {}
        self.expected_gone = 0
        self.bundle = scene.sb.bundle()
        self.bundle_deletions = []  # how many lines had come when each began

    def simulated_hours(self):
        return (time.monotonic() - self.started) * self.speed / 3600

    def tally(self):
        """The log so far, by what each line answers. "restored" lines of whole items
        ({path: n}) and bootstrapping lines answer the events. A line about a file below the
        bundle that comes while the bundle is being deleted answers no event of its own: the
        daemon found the bundle still there with its Info.plist or program already gone and
        put that file back, as it must ("inside"), or found the directory it was putting the
        file into gone by the time the file was ready and said so ("met"); the deletion then
        takes the rest, and the next tick the bundle. Outside a deletion, such a "restored"
        line counts as a whole item, which no event expects, and such a failure as a failure.
        The first bootstrapping line after a launchctl call of the agent check that timed out
        ("after_timeout") may answer no bootout: the daemon could not tell that the agent was
        loaded, or could not tell that its bootstrap had loaded it."""
        t = {"restored": {}, "gone": 0, "after_timeout": 0, "inside": 0, "met": 0,
             "failed": []}
        timed_out = False
        starts = iter(self.bundle_deletions)
        next_start = next(starts, None)
        deleting = 0
        below = self.bundle + "/"
        for i, m in enumerate(map(message, self.d.lines)):
            while next_start is not None and next_start <= i:
                deleting += 1
                next_start = next(starts, None)
            if m and AGENT_CALL_TIMED_OUT.match(m):
                timed_out = True
            elif m == GONE:
                t["gone"] += 1
                t["after_timeout"] += timed_out
                timed_out = False
            elif m and m.startswith(RESTORE_FAILED):
                if deleting and f" to {below}" in m:
                    t["met"] += 1
                else:
                    t["failed"].append(m)
            elif m and RESTORED.match(m):
                p = RESTORED.match(m).group(1)
                if deleting and p.startswith(below):
                    t["inside"] += 1
                    continue
                if p == self.bundle:
                    deleting = max(0, deleting - 1)
                t["restored"][p] = t["restored"].get(p, 0) + 1
        return t

    def counts(self):
        t = self.tally()
        return t["restored"], t["gone"]

    def settled(self):
        """Every event answered, and every line that answers none accounted for."""
        t = self.tally()
        return (t["restored"] == self.expected_restored and
                self.expected_gone <= t["gone"] <= self.expected_gone + t["after_timeout"])

    def wait_settled(self, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.d.alive():
            if self.settled():
                return True
            self.d.collect(0.05)
        return self.settled()

    # --- events ---------------------------------------------------------------------

    def bootout(self):
        self.s.sb.launchctl("bootout", f"gui/501/{AGENT_LABEL}", check=True)
        self.expected_gone += 1

    def delete(self, rng):
        what = rng.choice(["agent", "watchdog", "bundle"])
        if what == "bundle":
            path = self.bundle
            self.bundle_deletions.append(len(self.d.lines))
            remove_tree(path)
        else:
            path = self.s.path(INSTALLED[0 if what == "agent" else 1])
            os.unlink(path)
        self.expected_restored[path] = self.expected_restored.get(path, 0) + 1
        return what

    def flap(self, rng):
        n = rng.randint(1, 5)
        self.service.script("/rules", *([{"status": 503}] * n))
        return n


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--days", type=float, default=1)
    ap.add_argument("--speed", type=int, default=300)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--events", type=int, default=60)
    ap.add_argument("--samples", type=int, default=24)
    ap.add_argument("--plot", help="also draw the samples into this PNG (matplotlib)")
    args = ap.parse_args(argv)
    if os.geteuid() != 0:
        print("long_run: needs root (the console belongs to uid 501)", file=sys.stderr)
        return 77
    rng = random.Random(args.seed)
    real_seconds = args.days * 86400 / args.speed
    # Events and samples at fixed real times, the events' kinds drawn from the seed.
    event_times = sorted(rng.uniform(0.05, 0.95) * real_seconds for _ in range(args.events))
    sample_times = [real_seconds * (i + 1) / args.samples for i in range(args.samples)]
    workdir = tempfile.mkdtemp(prefix="long-run-service-")
    service = TestService(workdir, rules_file=rules_file(workdir))
    s = Scene(service, installed=True)
    failures = []
    samples = []
    kinds = {"bootout": 0, "delete": 0, "flap": 0, "both": 0}
    try:
        first_tick(s)
        # Ahead of the machine's other work, as the whole-process tests run it: the fast
        # clock shrinks the daemon's bounds (20 s for launchctl are 56 ms at x360), and a
        # build beside it must not stretch a call past them.
        d = traced.start_plain(s.sb, (), faketime=f"+0 x{args.speed}", env=s.env(),
                               preexec=run_promptly)
        run = Run(s, service, d, args.speed)
        try:
            pending = [(t, "event") for t in event_times] + [(t, "sample") for t in sample_times]
            pending.sort()
            for at, kind in pending:
                while time.monotonic() - run.started < at and d.alive():
                    d.collect(min(0.2, max(0.0, at - (time.monotonic() - run.started))))
                if not d.alive():
                    failures.append(f"the daemon ended: {d.proc.returncode}")
                    break
                if kind == "sample":
                    # Asleep with no child: between ticks, not in the runner's wait for
                    # launchctl. A child that never goes shows as the last sample's.
                    got, last = None, None
                    deadline = time.monotonic() + 10
                    while got is None and time.monotonic() < deadline:
                        last = quiet_sample(d.pid) or last
                        if last is not None and not last["children"]:
                            got = last
                        else:
                            d.collect(0.002)
                    got = got or last
                    samples.append((run.simulated_hours(), rss_anon_kb(d.pid),
                                    len(got["fds"]) if got else None,
                                    len(got["children"]) if got else None,
                                    len(d.lines)))
                    continue
                # One event at a time: the one before must be accounted for first.
                if not run.wait_settled():
                    failures.append(f"at {run.simulated_hours():.1f} h: lines "
                                    f"{run.counts()} for events {run.expected_restored}, "
                                    f"{run.expected_gone}")
                    break
                pick = rng.random()
                if pick < 0.3:
                    run.bootout()
                    kinds["bootout"] += 1
                elif pick < 0.6:
                    run.delete(rng)
                    kinds["delete"] += 1
                elif pick < 0.8:
                    run.bootout()
                    run.delete(rng)
                    kinds["both"] += 1
                else:
                    run.flap(rng)
                    kinds["flap"] += 1
            if not run.wait_settled():
                failures.append(f"at the end: lines {run.counts()} for events "
                                f"{run.expected_restored}, {run.expected_gone}")
            # Nothing more comes once every event is answered.
            d.collect(2)
            if not run.settled():
                failures.append(f"extra lines: {run.counts()}")
            for line in run.tally()["failed"]:
                failures.append(f"a failed restore: {line}")
            if s.installed_snapshot() != s.backup_snapshot():
                failures.append("the installation and its backups differ at the end")
        finally:
            d.stop()
        t = run.tally()
        restored, gone = t["restored"], t["gone"]
        print(f"simulated {args.days:g} days at x{args.speed} in "
              f"{time.monotonic() - run.started:.0f} s real, seed {args.seed}")
        print(f"events: {kinds}; restored lines {sum(restored.values())} for "
              f"{sum(run.expected_restored.values())} deletions; bootstrapping lines {gone} "
              f"for {run.expected_gone} bootouts; {len(d.lines)} log lines in all")
        print(f"while a bundle was being deleted: {t['inside']} files of it put back, "
              f"{t['met']} restores of a file that met the deletion; bootstrapping lines after a "
              f"launchctl call of the agent check that timed out: {t['after_timeout']}")
        print("| simulated hours | RssAnon (kB) | open descriptors | children |")
        print("|---:|---:|---:|---:|")
        for h, rss, fds, children, _ in samples:
            print(f"| {h:.0f} | {rss} | {fds} | {children} |")
        kinds_of_lines = {}
        for m in map(message, d.lines):
            k = re.sub(r"/\S+|\d+", "#", m or "(not a log line)")[:70]
            kinds_of_lines[k] = kinds_of_lines.get(k, 0) + 1
        print("log lines by kind:")
        for k, n in sorted(kinds_of_lines.items(), key=lambda kv: -kv[1]):
            print(f"  {n:6d}  {k}")
        if args.plot:
            plot(samples, args.plot)
    finally:
        s.close()
        service.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    for f in failures:
        print(f"FAIL {f}")
    return 1 if failures else 0


def plot(samples, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    hours = [x[0] for x in samples]
    fig, ax = plt.subplots(3, 1, sharex=True, figsize=(7, 5))
    for a, i, label in zip(ax, (1, 2, 3), ("RssAnon (kB)", "open descriptors", "children")):
        a.plot(hours, [x[i] for x in samples], marker=".")
        a.set_ylabel(label)
        a.set_ylim(bottom=0)
    ax[-1].set_xlabel("simulated hours")
    fig.tight_layout()
    fig.savefig(path)


if __name__ == "__main__":
    sys.exit(main())
