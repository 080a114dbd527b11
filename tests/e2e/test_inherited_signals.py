"""Signal settings handed down by whoever starts the daemon: a shell or a tool may start
the switch or the daemon with SIGCHLD ignored or signals blocked, and neither may change
what the program does."""

import signal

import pytest

from harness import message
from test_clear_domain_hosts import BOTH_FLUSHES, SECTION, USER, flushes, install_flush


def ignore(signum):
    return lambda: signal.signal(signum, signal.SIG_IGN)


def block(*signums):
    return lambda: signal.pthread_sigmask(signal.SIG_BLOCK, signums)


def ignore_and_block(signum):
    def setup():
        signal.signal(signum, signal.SIG_IGN)
        signal.pthread_sigmask(signal.SIG_BLOCK, {signum})
    return setup


@pytest.mark.parametrize("name, preexec", [
    # Ignored SIGCHLD makes the kernel reap children itself: a runner that relied on it
    # would find no child to wait for and call a successful flush a failure.
    ("SIGCHLD ignored", ignore(signal.SIGCHLD)),
    ("SIGCHLD blocked", block(signal.SIGCHLD)),
])
def test_switch_runs_its_commands_whatever_the_signal_settings(sandbox, name, preexec):
    install_flush(sandbox)
    sandbox.write_root("etc/hosts", SECTION + USER)
    result = sandbox.run("--clear-domain-hosts", preexec=preexec)
    assert result.returncode == 0, (name, result.stdout, result.stderr)
    assert [message(line) for line in result.stdout.splitlines()] == [
        "Domain hosts policy applied: 0 hostnames"], name
    assert flushes(sandbox) == BOTH_FLUSHES, name


@pytest.mark.parametrize("name, preexec", [
    ("SIGTERM ignored", ignore(signal.SIGTERM)),
    ("SIGTERM blocked", block(signal.SIGTERM)),
    ("SIGTERM ignored and blocked", ignore_and_block(signal.SIGTERM)),
])
def test_sigterm_still_ends_the_daemon(sandbox, name, preexec):
    # launchd stops the daemon with SIGTERM; one that outlived it would be killed only
    # after launchd's time-out. stop() sends SIGTERM and falls back to SIGKILL.
    with sandbox.start(preexec=preexec) as d:
        assert message(d.read_lines(1)[0]) == "started", name
        assert d.stop() == -signal.SIGTERM, name
