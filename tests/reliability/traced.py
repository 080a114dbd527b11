"""The sandboxed daemon under strace, for the crash sweep and the fault table.

strace traces only the daemon's own thread (no -f): an injection then acts on the
daemon's calls alone, never on a flush tool or launchctl it starts, and the `when=N`
counter of a call is the daemon's own count of that call, the same in every run of a scene.

The service calls run on the thread of the daemon's network worker, which serves every
call: their rows trace with -f (follow=True). strace counts `when=N` per thread, and that
thread counts on from call to call; such a row detaches strace (detach()) once the fault
has shown, and the daemon goes on untraced.

The preloaded libraries (nss_wrapper, libfaketime) are handed to the daemon with strace's
-E, never to strace itself: libfaketime in strace would speed strace's own clock and leave
its shared-memory files behind.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from harness import Daemon, _remove_faketime_leftovers  # noqa: E402

# Every call by which the daemon changes a file or a directory, or that opens, closes or
# locks one: the set a kill point or a fault is chosen from. Copying a tree and stamping
# times belong here too, for the paths that will use them.
WRITE_SIDE = (
    "open", "openat", "creat", "close", "flock",
    "write", "pwrite64", "writev", "ftruncate", "fsync", "fdatasync",
    "fchmod", "fchmodat", "chmod", "fchown", "fchownat", "chown", "lchown",
    "listxattr", "llistxattr", "flistxattr", "getxattr", "lgetxattr", "fgetxattr",
    "setxattr", "lsetxattr", "fsetxattr", "removexattr", "fremovexattr",
    "rename", "renameat", "renameat2", "unlink", "unlinkat", "rmdir",
    "mkdir", "mkdirat", "link", "linkat", "symlink", "symlinkat",
    "copy_file_range", "sendfile", "utimensat",
)

# One traced line: name, arguments, result. A call cut by a kill ends in "= ?". With -f,
# every line begins with the thread's id, and a call that another thread's line cuts in
# two shows as "<unfinished ...>", then "<... NAME resumed>".
CALL = re.compile(r"^(?:(\d+)\s+)?(\w+)\((.*)\)\s+=\s+(.*)$")
UNFINISHED = re.compile(r"^(?:(\d+)\s+)?(\w+)\((.*) <unfinished \.\.\.>$")
RESUMED = re.compile(r"^(?:(\d+)\s+)?<\.\.\. (\w+) resumed>.*\)\s+=\s+(.*)$")
TEMP_NAME = re.compile(r"\.morrowfen-[A-Za-z0-9]{6}")


class Call:
    """One call of the daemon as strace printed it."""

    def __init__(self, name, args, result, pid=None):
        self.name, self.args, self.result, self.pid = name, args, result, pid

    def first_arg(self, base=None):
        """The first argument (a descriptor or a path), random temporary names masked, and
        the sandbox's directory `base` too when given."""
        m = re.match(r'\s*("(?:[^"\\]|\\.)*"|[^,]*)', self.args)
        arg = TEMP_NAME.sub(".morrowfen-XXXXXX", m.group(1) if m else "")
        return arg.replace(base, "{base}") if base else arg

    def signature(self, base=None):
        """What identifies the call across runs of a scene in sandboxes at other places: its
        name and first argument, a descriptor's number masked, since it depends on what the
        daemon's other threads hold at that moment (the service call runs beside the tick's
        file work), and an address masked, since it moves from run to run (a thread's stack
        in clone's first argument: the sanitizer's leak check clones at exit)."""
        arg = re.sub(r"0x[0-9a-fA-F]+", "0x?", self.first_arg(base))
        return f"{self.name}({'fd' if arg.isdigit() else arg})"

    def path(self):
        """The first quoted argument, for calls that name a path (openat's second)."""
        m = re.search(r'"((?:[^"\\]|\\.)*)"', self.args)
        return m.group(1) if m else None

    def touched(self):
        """Every path the call names: its descriptors' paths as `strace -y` shows them
        ("5</dir>"), and its quoted absolute paths. What strace's -P matches a call by."""
        fds = re.findall(r"\d+<([^<>]*)>", self.args)
        quoted = [p for p in re.findall(r'"((?:[^"\\]|\\.)*)"', self.args) if p.startswith("/")]
        return fds + quoted

    def fd_result(self):
        m = re.match(r"(\d+)", self.result)
        return int(m.group(1)) if m else None

    def __repr__(self):
        return f"{self.name}({self.args}) = {self.result}"


def read_trace(path):
    """The calls of a trace file, in order of their start; the last one of a killed run
    answers "?". With -f, each call carries its thread's id (`pid`)."""
    calls = []
    pending = {}  # thread id -> its unfinished call
    with open(path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            m = CALL.match(line)
            if m:
                calls.append(Call(m.group(2), m.group(3), m.group(4), _pid(m.group(1))))
                continue
            m = UNFINISHED.match(line)
            if m:
                call = Call(m.group(2), m.group(3), "?", _pid(m.group(1)))
                calls.append(call)
                pending[call.pid] = call
                continue
            m = RESUMED.match(line)
            if m and _pid(m.group(1)) in pending:
                pending.pop(_pid(m.group(1))).result = m.group(3)
    return calls


def _pid(text):
    return int(text) if text else None


def read_traces(prefix):
    """The per-tracee trace files of `strace -ff -o prefix`: {thread or process id: calls}."""
    out = {}
    directory, base = os.path.split(prefix)
    for name in os.listdir(directory):
        if name.startswith(base + ".") and name[len(base) + 1:].isdigit():
            out[int(name[len(base) + 1:])] = read_trace(os.path.join(directory, name))
    return out


def ordinal(calls, index):
    """Which occurrence of its own call calls[index] is in its thread, counting from 1:
    the N of strace's `when=N` for that call."""
    name, pid = calls[index].name, calls[index].pid
    return sum(1 for c in calls[: index + 1] if c.name == name and c.pid == pid)


class Traced(Daemon):
    """A daemon started under strace. stop() ends the daemon itself (strace, signalled,
    would detach and leave it running) and then waits for strace."""

    def __init__(self, proc, exe):
        super().__init__(proc)
        self.exe = exe
        self.found = None
        deadline = time.monotonic() + 30
        while self.tracee is None and time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.01)

    @property
    def tracee(self):
        """The daemon's process id: strace's child that runs the daemon's executable (a
        child seen before its exec may be gone again)."""
        if self.found is None:
            for pid in _children_of(self.proc.pid):
                try:
                    if os.readlink(f"/proc/{pid}/exe") == self.exe:
                        self.found = pid
                except OSError:
                    pass
        return self.found

    def alive(self):
        """Whether the daemon runs, strace detached or not."""
        if self.proc.poll() is None:
            return True
        return self.tracee is not None and _running(self.tracee)

    def detach(self):
        """Ends strace (started with follow=True, which lets it take the signal), which
        detaches from the daemon: the daemon goes on, untraced and without faults."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=30)

    def stop(self):
        if not self._stopped and self.proc.poll() is not None and self.tracee is not None:
            # strace was detached; the daemon is no longer its child to end with it.
            _end(self.tracee)
        if not self._stopped and self.proc.poll() is None:
            if self.tracee is not None:
                try:
                    os.kill(self.tracee, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                # strace and the daemon are alone in their process group.
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        status = super().stop()
        if self.tracee is not None:
            _remove_faketime_leftovers(self.tracee)
        return status

    def killed_by_injection(self):
        """True when strace ended because the daemon was killed with SIGKILL."""
        return self.proc.returncode in (-signal.SIGKILL, 128 + signal.SIGKILL)


def can_trace():
    """Whether strace can trace a process here (ptrace may be refused in a container)."""
    r = subprocess.run(["strace", "-o", "/dev/null", "true"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    return r.returncode == 0


def _running(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


def _end(pid):
    """SIGTERM to a process that is not our child, and wait until it is gone."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + 10
    while _running(pid) and time.monotonic() < deadline:
        time.sleep(0.01)
    if _running(pid):
        os.kill(pid, signal.SIGKILL)


def _children_of(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(k) for k in f.read().split()]
    except OSError:
        return []


def strace_command(sb, exe_args, trace_file, calls, inject=(), faketime=None, env=None,
                   paths=(), follow=False, threads=False):
    """The argument vector and environment of `strace ... daemon`: traced calls `calls`,
    each item of `inject` one `-e inject=...` value, `paths` for strace's -P.

    follow: every thread of the daemon (and the processes it starts) is traced into the one
    file, each line led by its thread's id, and a SIGTERM makes strace detach (-I1) rather
    than ignore it.

    threads: the daemon's worker threads too (and the processes it starts, which strace
    cannot tell apart), each in a file of its own (trace_file.ID, see read_traces), with the
    paths of descriptors shown. strace counts `when` per thread, and a worker's thread
    serves all its jobs: aim with -P at paths that only the job touches."""
    full = sb.env(faketime, env)
    exe, cmd = sb.command(exe_args)
    strace_env = {k: v for k, v in full.items() if k not in ("LD_PRELOAD", "FAKETIME")}
    argv = ["strace", "-qq", "-o", trace_file, "-e", "trace=" + ",".join(calls)]
    if follow:
        argv[1:1] = ["-f", "-I1"]
    if threads:
        argv[1:1] = ["-f", "-ff", "-y"]
    for p in paths:
        argv += ["-P", p]
    for injection in inject:
        argv += ["-e", "inject=" + injection]
    for name in ("LD_PRELOAD", "FAKETIME", "FAKETIME_NO_CACHE"):
        if name in full:
            argv += ["-E", f"{name}={full[name]}"]
    # strace execs the daemon by path, so argv[0] is the executable's path as usual.
    return argv + ["--", exe, *cmd[1:]], strace_env


def start_traced(sb, exe_args, trace_file, calls, **kw):
    argv, env = strace_command(sb, exe_args, trace_file, calls, **kw)
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)
    return Traced(proc, argv[argv.index("--") + 1])


class Attached(Daemon):
    """The daemon with strace attached to it (and its threads) from its exec on, by -p, so
    that strace can let go of it while it runs: detach() ends the faults injected, and the
    daemon goes on. (strace that starts the daemon itself cannot: it blocks the signals that
    would end it, or kills its child on the way out.)"""

    def __init__(self, proc, tracer):
        super().__init__(proc)
        self.tracer = tracer

    @property
    def tracee(self):
        return self.proc.pid

    def detach(self):
        if self.tracer.poll() is None:
            self.tracer.send_signal(signal.SIGINT)
            try:
                self.tracer.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.tracer.kill()
                self.tracer.wait()

    def stop(self):
        status = super().stop()
        self.detach()
        self.tracer.stderr.close()
        _remove_faketime_leftovers(self.proc.pid)
        return status


# Runs in the daemon's process before its exec: stops there until strace has attached.
STOP_THEN_EXEC = ("import os, signal, sys\n"
                  "os.kill(os.getpid(), signal.SIGSTOP)\n"
                  "os.execv(sys.argv[1], sys.argv[1:])\n")


def start_attached(sb, exe_args, trace_file, calls, inject=(), faketime=None, env=None,
                   paths=()):
    """The daemon under `strace -f -ff -y` attached by -p (see Attached, and strace_command
    for the arguments)."""
    exe, cmd = sb.command(exe_args)
    proc = subprocess.Popen(["/usr/bin/python3", "-c", STOP_THEN_EXEC, exe, *cmd[1:]],
                            env=sb.env(faketime, env), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)
    deadline = time.monotonic() + 30
    while _state(proc.pid) != "T" and time.monotonic() < deadline:
        time.sleep(0.005)
    argv = ["strace", "-qq", "-f", "-ff", "-y", "-o", trace_file,
            "-e", "trace=" + ",".join(calls)]
    for p in paths:
        argv += ["-P", p]
    for injection in inject:
        argv += ["-e", "inject=" + injection]
    tracer = subprocess.Popen(argv + ["-p", str(proc.pid)], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              start_new_session=True)
    while _tracer_of(proc.pid) == 0 and time.monotonic() < deadline:
        time.sleep(0.005)
    os.kill(proc.pid, signal.SIGCONT)
    return Attached(proc, tracer)


def _state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def _tracer_of(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("TracerPid:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def start_plain(sb, exe_args, faketime=None, env=None, preexec=None):
    """The daemon without strace, stopped like a Traced one; `preexec` runs in the child
    before its exec."""
    exe, cmd = sb.command(exe_args)
    proc = subprocess.Popen(cmd, executable=exe, env=sb.env(faketime, env),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, preexec_fn=preexec)
    return Daemon(proc)


def run_until(daemon, done, timeout):
    """Reads the daemon's output until done() holds or the daemon ends; answers whether
    done() held. Does not stop the daemon."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if done():
            return True
        if not daemon.alive():
            daemon.collect(0.05)
            return done()
        daemon.collect(0.05)
    return done()


def run_rows(rows, run, label, indent=""):
    """Runs each row of a sweep or table, printing its verdict (`label(row)`) and the
    problems `run(row)` answers; answers how many rows failed."""
    failures = 0
    for row in rows:
        problems = run(row)
        print(f"{indent}{'ok' if not problems else 'FAIL'} {label(row)}", flush=True)
        for p in problems:
            print(f"      {p}", flush=True)
        failures += bool(problems)
    return failures


def clean_up(service, workdir, scratch):
    """Stops the test service and removes the run's directories, unless KEEP_SANDBOX asks
    to keep them for a look."""
    service.stop()
    if not os.environ.get("KEEP_SANDBOX"):
        shutil.rmtree(workdir, ignore_errors=True)
        if scratch is not None:
            shutil.rmtree(scratch, ignore_errors=True)
