"""docs/sandbox.md's walk through the sandbox, run as a reader runs it: scripts/sandbox's
runner at --speed 60, and in one shell, from a directory that holds the sandbox at
build/sandbox as the repository does, each ```sh block of the walk pasted in turn; after each
one, the log lines the page shows after it must come from the daemon.

The page is read afresh every run, so a step added to it, or a command or log line changed
there, is checked with no change here."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from harness import (Daemon, _remove_faketime_leftovers, launchctl_standin, message,
                     run_promptly, sandbox_executable)

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "service_support.py")
PAGE = os.path.join(HERE, "..", "..", "docs", "sandbox.md")
SECTION = "A walk through it"
# Where the walk's commands expect the sandbox, relative to the directory they run from.
SANDBOX_AT = os.path.join("build", "sandbox")
# The page's stand-in for the repository's path in the log lines it shows.
REPOSITORY = "\u2026"
SPEED = 60
# Only ends a hung run: every wait below ends at the event it waits for.
BOUND = 120
# What the sandbox logs once it is up, before a reader pastes anything.
READY = r"watchdog: Domain hosts policy applied: 3 hostnames$"
FENCE = re.compile(r"^```(\S*)\s*$")


class Step:
    def __init__(self, command):
        self.command = command
        self.expected = None  # the messages of the log block that follows, or None

    def __repr__(self):
        return f"Step({self.command!r}, {self.expected!r})"


def fenced_blocks(text):
    """[(info string, body)] of the fenced code blocks, in order."""
    blocks, info, body = [], None, []
    for line in text.splitlines():
        m = FENCE.match(line)
        if info is None:
            if m:
                info, body = m.group(1), []
        elif m and not m.group(1):
            blocks.append((info, "\n".join(body)))
            info = None
        else:
            body.append(line)
    if info is not None:
        raise ValueError(f"a ```{info} block is never closed")
    return blocks


def walk_steps(text, section=SECTION):
    """The steps of the section headed `## {section}` (up to the next heading of its level):
    each ```sh block is one step, to be pasted whole; a plain ``` block right after it (with
    no other ```sh block between) holds the log lines a run printed, "[time] watchdog:
    message". Blocks in other languages are not steps. A log block that follows no command,
    or a line in it that is no log line, is an error in the page."""
    m = re.search(rf"^## {re.escape(section)}[ \t]*$(.*?)(?=^## |\Z)", text, re.M | re.S)
    if not m:
        raise ValueError(f"no section '## {section}'")
    steps = []
    for info, body in fenced_blocks(m.group(1)):
        if info == "sh":
            steps.append(Step(body))
        elif info == "":
            if not steps or steps[-1].expected is not None:
                raise ValueError(f"a log block that follows no command:\n{body}")
            messages = [message(line) for line in body.splitlines() if line.strip()]
            if None in messages:
                raise ValueError(f"not a log line in the block after "
                                 f"{steps[-1].command!r}:\n{body}")
            steps[-1].expected = messages
    return steps


def wanted(messages, repository):
    """What a step's log block asks of the log after its command: its messages with the
    page's stand-in for the repository replaced, each that repeats counted once, at its
    first place, to come in that order, other lines allowed between them. How often a
    message repeats depends on timing (a refresh that fails while the service is stopped
    is logged once for each refresh the stop spans, and at --speed 60 a few hundredths of a
    second of load move one in or out), so no count is checked."""
    return list(dict.fromkeys(m.replace(REPOSITORY, repository) for m in messages))


def found_in_order(want, lines):
    """How many of `want` appear, in that order, among the messages of `lines`."""
    i = 0
    for line in lines:
        if i < len(want) and message(line) == want[i]:
            i += 1
    return i


def test_the_walk_through_parses_into_commands_and_the_lines_after_them():
    page = "\n".join([
        "# Title", "## A walk through it", "Intro.", "```sh", "a one", "a two", "```",
        "```", "[2026-01-01 00:00:00] watchdog: first \u2026/x", "",
        "[2026-01-01 00:00:01] watchdog: first \u2026/x", "```",
        "```json", "{}", "```", "```sh", "b", "```", "```sh", "c", "```",
        "```", "[2026-01-01 00:00:02] watchdog: last", "```",
        "## Later", "```sh", "not a step", "```"])
    steps = walk_steps(page)
    got = [(s.command, s.expected) for s in steps]
    assert got == [("a one\na two", ["first \u2026/x", "first \u2026/x"]),
                   ("b", None), ("c", ["last"])], page
    assert wanted(steps[0].expected, "/r") == ["first /r/x"], steps[0]
    for broken in ("## A walk through it\n```\n[2026-01-01 00:00:00] watchdog: x\n```\n",
                   "## A walk through it\n```sh\na\n```\n```\nplain words\n```\n",
                   "## A walk through it\n```sh\na\n```\n"
                   "```\n[2026-01-01 00:00:00] watchdog: x\n```\n"
                   "```\n[2026-01-01 00:00:00] watchdog: y\n```\n",
                   "## A walk through it\n```sh\na\n",
                   "## Another section\n```sh\na\n```\n"):
        try:
            walk_steps(broken)
        except ValueError:
            continue
        pytest.fail(f"a broken walk-through parsed: {broken!r}")


def test_the_page_has_a_walk_through():
    with open(PAGE, encoding="utf-8") as f:
        steps = walk_steps(f.read())
    assert steps and any(s.expected for s in steps), steps


def alive(pid):
    """Whether the process is there and not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class Walk:
    """The sandbox's daemon and the reader's shell."""

    def __init__(self, scratch, daemon, err_path):
        self.scratch, self.d, self.err_path = scratch, daemon, err_path
        self.control = os.path.join(scratch, "walk-control")
        os.makedirs(self.control)
        self.shell_out = os.path.join(self.control, "shell-output")
        self.failed = os.path.join(self.control, "failed-commands")
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("LD_PRELOAD", "FAKETIME", "MORROWFEN_"))}
        out = open(self.shell_out, "w")
        # One shell for the whole walk, as a reader's second terminal: what one block sets
        # (an exported variable) holds for the next. It runs ahead of other work like the
        # daemon does, since the launchctl stand-in it may run takes a lock the daemon's own
        # calls wait for within their (at this speed tiny) bound.
        self.shell = subprocess.Popen(["/bin/bash", "--noprofile", "--norc", "-s"],
                                      stdin=subprocess.PIPE, stdout=out, stderr=out,
                                      cwd=scratch, env=env, preexec_fn=run_promptly)
        out.close()
        # Every command of a block that fails is noted, not only the block's last one.
        self._send(f"trap 'printf \"%s\\n\" \"$BASH_COMMAND\" >> {self.failed}' ERR\n")
        self.n = 0

    def _send(self, text):
        self.shell.stdin.write(text.encode())
        self.shell.stdin.flush()

    def tail(self, since=0):
        lines = self.d.lines[since:]
        shown = "\n".join(lines[-40:])
        with open(self.shell_out, errors="replace") as f:
            shell = f.read()[-3000:]
        with open(self.err_path, errors="replace") as f:
            err = f.read()[-2000:]
        return (f"\n--- daemon log since the command ({len(lines)} lines, last 40) ---\n"
                f"{shown}\n--- the shell's output ---\n{shell}"
                f"\n--- the runner's standard error ---\n{err}")

    def wait(self, ready, deadline):
        """Reads the log (so that the daemon never blocks on a full pipe) until ready();
        False when the deadline passed or the daemon ended first."""
        while not ready():
            if time.monotonic() > deadline:
                return False
            if not self.d.alive():
                self.d.collect(1)  # what it wrote before it ended is still in the pipe
                return ready()
            self.d.collect(0.02)
        return True

    def run(self, step):
        self.n += 1
        done = os.path.join(self.control, f"done.{self.n}")
        self.d.collect(0.02)  # lines already logged belong to the steps before
        start = len(self.d.lines)
        # Braces keep what the block sets in this shell; its standard input is not the rest
        # of the walk.
        self._send(f"{{\n{step.command}\n}} </dev/null\n"
                   f"printf '%s\\n' \"$?\" > {done}.tmp; mv -f {done}.tmp {done}\n")
        deadline = time.monotonic() + BOUND
        self.wait(lambda: os.path.exists(done) or self.shell.poll() is not None, deadline)
        failed = open(self.failed).read() if os.path.exists(self.failed) else ""
        status = open(done).read().strip() if os.path.exists(done) else "did not finish"
        assert status == "0" and not failed, (
            f"step {self.n}, {step.command!r}: status {status}; failed: {failed!r}"
            f"{self.tail(start)}")
        if step.expected is None:
            return
        want = wanted(step.expected, self.scratch)
        ok = self.wait(lambda: found_in_order(want, self.d.lines[start:]) == len(want),
                       time.monotonic() + BOUND)
        if not ok:
            missing = want[found_in_order(want, self.d.lines[start:]):]
            raise AssertionError(
                f"step {self.n}, {step.command!r}: the log after it lacks, in order, "
                f"{missing!r} (of {want!r}){self.tail(start)}")

    def close(self):
        self.shell.stdin.close()  # the end of its input ends the shell
        try:
            self.shell.wait(timeout=BOUND)
        except subprocess.TimeoutExpired:
            self.shell.kill()
            self.shell.wait()


def test_every_command_of_the_walk_through_gives_the_lines_it_shows():
    if os.geteuid() != 0:
        pytest.skip("the sandbox gives the console to uid 501, which needs root")
    with open(PAGE, encoding="utf-8") as f:
        steps = walk_steps(f.read())
    assert steps, PAGE
    # The directory the commands run from stands for the repository; the sandbox lies at
    # build/sandbox in it, where the page's commands and log lines have it, and no
    # developer's own build/sandbox is touched.
    scratch = tempfile.mkdtemp(prefix="watchdog-walk-")
    os.chmod(scratch, 0o755)  # ann (uid 501) reaches her home inside the sandbox
    base = os.path.join(scratch, SANDBOX_AT)
    os.makedirs(os.path.dirname(base), mode=0o755)
    service, walk = None, None
    # Standard error goes to a file: a service left behind would hold a pipe open for ever.
    err_path = os.path.join(scratch, "runner-stderr")
    err = open(err_path, "w")
    # scripts/sandbox's runner, ahead of the machine's other work like the daemon and the
    # service it starts (they inherit it): at this speed the daemon's two-second bounds
    # are 33 ms.
    proc = subprocess.Popen(["/usr/bin/python3", RUNNER, base, sandbox_executable(),
                             launchctl_standin(), "--speed", str(SPEED)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err,
                            preexec_fn=run_promptly)
    d = Daemon(proc)
    try:
        d.wait_for_line(READY, timeout=BOUND)
        with open(os.path.join(base, "service", "pid")) as f:
            service = int(f.read())
        walk = Walk(scratch, d, err_path)
        for step in steps:
            walk.run(step)
        # The walk ends with the sandbox taken down: the daemon has booted itself out, which
        # ends it, and the service goes with it.
        last = steps[-1].command
        gone = walk.wait(lambda: not d.alive(), time.monotonic() + BOUND)
        assert gone, f"the daemon still runs after the last step, {last!r}{walk.tail()}"
        assert proc.returncode in (0, -signal.SIGTERM), (proc.returncode, walk.tail())
        deadline = time.monotonic() + BOUND
        while alive(service) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not alive(service), f"the test service still runs after {last!r}"
    finally:
        if walk is not None:
            walk.close()
        if service is not None and alive(service):
            os.kill(service, signal.SIGCONT)  # a walk that failed while it was stopped
            os.kill(service, signal.SIGKILL)
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        _remove_faketime_leftovers(proc.pid)
        proc.stdout.close()
        err.close()
        shutil.rmtree(scratch, ignore_errors=True)
