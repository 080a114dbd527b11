"""The agent's bundle is what its maker signed, through the whole daemon: watchdog-sandbox
checks it with the stand-in of the code signature check (the harness signs what it
installs), the launchctl stand-in runs the agent check, the test service takes the tamper
reports, and a clock that the test sets forward between ticks brings each refresh.

uid 501 owns the bundle and the folder it lies in, and does to it what such a user can,
as that user (setuid in the child before its exec); the "maker" (an updater) signs with
root's key.
"""

import hashlib
import os
import shutil
import subprocess

import pytest

from harness import AGENT_LABEL, RESTORE_DIR, FakeClock, message, tree_snapshot, wait_until
from service_support import install_bundle_apart, install_flush_tools

SPEED = 30
USER, STAFF = 501, 20
TARGET = f"gui/501/{AGENT_LABEL}"
PROGRAM = "Contents/MacOS/Morrowfen"
STRINGS = "Contents/Resources/en.lproj/Localizable.strings"


def as_user(code):
    """Runs Python `code` as uid 501; raises when it fails."""
    def drop():
        os.setgroups([])
        os.setgid(STAFF)
        os.setuid(USER)
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "FAKETIME")}
    subprocess.run(["/usr/bin/python3", "-c", code], preexec_fn=drop, env=env, check=True)


def contents(top):
    """tree_snapshot with each file's content, by its digest."""
    out = {}
    for rel, item in tree_snapshot(top).items():
        digest = None
        if item[0] == "file":
            with open(os.path.join(top, rel), "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
        out[rel] = (*item, digest)
    return out


def snapshot(top):
    """contents() with each entry's owner: a backup, which is root's, shares the rest."""
    return {rel: (*item, os.lstat(os.path.join(top, rel)).st_uid)
            for rel, item in contents(top).items()}


def give_to_user(top):
    os.lchown(top, USER, STAFF)
    for dirpath, dirnames, filenames in os.walk(top):
        for name in [*dirnames, *filenames]:
            os.lchown(os.path.join(dirpath, name), USER, STAFF)


class Run:
    """The daemon of the installation below, and what the test reads of it."""

    def __init__(self, sb, service, env=None):
        self.sb, self.service = sb, service
        self.bundle = sb.bundle()
        self.backup = os.path.join(sb.path(RESTORE_DIR), os.path.basename(self.bundle))
        self.clock = FakeClock(sb.base, SPEED)
        self.d = sb.start(faketime=self.clock, env={**service.env(), **(env or {})})
        self.seen = 0

    def queries(self):
        return sum(1 for c in self.sb.launchctl_calls() if c == ["print", TARGET])

    def ticks(self, n):
        target = self.queries() + n
        wait_until(self.d, lambda: self.queries() >= target, f"{n} more ticks")

    def first_backup(self):
        wait_until(self.d, lambda: os.path.isdir(self.backup) and
                   contents(self.backup) == contents(self.bundle) and self.queries() >= 2,
                   "the first backup")
        self.new_lines()

    def refresh(self, before=None):
        """`before` done while the daemon is stopped between ticks, then the clock set
        forward to the next refresh; waits for it and two more ticks."""
        with self.d.paused():
            if before:
                before()
            self.clock.forward(60)
        self.ticks(3)

    def new_lines(self):
        got = [message(line) for line in self.d.lines[self.seen:]]
        self.seen = len(self.d.lines)
        return got

    def reports(self):
        return sum(1 for r in self.service.requests() if r["path"] == "/devices/tamper")


@pytest.fixture
def owned(sandbox, service, monkeypatch):
    """The whole installation, with the agent's bundle and its folder uid 501's; the daemon
    runs from a bundle of its own elsewhere."""
    service.reset()
    install_flush_tools(sandbox)
    monkeypatch.setenv("WATCHDOG_SANDBOX", install_bundle_apart(sandbox, service.ca_pem()))
    sandbox.install_launchd()
    sandbox.write_state("session.json", '{"token": "t"}')
    give_to_user(os.path.dirname(sandbox.bundle()))
    return sandbox


TAMPERING = {
    "the program replaced": (
        f"import shutil; shutil.copyfile('/bin/true', {{b!r}} + '/{PROGRAM}')",
        f"file modified: {PROGRAM}"),
    "the program made non-executable": (
        f"import os; os.chmod({{b!r}} + '/{PROGRAM}', 0o644)",
        f"executable bit changed: {PROGRAM}"),
    "a resource edited": (
        f"open({{b!r}} + '/{STRINGS}', 'a').write('\"Quit\" = \"Stay\";\\n')",
        f"file modified: {STRINGS}"),
}


@pytest.mark.parametrize("what", TAMPERING)
def test_a_bundle_changed_by_its_user_is_put_back_and_never_backed_up(owned, service, what):
    """The user changes the bundle and touches its top (which used to merge the change into
    the backup): the next refresh finds it failing and says so, the one after puts the
    backup in its place, with one "restored" line and one report; the backup holds the
    signed bundle all along, and the bundle comes back as the user's."""
    sb = owned
    code, reason = TAMPERING[what]
    r = Run(sb, service)
    try:
        r.first_backup()
        signed, backup = snapshot(r.bundle), contents(r.backup)
        reports = r.reports()
        r.refresh(lambda: as_user(code.format(b=r.bundle) + f"; import os; os.utime({r.bundle!r})"))
        assert r.new_lines() == [f"backup refresh failed: {r.bundle} is not what its maker "
                                 f"signed: {reason}"]
        assert contents(r.backup) == backup
        assert r.reports() == reports

        r.refresh()
        restored = f"restored {r.bundle}"
        wait_until(r.d, lambda: restored in [message(l) for l in r.d.lines[r.seen:]], "the restore")
        r.ticks(2)
        assert r.new_lines() == [restored]
        assert r.reports() == reports + 1
        assert snapshot(r.bundle) == signed
        assert contents(r.backup) == backup

        # Checked again once, backed up again from what is now in place: nothing more.
        r.refresh()
        r.refresh()
        assert r.new_lines() == []
        assert contents(r.backup) == backup
        assert snapshot(r.bundle) == signed
        assert r.reports() == reports + 1
        assert not [n for n in os.listdir(os.path.dirname(r.bundle)) if n.startswith(".")]
    finally:
        r.d.stop()


def test_an_update_signed_by_its_maker_is_kept_and_becomes_the_backup(owned, service):
    """An updater swaps a newly signed bundle in, whose top is older than the backup's (an
    archive's times): it is kept, and the next refresh makes it the backup, which a later
    deletion then puts back."""
    sb = owned
    r = Run(sb, service)
    try:
        r.first_backup()
        apps = os.path.dirname(r.bundle)
        update = os.path.join(apps, ".update", "Morrowfen.app")

        def swap_in():
            shutil.copytree(r.bundle, update, symlinks=True)
            with open(os.path.join(update, STRINGS), "a") as f:
                f.write('"Update" = "Update";\n')
            with open(os.path.join(update, "Contents/Resources/New.strings"), "w") as f:
                f.write('"New" = "New";\n')
            os.unlink(os.path.join(update, "Contents/Resources/Current"))
            sb.sign_bundle(update)
            give_to_user(os.path.dirname(update))
            os.utime(update, ns=(1_000_000_000, 1_000_000_000))
            as_user(f"import os; os.rename({r.bundle!r}, {apps!r} + '/.old.app'); "
                    f"os.rename({update!r}, {r.bundle!r})")
            shutil.rmtree(os.path.join(apps, ".old.app"))
            os.rmdir(os.path.dirname(update))
        r.refresh(swap_in)
        updated = snapshot(r.bundle)
        wait_until(r.d, lambda: contents(r.backup) == contents(r.bundle), "the update's backup")
        assert r.new_lines() == []
        assert snapshot(r.bundle) == updated

        with r.d.paused():
            shutil.rmtree(r.bundle)
        restored = f"restored {r.bundle}"
        wait_until(r.d, lambda: restored in [message(l) for l in r.d.lines[r.seen:]], "the restore")
        assert snapshot(r.bundle) == updated
    finally:
        r.d.stop()


def test_with_the_check_off_nothing_of_it_runs(owned, service):
    """A build without a team identifier: no check is made, a changed bundle whose top was
    touched is merged into the backup as before, and nothing is put back."""
    sb = owned
    r = Run(sb, service, env={"MORROWFEN_SANDBOX_TEAM_ID": ""})
    try:
        r.first_backup()
        code, _ = TAMPERING["the program replaced"]
        r.refresh(lambda: as_user(code.format(b=r.bundle) + f"; import os; os.utime({r.bundle!r})"))
        r.refresh()
        assert r.new_lines() == []
        assert contents(r.backup) == contents(r.bundle)
        with open(os.path.join(r.backup, PROGRAM), "rb") as f, open("/bin/true", "rb") as t:
            assert f.read() == t.read()
        assert r.reports() == 0
        assert sb.signature_checks() == []
    finally:
        r.d.stop()
