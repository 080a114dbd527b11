"""The tick never waits on the network. The console user owns the router and the name
server between the daemon and the service: the router can release the genuine service's
TLS bytes one at a time after the handshake, the name server can hold its answers. In
both cases the agent check keeps its pace (ticks go on, each with its `launchctl print`,
while the call is held) and a bootout is repaired at the next tick; the refresh fails at
the call's deadline with the usual line; and once the network recovers, the next refresh
succeeds.

The clock runs three times as fast (a tick every 3.3 s, the 30-second deadline in 10 s):
slow enough that every bound of the daemon stays far above what a busy machine takes, so
nothing here depends on how fast it goes; each test waits for what the daemon shows."""

import json
import os
import re
import tempfile

import pytest

import harness
from harness import AGENT_LABEL, AGENT_PLIST, message
from network_support import (SERVICE_HOST, NameServer, Netns, netns_available, start_in,
                             threads, working_threads)
from service_support import TestService, install_bundle, install_flush_tools

SPEED = "+0 x3"
TARGET = f"gui/501/{AGENT_LABEL}"
GUARD = "/Library/Application Support/Morrowfen/guard.json"
GONE = "agent not loaded for uid 501 \u2014 bootstrapping"
FAILED = "guard refresh failed (leaving previous state to go stale): "
AT_DEADLINE = FAILED + "timed out: the call did not end within 30 seconds"
STILL_OUT = FAILED + "an earlier service call is still outstanding"
REPORT_WAITED = ("tamper report failed (app.removed): timed out: the call could not start "
                 "within 30 seconds, an earlier service call being still outstanding")
RULES = {"rules": [{"name": "Focus", "activeNow": True,
                    "effectiveBlockedDomains": ["news.example.org"]}]}


def install(sb, svc, monkeypatch):
    """The whole installation with the agent loaded for ann, who is signed in; the daemon
    runs from a bundle that trusts the service's CA."""
    install_flush_tools(sb)
    monkeypatch.setenv("WATCHDOG_SANDBOX", install_bundle(sb, svc.ca_pem()))
    sb.install_launchd()
    sb.write_state("session.json", '{"token": "t"}')


def queries(sb):
    return sum(1 for c in sb.launchctl_calls() if c == ["print", TARGET])


def messages(d):
    return [message(line) for line in d.lines]


def wait_until(d, ready, what, timeout=180):
    """A held call takes its whole deadline: a longer bound than the harness's."""
    harness.wait_until(d, ready, what, timeout)


def guard_rules(sb):
    try:
        with open(sb.path(GUARD)) as f:
            return json.load(f).get("activeRules")
    except (OSError, ValueError):
        return None


def bootout_while_held(sb, d, failure_line):
    """Boots the agent out while the call is held and waits for the refresh to fail with
    `failure_line`; checks that ticks went on meanwhile and that the agent came back
    before the failure. Answers the agent checks seen while the call was held."""
    at_start = queries(sb)
    sb.launchctl("bootout", TARGET, check=True)
    wait_until(d, lambda: failure_line in messages(d), "the refresh's failure")
    during = queries(sb) - at_start
    msgs = messages(d)
    # The agent check of the next tick found it gone and loaded it again, while the call
    # was still held: the tick never waited for it.
    assert GONE in msgs and msgs.index(GONE) < msgs.index(failure_line), msgs
    calls = sb.launchctl_calls()
    at = len(calls) - 1 - calls[::-1].index(["bootout", TARGET])
    assert calls[at + 1:at + 5] == [["print", TARGET], ["enable", TARGET],
                                    ["bootstrap", "gui/501", sb.path(AGENT_PLIST)],
                                    ["enable", TARGET]], calls[at:]
    assert sb.job_loaded(TARGET)
    # The deadline spans three ticks; the old loop sat in the call and checked none.
    assert during >= 2, (during, msgs)
    return during


@pytest.fixture
def paced_service():
    svc = TestService(tempfile.mkdtemp(prefix="watchdog-paced-service-"))
    yield svc
    svc.stop()


def test_an_answer_released_a_byte_at_a_time_fails_at_the_deadline(sandbox, paced_service,
                                                                    monkeypatch):
    sb, svc = sandbox, paced_service
    install(sb, svc, monkeypatch)
    svc.script("/rules", {"body": json.dumps(RULES)})
    # 1.5 s between bytes is 4.5 s of the daemon's time: no wait comes near its 10-second
    # bound, and the answer of a few hundred bytes would take half an hour.
    svc.pace(1.5)
    with sb.start(faketime=SPEED, env=svc.env()) as d:
        wait_until(d, lambda: [r["path"] for r in svc.requests()] == ["/rules"],
                   "the rules call, its answer trickling")
        bootout_while_held(sb, d, AT_DEADLINE)
        assert guard_rules(sb) is None
        # The router lets the answers through again: the next refresh succeeds.
        svc.pace(0)
        svc.script("/rules", {"body": json.dumps(RULES)})
        wait_until(d, lambda: guard_rules(sb) == ["Focus"], "a successful refresh")
        failures = [m for m in messages(d) if m and m.startswith(FAILED)]
        assert failures == [AT_DEADLINE], failures


@pytest.mark.skipif(not netns_available(), reason="no network namespaces here")
def test_a_name_server_that_holds_its_answers_costs_one_thread(sandbox, monkeypatch):
    sb = sandbox
    work = tempfile.mkdtemp(prefix="watchdog-dns-")
    with Netns("dns") as ns, NameServer(ns, work) as dns:
        svc = TestService(os.path.join(work, "service"), netns=ns.name, names=[SERVICE_HOST])
        try:
            install(sb, svc, monkeypatch)
            svc.script("/rules", {"body": json.dumps(RULES)})
            dns.hold()
            url = f"https://{SERVICE_HOST}:{svc.main_port}"
            d = start_in(ns, sb, faketime=SPEED, env={"MORROWFEN_SANDBOX_SERVER_URL": url})
            with d:
                wait_until(d, lambda: any(q[0] == "tcp" and q[3] == "hold"
                                          for q in dns.queries()),
                           "the resolver's retry over TCP, held")
                bootout_while_held(sb, d, AT_DEADLINE)
                # Besides the tick's, one thread per worker that has had a job, and one
                # of them in a job: the network worker's, still in the resolver.
                held_threads = [(threads(d.pid), working_threads(d.pid))]
                # The disappearance's report waited behind the held call and failed at
                # its own deadline; the next refresh finds the worker still held and
                # fails at once, and so does the one after, without a thread more.
                wait_until(d, lambda: REPORT_WAITED in messages(d), "the report's failure")
                for n in (1, 2):
                    wait_until(d, lambda: messages(d).count(STILL_OUT) >= n,
                               f"refresh {n} after the held one")
                    held_threads.append((threads(d.pid), working_threads(d.pid)))
                kept = held_threads[0][0]
                assert kept <= 4 and held_threads == [(kept, 1)] * 3, held_threads
                assert svc.requests() == []
                # The name server answers again: the held resolution ends, the thread
                # goes back to waiting for a job, and the next refresh succeeds on it.
                dns.answer()
                wait_until(d, lambda: guard_rules(sb) == ["Focus"], "a successful refresh")
                assert [r["path"] for r in svc.requests()] == ["/rules"]
                wait_until(d, lambda: working_threads(d.pid) == 0, "the call's thread idle")
                assert threads(d.pid) == kept
                failures = [m for m in messages(d) if m and m.startswith(FAILED)]
                assert failures == [AT_DEADLINE, STILL_OUT, STILL_OUT], failures
        finally:
            svc.stop()


@pytest.mark.skipif(not netns_available(), reason="no network namespaces here")
def test_a_call_asks_the_name_server_once(sandbox, monkeypatch):
    """The call resolves the service's name on its own thread and hands the addresses to
    libcurl, which must find them there: were libcurl to resolve the name again on a
    thread of its own, a name server that holds that second query would hold the call's
    thread in libcurl's join of it, and one thread more, beyond the deadline (the test
    above holds every query, so its first one hides the second). One refresh, one A query."""
    sb = sandbox
    work = tempfile.mkdtemp(prefix="watchdog-dns-")
    with Netns("dns1") as ns, NameServer(ns, work) as dns:
        svc = TestService(os.path.join(work, "service"), netns=ns.name, names=[SERVICE_HOST])
        try:
            install(sb, svc, monkeypatch)
            svc.script("/rules", {"body": json.dumps(RULES)})
            url = f"https://{SERVICE_HOST}:{svc.main_port}"
            # Stopped as soon as the first refresh is done: the next is a minute (20 s of
            # real time) away.
            with start_in(ns, sb, faketime=SPEED, env={"MORROWFEN_SANDBOX_SERVER_URL": url}) as d:
                wait_until(d, lambda: guard_rules(sb) == ["Focus"], "the first refresh")
            asked = [q for q in dns.queries() if q[1] == SERVICE_HOST and q[2] == "1"]
            assert len(asked) == 1, dns.queries()
            assert [r["path"] for r in svc.requests()] == ["/rules"]
        finally:
            svc.stop()
