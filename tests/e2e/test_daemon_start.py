"""Start of the daemon: the switch, the root check and the first log line."""

import datetime
import os
import subprocess
import time

import pytest

from harness import LOG_LINE, message

REFUSAL = "watchdog must run as root\n"
SYS_CLOCK_NANOSLEEP = 230  # x86_64; glibc's nanosleep is clock_nanosleep


def test_not_root_without_switch_is_refused_on_stderr_only(sandbox):
    result = sandbox.run(as_user=65534)
    assert result.returncode == 1
    assert result.stderr == REFUSAL
    assert result.stdout == ""


@pytest.mark.parametrize("args", [
    ["--clear-domain-hosts=1"],
    ["--clear-domain-hostsx"],
    ["-clear-domain-hosts"],
    ["--CLEAR-DOMAIN-HOSTS"],
    [" --clear-domain-hosts"],
])
def test_near_misses_of_the_switch_start_the_daemon(sandbox, args):
    # Not the switch, so the root check applies: as nobody, the refusal shows that the
    # daemon took the normal path; as root, it starts.
    refused = sandbox.run(*args, as_user=65534)
    assert (refused.returncode, refused.stderr, refused.stdout) == (1, REFUSAL, ""), args
    with sandbox.start(*args) as d:
        assert message(d.read_lines(1)[0]) == "started", args


def test_program_name_is_not_examined_for_the_switch(sandbox):
    with sandbox.start(argv0="--clear-domain-hosts") as d:
        assert message(d.read_lines(1)[0]) == "started"


@pytest.mark.parametrize("args", [
    ["--clear-domain-hosts"],
    ["first", "--clear-domain-hosts", "third"],
    ["--clear-domain-hosts", "--clear-domain-hosts"],
])
def test_switch_anywhere_clears_and_exits_without_starting(sandbox, args):
    # No section in the hosts file: nothing to remove, nothing logged, status 0.
    before = open(sandbox.path("/etc/hosts")).read()
    result = sandbox.run(*args)
    assert result.returncode == 0, (args, result.stdout, result.stderr)
    assert result.stdout == "", args
    assert result.stderr == "", args
    assert open(sandbox.path("/etc/hosts")).read() == before, args


def test_switch_without_root_is_not_refused(sandbox):
    # The root check never runs; the clearing itself fails without the rights it needs.
    result = sandbox.run("x", "--clear-domain-hosts", as_user=65534)
    assert result.returncode == 1
    assert "watchdog must run as root" not in result.stderr
    assert [message(l) for l in result.stdout.splitlines()][-1].startswith(
        "Domain hosts policy failed: ")


def test_first_line_is_started_stamped_with_local_time(sandbox):
    # A zone three hours east of UTC without daylight saving, so that a stamp in UTC or
    # in the machine's own zone cannot pass by accident.
    zone = datetime.timezone(datetime.timedelta(hours=3))
    before = int(time.time())
    with sandbox.start(env={"TZ": "XYZ-3"}) as d:
        lines = d.read_lines(1)
        after = int(time.time()) + 1
    assert lines, "no output"
    m = LOG_LINE.match(lines[0])
    assert m, lines[0]
    assert m.group(2) == "started"
    allowed = {datetime.datetime.fromtimestamp(t, zone).strftime("%Y-%m-%d %H:%M:%S")
               for t in range(before, after + 1)}
    assert m.group(1) in allowed, (lines[0], sorted(allowed))


def test_runs_on_until_stopped_and_handles_no_signal(sandbox):
    # Dozens of ticks under a fast clock: still running, "started" only once, nothing on
    # stderr; SIGTERM (launchd's stop) then ends it by the signal's default action.
    with sandbox.start(faketime="+0 x200") as d:
        d.collect(2)
        assert d.alive()
        status = d.stop()
    assert status == -15
    assert [message(l) for l in d.lines].count("started") == 1
    assert d.stderr == ""


def _broken_pipe():
    """A pipe's write end whose read end is already closed: writes give EPIPE (or
    SIGPIPE to a process that does not ignore it)."""
    r, w = os.pipe()
    os.close(r)
    return w


def test_closed_standard_output_does_not_kill_the_switch(sandbox):
    # A section to remove makes the run log (applied, or failed for want of the flush
    # tools); that line meets the broken pipe and is dropped. Killed by SIGPIPE it would
    # end with -13 instead of its answer.
    sandbox.write_root("etc/hosts", "127.0.0.1\tlocalhost\n# BEGIN MORROWFEN DOMAINS\n"
                       "0.0.0.0 a.example\n:: a.example\n# END MORROWFEN DOMAINS\n")
    w = _broken_pipe()
    exe, cmd = sandbox.command(["--clear-domain-hosts"])
    try:
        proc = subprocess.run(cmd, executable=exe, env=sandbox.env(), stdin=subprocess.DEVNULL,
                              stdout=w, stderr=subprocess.PIPE, timeout=60)
    finally:
        os.close(w)
    assert proc.returncode in (0, 1), proc.returncode
    assert "MORROWFEN" not in open(sandbox.path("/etc/hosts")).read()


def test_closed_standard_output_does_not_kill_the_daemon(sandbox):
    # "started" is written before the first tick's sleep; once the daemon sleeps in
    # clock_nanosleep, the write has met the broken pipe and the daemon has survived it.
    w = _broken_pipe()
    exe, cmd = sandbox.command([])
    try:
        proc = subprocess.Popen(cmd, executable=exe, env=sandbox.env(), stdin=subprocess.DEVNULL,
                                stdout=w, stderr=subprocess.DEVNULL)
    finally:
        os.close(w)
    try:
        sleeping = False
        while proc.poll() is None and not sleeping:
            try:
                with open(f"/proc/{proc.pid}/syscall") as f:
                    sleeping = f.read().split()[0] == str(SYS_CLOCK_NANOSLEEP)
            except (OSError, IndexError):
                pass
            time.sleep(0.01)
        assert proc.poll() is None, f"daemon ended with {proc.returncode}"
    finally:
        proc.kill()
        proc.wait()


@pytest.mark.parametrize("args", [[], ["--clear-domain-hosts=1"], ["a", "b"]])
def test_shipped_daemon_refuses_without_root(args):
    # The shipped binary itself, not the sandbox build: without root and without the
    # switch it must stop at the refusal, before it could touch anything of this machine.
    exe = os.path.join(os.path.dirname(os.environ["WATCHDOG_SANDBOX"]), "watchdog")
    if not os.path.exists(exe):
        pytest.skip("the shipped watchdog was not built")
    result = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                             exe, *args], stdin=subprocess.DEVNULL, capture_output=True,
                            text=True, timeout=30)
    assert (result.returncode, result.stderr, result.stdout) == (1, REFUSAL, ""), args
