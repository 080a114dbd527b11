"""The sandbox that the crash sweep and the fault table run the daemon in: ann (uid 501) on
the console and signed in, the daemon in an installed bundle that trusts the local test
service, which answers the sample rules, DNS flush stand-ins that succeed, and a "before"
state: a hosts file with an older managed section and its own mode, group and extended
attribute, and an older guard file.
"""

import json
import os
import stat

import traced  # noqa: F401  (puts the e2e helpers on the path)
from harness import Sandbox
from service_support import SAMPLE_RULES, install_bundle, install_flush_tools

GUARD = "/Library/Application Support/Morrowfen/guard.json"
HOSTS = "/etc/hosts"
USER_LINES = "127.0.0.1\tlocalhost\n::1\tlocalhost\n10.0.0.1\tnas\n"
OLD_SECTION = ("# BEGIN MORROWFEN DOMAINS\n0.0.0.0 old.example\n:: old.example\n"
               "# END MORROWFEN DOMAINS\n")
HOSTS_MODE, HOSTS_GID = 0o644, 20
XATTR = ("user.origin", b"admin")
OLD_GUARD = ('{"anyRuleActive": false, "reason": "not logged in", "updatedAt": 1.0, '
             '"ttlSeconds": 60, "watchdogVersion": "0.1", "watchdogExecutable": "/old"}')
VERSION = "9.9.9"
# What the sample rules make of the guard, less its time stamp.
NEW_GUARD_ACTIVE = ["Deep work"]


class Scene:
    """A fresh sandbox laid out as above; close() removes it."""

    def __init__(self, service, base=None):
        self.service = service
        self.sb = Sandbox(base=base)
        install_flush_tools(self.sb)
        self.exe = install_bundle(self.sb, service.ca_pem(), version=VERSION)
        exe = self.exe
        self.sb.command = lambda args, as_user=None, argv0=None: (exe, [exe, *args])
        self.sb.write_state("session.json", '{"token": "crash-token"}\n')
        self.sb.write_state("device.json", '{"device_id": "crash-device"}\n')
        self.set_hosts(USER_LINES + OLD_SECTION)
        self.sb.write_root(GUARD.lstrip("/"), OLD_GUARD, mode=0o644)

    # --- the before state -------------------------------------------------------------

    def set_hosts(self, text):
        path = self.path(HOSTS)
        self.sb.write_root(HOSTS.lstrip("/"), text, mode=HOSTS_MODE)
        os.chown(path, 0, HOSTS_GID)
        os.setxattr(path, XATTR[0], XATTR[1])

    # --- looking at the tree ----------------------------------------------------------

    def path(self, builtin):
        return self.sb.path(builtin)

    def env(self):
        return self.service.env()

    def read(self, builtin):
        try:
            with open(self.path(builtin), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def hosts_metadata(self):
        """Mode, owner, group and extended attributes of the hosts file."""
        p = self.path(HOSTS)
        st = os.lstat(p)
        attrs = {n: os.getxattr(p, n) for n in sorted(os.listxattr(p))}
        return (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid, attrs)

    def guard_is_new(self):
        """True when guard.json is a complete document of the sample rules' answer."""
        text = self.read(GUARD)
        if text is None:
            return False
        try:
            doc = json.loads(text)
        except ValueError:
            return False
        return (isinstance(doc, dict) and isinstance(doc.get("updatedAt"), float) and
                {k: v for k, v in doc.items() if k != "updatedAt"} == {
                    "anyRuleActive": True, "activeRules": NEW_GUARD_ACTIVE, "ttlSeconds": 60,
                    "watchdogVersion": VERSION, "watchdogExecutable": self.exe} and
                list(doc) == ["anyRuleActive", "activeRules", "updatedAt", "ttlSeconds",
                              "watchdogVersion", "watchdogExecutable"])

    def leftovers(self):
        """Temporary files of the daemon's writers, beside the files they replace."""
        etc = [n for n in os.listdir(self.path("/etc")) if n.startswith(".morrowfen-")]
        state = os.path.dirname(self.path(GUARD))
        tmp = [n for n in os.listdir(state) if n.endswith(".tmp")] if os.path.isdir(state) else []
        return etc + tmp

    def close(self):
        self.sb.close()


def rules_file(workdir):
    """The sample rules as the service's answer file."""
    path = os.path.join(workdir, "rules.json")
    with open(path, "w") as f:
        json.dump(SAMPLE_RULES, f)
    return path
