"""A network the console user owns, for whole-process tests and measurements: a private
network namespace with its own resolv.conf, a name server in it that holds its answers
(tests/support/name_server.py), the test service in it under a host name, and the daemon
started inside it.

    if not netns_available(): skip
    with Netns("dns") as ns, NameServer(ns, workdir) as dns:
        svc = TestService(workdir, netns=ns.name, names=[SERVICE_HOST])
        url = f"https://{SERVICE_HOST}:{svc.main_port}"
        d = start_in(ns, sandbox, env={"MORROWFEN_SANDBOX_SERVER_URL": url})
        dns.hold(); ...; dns.answer()

Needs root and iproute2 (`ip netns`).
"""

import os
import shutil
import subprocess
import threading
import time

from harness import Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
NAME_SERVER = os.path.join(HERE, "..", "support", "name_server.py")
# A name under a top-level domain reserved for tests: no real name server knows it.
SERVICE_HOST = "api.morrowfen.test"


def _ip(*args):
    return subprocess.run(["ip", *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def netns_available():
    """Whether a network namespace can be made and entered here (root, iproute2, and a
    kernel or container that allows it)."""
    if os.geteuid() != 0 or shutil.which("ip") is None:
        return False
    name = f"wdprobe{os.getpid()}"
    try:
        if _ip("netns", "add", name).returncode != 0:
            return False
        return _ip("netns", "exec", name, "true").returncode == 0
    finally:
        _ip("netns", "del", name)


class Netns:
    """A fresh network namespace with only the loopback interface, up, and a resolv.conf
    naming 127.0.0.1 (`ip netns exec` puts /etc/netns/NAME/resolv.conf in place of
    /etc/resolv.conf for what it runs)."""

    def __init__(self, tag):
        self.name = f"wd{tag}{os.getpid()}"
        self.etc = f"/etc/netns/{self.name}"

    def __enter__(self):
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        try:
            subprocess.run(self.command(["ip", "link", "set", "lo", "up"]), check=True)
            os.makedirs(self.etc, exist_ok=True)
            with open(os.path.join(self.etc, "resolv.conf"), "w") as f:
                f.write("nameserver 127.0.0.1\n")
        except BaseException:
            self.close()
            raise
        return self

    def command(self, argv):
        return ["ip", "netns", "exec", self.name, *argv]

    def close(self):
        _ip("netns", "del", self.name)
        shutil.rmtree(self.etc, ignore_errors=True)

    def __exit__(self, *exc):
        self.close()


class NameServer:
    """name_server.py in the namespace on 127.0.0.1:53; every A query it answers gets
    127.0.0.1. Starts answering; hold() and answer() switch it."""

    def __init__(self, ns, workdir):
        self.mode_file = os.path.join(workdir, "dns-mode")
        self.log = os.path.join(workdir, "dns-queries")
        self.set("answer")
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "FAKETIME")}
        self.proc = subprocess.Popen(
            ns.command(["/usr/bin/python3", NAME_SERVER, "--mode-file", self.mode_file,
                        "--log", self.log]),
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while not os.path.exists(self.mode_file + ".ready"):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the name server did not start")
            time.sleep(0.02)

    def set(self, mode):
        tmp = self.mode_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(mode + "\n")
        os.replace(tmp, self.mode_file)

    def hold(self):
        self.set("hold")

    def answer(self):
        self.set("answer")

    def queries(self):
        """Every query so far: [(transport, name, type, mode)]."""
        try:
            with open(self.log) as f:
                return [tuple(line.split()) for line in f]
        except FileNotFoundError:
            return []

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def start_in(ns, sb, faketime=None, env=None):
    """The sandboxed daemon, started inside the namespace (`ip netns exec` execs it in
    place, so the process is the daemon's own)."""
    exe, cmd = sb.command(())
    # The daemon resolves a host name here. nss_wrapper would then load the C library again
    # with RTLD_DEEPBIND, which a sanitizer build refuses; nothing here needs it.
    env = {"NSS_WRAPPER_DISABLE_DEEPBIND": "1", **(env or {})}
    proc = subprocess.Popen(ns.command(cmd), env=sb.env(faketime, env),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    return Daemon(proc)


def threads(pid, samples=10):
    """How many threads the process keeps: the fewest seen in `samples` looks 20 ms apart,
    so that a thread that lives for a moment is not counted."""
    seen = []
    for i in range(samples):
        if i:
            time.sleep(0.02)
        seen.append(len(os.listdir(f"/proc/{pid}/task")))
    return min(seen)


def working_threads(pid, samples=10):
    """How many threads besides the main one are in a job rather than waiting for one (a
    worker's thread between jobs waits on a futex, x86-64's call 202): the fewest seen in
    `samples` looks 20 ms apart, so that a quick job of another worker is not counted."""
    seen = []
    for i in range(samples):
        if i:
            time.sleep(0.02)
        working = 0
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/syscall") as f:
                    working += int(tid) != pid and f.read().split(" ", 1)[0] != "202"
            except OSError:
                pass
        seen.append(working)
    return min(seen)


class AgentCheckClock:
    """Records, in real time, when each agent check ("print" in the launchctl stand-in's
    call log) appears, by reading the log every 20 ms on a thread of its own."""

    def __init__(self, sb):
        self.sb = sb
        self.times = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        seen = 0
        while not self._stop.is_set():
            n = sum(1 for c in self.sb.launchctl_calls() if c[0] == "print")
            now = time.monotonic()
            self.times.extend([now] * (n - seen))
            seen = max(seen, n)
            time.sleep(0.02)

    def stop(self):
        self._stop.set()
        self._thread.join()

    def longest_gap(self, since=None, until=None):
        """The longest time between two agent checks that lie within [since, until]."""
        times = [t for t in self.times if (since is None or t >= since) and
                 (until is None or t <= until)]
        return max((b - a for a, b in zip(times, times[1:])), default=None)
