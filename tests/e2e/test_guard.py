"""Guard publication through the whole daemon: watchdog-sandbox installed in a bundle
layout whose cacert.pem is the test CA, talking to the local HTTPS test service."""

import calendar
import json
import os
import time

import pytest

# The service and bundled fixtures come from conftest.py.
from harness import message
from service_support import header

GUARD = "/Library/Application Support/Morrowfen/guard.json"
STALE = "guard refresh failed (leaving previous state to go stale): "
FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


def frozen_second():
    """A whole second near now, as FAKETIME (frozen, UTC) and as epoch seconds."""
    t = int(time.time())
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(t)), t


def refresh_once(sb, service, until, frozen=None, guard_has=None):
    """Runs the daemon until a log line matches `until` (a regex) or, with until None,
    until the guard file appears; with guard_has, also until the guard holds that text.
    Answers (log messages, guard text or None)."""
    env = dict(service.env())
    faketime = None
    if frozen:
        env["TZ"] = "UTC"
        faketime = frozen
    guard = sb.path(GUARD)
    with sb.start(env=env, faketime=faketime) as d:
        if until:
            d.wait_for_line(until, timeout=60)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if until is None and not os.path.exists(guard):
                d.collect(0.05)
            elif guard_has and guard_has not in _read(guard):
                d.collect(0.05)
            else:
                break
    msgs = [message(l) for l in d.lines]
    text = open(guard).read() if os.path.exists(guard) else None
    return msgs, text


def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def stamps(sb, t):
    return (f', "updatedAt": {t}.0, "ttlSeconds": 60, "watchdogVersion": "9.9.9", '
            f'"watchdogExecutable": "{sb.exe}"}}')


RULES = {"rules": [
    {"name": "Focus", "activeNow": True, "effectiveBlockedDomains": ["news.example.org"]},
    {"activeNow": 1, "effectiveBlockedDomains": ["video.example.net"]},
    {"name": "Off", "activeNow": False, "effectiveBlockedDomains": ["games.example.com"]},
    {"name": "caf\u00e9", "activeNow": True},
]}


@pytest.mark.parametrize("case", [
    {"id": "not logged in", "session": None, "answer": None,
     "lead": '{"anyRuleActive": false, "reason": "not logged in"'},
    {"id": "401", "session": '{"token": "t"}', "answer": {"status": 401},
     "lead": '{"anyRuleActive": false, "reason": "session rejected"'},
    {"id": "403", "session": '{"token": "t"}', "answer": {"status": 403},
     "lead": '{"anyRuleActive": false, "reason": "session rejected"'},
    {"id": "fetched", "session": '{"token": "t"}', "answer": {"body": json.dumps(RULES)},
     "lead": '{"anyRuleActive": true, "activeRules": ["Focus", null, "caf\\u00e9"]'},
    {"id": "no rules", "session": '{"token": "t"}', "answer": {"body": "{}"},
     "lead": '{"anyRuleActive": false, "activeRules": []'},
], ids=lambda c: c["id"])
def test_each_guard_variant_is_written_byte_for_byte(bundled, service, case):
    if case["session"] is not None:
        bundled.write_state("session.json", case["session"])
    if case["answer"] is not None:
        service.script("/rules", case["answer"])
    frozen, t = frozen_second()
    msgs, text = refresh_once(bundled, service, None, frozen=frozen)
    assert text == case["lead"] + stamps(bundled, t), (case["id"], msgs)
    mode = os.stat(bundled.path(GUARD)).st_mode & 0o7777
    assert mode == 0o644, case["id"]
    assert not any(m and m.startswith("guard refresh failed") for m in msgs), msgs


@pytest.mark.parametrize("case", [
    {"id": "503 and its reason", "answer": {"status": 503, "reason": "Down For Tea"},
     "line": STALE + "HTTP 503 Down For Tea"},
    {"id": "redirect to another origin",
     "answer": lambda svc: {"status": 302, "headers": [["Location", svc.other_base + "/rules"]]},
     "line": STALE + "HTTP 302 Found"},
    {"id": "body not a rules body", "answer": {"body": '{"rules": null}'},
     "line": STALE + "answer member rules is not an array"},
], ids=lambda c: c["id"])
def test_failed_refresh_leaves_the_guard_untouched(bundled, service, case):
    bundled.write_state("session.json", '{"token": "t"}')
    old = '{"anyRuleActive": true, "old": 1}'
    bundled.write_root(GUARD.lstrip("/"), old)
    answer = case["answer"](service) if callable(case["answer"]) else case["answer"]
    service.script("/rules", answer)
    msgs, text = refresh_once(bundled, service, "guard refresh failed")
    assert text == old, case["id"]
    assert case["line"] in msgs, (case["id"], msgs)
    # The failure line comes after whatever the hosts policy logged. (The tick goes on
    # after it, and the daemon is stopped only once the line was seen: the agent check
    # may have logged more by then.)
    policy = [i for i, m in enumerate(msgs) if m and m.startswith("Domain hosts policy")]
    assert all(i < msgs.index(case["line"]) for i in policy), msgs
    assert all(r["origin"] == "main" for r in service.requests()), case["id"]


def test_hosts_section_follows_the_active_rules_and_is_cleared_on_rejection(bundled, service):
    bundled.write_state("session.json", '{"token": "t"}')
    hosts = bundled.path("/etc/hosts")
    for status in (401, 403):
        service.script("/rules", {"body": json.dumps(RULES)})
        refresh_once(bundled, service, "Domain hosts policy applied: 2 hostnames")
        text = open(hosts).read()
        assert "news.example.org" in text and "video.example.net" in text, text
        assert "games.example.com" not in text, text
        # A new process has no lease; a rejection clears at once all the same.
        service.script("/rules", {"status": status})
        msgs, guard = refresh_once(bundled, service, "Domain hosts policy applied: 0 hostnames",
                                   guard_has="session rejected")
        assert "news.example.org" not in open(hosts).read(), status
        assert '"reason": "session rejected"' in (guard or ""), (status, msgs)


@pytest.mark.parametrize("device,sent", [
    (None, None),
    ('{"device_id": ""}', None),
    ('{"device_id": 0}', None),
    ('{"device_id": 12345}', "12345"),
    ('{"device_id": "mac-1"}', "mac-1"),
])
def test_device_header_is_sent_only_for_a_truthy_device_id(bundled, service, device, sent):
    bundled.write_state("session.json", '{"token": "tok"}')
    if device is not None:
        bundled.write_state("device.json", device)
    refresh_once(bundled, service, None)
    reqs = service.requests()
    assert len(reqs) == 1, device
    assert header(reqs[0], "Authorization") == "Bearer tok", device
    assert header(reqs[0], "X-Device-Id") == sent, device
    names = [k for k, _ in reqs[0]["headers"]]
    if sent is not None:
        assert names.index("Authorization") < names.index("X-Device-Id"), names


def test_token_with_a_line_feed_sends_nothing(bundled, service):
    bundled.write_state("session.json", '{"token": "abc\\ndef"}')
    msgs, text = refresh_once(bundled, service, "guard refresh failed")
    assert text is None
    assert service.requests() == []
    line = next(m for m in msgs if m and m.startswith(STALE))
    assert "Authorization" in line and "abc" not in line, line


def test_without_the_test_ca_in_the_bundle_verification_fails(bundled, service):
    # Still an installed package, but without cacert.pem: the system's set is trusted.
    contents = os.path.dirname(os.path.dirname(bundled.exe))
    os.unlink(os.path.join(contents, "Resources", "cacert.pem"))
    bundled.write_state("session.json", '{"token": "t"}')
    msgs, text = refresh_once(bundled, service, "guard refresh failed")
    assert text is None
    line = next(m for m in msgs if m and m.startswith(STALE))
    assert "certificate" in line, line
    assert service.requests() == []
