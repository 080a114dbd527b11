#!/usr/bin/python3
"""Measures guard refreshes of watchdog-sandbox against the local HTTPS test service.

    sudo WATCHDOG_SANDBOX=build/ci/watchdog/watchdog-sandbox \\
         LAUNCHCTL_STANDIN=build/ci/tests/support/launchctl_standin \\
         /usr/bin/python3 tests/e2e/measure_guard.py [refreshes [N] | hour [--minutes M] |
                                                      network [--observe S]]

refreshes (the default; N = 100): the daemon in a bundle layout that trusts the test CA,
  with libfaketime at x60 so that a refresh comes about once a second:
  - wall time of the first refresh (from "started" to guard.json in place), real seconds;
  - CPU time (user+system) per refresh over the following ones (idle ticks included);
  - RssAnon and VmHWM after the first refresh and after the last, to show no growth.
hour: a steady hour of the whole installation (agent check every tick, backups, a rules
  call every minute) at x60, M real minutes (default 1, one hour of the daemon's time):
  CPU seconds spent, RssAnon at the start, its largest value and at the end, VmHWM and the
  largest number of threads seen, sampled every real second; and how many checks of the
  bundle's signature the stand-in made at the first refresh and after it.
network: the two cases of a network the console user owns, at x3 with the agent booted out
  while the call is held (see test_network_holds.py): the service's answer released a
  byte at a time after the handshake (1.5 s apart), and a name server that holds its
  answers (skipped without network namespaces). For each: how long after the request the
  refresh failed and with what line, the longest gap between two agent checks from the
  start of the call until the refresh after the network's recovery (or until --observe
  real seconds have passed, for a daemon that does not recover), the daemon's threads
  while the call was held, and when the booted-out agent was loaded again.
"""

import argparse
import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import AGENT_LABEL, Sandbox, message  # noqa: E402
from network_support import (SERVICE_HOST, AgentCheckClock, NameServer, Netns,  # noqa: E402
                             netns_available, start_in, threads)
from service_support import TestService, install_bundle, install_flush_tools  # noqa: E402

GUARD = "/Library/Application Support/Morrowfen/guard.json"
TARGET = f"gui/501/{AGENT_LABEL}"
FAILED = "guard refresh failed (leaving previous state to go stale): "
RULES = {"rules": [{"name": "Focus", "activeNow": True,
                    "effectiveBlockedDomains": ["news.example.org"]}]}


def status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return out


def kib(text):
    return int(text.split()[0])


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure_refreshes(n):
    svc = TestService(tempfile.mkdtemp(prefix="watchdog-measure-service-"))
    sb = Sandbox()
    try:
        install_flush_tools(sb)
        os.environ["WATCHDOG_SANDBOX"] = install_bundle(sb, svc.ca_pem())
        sb.write_state("session.json", '{"token": "t"}')
        sb.write_state("device.json", '{"device_id": "d"}')
        guard = sb.path(GUARD)

        # First refresh, real time.
        with sb.start(env=svc.env()) as d:
            d.wait_for_line("started")
            t0 = time.monotonic()
            while not os.path.exists(guard):
                time.sleep(0.001)
            first = time.monotonic() - t0
        os.unlink(guard)

        with sb.start(env=svc.env(), faketime="+0 x60") as d:
            d.wait_for_line("started")
            while not os.path.exists(guard):
                d.collect(0.01)
            base_status, base_cpu = status(d.pid), cpu_seconds(d.pid)
            svc.reset()
            while len(svc.requests()) < n:
                d.collect(0.2)
            end_status, end_cpu = status(d.pid), cpu_seconds(d.pid)
            done = len(svc.requests())
        print(f"first refresh (real): {first * 1000:.1f} ms")
        print(f"refreshes measured: {done}; CPU per refresh: "
              f"{(end_cpu - base_cpu) / done * 1000:.2f} ms")
        for key in ("RssAnon", "VmHWM", "VmRSS"):
            print(f"{key}: after first refresh {base_status[key]}, after {done} more "
                  f"{end_status[key]}")
    finally:
        svc.stop()
        sb.close()


def install(sb, svc, standin):
    os.environ["LAUNCHCTL_STANDIN"] = standin
    install_flush_tools(sb)
    os.environ["WATCHDOG_SANDBOX"] = install_bundle(sb, svc.ca_pem(),
                                                    exe=os.environ["WATCHDOG_SANDBOX"])
    sb.install_launchd()
    sb.write_state("session.json", '{"token": "t"}')
    sb.write_state("device.json", '{"device_id": "d"}')


def queries(sb):
    return sum(1 for c in sb.launchctl_calls() if c == ["print", TARGET])


def measure_hour(standin, minutes):
    exe = os.environ["WATCHDOG_SANDBOX"]
    svc = TestService(tempfile.mkdtemp(prefix="watchdog-measure-service-"))
    sb = Sandbox()
    try:
        install(sb, svc, standin)
        with sb.start(env=svc.env(), faketime="+0 x60") as d:
            while queries(sb) < 2:  # a whole first tick, with its refresh and backups
                d.collect(0.05)
            rules0 = sum(1 for r in svc.requests() if r["path"] == "/rules")
            ticks0, cpu0, st0 = queries(sb), cpu_seconds(d.pid), status(d.pid)
            checks0 = len(sb.signature_checks())
            rss = [kib(st0["RssAnon"])]
            most_threads = threads(d.pid, samples=1)
            end = time.monotonic() + minutes * 60
            while time.monotonic() < end:
                d.collect(1.0)
                rss.append(kib(status(d.pid)["RssAnon"]))
                most_threads = max(most_threads, threads(d.pid, samples=1))
            cpu1, st1 = cpu_seconds(d.pid), status(d.pid)
            ticks = queries(sb) - ticks0
            rules = sum(1 for r in svc.requests() if r["path"] == "/rules") - rules0
            checks = len(sb.signature_checks()) - checks0
            other = [m for m in map(message, d.lines) if m not in ("started", None)]
        print(f"executable: {exe}")
        print(f"daemon time: {minutes:g} h ({ticks} ticks, {rules} rules calls)")
        print(f"CPU: {cpu1 - cpu0:.2f} s (user+system), {(cpu1 - cpu0) / max(ticks, 1) * 1000:.2f} "
              "ms per tick")
        print(f"RssAnon: start {rss[0]} kB, largest {max(rss)} kB, end {rss[-1]} kB; "
              f"VmHWM {st1['VmHWM']}; threads at most {most_threads}")
        print(f"checks of the bundle's signature: {checks0} at the first refresh, "
              f"{checks} after it")
        print(f"log lines besides 'started': {len(other)} {other[:3]}")
    finally:
        svc.stop()
        sb.close()


def wait(d, ready, limit):
    """Reads the daemon's output until ready() or `limit` (a monotonic time); answers
    whether ready() held."""
    while time.monotonic() < limit:
        if ready():
            return True
        if not d.alive():
            return False
        d.collect(0.02)
    return ready()


def failure_lines(d):
    return [(line, m) for line, m in ((line, message(line)) for line in d.lines)
            if m and m.startswith(FAILED)]


def guard_has_rules(sb):
    try:
        with open(sb.path(GUARD)) as f:
            return json.load(f).get("activeRules") == ["Focus"]
    except (OSError, ValueError):
        return False


def network_case(name, sb, svc, d, held, recover, observe):
    """Measures one case once the daemon `d` has started: `held` tells when the call is
    held, `recover` ends the fault."""
    speed = 3
    clock = AgentCheckClock(sb)
    try:
        if not wait(d, held, time.monotonic() + observe):
            print(f"{name}: the call was never held; log {d.lines[-5:]}")
            return
        t_held = time.monotonic()
        held_threads = threads(d.pid)
        sb.launchctl("bootout", TARGET, check=True)
        failed = wait(d, lambda: failure_lines(d), t_held + observe)
        t_failed = time.monotonic()
        loaded = sb.job_loaded(TARGET)
        held_threads = max(held_threads, threads(d.pid))
        recover()
        ok = wait(d, lambda: guard_has_rules(sb), t_failed + observe)
        t_end = time.monotonic()
    finally:
        clock.stop()
    gap = clock.longest_gap(since=t_held - 30, until=t_end)
    print(f"{name}:")
    if failed:
        line, m = failure_lines(d)[0]
        print(f"  refresh failed {t_failed - t_held:.1f} s (real) after the call was held: {m}")
    else:
        print(f"  no failure line within {observe} s (real) of the call being held")
    print(f"  booted-out agent loaded again before that: {loaded}")
    print(f"  longest gap between agent checks: {gap:.2f} s real = {gap * speed:.1f} s of "
          f"the daemon's time (a tick is {10 / speed:.2f} s real)" if gap else
          "  longest gap between agent checks: fewer than two checks")
    print(f"  threads while the call was held: {held_threads}")
    print(f"  refresh after the recovery succeeded: {ok}"
          + (f" ({t_end - t_failed:.1f} s real after the failure)" if ok else ""))


def measure_network(standin, observe):
    faketime = "+0 x3"
    work = tempfile.mkdtemp(prefix="watchdog-measure-network-")
    exe = os.environ["WATCHDOG_SANDBOX"]
    print(f"executable: {exe}")

    svc = TestService(os.path.join(work, "paced"))
    sb = Sandbox()
    try:
        install(sb, svc, standin)
        svc.script("/rules", {"body": json.dumps(RULES)})
        svc.pace(1.5)
        with sb.start(env=svc.env(), faketime=faketime) as d:
            def recover():
                svc.pace(0)
                svc.script("/rules", {"body": json.dumps(RULES)})
            network_case("answer released a byte every 1.5 s (4.5 s of the daemon's time)",
                         sb, svc, d, lambda: any(r["path"] == "/rules" for r in svc.requests()),
                         recover, observe)
    finally:
        svc.stop()
        sb.close()
        os.environ["WATCHDOG_SANDBOX"] = exe

    if not netns_available():
        print("name server that holds its answers: skipped (no network namespaces)")
        return
    sb = Sandbox()
    with Netns("measure") as ns, NameServer(ns, work) as dns:
        svc = TestService(os.path.join(work, "named"), netns=ns.name, names=[SERVICE_HOST])
        try:
            install(sb, svc, standin)
            svc.script("/rules", {"body": json.dumps(RULES)})
            dns.hold()
            url = f"https://{SERVICE_HOST}:{svc.main_port}"
            with start_in(ns, sb, faketime=faketime,
                          env={"MORROWFEN_SANDBOX_SERVER_URL": url}) as d:
                network_case("name server that answers truncated and holds the TCP retry",
                             sb, svc, d,
                             lambda: any(q[0] == "tcp" and q[3] == "hold"
                                         for q in dns.queries()),
                             dns.answer, observe)
        finally:
            svc.stop()
            sb.close()
            os.environ["WATCHDOG_SANDBOX"] = exe


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("what", nargs="?", default="refreshes",
                    choices=("refreshes", "hour", "network"))
    ap.add_argument("n", nargs="?", type=int, default=100, help="refreshes to measure")
    ap.add_argument("--minutes", type=float, default=1.0, help="hour: real minutes at x60")
    ap.add_argument("--observe", type=float, default=60.0,
                    help="network: real seconds to wait for each event at most")
    argv = sys.argv[1:]
    if argv and argv[0].isdigit():  # the older form: measure_guard.py N
        argv = ["refreshes", *argv]
    a = ap.parse_args(argv)
    os.environ["WATCHDOG_SANDBOX"] = os.path.abspath(
        os.environ.get("WATCHDOG_SANDBOX", "build/ci/watchdog/watchdog-sandbox"))
    standin = os.path.abspath(os.environ.get("LAUNCHCTL_STANDIN",
                                             "build/ci/tests/support/launchctl_standin"))
    if a.what == "refreshes":
        measure_refreshes(a.n)
    elif a.what == "hour":
        measure_hour(standin, a.minutes)
    else:
        measure_network(standin, a.observe)


if __name__ == "__main__":
    main()
