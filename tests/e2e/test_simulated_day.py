"""A day in the life of an installation, through the whole daemon: watchdog-sandbox in its
bundle, the launchctl stand-in, the HTTPS test service answering from a rules file, all
under a libfaketime clock that runs thirty times as fast and is set forward over the quiet
stretches while the daemon sleeps between ticks.

The day: rules switch on and off; the service stops for longer than the lease and comes
back; the user boots the agent out and deletes each installed item in turn; logs out and
back in; and at last asks to disable, which tears everything down. Every event waits for
what the daemon shows (its log, the stand-in's call log, the files), never for a time.
At the end the whole log is compared line by line, and the tree with what the teardown
must leave."""

import calendar
import json
import os
import re
import shutil
import signal
import tempfile
import time

from harness import (AGENT_LABEL, AGENT_PLIST, WATCHDOG_PLIST, FakeClock, message,
                     tree_snapshot)
from service_support import TestService, install_bundle, install_flush_tools

# Slow enough that the daemon's bounds, which the clock shrinks with it (two seconds for a
# user's file, ten of silence from the service, twenty for a command), stay far above what
# the daemon and the test service take, which run ahead of a busy machine's other work
# (harness.run_promptly); the quiet stretches are skipped with FakeClock.forward instead.
SPEED = 30
HOUR = 3600
TARGET = f"gui/501/{AGENT_LABEL}"
GUARD = "/Library/Application Support/Morrowfen/guard.json"
LEASE_SECONDS = 300
STALE = "guard refresh failed (leaving previous state to go stale): "
GONE = "agent not loaded for uid 501 \u2014 bootstrapping"
LOG_TIME = re.compile(r"^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\]")
SECTION = re.compile(r"# BEGIN MORROWFEN DOMAINS\n.*?# END MORROWFEN DOMAINS\n", re.S)
# The user's own hosts file: the daemon may add and remove its section, nothing else.
USER_HOSTS = (b"##\n# Host Database\n#\n127.0.0.1\tlocalhost\n255.255.255.255\tbroadcasthost\n"
              b"::1             localhost\n10.0.0.5  nas.home nas   # the NAS\n")


def rules(*active):
    """The service's answer with the named rules active."""
    every = {"Deep work": ["news.example.org", "www.news.example.org", "video.example.net"],
             "Evenings": ["games.example.com"]}
    return {"rules": [{"name": n, "activeNow": n in active, "effectiveBlockedDomains": d}
                      for n, d in every.items()]}


def contents(top):
    """Every entry of a tree with its metadata and, for files, its bytes."""
    out = {}
    for rel, meta in tree_snapshot(top).items():
        full = os.path.join(top, rel)
        data = open(full, "rb").read() if meta[0] == "file" else None
        out[rel] = (meta, data)
    return out


def all_files(top, skip):
    """Every entry below top (directories with a trailing slash), none inside skip."""
    out = set()
    for dirpath, dirnames, filenames in os.walk(top):
        rel = os.path.relpath(dirpath, top)
        if rel.split(os.sep)[0] == skip:
            continue
        out.update(os.path.normpath(os.path.join(rel, n)) + "/" for n in dirnames)
        out.update(os.path.normpath(os.path.join(rel, n)) for n in filenames)
    return out


def log_seconds(line):
    """The time of a log line as epoch seconds (the daemon runs in UTC here)."""
    return calendar.timegm(time.strptime(LOG_TIME.match(line).group(1), "%Y-%m-%d %H:%M:%S"))


class Day:
    """The running daemon and what the test has seen of it."""

    def __init__(self, sb, svc, d, clock):
        self.sb, self.svc, self.d, self.clock = sb, svc, d, clock
        self.expected = ["started"]  # the log as it must read, as regular expressions
        self.seen = 1                # log lines already matched against `expected`

    def wait(self, ready, what, timeout=120, settle=0.03):
        # The limit only ends a hung run; nothing here depends on how fast it goes.
        deadline = time.monotonic() + timeout
        while not ready():
            if not self.d.alive():
                # What it wrote before it ended is still in the pipe.
                self.d.collect(1)
                if ready():
                    break
            if time.monotonic() > deadline or not self.d.alive():
                raise AssertionError(f"{what}: not reached; log {self.d.lines!r}")
            self.d.collect(0.005)
        # Lines logged before what was seen are in the pipe by now; take them in.
        self.d.collect(settle)

    def expect(self, *patterns):
        """Waits for the next log lines and checks them against the patterns, in order."""
        self.expected.extend(patterns)
        n = len(self.expected)
        self.wait(lambda: len(self.d.lines) >= n, f"log lines {patterns!r}")
        got = [message(l) for l in self.d.lines[self.seen:n]]
        for pattern, m in zip(patterns, got):
            assert m is not None and re.fullmatch(pattern, m), (pattern, got, self.d.lines)
        self.seen = n
        return self.d.lines[n - len(patterns):n]

    def quiet(self):
        """No log line beyond those checked so far."""
        assert len(self.d.lines) == self.seen, self.d.lines[self.seen:]

    def queries(self):
        return sum(1 for c in self.sb.launchctl_calls() if c == ["print", TARGET])

    def ticks(self, n=1):
        """Waits until n more ticks have ended with their agent check."""
        target = self.queries() + n
        self.wait(lambda: self.queries() >= target, f"{n} more ticks")

    def forward(self, seconds):
        """Sets the clock forward between two ticks: the next tick is a guard refresh."""
        with self.paused():
            self.clock.forward(seconds)

    def refresh(self):
        """Waits for a guard refresh to start and end (the service saw the rules call and
        the tick that made it ended)."""
        calls = self.rules_calls()
        self.wait(lambda: self.rules_calls() > calls, "a rules call")
        self.ticks()

    def rules_calls(self):
        return sum(1 for r in self.svc.requests() if r["path"] == "/rules")

    def reports(self):
        return sum(1 for r in self.svc.requests() if r["path"] == "/devices/tamper")

    def paused(self):
        """The daemon stopped between ticks for the time of the block."""
        return self.d.paused()


def set_rules(svc_dir, *active):
    path = os.path.join(svc_dir, "rules.json")
    with open(path + ".tmp", "w") as f:
        json.dump(rules(*active), f)
    os.replace(path + ".tmp", path)


def test_a_day_of_use_ends_in_a_clean_teardown(sandbox, monkeypatch):
    sb = sandbox
    svc_dir = tempfile.mkdtemp(prefix="watchdog-day-service-")
    set_rules(svc_dir, "Deep work")
    svc = TestService(svc_dir, rules_file=os.path.join(svc_dir, "rules.json"))
    try:
        run_day(sb, svc, svc_dir, monkeypatch)
    finally:
        os.kill(svc.proc.pid, signal.SIGCONT)
        svc.stop()
        shutil.rmtree(svc_dir, ignore_errors=True)


def run_day(sb, svc, svc_dir, monkeypatch):
    install_flush_tools(sb)
    monkeypatch.setenv("WATCHDOG_SANDBOX", install_bundle(sb, svc.ca_pem()))
    sb.install_launchd()
    sb.write_state("session.json", '{"token": "t"}')
    sb.write_state("device.json", '{"device_id": "mac-1"}')
    hosts = sb.path("/etc/hosts")
    with open(hosts, "wb") as f:
        f.write(USER_HOSTS)
    agent, watchdog, guard = sb.path(AGENT_PLIST), sb.path(WATCHDOG_PLIST), sb.path(GUARD)
    request = os.path.join(sb.state_dir(), "disable_request.json")
    originals = {p: open(p, "rb").read() for p in (agent, watchdog)}
    bundle = contents(sb.bundle())

    def section_only_change(names):
        text = open(hosts, "rb").read().decode()
        found = SECTION.findall(text)
        assert SECTION.sub("", text).encode() == USER_HOSTS, text
        listed = sorted(set(re.findall(r"^0\.0\.0\.0 (\S+)$", found[0] if found else "", re.M)))
        assert listed == sorted(names), text

    def guard_json():
        with open(guard) as f:
            return json.load(f)

    clock = FakeClock(sb.base, SPEED)
    with sb.start(faketime=clock, env={**svc.env(), "TZ": "UTC"}) as d:
        day = Day(sb, svc, d, clock)
        deep = ["news.example.org", "www.news.example.org", "video.example.net"]

        # Morning: the first refresh applies the active rule.
        day.expect("Domain hosts policy applied: 3 hostnames")
        day.ticks()
        section_only_change(deep)
        assert guard_json()["activeRules"] == ["Deep work"]

        # Rules switch over the day: each change shows at the next refresh.
        for hours, active, names in ((3, ("Evenings",), ["games.example.com"]),
                                     (2, (), []),
                                     (1, ("Deep work",), deep)):
            set_rules(svc_dir, *active)
            day.forward(hours * HOUR)
            day.expect(f"Domain hosts policy applied: {len(names)} hostnames")
            day.ticks()
            section_only_change(names)
            assert guard_json()["activeRules"] == list(active), active
            assert guard_json()["anyRuleActive"] == bool(active), active
        # A refresh with nothing changed writes the guard and logs nothing.
        day.forward(HOUR)
        day.refresh()
        day.quiet()

        # The service stops: the policy is held for the lease, then cleared; the guard is
        # left to go stale. The lease runs from the last refresh that succeeded.
        # Between two ticks, so that no refresh is under way: any later one fails.
        with day.paused():
            os.kill(svc.proc.pid, signal.SIGSTOP)
            last_success = guard_json()["updatedAt"]
            stale_guard = open(guard, "rb").read()
        held = []
        while True:
            line, = day.expect(".*")
            day.expected[-1] = re.escape(message(line))
            if message(line) == "Domain hosts policy applied: 0 hostnames":
                break
            assert message(line).startswith(STALE), line
            held.append(line)
            section_only_change(deep)
            # The next refresh comes on the daemon's own schedule, a minute after this one
            # started. A jump of the clock here would guess how long the failed one took,
            # and each late guess would push the later refreshes towards the lease's end.
        cleared = line
        day.expect(re.escape(STALE) + ".+")
        # Looked at before the service is back, whose next refresh puts the section back.
        section_only_change([])
        assert open(guard, "rb").read() == stale_guard
        os.kill(svc.proc.pid, signal.SIGCONT)
        assert 4 <= len(held) <= 5, held
        assert all(log_seconds(l) < last_success + LEASE_SECONDS for l in held), \
            (last_success, held)
        # Not before the lease ran out (the log's seconds are cut, and the guard's time
        # comes a moment after the success).
        assert log_seconds(cleared) >= last_success + LEASE_SECONDS - 5, (last_success, cleared)
        # Back: the next refresh applies the rules again.
        day.expect("Domain hosts policy applied: 3 hostnames")
        day.ticks()
        section_only_change(deep)
        assert guard_json()["updatedAt"] > last_success + LEASE_SECONDS

        # Afternoon: the user boots the agent out; the next tick loads it again.
        day.forward(2 * HOUR)
        day.ticks()
        assert day.reports() == 0
        sb.launchctl("bootout", TARGET, check=True)
        day.expect(GONE)
        day.ticks()
        assert sb.job_loaded(TARGET)
        assert day.reports() == 1

        # Each installed item deleted in turn comes back at the next tick, as it was.
        for item in (agent, watchdog, sb.bundle()):
            day.forward(HOUR)
            day.ticks()
            with day.paused():
                if item == sb.bundle():
                    shutil.rmtree(item)
                else:
                    os.unlink(item)
            day.expect(re.escape(f"restored {item}"))
        day.ticks()
        for p in (agent, watchdog):
            assert open(p, "rb").read() == originals[p], p
            assert os.stat(p).st_mode & 0o7777 == 0o644, p
        assert contents(sb.bundle()) == bundle
        assert day.reports() == 4

        # Evening: ann logs out (launchd takes her agent away), the login window owns the
        # console: no user, so the policy is cleared and the agent is left alone.
        day.forward(3 * HOUR)
        day.ticks()
        with day.paused():
            # Read here: a refresh between the tick and the pause would write it again.
            evening_guard = open(guard, "rb").read()
            sb.launchctl("bootout", TARGET, check=True)
            sb.set_console_owner(0)
        queries, rules_calls = day.queries(), day.rules_calls()
        day.forward(HOUR)
        day.expect("Domain hosts policy applied: 0 hostnames")
        section_only_change([])
        # She logs in again; launchd loads her agent, the daemon finds it loaded.
        with day.paused():
            # Not a query, a rules call or a guard while no one was at the console.
            assert (day.queries(), day.rules_calls()) == (queries, rules_calls)
            assert open(guard, "rb").read() == evening_guard
            sb.set_console_owner(501)
            sb.launchctl("bootstrap", "gui/501", agent, check=True)
        day.forward(HOUR)
        day.expect("Domain hosts policy applied: 3 hostnames")
        day.ticks()
        section_only_change(deep)
        assert guard_json()["activeRules"] == ["Deep work"]

        # Next morning: a disable request a minute ahead; it is due at the first tick at
        # or after that time, and the teardown ends the daemon.
        day.forward(7 * HOUR)
        day.refresh()
        unlock_at = guard_json()["updatedAt"] + 60
        sb.write_state("disable_request.json", json.dumps({"unlock_at": unlock_at}))
        reports = day.reports()
        first = day.expect("Domain hosts policy applied: 0 hostnames",
                           "Disable delay elapsed \u2014 tearing down\\.",
                           re.escape(f"removed {agent}"),
                           re.escape(f"removed {guard}"),
                           re.escape(f"removed {watchdog}"),
                           re.escape(f"removed {request}"),
                           "Teardown complete\\. Booting self out\\.")[0]
        assert log_seconds(first) >= int(unlock_at), (unlock_at, first)
        d.proc.wait(timeout=60)
        status = d.stop()

    assert status in (0, -signal.SIGTERM), status
    assert all(message(l) is not None for l in d.lines), d.lines
    assert len(d.lines) == len(day.expected), d.lines[len(day.expected):]
    for pattern, line in zip(day.expected, d.lines):
        assert re.fullmatch(pattern, message(line)), (pattern, line)
    assert d.stderr == ""
    assert day.reports() == reports, "the teardown reports nothing"

    # Nothing lost: the hosts file is the user's again, byte for byte; the bundle stays.
    assert open(hosts, "rb").read() == USER_HOSTS
    assert contents(sb.bundle()) == bundle
    # Nothing left but what the teardown leaves: the system state directory (empty), the
    # lock file beside the hosts file, the user's state files, the empty launchd folders
    # (var/ is the launchctl stand-in's).
    assert all_files(sb.root, skip="var") == {
        "dev/", "dev/console", "etc/", "etc/hosts", "etc/hosts.morrowfen-lock",
        "usr/", "usr/bin/", "usr/bin/dscacheutil", "usr/bin/killall", "var/",
        "Library/", "Library/LaunchAgents/", "Library/LaunchDaemons/",
        "Library/Application Support/", "Library/Application Support/Morrowfen/"}
    assert sorted(os.listdir(sb.state_dir())) == ["device.json", "session.json"]
    assert not sb.job_loaded(TARGET)
    assert not sb.job_loaded("system/com.morrowfen.watchdog")
    tail = sb.launchctl_calls()[-2:]
    assert tail == [["bootout", TARGET], ["bootout", "system/com.morrowfen.watchdog"]], tail
