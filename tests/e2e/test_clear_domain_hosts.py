"""The switch --clear-domain-hosts as a fresh process: the section goes, the DNS cache is
flushed through the stand-ins at ROOT/usr/bin, and the exit status tells the outcome."""

import fcntl
import os
import shutil
import subprocess
import tempfile

import pytest

from harness import message

USER = "127.0.0.1\tlocalhost\n::1\tlocalhost\n"
SECTION = ("# BEGIN MORROWFEN DOMAINS\n0.0.0.0 blocked.example\n:: blocked.example\n"
           "# END MORROWFEN DOMAINS\n")
BOTH_FLUSHES = ["dscacheutil -flushcache", "killall -HUP mDNSResponder"]


def install_flush(sb, failing=()):
    """Places the flush stand-in as both programs; those named in failing exit 3."""
    standin = os.environ.get("FLUSH_STANDIN")
    if not standin:
        pytest.skip("FLUSH_STANDIN (the flush stand-in program) not set")
    os.makedirs(sb.path("/usr/bin"), exist_ok=True)
    for name in ("dscacheutil", "killall"):
        shutil.copy(standin, sb.path("/usr/bin/" + name))
        if name in failing:
            sb.write_root("flush-fail-" + name, "3\n")


def flushes(sb):
    try:
        with open(sb.path("/flush.log")) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def hosts(sb):
    with open(sb.path("/etc/hosts")) as f:
        return f.read()


def messages(result):
    return [message(line) for line in result.stdout.splitlines()]


def leftovers(sb):
    return [n for n in os.listdir(sb.path("/etc")) if n.startswith(".morrowfen-")]


def test_section_is_removed_flushed_and_logged(sandbox):
    install_flush(sandbox)
    sandbox.write_root("etc/hosts", "10.0.0.1 nas\n" + SECTION + USER, mode=0o644)
    result = sandbox.run("--clear-domain-hosts")
    assert result.returncode == 0, result.stdout + result.stderr
    assert messages(result) == ["Domain hosts policy applied: 0 hostnames"]
    assert result.stderr == ""
    assert hosts(sandbox) == "10.0.0.1 nas\n" + USER
    assert os.stat(sandbox.path("/etc/hosts")).st_mode & 0o7777 == 0o644
    assert flushes(sandbox) == BOTH_FLUSHES
    assert leftovers(sandbox) == []


def test_without_section_nothing_is_done_or_logged(sandbox):
    install_flush(sandbox)
    result = sandbox.run("--clear-domain-hosts")
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert hosts(sandbox) == USER
    assert flushes(sandbox) == []
    assert os.path.exists(sandbox.path("/etc/hosts.morrowfen-lock"))


def test_lock_held_by_another_process_fails_at_once(sandbox):
    install_flush(sandbox)
    sandbox.write_root("etc/hosts", USER + SECTION)
    fd = os.open(sandbox.path("/etc/hosts.morrowfen-lock"), os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        result = sandbox.run("--clear-domain-hosts")
    finally:
        os.close(fd)
    assert result.returncode == 1
    [line] = messages(result)
    assert line.startswith("Domain hosts policy failed: "), line
    assert hosts(sandbox) == USER + SECTION
    assert flushes(sandbox) == []


@pytest.mark.parametrize("failing, ran", [
    ("dscacheutil", BOTH_FLUSHES[:1]),
    ("killall", BOTH_FLUSHES),
    ("missing", []),
])
def test_failing_flush_fails_the_run_but_the_section_is_gone(sandbox, failing, ran):
    if failing == "missing":
        pass  # no stand-ins at all: the flush programs cannot be started
    else:
        install_flush(sandbox, failing=(failing,))
    sandbox.write_root("etc/hosts", USER + SECTION)
    result = sandbox.run("--clear-domain-hosts")
    assert result.returncode == 1, failing
    [line] = messages(result)
    assert line.startswith("Domain hosts policy failed: "), (failing, line)
    assert hosts(sandbox) == USER, failing
    assert flushes(sandbox) == ran, failing


def test_malformed_section_is_refused_and_left_alone(sandbox):
    install_flush(sandbox)
    content = USER + "# BEGIN MORROWFEN DOMAINS\n0.0.0.0 blocked.example\n"
    sandbox.write_root("etc/hosts", content)
    result = sandbox.run("--clear-domain-hosts")
    assert result.returncode == 1
    assert messages(result) == [
        "Domain hosts policy failed: Malformed Morrowfen hosts section; leaving file unchanged"]
    assert hosts(sandbox) == content
    assert flushes(sandbox) == []


def _in_private_etc(exe, etc, args):
    """Runs the shipped daemon with a copy of /etc mounted over /etc in a private mount
    namespace, so its built-in /etc/hosts is a scratch file."""
    script = ('mount --make-rprivate / && mount --bind "$1" /etc && shift && exec "$@"')
    return subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", etc, exe, *args],
                          capture_output=True, text=True, timeout=60)


def test_shipped_daemon_clears_its_built_in_hosts_file():
    """The real executable on this machine's /etc/hosts, seen only inside a namespace.
    Linux has no dscacheutil, so a removal ends in a failed flush (status 1), exactly as
    on any system without the macOS flush tools; a file without section is left alone."""
    if os.geteuid() != 0 or subprocess.run(["unshare", "-m", "true"]).returncode != 0:
        pytest.skip("mount namespaces not permitted here")
    exe = os.path.join(os.path.dirname(os.environ["WATCHDOG_SANDBOX"]), "watchdog")
    if not os.path.exists(exe):
        pytest.skip("the shipped watchdog was not built")
    etc = tempfile.mkdtemp(prefix="watchdog-etc-")
    try:
        subprocess.run(["cp", "-a", "/etc/.", etc], check=True)
        os.chmod(etc, 0o755)
        with open(os.path.join(etc, "hosts"), "w") as f:
            f.write(USER)
        clean = _in_private_etc(exe, etc, ["--clear-domain-hosts"])
        assert (clean.returncode, clean.stdout, clean.stderr) == (0, "", "")
        assert os.path.exists(os.path.join(etc, "hosts.morrowfen-lock"))

        with open(os.path.join(etc, "hosts"), "w") as f:
            f.write(USER + SECTION)
        removed = _in_private_etc(exe, etc, ["--clear-domain-hosts"])
        assert removed.returncode == 1, removed.stdout + removed.stderr
        [line] = [message(x) for x in removed.stdout.splitlines()]
        assert line.startswith("Domain hosts policy failed: "), line
        with open(os.path.join(etc, "hosts")) as f:
            assert f.read() == USER
        assert not [n for n in os.listdir(etc) if n.startswith(".morrowfen-")]
    finally:
        shutil.rmtree(etc, ignore_errors=True)
    with open("/etc/hosts") as f:
        assert "MORROWFEN" not in f.read()
