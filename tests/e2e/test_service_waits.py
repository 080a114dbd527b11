"""How long the daemon waits on the service: HTTP_TIMEOUT bounds each single wait for data,
and the call as a whole has its deadline (30 s). A slow but moving answer or handshake must
be read to its end when it ends within the deadline; a silence longer than the bound, or a
call that moves but takes longer than the deadline, must fail the refresh. (An answer paced
past the deadline after the handshake, with the agent check going on meanwhile: see
test_network_holds.py.)

These run on the real clock (a paced answer is paced in real seconds by the test service),
so each case takes a little longer than its pauses; the cases are few on purpose."""

import json
import os
import time

import pytest

from harness import message

# The service and bundled fixtures come from conftest.py.
GUARD = "/Library/Application Support/Morrowfen/guard.json"
FAILED = "guard refresh failed (leaving previous state to go stale): "
RULES = {"rules": [{"name": "Focus", "activeNow": True,
                    "effectiveBlockedDomains": ["news.example.org"]}]}


def first_refresh(sb, service, timeout=90):
    """Runs the daemon until its first guard refresh has either written the guard or
    failed; answers (log messages, guard text or None)."""
    guard = sb.path(GUARD)
    with sb.start(env=service.env()) as d:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and not os.path.exists(guard):
            if any(m and m.startswith(FAILED) for m in map(message, d.collect(0.1))):
                break
    msgs = [message(l) for l in d.lines]
    text = open(guard).read() if os.path.exists(guard) else None
    return msgs, text


@pytest.mark.parametrize("case", [
    # 15 s to get the first five bytes of the status line: far below any average speed,
    # yet no wait is longer than 3 s.
    {"id": "status line trickled one byte every 3 s",
     "answer": {"body": json.dumps(RULES), "trickle": 3, "trickle_bytes": 5}, "ok": True},
    # 12 s to finish the handshake, each wait 6 s.
    {"id": "handshake answered in two parts 6 s apart", "handshake": (6, 6),
     "answer": {"body": json.dumps(RULES)}, "ok": True},
    # Each wait 8 s, but the handshake as a whole would take 40 s: past the call's
    # deadline (30 s), before any request went out.
    {"id": "handshake paced in five parts 8 s apart", "handshake": (8, 8, 8, 8, 8),
     "answer": {"body": json.dumps(RULES)}, "ok": False, "requests": []},
    {"id": "silence of 11 s between headers and body",
     "answer": {"body": json.dumps(RULES), "body_delay": 11}, "ok": False},
], ids=lambda c: c["id"])
def test_each_wait_is_bounded_not_the_exchange(bundled, service, case):
    bundled.write_state("session.json", '{"token": "t"}')
    if "handshake" in case:
        service.hold_handshake(*case["handshake"])
    service.script("/rules", case["answer"])
    msgs, text = first_refresh(bundled, service)
    failures = [m for m in msgs if m and m.startswith(FAILED)]
    if case["ok"]:
        assert failures == [], case["id"]
        assert text is not None and '"activeRules": ["Focus"]' in text, (case["id"], msgs)
    else:
        assert text is None, case["id"]
        assert len(failures) == 1 and "time" in failures[0].lower(), (case["id"], failures)
    assert [r["path"] for r in service.requests()] == case.get("requests", ["/rules"]), case["id"]
