"""Runs the daemon's real code (watchdog-sandbox) as a process, the way launchd would.

A Sandbox is a temporary tree:

    {base}/root/                  MORROWFEN_SANDBOX_ROOT: every built-in absolute path lies
                                  below it (root/dev/console, root/etc/hosts, root/Library/...)
    {base}/home/{name}/           home directories from the fake user database
    {base}/nss/passwd, group      the user database, served by nss_wrapper
    {base}/bin/                   put first on PATH (for stand-ins such as launchctl)
    {base}/Applications/Morrowfen.app   the agent's bundle, once install_agent made it
    {base}/root/var/launchd/      the launchctl stand-in's job state and call log

The console belongs to uid 501 (user "ann") unless told otherwise. Typical use:

    with Sandbox() as sb:
        sb.write_state("session.json", '{"token": "t"}')
        with sb.start(faketime="+0 x100") as d:
            d.wait_for_line(r"watchdog: started$")
        result = sb.run("--clear-domain-hosts")   # a run that ends by itself

The executable comes from the WATCHDOG_SANDBOX environment variable (ctest sets it), the
launchctl stand-in from LAUNCHCTL_STANDIN. An installation as launchd would run it:

    sb.install_launchd()          # launchctl on PATH, both property lists, the bundle,
                                  # the daemon's job and the agent's job loaded; a daemon
                                  # started then is the job's process, which a bootout ends
    sb.launchctl("bootout", "gui/501/com.morrowfen.agent")   # as root would
    sb.launchctl("bootout", "gui/501/com.morrowfen.agent", as_user=501)   # as the user
    sb.launchctl_calls()          # every call so far, the daemon's included: [[verb, ...]]
    sb.job_list("gui/501/com.morrowfen.agent")   # the list the loaded job came from

The daemon checks the agent's bundle against its code signature, as the stand-in of the
sandbox has it (watchdog/verify_bundle_standin.h): install_agent signs the bundle it makes
with the sandbox's key, as its maker would, and so does install_bundle; a test that changes
a bundle as its maker would signs it again:

    sb.sign_bundle()              # the agent's bundle, for the team the daemon requires
    sb.signature_checks()         # the bundles the stand-in checked so far

A clock that a test moves forward while the daemon runs (hours of quiet in an instant):

    clock = FakeClock(sb.base, speed=60)
    with sb.start(faketime=clock) as d:
        with d.paused():          # stopped between two ticks, nothing under way
            clock.forward(3600)   # only while the daemon sleeps: see FakeClock

The daemon and the test service run ahead of the machine's other work (run_promptly),
since a fast clock shrinks the daemon's own bounds.
"""

import contextlib
import json
import os
import re
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import signing

NSS_WRAPPER = "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so"
# The variant for programs with threads: the plain one parses the clock's file into one
# buffer that every thread shares, so that a thread of the daemon's may read the clock
# without the file's offset (a minute back after a forward(), which failed a service call
# with "after -60000 ms" on a busy machine).
LIBFAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"
STATE_SUBDIR = "Library/Application Support/Morrowfen"
# Where the service is unless a test gives its own: a local port that refuses at once, so
# that no run ever reaches the real service.
NO_SERVICE_URL = "https://127.0.0.1:9"
AGENT_LABEL = "com.morrowfen.agent"
WATCHDOG_LABEL = "com.morrowfen.watchdog"
AGENT_PLIST = "/Library/LaunchAgents/com.morrowfen.agent.plist"
WATCHDOG_PLIST = "/Library/LaunchDaemons/com.morrowfen.watchdog.plist"
RESTORE_DIR = "/Library/Application Support/Morrowfen/restore"
BUNDLE = "Applications/Morrowfen.app"  # under the sandbox base, as the agent's list names it
# Times the installer leaves on the bundle's entries: old, and with nanoseconds, so that a
# copy that loses them or rounds them shows.
BUNDLE_NS = 1_767_225_600_123_456_789
LOG_LINE = re.compile(r"^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\] watchdog: (.*)$")


def sandbox_executable():
    path = os.environ.get("WATCHDOG_SANDBOX")
    if not path:
        raise RuntimeError("set WATCHDOG_SANDBOX to the watchdog-sandbox executable")
    # Absolute: the sandbox links to it from inside its own tree, and the tools run from
    # other directories than the one the path was given in.
    return os.path.abspath(path)


def launchctl_standin():
    path = os.environ.get("LAUNCHCTL_STANDIN")
    if not path:
        raise RuntimeError("set LAUNCHCTL_STANDIN to the launchctl stand-in executable")
    return os.path.abspath(path)


def plist_xml(label, program_arguments, extra=""):
    args = "".join(f"\t\t<string>{a}</string>\n" for a in program_arguments)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" '
            '"http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n'
            '<plist version="1.0">\n<dict>\n'
            f"\t<key>Label</key>\n\t<string>{label}</string>\n"
            f"\t<key>ProgramArguments</key>\n\t<array>\n{args}\t</array>\n{extra}"
            "</dict>\n</plist>\n")


def tree_snapshot(top):
    """{relative path: (kind, permission bits, mtime ns, link target)} of a tree, the top
    directory as "."; links are not followed."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(top):
        for name in [".", *dirnames, *filenames] if dirpath == top else [*dirnames, *filenames]:
            full = os.path.normpath(os.path.join(dirpath, name))
            st = os.lstat(full)
            kind = ("link" if os.path.islink(full) else "dir" if os.path.isdir(full)
                    else "file")
            target = os.readlink(full) if kind == "link" else None
            mode = None if kind == "link" else st.st_mode & 0o7777
            out[os.path.relpath(full, top)] = (kind, mode, st.st_mtime_ns, target)
    return out


def message(line):
    """The message of a log line, or None when the line is not one."""
    m = LOG_LINE.match(line)
    return m.group(2) if m else None


class FakeClock:
    """A libfaketime clock kept in a file that libfaketime reads at every reading of a
    clock, so that the test can set it forward while the daemon runs. Wall and monotonic
    clocks move together, by `speed` seconds a second and by every forward().

    A jump inside a bounded wait would end that wait at once, so forward() belongs where
    the daemon is asleep between ticks (see Daemon.paused)."""

    def __init__(self, directory, speed, offset=0):
        self.path = os.path.join(directory, "faketime")
        self.speed, self.offset = speed, offset
        self._write()

    def setting(self):
        return f"{self.offset:+d} x{self.speed}"

    def forward(self, seconds):
        self.offset += int(seconds)
        self._write()

    def _write(self):
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            f.write(self.setting() + "\n")
        os.replace(tmp, self.path)


# The calls a thread sleeps in (x86-64): nanosleep and clock_nanosleep. A sleep resumed
# after a stop shows as restart_syscall, which a poll may show too: not counted.
SLEEP_CALLS = ("35", "230")
# futex: where an idle thread waits for work.
FUTEX_CALL = "202"


def _syscall(pid, tid):
    with open(f"/proc/{pid}/task/{tid}/syscall") as f:
        return f.read().split(" ", 1)[0]


def asleep(pid):
    """Whether the daemon is in its pause between ticks with nothing under way: its main
    thread in a sleep call (a stopped process shows the call it was stopped in), every
    other thread idle on a futex, and no child of its own, since the process runner also
    sleeps, in short steps, while the command it runs goes on."""
    try:
        if _syscall(pid, pid) not in SLEEP_CALLS:
            return False
        for tid in os.listdir(f"/proc/{pid}/task"):
            if int(tid) != pid and _syscall(pid, tid) != FUTEX_CALL:
                return False
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return f.read().strip() == ""
    except OSError:
        return False


def stopped(pid):
    """Whether the process is stopped (by SIGSTOP)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "T"
    except OSError:
        return False


def run_promptly():
    """Makes the calling process (in a child, before its exec) and all it starts run ahead
    of the machine's other work. A fast fake clock shrinks the daemon's own bounds with it
    (at x30 the two seconds for a user's file are 67 ms, the ten of silence from the
    service a third of a second), and a parallel build must not stretch a single wait of
    the daemon, or of the test service that it waits on, past them: a real-time policy
    where this process may set one, else a high priority, else none."""
    try:
        os.sched_setscheduler(0, os.SCHED_RR, os.sched_param(1))
        return
    except OSError:
        pass
    try:
        os.setpriority(os.PRIO_PROCESS, 0, -10)
    except OSError:
        pass


def _promptly_then(preexec):
    def run():
        run_promptly()
        if preexec is not None:
            preexec()
    return run


class Sandbox:
    """A fresh sandbox tree; removed on exit unless KEEP_SANDBOX is set."""

    def __init__(self, console_uid=501, users=None, base=None):
        # Not under pytest's 0700 tmp_path: the not-root cases run the daemon as nobody,
        # who must be able to reach the root directory. A given base is emptied first.
        if base is None:
            self.base = tempfile.mkdtemp(prefix="watchdog-e2e-")
            self.keep = False
        else:
            shutil.rmtree(base, ignore_errors=True)
            os.makedirs(base)
            self.base = os.path.abspath(base)
            self.keep = True
        os.chmod(self.base, 0o755)
        self.root = os.path.join(self.base, "root")
        self.bin = os.path.join(self.base, "bin")
        for d in (self.root, self.bin, os.path.join(self.root, "dev"),
                  os.path.join(self.root, "etc"), os.path.join(self.base, "nss")):
            os.makedirs(d, exist_ok=True)
        # name, uid; homes lie inside the sandbox.
        self.users = users if users is not None else [("ann", 501)]
        self._write_user_database()
        self.write_root("etc/hosts", "127.0.0.1\tlocalhost\n::1\tlocalhost\n")
        self.console_uid = console_uid
        self.set_console_owner(console_uid)
        signing.make_key(self.root)

    # --- the tree -------------------------------------------------------------------

    def home(self, name="ann"):
        return os.path.join(self.base, "home", name)

    def state_dir(self, name="ann"):
        return os.path.join(self.home(name), STATE_SUBDIR)

    def path(self, builtin):
        """Where a built-in absolute path (e.g. "/etc/hosts") lies in this sandbox."""
        return self.root + builtin

    def write_root(self, rel, content, mode=0o644):
        return self._write(os.path.join(self.root, rel), content, mode)

    def write_state(self, filename, content, name="ann"):
        """A state file of the user's own, as their application writes it: the daemon
        reads nothing else."""
        path = self._write(os.path.join(self.state_dir(name), filename), content, 0o644)
        os.chown(path, dict(self.users)[name], 20)
        return path

    def set_console_owner(self, uid):
        """uid None removes the console device; 0 is the login window."""
        console = os.path.join(self.root, "dev", "console")
        if os.path.lexists(console):
            os.unlink(console)
        if uid is None:
            return
        self._write(console, "", 0o600)
        os.chown(console, uid, 0)

    def _write(self, path, content, mode):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        data = content.encode() if isinstance(content, str) else content
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
        return path

    def _write_user_database(self):
        lines = ["root:x:0:0:root:/root:/bin/sh",
                 "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin"]
        for name, uid in self.users:
            os.makedirs(self.home(name), exist_ok=True)
            lines.append(f"{name}:x:{uid}:20:{name}:{self.home(name)}:/bin/sh")
        with open(os.path.join(self.base, "nss", "passwd"), "w") as f:
            f.write("\n".join(lines) + "\n")
        with open(os.path.join(self.base, "nss", "group"), "w") as f:
            f.write("root:x:0:\nstaff:x:20:\nnogroup:x:65534:\n")

    # --- launchd and the installation ----------------------------------------------

    def bundle(self):
        return os.path.join(self.base, BUNDLE)

    def install_agent(self):
        """The agent's property list, naming {base}/Applications/Morrowfen.app, and a small
        bundle there (added to what install_bundle may have put in it): an executable, a
        resource, a relative link, every entry stamped with old times. Answers the bundle."""
        top = self.bundle()
        exe = os.path.join(top, "Contents/MacOS/Morrowfen")
        self._write(exe, "#!/bin/sh\nexit 0\n", 0o755)
        self._write(os.path.join(top, "Contents/Resources/en.lproj/Localizable.strings"),
                    '"Quit" = "Quit";\n', 0o644)
        link = os.path.join(top, "Contents/Resources/Current")
        if not os.path.lexists(link):
            os.symlink("en.lproj", link)
        info = os.path.join(top, "Contents/Info.plist")
        if not os.path.exists(info):
            self._write(info, plist_xml("com.morrowfen.app", []), 0o644)
        self.write_root(AGENT_PLIST.lstrip("/"),
                        plist_xml(AGENT_LABEL, [exe], "\t<key>RunAtLoad</key>\n\t<true/>\n"))
        self.sign_bundle(top)
        for dirpath, dirnames, filenames in os.walk(top, topdown=False):
            for name in dirnames + filenames:
                os.utime(os.path.join(dirpath, name), ns=(BUNDLE_NS, BUNDLE_NS),
                         follow_symlinks=False)
        os.utime(top, ns=(BUNDLE_NS, BUNDLE_NS + 1000))
        return top

    def sign_bundle(self, bundle=None, team=signing.TEAM):
        """Signs `bundle` (the agent's by default) as its maker would, for `team` (the one
        the daemon requires unless MORROWFEN_SANDBOX_TEAM_ID says otherwise)."""
        return signing.sign(self.root, bundle or self.bundle(), team)

    def signature_checks(self):
        """The bundles the stand-in checked so far, oldest first."""
        return signing.checks(self.root)

    def install_watchdog_plist(self):
        exe = os.path.join(self.bundle(), "Contents/MacOS/watchdog")
        return self.write_root(WATCHDOG_PLIST.lstrip("/"),
                               plist_xml(WATCHDOG_LABEL, [exe],
                                         "\t<key>KeepAlive</key>\n\t<true/>\n"))

    def install_launchctl(self):
        """The stand-in as launchctl on the daemon's PATH."""
        link = os.path.join(self.bin, "launchctl")
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(launchctl_standin(), link)

    def install_launchd(self, agent_loaded=True):
        """A complete installation: launchctl, both property lists, the agent's bundle, the
        daemon's job loaded in the system domain and, unless told otherwise, the agent's
        in the console user's GUI domain."""
        self.install_launchctl()
        self.install_agent()
        self.install_watchdog_plist()
        self.launchctl("bootstrap", "system", self.path(WATCHDOG_PLIST), check=True)
        if agent_loaded:
            self.launchctl("bootstrap", self.gui_domain(), self.path(AGENT_PLIST), check=True)

    def gui_domain(self, uid=None):
        return f"gui/{uid if uid is not None else self.console_uid}"

    def launchctl(self, *args, check=False, as_user=None):
        """Runs the stand-in as a user at a terminal would, as root or, with as_user, as
        that uid (group staff, no other groups), who may act on their own GUI domain only;
        answers the CompletedProcess. It takes the stand-in's lock, which the daemon's own
        calls wait for within their bound: it runs as promptly as they do (see
        run_promptly), its scheduling set before it gives up root."""
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "FAKETIME")}
        env["MORROWFEN_SANDBOX_ROOT"] = self.root

        def preexec():
            run_promptly()
            if as_user is not None:
                os.setgroups([])
                os.setgid(20)
                os.setuid(as_user)
        return subprocess.run([launchctl_standin(), *args], env=env, capture_output=True,
                              text=True, check=check, preexec_fn=preexec)

    def launchctl_calls(self):
        """Every launchctl call so far, the test's and the daemon's, oldest first, each as
        its list of arguments without the program name."""
        try:
            with open(os.path.join(self.root, "var/launchd/calls.log")) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def job_loaded(self, target):
        """Whether launchd (the stand-in) has the job "gui/501/com.morrowfen.agent" or
        "system/com.morrowfen.watchdog" loaded."""
        return os.path.exists(os.path.join(self.root, "var/launchd", target + ".loaded"))

    def job_list(self, target):
        """The property list that the loaded job `target` was loaded from, or None."""
        try:
            with open(os.path.join(self.root, "var/launchd", target + ".loaded")) as f:
                return f.readline().rstrip("\n")
        except FileNotFoundError:
            return None

    def started_as_job(self, pid, target=f"system/{WATCHDOG_LABEL}"):
        """Tells the stand-in that `pid` is the process of the loaded job `target`, as
        launchd knows the process it started: a bootout of the job, by anyone, ends it.
        Nothing when the job is not loaded."""
        if self.job_loaded(target):
            with open(os.path.join(self.root, "var/launchd", target + ".pid"), "w") as f:
                f.write(f"{pid}\n")

    # --- running the daemon ---------------------------------------------------------

    def env(self, faketime=None, extra=None):
        """The environment of a daemon run. faketime is a FAKETIME value such as
        "+0 x100" (an offset is required: "x100" alone does nothing) or a FakeClock
        (libfaketime's caching is off either way). extra overrides,
        e.g. {"MORROWFEN_SANDBOX_SERVER_URL": url} for a test service."""
        env = {k: v for k, v in os.environ.items()
               if k not in ("LD_PRELOAD", "FAKETIME", "FAKETIME_TIMESTAMP_FILE",
                            "NO_FAKE_STAT", "MORROWFEN_SANDBOX_SERVER_URL")}
        preload = [NSS_WRAPPER]
        if faketime is not None:
            preload.append(LIBFAKETIME)
            if isinstance(faketime, FakeClock):
                env["FAKETIME_TIMESTAMP_FILE"] = faketime.path
            else:
                env["FAKETIME"] = faketime
            # Without this, libfaketime caches the time for up to 10 s of real time.
            env["FAKETIME_NO_CACHE"] = "1"
            # Its file times are the kernel's: libfaketime would otherwise move them too, and
            # the daemon, copying times from one file to another, would write moved times.
            env["NO_FAKE_STAT"] = "1"
        env.update({
            "LD_PRELOAD": ":".join(preload),
            "NSS_WRAPPER_PASSWD": os.path.join(self.base, "nss", "passwd"),
            "NSS_WRAPPER_GROUP": os.path.join(self.base, "nss", "group"),
            "MORROWFEN_SANDBOX_ROOT": self.root,
            "MORROWFEN_SANDBOX_SERVER_URL": NO_SERVICE_URL,
            "PATH": self.bin + ":" + env.get("PATH", "/usr/bin:/bin"),
            # The preloaded libraries come before the sanitizer runtime in ASan builds.
            "ASAN_OPTIONS": env.get("ASAN_OPTIONS", "detect_leaks=1") +
                            ":verify_asan_link_order=0",
        })
        if extra:
            env.update(extra)
        return env

    def command(self, args, as_user=None, argv0=None):
        exe = sandbox_executable()
        cmd = [argv0 if argv0 is not None else exe, *args]
        if as_user is not None:
            # setpriv execs the daemon by path, so a custom argv[0] is not kept here.
            cmd = ["setpriv", f"--reuid={as_user}", f"--regid={as_user}", "--clear-groups",
                   exe, *args]
        return exe, cmd

    def start(self, *args, faketime=None, env=None, as_user=None, argv0=None, preexec=None):
        """Starts the daemon (see run_promptly); use as a context manager so that it is
        always stopped. preexec runs in the child before the exec (e.g. to hand down signal
        settings)."""
        exe, cmd = self.command(args, as_user, argv0)

        def as_job():
            # Before the exec, as launchd knows its job's process before it runs.
            self.started_as_job(os.getpid())
            if preexec is not None:
                preexec()
        proc = subprocess.Popen(cmd, executable=exe if as_user is None else None,
                                env=self.env(faketime, env), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=_promptly_then(as_job))
        return Daemon(proc)

    def run(self, *args, timeout=60, faketime=None, env=None, as_user=None, argv0=None,
            preexec=None):
        """Runs the daemon expecting it to end by itself (the switch, the root check).
        Answers a CompletedProcess with text stdout and stderr."""
        exe, cmd = self.command(args, as_user, argv0)
        return subprocess.run(cmd, executable=exe if as_user is None else None,
                              env=self.env(faketime, env), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=timeout,
                              preexec_fn=_promptly_then(preexec))

    def exec_daemon(self, *args, faketime=None, env=None):
        """Replaces this process with the daemon, in the foreground (scripts/sandbox)."""
        exe, cmd = self.command(args)
        self.started_as_job(os.getpid())
        os.execve(exe, cmd, self.env(faketime, env))

    def close(self):
        if not self.keep and not os.environ.get("KEEP_SANDBOX"):
            shutil.rmtree(self.base, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Daemon:
    """A running daemon: its stdout read line by line, stopped like launchd stops it."""

    def __init__(self, proc):
        self.proc = proc
        self.lines = []       # every complete stdout line so far, without line ends
        self.stderr = ""
        self._buf = b""
        self._stopped = False
        self._sel = selectors.DefaultSelector()
        self._sel.register(proc.stdout, selectors.EVENT_READ)
        os.set_blocking(proc.stdout.fileno(), False)

    @property
    def pid(self):
        return self.proc.pid

    def _pump(self, deadline):
        """Reads what is available until the deadline; False at end of output."""
        left = max(0.0, deadline - time.monotonic())
        if not self._sel.select(timeout=left):
            return True
        chunk = os.read(self.proc.stdout.fileno(), 65536)
        if not chunk:
            return False
        self._buf += chunk
        *complete, self._buf = self._buf.split(b"\n")
        self.lines.extend(c.decode("utf-8", "replace") for c in complete)
        return True

    def read_lines(self, n, timeout=30):
        """Waits until at least n lines have come; answers all lines so far."""
        deadline = time.monotonic() + timeout
        while len(self.lines) < n and time.monotonic() < deadline:
            if not self._pump(deadline):
                break
        return list(self.lines)

    def wait_for_line(self, pattern, timeout=30):
        """The first line (from the start) matching the regular expression; raises
        AssertionError with what came instead when none comes in time."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        checked = 0
        while True:
            for line in self.lines[checked:]:
                if rx.search(line):
                    return line
            checked = len(self.lines)
            if time.monotonic() >= deadline or not self._pump(deadline):
                raise AssertionError(f"no line matching {pattern!r}; got {self.lines!r}")

    def collect(self, seconds):
        """Reads for the given time (or until the output ends); answers all lines."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and self._pump(deadline):
            pass
        return list(self.lines)

    def alive(self):
        return self.proc.poll() is None

    @contextlib.contextmanager
    def paused(self, timeout=120):
        """The daemon stopped where it sleeps between ticks (see asleep) for the time of the
        block: nothing the test does meanwhile is seen by half a tick, no bounded wait of
        the daemon's runs on while it is stopped, and a FakeClock set forward falls in no
        wait. The limit only ends a hung run."""
        deadline = time.monotonic() + timeout
        while True:
            self._until(lambda: asleep(self.pid), deadline, "the pause between ticks")
            os.kill(self.pid, signal.SIGSTOP)
            self._until(lambda: stopped(self.pid), deadline, "the stop")
            if asleep(self.pid):
                break
            os.kill(self.pid, signal.SIGCONT)
        try:
            yield
        finally:
            os.kill(self.pid, signal.SIGCONT)

    def _until(self, ready, deadline, what):
        """Reads the output (so that the daemon never blocks on a full pipe) until ready()."""
        while not ready():
            if time.monotonic() > deadline or not self.alive():
                raise AssertionError(f"{what}: not reached; log {self.lines!r}")
            self.collect(0.005)

    def stop(self):
        """SIGTERM, as launchd sends it; the daemon handles none, so it just ends. Answers
        the exit status (negative: the signal). Calling it again only answers that."""
        if self._stopped:
            return self.proc.returncode
        self._stopped = True
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        rest = self.proc.stdout.read() or b""
        self._buf += rest
        if self._buf:
            self.lines.extend(c.decode("utf-8", "replace") for c in self._buf.split(b"\n") if c)
            self._buf = b""
        self.stderr = self.proc.stderr.read().decode("utf-8", "replace")
        self.proc.stdout.close()
        self.proc.stderr.close()
        self._sel.close()
        _remove_faketime_leftovers(self.proc.pid)
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def wait_until(d, ready, what, timeout=120):
    """Takes in the daemon `d`'s log until `ready()` holds; fails naming `what`, with the
    log, when `timeout` seconds pass or the daemon ends first."""
    deadline = time.monotonic() + timeout
    while not ready():
        if time.monotonic() > deadline or not d.alive():
            raise AssertionError(f"{what}: not reached; log {d.lines!r}")
        d.collect(0.02)
    # Lines logged before what was seen are in the pipe by now; take them in.
    d.collect(0.05)


def wait_for_mount(server, where, timeout):
    """Waits until the FUSE server process `server` (stderr piped) has mounted `where`;
    answers None, or why it did not: what the server said before it ended, or that no
    mount came within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not os.path.ismount(where):
        if server.poll() is not None:
            return server.stderr.read().decode(errors="replace").strip()
        if time.monotonic() > deadline:
            return "no mount in time"
        time.sleep(0.05)
    return None


def _remove_faketime_leftovers(pid):
    """A killed process under libfaketime leaves its shared-memory files behind."""
    try:
        names = os.listdir("/dev/shm")
    except OSError:
        return
    for name in names:
        # faketime_shm_{pid}, and the semaphore sem.faketime_sem_{pid}
        if name.startswith(("faketime_", "sem.faketime_")) and name.endswith(f"_{pid}"):
            try:
                os.unlink(os.path.join("/dev/shm", name))
            except OSError:
                pass


def _main(argv):
    """harness.py BASE EXECUTABLE: a fresh sandbox at BASE with ann (uid 501) on the
    console and a small state directory, then the daemon in the foreground."""
    base, exe = argv[1], argv[2]
    os.environ["WATCHDOG_SANDBOX"] = os.path.abspath(exe)
    sb = Sandbox(base=base)
    sb.write_state("session.json", '{"token": "sandbox-session-token"}\n')
    sb.write_state("device.json", '{"device_id": "sandbox-device"}\n')
    print(f"sandbox: {sb.base}", file=sys.stderr)
    print(f"  root (built-in paths):  {sb.root}", file=sys.stderr)
    print(f"  console user:           ann, uid 501, home {sb.home()}", file=sys.stderr)
    print(f"  user state directory:   {sb.state_dir()}", file=sys.stderr)
    url = os.environ.get("MORROWFEN_SANDBOX_SERVER_URL") or NO_SERVICE_URL
    print(f"  service URL:            {url}", file=sys.stderr)
    print("  Ctrl-C stops the daemon.", file=sys.stderr)
    sys.stderr.flush()
    sb.exec_daemon(env={"MORROWFEN_SANDBOX_SERVER_URL": url})


if __name__ == "__main__":
    _main(sys.argv)
