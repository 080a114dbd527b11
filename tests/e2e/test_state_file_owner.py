"""The user state files count only as the console user's own: whatever a name in their
state directory leads to (a symbolic or hard link to a file only root may read), the daemon
reads nothing of a file that is not a regular file of theirs. Its content never reaches the
service, and the guard says the same whatever such a file holds, so it tells the user
nothing of it either."""

import json
import os
import time

import pytest

from harness import message
from service_support import header

GUARD = "/Library/Application Support/Morrowfen/guard.json"
SECRET = "root-only-secret"


def root_only(sb, name, content):
    """A file of root's that nobody else may read, outside the user's reach."""
    path = os.path.join(sb.base, "root-only", name)
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    with open(path, "w") as f:
        f.write(content)
    os.chmod(path, 0o600)
    return path


def planted(sb, name, target, how):
    """Puts `target` under the state file's name the way the user could."""
    link = os.path.join(sb.state_dir(), name)
    os.makedirs(os.path.dirname(link), exist_ok=True)
    if how == "symbolic link":
        os.symlink(target, link)
    else:  # on macOS any user may hard-link a file of root's on the same volume
        os.link(target, link)


def first_guard(sb, service):
    """Runs the daemon until it has written the guard; answers (guard text, log messages)."""
    guard = sb.path(GUARD)
    with sb.start(env=service.env(), faketime="+0 x10") as d:
        deadline = time.monotonic() + 60
        while not os.path.exists(guard) and time.monotonic() < deadline:
            d.collect(0.05)
        d.collect(0.2)
    text = open(guard).read() if os.path.exists(guard) else None
    return text, [message(line) for line in d.lines]


def reason(text):
    doc = json.loads(text)
    return doc.get("reason"), doc.get("anyRuleActive")


@pytest.mark.parametrize("how", ["symbolic link", "hard link"])
def test_session_of_roots_never_reaches_the_service_and_the_guard_tells_nothing(
        bundled, service, how):
    sb = bundled
    sb.install_launchd()
    # What root's file holds makes no difference: a truthy token, a falsy one, no JSON.
    guards = set()
    for i, content in enumerate((json.dumps({"token": SECRET}), json.dumps({"token": ""}),
                                 "not json " + SECRET)):
        for name in ("session.json", "device.json"):
            path = os.path.join(sb.state_dir(), name)
            if os.path.lexists(path):
                os.unlink(path)
        planted(sb, "session.json", root_only(sb, f"session{i}", content), how)
        planted(sb, "device.json",
                root_only(sb, f"device{i}", json.dumps({"device_id": SECRET})), how)
        if os.path.exists(sb.path(GUARD)):
            os.unlink(sb.path(GUARD))
        text, msgs = first_guard(sb, service)
        assert text is not None, (how, content, msgs)
        guards.add(reason(text))
        assert service.requests() == [], (how, content)
    assert guards == {("not logged in", False)}, (how, guards)


def test_device_id_of_roots_is_not_sent_beside_the_users_own_session(bundled, service):
    sb = bundled
    sb.install_launchd()
    sb.write_state("session.json", json.dumps({"token": "ann-token"}))
    planted(sb, "device.json", root_only(sb, "device", json.dumps({"device_id": SECRET})),
            "symbolic link")
    text, msgs = first_guard(sb, service)
    reqs = service.requests()
    assert len(reqs) == 1, (reqs, msgs)
    assert header(reqs[0], "Authorization") == "Bearer ann-token"
    assert header(reqs[0], "X-Device-Id") is None
    assert all(SECRET not in json.dumps([r["headers"], r["body"].decode(errors="replace")])
               for r in reqs)


def test_state_file_of_another_user_counts_as_absent(bundled, service):
    """A regular file in the user's directory that belongs to someone else (root put it
    there, or it came along from another account) is not the user's session either."""
    sb = bundled
    sb.install_launchd()
    path = sb.write_state("session.json", json.dumps({"token": SECRET}))
    os.chown(path, 0, 0)
    text, msgs = first_guard(sb, service)
    assert reason(text) == ("not logged in", False), msgs
    assert service.requests() == []
