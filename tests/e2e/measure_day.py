#!/usr/bin/python3
"""Memory and descriptors of the whole daemon over a simulated day at a fast clock.

    sudo WATCHDOG_SANDBOX=build/ci/watchdog/watchdog-sandbox \\
         LAUNCHCTL_STANDIN=build/ci/tests/support/launchctl_standin \\
         /usr/bin/python3 tests/e2e/measure_day.py [--speed 200] [--hours 24]

watchdog-sandbox runs from its bundle with the launchctl stand-in, the whole installation
loaded, ann signed in and the HTTPS test service answering the sandbox's sample rules (three
host names blocked all day), under libfaketime at --speed (default 200: a tick every 1/20 s
of real time, 24 hours in about 7 minutes). Every simulated hour the agent is booted out and
its property list deleted, so that the restore, the load and two tamper reports run too.
Once per simulated hour the table gives the ticks so far (the agent queries in the
stand-in's call log), the rules calls the service has answered, RssAnon and VmRSS from
/proc/PID/status and the count of /proc/PID/fd. The clock's time is the real time elapsed
times the speed; the ticks fall behind it when one takes longer than its share.

Much faster clocks shrink the daemon's 2-second bound on reading the user's files and its
10-second bound on the service's silence to a few milliseconds of real time, which a busy
machine overruns: the session then counts as absent, or the refresh fails, and the policy
flips (x600 does that here), which says nothing about the daemon. The log lines are
counted by kind at the end.
"""

import argparse
import json
import os
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import AGENT_LABEL, AGENT_PLIST, Sandbox, message  # noqa: E402
from service_support import (SAMPLE_RULES, TestService, install_bundle,  # noqa: E402
                             install_flush_tools)

TARGET = f"gui/501/{AGENT_LABEL}"


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split(":")[1].strip()
    return "?"


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--speed", type=int, default=200)
    ap.add_argument("--hours", type=float, default=24)
    a = ap.parse_args()
    exe = os.path.abspath(os.environ.get("WATCHDOG_SANDBOX",
                                         "build/ci/watchdog/watchdog-sandbox"))
    os.environ["LAUNCHCTL_STANDIN"] = os.path.abspath(
        os.environ.get("LAUNCHCTL_STANDIN", "build/ci/tests/support/launchctl_standin"))
    service_dir = tempfile.mkdtemp(prefix="watchdog-measure-day-service-")
    rules = os.path.join(service_dir, "rules.json")
    with open(rules, "w") as f:
        json.dump(SAMPLE_RULES, f)
    svc = TestService(service_dir, rules_file=rules)
    sb = Sandbox()
    try:
        install_flush_tools(sb)
        os.environ["WATCHDOG_SANDBOX"] = install_bundle(sb, svc.ca_pem(), exe=exe)
        sb.install_launchd()
        sb.write_state("session.json", '{"token": "t"}')
        sb.write_state("device.json", '{"device_id": "d"}')
        agent = sb.path(AGENT_PLIST)
        with sb.start(env=svc.env(), faketime=f"+0 x{a.speed}") as d:
            d.wait_for_line("started")
            start = time.monotonic()
            hour_real = 3600 / a.speed
            print(f"speed x{a.speed}, {a.hours:g} simulated hours; pid {d.pid}")
            print(f"{'sim hour':>8} {'ticks':>6} {'rules calls':>11} {'RssAnon':>10} "
                  f"{'VmRSS':>10} {'fds':>4}")
            for hour in range(int(a.hours) + 1):
                d.collect(max(0.0, start + hour * hour_real - time.monotonic()))
                if not d.alive():
                    break
                calls = sb.launchctl_calls()
                ticks = sum(1 for c in calls if c == ["print", TARGET])
                rules = sum(1 for r in svc.requests() if r["path"] == "/rules")
                print(f"{hour:8d} {ticks:6d} {rules:11d} {status_field(d.pid, 'RssAnon'):>10} "
                      f"{status_field(d.pid, 'VmRSS'):>10} {fds(d.pid):4d}", flush=True)
                if 0 < hour < a.hours:
                    os.kill(d.pid, signal.SIGSTOP)
                    sb.launchctl("bootout", TARGET)
                    os.unlink(agent)
                    os.kill(d.pid, signal.SIGCONT)
            alive = d.alive()
        msgs = [message(l) for l in d.lines]
        kinds = {}
        for m in msgs:
            key = (m or "?").split(" /")[0].split(":")[0]
            kinds[key] = kinds.get(key, 0) + 1
        print(f"daemon alive throughout: {alive}; real seconds: {time.monotonic() - start:.0f}")
        print("log lines by kind:")
        for k, n in sorted(kinds.items(), key=lambda kv: -kv[1]):
            print(f"  {n:6d}  {k}")
        # Every line beyond the start, the first policy, and the hourly restore and load.
        routine = ("started", "restored ", "agent not loaded for uid 501")
        others = [l for l in d.lines[2:] if not (message(l) or "").startswith(routine)]
        print(f"other lines: {len(others)}")
        for line in others[:40]:
            print(f"  {line}")
    finally:
        svc.stop()
        sb.close()


if __name__ == "__main__":
    main()
