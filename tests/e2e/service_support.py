"""The local HTTPS test service for whole-process tests and the sandbox, and the installed
bundle layout that makes watchdog-sandbox trust its test CA.

    svc = TestService(workdir)               # started; svc.base is the https base URL
    exe = install_bundle(sandbox, svc.ca_pem(), version="9.9.9")
    with sandbox.start(env=svc.env()) as d: ...
    svc.requests()                           # what the service (and the other origin) got
"""

import argparse
import base64
import ctypes
import http.client
import json
import os
import signal
import shutil
import socket
import subprocess
import sys
import time
import urllib.request

from harness import run_promptly

HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE_SCRIPT = os.path.join(HERE, "..", "support", "test_service.py")
BUNDLE_EXE = "Applications/Morrowfen.app/Contents/MacOS/watchdog-sandbox"

INFO_PLIST = """<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>com.morrowfen.watchdog</string>
	<key>CFBundleShortVersionString</key>
	<string>{version}</string>
</dict>
</plist>
"""


class TestService:
    """test_service.py as a child process; stopped by stop()."""

    __test__ = False  # not a pytest test class

    def __init__(self, workdir, rules_file=None, port=0, stdout=subprocess.DEVNULL,
                 die_with_parent=False, netns=None, names=()):
        """die_with_parent: the service ends with the process that started it, even when
        that process has since become the daemon (scripts/sandbox) and is stopped by its
        own teardown rather than by Ctrl-C. netns: run it in that network namespace (its
        ports are then that namespace's; the test reaches the control endpoints through a
        Unix socket). names: further host names for its certificate."""
        self.dir = workdir
        os.makedirs(workdir, exist_ok=True)
        ports_file = os.path.join(workdir, "ports.json")
        if os.path.exists(ports_file):
            os.unlink(ports_file)
        cmd = ["/usr/bin/python3", SERVICE_SCRIPT, "--dir", workdir, "--port", str(port)]
        if rules_file:
            cmd += ["--rules", rules_file]
        for name in names:
            cmd += ["--name", name]
        self.control_socket = None
        if netns:
            self.control_socket = os.path.join(workdir, "control.sock")
            cmd = ["ip", "netns", "exec", netns, *cmd, "--control-socket", self.control_socket]
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "FAKETIME")}
        # For tests, ahead of the machine's other work like the daemon that waits on it.
        preexec = _end_with_parent if die_with_parent else run_promptly
        self.proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=stdout,
                                     preexec_fn=preexec)
        deadline = time.monotonic() + 60
        while not os.path.exists(ports_file):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the test service did not start")
            time.sleep(0.05)
        with open(ports_file) as f:
            ports = json.load(f)
        self.main_port, self.other_port = ports["main"], ports["other"]
        self.control_port, self.ca = ports["control"], ports["ca"]
        self.base = f"https://127.0.0.1:{self.main_port}"
        self.other_base = f"https://127.0.0.1:{self.other_port}"

    def _control(self, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        if self.control_socket:
            conn = _UnixConnection(self.control_socket)
            try:
                headers = {"Content-Type": "application/json"} if data is not None else {}
                conn.request("POST" if data is not None else "GET", path, body=data,
                             headers=headers)
                return json.load(conn.getresponse())
            finally:
                conn.close()
        url = f"http://127.0.0.1:{self.control_port}{path}"
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(urllib.request.Request(url, data=data), timeout=30) as r:
            return json.load(r)

    def script(self, path, *answers):
        """Queues answers (dicts, see test_service.py) for requests of path."""
        self._control("/script", {"path": path, "answers": list(answers)})

    def reset(self):
        self._control("/reset", {})

    def pace(self, pause):
        """Connections from now on get the server's bytes one at a time after the
        handshake, `pause` seconds apart; 0 ends it (see test_service.py)."""
        self._control("/pace", {"pause": pause})

    def release(self, name):
        """Answers held under `name` go out."""
        self._control("/release", {"name": name})

    def hold_handshake(self, *steps):
        """The next connection gets the server's first handshake flight in len(steps)
        parts, steps[i] seconds apart (see test_service.py)."""
        self._control("/handshake", {"steps": list(steps)})

    def requests(self):
        """Recorded requests; each has origin, method, path, headers (pairs), body."""
        out = self._control("/requests")
        for r in out:
            r["body"] = base64.b64decode(r.pop("body_b64"))
        return out

    def ca_pem(self):
        with open(self.ca) as f:
            return f.read()

    def env(self):
        """What a daemon run needs to talk to this service."""
        return {"MORROWFEN_SANDBOX_SERVER_URL": self.base}

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


class _UnixConnection(http.client.HTTPConnection):
    """HTTP over the service's control socket."""

    def __init__(self, path):
        super().__init__("localhost", timeout=30)
        self.unix_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.unix_path)


def _end_with_parent():
    pr_set_pdeathsig = 1
    ctypes.CDLL(None, use_errno=True).prctl(pr_set_pdeathsig, signal.SIGTERM, 0, 0, 0)


def header(request, name):
    for k, v in request["headers"]:
        if k == name:
            return v
    return None


def install_bundle(sandbox, ca_pem=None, version="9.9.9", exe=None):
    """Copies watchdog-sandbox into an installed-package layout inside the sandbox base,
    {base}/Applications/Morrowfen.app/Contents/{MacOS/watchdog-sandbox, Info.plist,
    Resources/cacert.pem}, signed (see harness.py), and answers the copy's path. ca_pem None:
    no trust file."""
    src = exe or os.environ["WATCHDOG_SANDBOX"]
    dst = os.path.join(sandbox.base, BUNDLE_EXE)
    contents = os.path.dirname(os.path.dirname(dst))
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    shutil.copy2(src, dst)
    with open(os.path.join(contents, "Info.plist"), "w") as f:
        f.write(INFO_PLIST.format(version=version))
    if ca_pem is not None:
        os.makedirs(os.path.join(contents, "Resources"), exist_ok=True)
        with open(os.path.join(contents, "Resources", "cacert.pem"), "w") as f:
            f.write(ca_pem)
    sandbox.sign_bundle(os.path.dirname(contents))
    return dst


def install_bundle_apart(sandbox, ca_pem=None):
    """install_bundle, and the daemon's bundle then moved to {base}/Library/Watchdog, root's
    and apart from the agent's (which a test may give to its user); answers the path of
    the executable there."""
    exe = install_bundle(sandbox, ca_pem)
    own = os.path.join(sandbox.base, "Library", "Watchdog", "Watchdog.app")
    os.makedirs(os.path.dirname(own))
    os.rename(os.path.dirname(os.path.dirname(os.path.dirname(exe))), own)
    return os.path.join(own, "Contents", "MacOS", os.path.basename(exe))


def install_flush_tools(sandbox):
    """DNS flush stand-ins that succeed, at the sandboxed /usr/bin paths."""
    for tool in ("usr/bin/dscacheutil", "usr/bin/killall"):
        sandbox.write_root(tool, "#!/bin/sh\nexit 0\n", mode=0o755)


SAMPLE_RULES = {
    "rules": [
        {"name": "Deep work", "activeNow": True,
         "effectiveBlockedDomains": ["news.example.org", "www.news.example.org",
                                     "video.example.net"]},
        {"name": "Evenings", "activeNow": False,
         "effectiveBlockedDomains": ["games.example.com"]},
    ]
}


def _sandbox_main(argv):
    """service_support.py BASE EXECUTABLE [LAUNCHCTL] [--speed N]: scripts/sandbox's daemon
    run, with the test service answering the sample rules, the daemon in an installed bundle
    layout and, given the launchctl stand-in, the whole installation loaded in launchd.
    --speed N runs the daemon's clocks N times as fast (libfaketime)."""
    sys.path.insert(0, HERE)
    from harness import Sandbox  # noqa: E402

    ap = argparse.ArgumentParser(prog="scripts/sandbox")
    ap.add_argument("base")
    ap.add_argument("executable")
    ap.add_argument("launchctl", nargs="?")
    ap.add_argument("--speed", type=int, default=1,
                    help="the daemon's clocks run N times as fast (libfaketime)")
    a = ap.parse_args(argv[1:])
    if a.speed < 1:
        ap.error("--speed must be 1 or more")

    base, exe = os.path.abspath(a.base), os.path.abspath(a.executable)
    sb = Sandbox(base=base)
    sb.write_state("session.json", '{"token": "sandbox-session-token"}\n')
    sb.write_state("device.json", '{"device_id": "sandbox-device"}\n')
    install_flush_tools(sb)
    service_dir = os.path.join(sb.base, "service")
    rules = os.path.join(service_dir, "rules.json")
    os.makedirs(service_dir, exist_ok=True)
    with open(rules, "w") as f:
        json.dump(SAMPLE_RULES, f, indent=2)
        f.write("\n")
    svc = TestService(service_dir, rules_file=rules, die_with_parent=True)
    with open(os.path.join(service_dir, "pid"), "w") as f:
        f.write(f"{svc.proc.pid}\n")
    bundled = install_bundle(sb, svc.ca_pem(), version="0.0-sandbox", exe=exe)
    os.environ["WATCHDOG_SANDBOX"] = bundled
    if a.launchctl:
        os.environ["LAUNCHCTL_STANDIN"] = os.path.abspath(a.launchctl)
        sb.install_launchd()
    err = sys.stderr
    print(f"sandbox: {sb.base}", file=err)
    print(f"  root (built-in paths):  {sb.root}", file=err)
    print(f"  console user:           ann, uid 501, home {sb.home()}", file=err)
    print(f"  user state directory:   {sb.state_dir()}", file=err)
    print(f"  daemon executable:      {bundled}", file=err)
    print(f"  test service:           {svc.base} (trusted through the bundle's cacert.pem), "
          f"pid in {service_dir}/pid", file=err)
    print(f"  rules it answers:       {rules} (edit it; read again at every refresh)", file=err)
    print(f"  guard file:             {sb.path('/Library/Application Support/Morrowfen/guard.json')}",
          file=err)
    print(f"  hosts file:             {sb.path('/etc/hosts')}", file=err)
    if a.launchctl:
        print(f"  launchd:                {sb.root}/var/launchd (calls.log: every launchctl "
              "call)", file=err)
        print(f"  launchctl:              MORROWFEN_SANDBOX_ROOT={sb.root} {sb.bin}/launchctl",
              file=err)
    if a.speed > 1:
        print(f"  clock:                  {a.speed} times as fast (a tick every "
              f"{10 / a.speed:.3g} s, a refresh every {60 / a.speed:.3g} s)", file=err)
    print("  Ctrl-C stops the daemon and the service.", file=err)
    err.flush()
    # The service stays a child of this process image across the exec; Ctrl-C reaches both,
    # and it ends with the daemon when a teardown boots the daemon out.
    sb.exec_daemon(env=svc.env(), faketime=f"+0 x{a.speed}" if a.speed > 1 else None)


if __name__ == "__main__":
    _sandbox_main(sys.argv)
