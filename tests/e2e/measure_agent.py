#!/usr/bin/python3
"""Cost of the agent check and the backups in watchdog-sandbox, with the launchctl stand-in.

    sudo WATCHDOG_SANDBOX=build/ci/watchdog/watchdog-sandbox \\
         LAUNCHCTL_STANDIN=build/ci/tests/support/launchctl_standin \\
         /usr/bin/python3 tests/e2e/measure_agent.py [syscalls|memory|both] [--minutes M]

syscalls: the daemon runs under `strace -f -y` in real time (no libfaketime, whose own calls
  would mix in) for eight ticks, with ann at the console, the agent loaded and the whole
  installation backed up. The trace is cut into ticks at the daemon's 10-second sleep and
  printed per tick as `strace -c -f` would count it: the daemon's own calls by name, the
  threads it started, then the processes it started and what they did. It lists every
  call of the first steady tick, and for it and for the second refresh (nothing changed
  since the first) every call of the daemon that names the property lists, the backup
  tree or the bundle.
memory: the daemon runs under libfaketime at x60 for M real minutes (default 1: an hour of
  its time, 360 ticks and 60 refreshes) with the test service answering the rules call,
  backups and the agent check running, and RssAnon is sampled every fake five minutes.
  --no-service: the same without a session, so that no TLS call runs in the loop.
"""

import argparse
import collections
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import AGENT_PLIST, RESTORE_DIR, WATCHDOG_PLIST, Sandbox  # noqa: E402
from service_support import TestService, install_bundle, install_flush_tools  # noqa: E402

CALL = re.compile(r"^(\d+)\s+(?!<\.\.\.)(\w+)\((.*)$")
# The pause between ticks sleeps until the tick's end, whole seconds of it; the runner's
# short waits for a command sleep milliseconds.
TICK_SLEEP = re.compile(r"^clock_nanosleep\(CLOCK_REALTIME, 0, \{tv_sec=[1-9]\d*, ")


def ticks_of(trace, main_pid):
    """[(daemon calls [(name, text)], children calls {pid: [(name, text)]})] per tick."""
    ticks, daemon, children = [], [], collections.defaultdict(list)
    with open(trace) as f:
        for line in f:
            m = CALL.match(line)
            if not m:
                continue
            pid, name, rest = int(m.group(1)), m.group(2), m.group(3)
            if pid != main_pid:
                children[pid].append((name, rest))
                continue
            daemon.append((name, rest))
            if TICK_SLEEP.match(f"{name}({rest}"):
                ticks.append((daemon, dict(children)))
                daemon, children = [], collections.defaultdict(list)
    return ticks


def summary(calls):
    return ", ".join(f"{n} {c}" for n, c in collections.Counter(n for n, _ in calls).most_common())


def install_paths(sb):
    restore = sb.path(RESTORE_DIR)
    return (sb.path(AGENT_PLIST), sb.path(WATCHDOG_PLIST), restore, sb.bundle())


def split_children(children):
    """The daemon's worker threads (no exec of their own) apart from the processes it
    started."""
    threads = {p: c for p, c in children.items() if not any(n == "execve" for n, _ in c)}
    return threads, {p: c for p, c in children.items() if p not in threads}


def threads_started(calls):
    """The daemon's clones that start a thread of its own, not a process (posix_spawn's
    clone is a vfork)."""
    return sum(1 for n, t in calls if n in ("clone", "clone3") and "CLONE_THREAD" in t)


def print_tick(title, tick, sb, every=False):
    daemon, children = tick
    threads, processes = split_children(children)
    print(f"\n{title}: {len(daemon)} calls by the daemon's main thread ({summary(daemon)})")
    if every:
        for n, t in daemon:
            print(f"    {n}({t[:160]}")
    worked = [c for calls in threads.values() for c in calls]
    print(f"  worker threads: {len(threads)}, {len(worked)} calls ({summary(worked)}); "
          f"threads started: {threads_started(daemon + worked)}")
    if every:
        for n, t in worked:
            print(f"    {n}({t[:160]}")
    print(f"  processes started: {len(processes)}")
    for pid, calls in processes.items():
        execs = [t for n, t in calls if n == "execve"]
        argv = re.search(r"\[(.*?)\]", execs[-1]).group(1) if execs else "?"
        print(f"    [{argv}]: {len(calls)} calls")
    paths = install_paths(sb)
    touching = [(n, t) for n, t in daemon + worked if any(p in t for p in paths)]
    print(f"  calls naming the property lists, the backup tree or the bundle: {len(touching)}")
    for n, t in touching:
        print(f"    {n}({t[:200]}")
    walks = [t for n, t in daemon + worked if n == "getdents64"]
    writes = [t for n, t in daemon if n in ("write", "pwrite64", "writev") and
              not t.startswith("1<")]
    print(f"  directory listings: {len(walks)}; writes other than the log: {len(writes)}")


def measure_syscalls(exe, standin):
    sb = Sandbox()
    try:
        os.environ.update(WATCHDOG_SANDBOX=exe, LAUNCHCTL_STANDIN=standin)
        install_flush_tools(sb)
        sb.install_launchd()
        trace = os.path.join(sb.base, "trace")
        env = sb.env()
        cmd = ["strace", "-f", "-y", "-s", "256", "-o", trace, exe]
        proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        # Eight ticks: the first refresh, five steady ticks, the second refresh, one more.
        time.sleep(8 * 10 + 3)
        with open(trace) as f:
            main_pid = int(f.readline().split()[0])
        # strace started with -o blocks fatal signals itself; it ends with its tracee.
        os.kill(main_pid, signal.SIGTERM)
        proc.wait()
        ticks = ticks_of(trace, main_pid)
        print(f"{len(ticks)} ticks traced; per tick, the daemon's calls and processes:")
        for i, (daemon, children) in enumerate(ticks, 1):
            threads, processes = split_children(children)
            worked = [c for calls in threads.values() for c in calls]
            print(f"  tick {i}: {len(daemon)} calls by the main thread, "
                  f"{len(worked)} by {len(threads)} worker threads, "
                  f"{threads_started(daemon + worked)} threads started, "
                  f"{len(processes)} processes")
        print_tick("tick 2 (steady, between refreshes)", ticks[1], sb, every=True)
        print_tick("tick 7 (second refresh, nothing changed)", ticks[6], sb)
    finally:
        sb.close()


def rss_anon(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return line.split(":")[1].strip()
    return "?"


def measure_memory(exe, standin, minutes, with_service):
    svc = TestService(tempfile.mkdtemp(prefix="watchdog-measure-service-")) if with_service \
        else None
    sb = Sandbox()
    try:
        os.environ.update(LAUNCHCTL_STANDIN=standin)
        install_flush_tools(sb)
        os.environ["WATCHDOG_SANDBOX"] = install_bundle(sb, svc.ca_pem() if svc else None,
                                                        exe=exe)
        sb.install_launchd()
        if svc:
            sb.write_state("session.json", '{"token": "t"}')
            sb.write_state("device.json", '{"device_id": "d"}')
        with sb.start(env=svc.env() if svc else None, faketime="+0 x60") as d:
            d.wait_for_line("started")
            print(f"{'fake minutes':>12} {'ticks':>6} {'refreshes':>9} {'RssAnon':>10}")
            start = time.monotonic()
            for step in range(int(minutes * 12) + 1):
                d.collect(max(0.0, start + step * 5 - time.monotonic()))
                queries = sum(1 for c in sb.launchctl_calls() if c[0] == "print")
                rules = sum(1 for r in svc.requests() if r["path"] == "/rules") if svc else "-"
                print(f"{step * 5:12d} {queries:6d} {rules!s:>9} {rss_anon(d.pid):>10}")
            alive = d.alive()
        others = [l for l in d.lines if "started" not in l]
        print(f"daemon alive throughout: {alive}; log lines besides 'started': {len(others)}")
        for line in others[:5]:
            print(f"  {line}")
    finally:
        if svc:
            svc.stop()
        sb.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", nargs="?", default="both", choices=("syscalls", "memory", "both"))
    ap.add_argument("--minutes", type=float, default=1.0)
    ap.add_argument("--no-service", action="store_true",
                    help="memory without the rules call (not signed in): no TLS in the loop")
    a = ap.parse_args()
    exe = os.path.abspath(os.environ.get("WATCHDOG_SANDBOX",
                                         "build/ci/watchdog/watchdog-sandbox"))
    standin = os.path.abspath(os.environ.get("LAUNCHCTL_STANDIN",
                                             "build/ci/tests/support/launchctl_standin"))
    if a.what in ("syscalls", "both"):
        measure_syscalls(exe, standin)
    if a.what in ("memory", "both"):
        measure_memory(exe, standin, a.minutes, not a.no_service)


if __name__ == "__main__":
    main()
