"""The sandbox that the crash sweep and the fault table run the daemon in: ann (uid 501) on
the console and signed in, the daemon in an installed bundle that trusts the local test
service, which answers the sample rules, DNS flush stand-ins that succeed, and a "before"
state: a hosts file with an older managed section and its own mode, group and extended
attribute, and an older guard file.
"""

import json
import os
import shutil
import stat

import traced  # noqa: F401  (puts the e2e helpers on the path)
from harness import AGENT_PLIST, BUNDLE_NS, RESTORE_DIR, WATCHDOG_PLIST, Sandbox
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


# Where the daemon's own bundle goes in a scene with an installed agent, so that the agent's
# bundle, which the daemon backs up, restores and leaves behind, is apart from it.
DAEMON_BUNDLE = "Library/Watchdog/Watchdog.app"
INSTALLED = (AGENT_PLIST, WATCHDOG_PLIST)


class Scene:
    """A fresh sandbox laid out as above; close() removes it. With `installed`, also the
    whole installation under the launchctl stand-in: both property lists, both jobs loaded,
    and the agent's bundle of a few dozen entries (files, directories, relative links)."""

    def __init__(self, service, base=None, installed=False):
        self.service = service
        # The daemon checks the agent bundle's signature unless a row switches it off.
        self.signature_check = True
        self.sb = Sandbox(base=base)
        install_flush_tools(self.sb)
        self.exe = install_bundle(self.sb, service.ca_pem(), version=VERSION)
        if installed:
            self.install()
        exe = self.exe
        self.sb.command = lambda args, as_user=None, argv0=None: (exe, [exe, *args])
        self.sb.write_state("session.json", '{"token": "crash-token"}\n')
        self.sb.write_state("device.json", '{"device_id": "crash-device"}\n')
        self.set_hosts(USER_LINES + OLD_SECTION)
        self.sb.write_root(GUARD.lstrip("/"), OLD_GUARD, mode=0o644)

    # --- the before state -------------------------------------------------------------

    def install(self):
        apps = os.path.join(self.sb.base, "Applications", "Morrowfen.app")
        own = os.path.join(self.sb.base, DAEMON_BUNDLE)
        os.makedirs(os.path.dirname(own))
        os.rename(apps, own)
        self.exe = os.path.join(own, "Contents", "MacOS", os.path.basename(self.exe))
        self.sb.install_launchd()
        top = self.sb.bundle()
        res = os.path.join(top, "Contents", "Resources")
        for lang in ("en", "de", "fr"):  # en.lproj holds the agent's own strings already
            d = os.path.join(res, f"{lang}.lproj")
            os.makedirs(d, exist_ok=True)
            for i in range(6):
                with open(os.path.join(d, f"Strings{i}.strings"), "w") as f:
                    f.write(f'"key{i}" = "{lang} {i}";\n' * (i + 1))
                os.chmod(os.path.join(d, f"Strings{i}.strings"), 0o644 if i % 2 else 0o640)
        os.makedirs(os.path.join(top, "Contents", "Frameworks", "Kit.framework", "Versions",
                                 "A"))
        kit = os.path.join(top, "Contents", "Frameworks", "Kit.framework")
        with open(os.path.join(kit, "Versions", "A", "Kit"), "wb") as f:
            f.write(os.urandom(70000))
        os.chmod(os.path.join(kit, "Versions", "A", "Kit"), 0o755)
        os.symlink("A", os.path.join(kit, "Versions", "Current"))
        os.symlink("Versions/Current/Kit", os.path.join(kit, "Kit"))
        self.sb.sign_bundle()
        # install_agent stamped what it wrote; the rest of the bundle gets the same old times.
        for dirpath, dirnames, filenames in os.walk(top, topdown=False):
            for name in dirnames + filenames:
                os.utime(os.path.join(dirpath, name), ns=(BUNDLE_NS, BUNDLE_NS),
                         follow_symlinks=False)
        os.utime(top, ns=(BUNDLE_NS, BUNDLE_NS + 1000))

    def set_hosts(self, text):
        path = self.path(HOSTS)
        self.sb.write_root(HOSTS.lstrip("/"), text, mode=HOSTS_MODE)
        os.chown(path, 0, HOSTS_GID)
        os.setxattr(path, XATTR[0], XATTR[1])

    # --- looking at the tree ----------------------------------------------------------

    def path(self, builtin):
        return self.sb.path(builtin)

    def env(self):
        off = {} if self.signature_check else {"MORROWFEN_SANDBOX_TEAM_ID": ""}
        return {**self.service.env(), **off}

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

    def installed_snapshot(self):
        """Everything the installation is made of, with contents: compared before and after."""
        return {"plists": {p: file_snapshot(self.path(p)) for p in INSTALLED},
                "bundle": full_snapshot(self.sb.bundle())}

    def backup_snapshot(self):
        """The backup tree's copies in the same form, keyed like installed_snapshot."""
        restore = self.path(RESTORE_DIR)
        return {"plists": {p: file_snapshot(os.path.join(restore, os.path.basename(p)))
                           for p in INSTALLED},
                "bundle": full_snapshot(os.path.join(restore, "Morrowfen.app"))}

    def delete_installed(self):
        for p in INSTALLED:
            os.unlink(self.path(p))
        shutil.rmtree(self.sb.bundle())

    def leftovers(self):
        """Temporary files of the daemon's writers, beside the files they replace, and what
        the bundle's copies stage: a first copy's name in the backup tree, a restore's
        directory beside the bundle and its record. The record of the bundle's owners is
        kept, not staged; its temporary name is."""
        etc = [n for n in os.listdir(self.path("/etc")) if n.startswith(".morrowfen-")]
        state = os.path.dirname(self.path(GUARD))
        tmp = [n for n in os.listdir(state) if n.endswith(".tmp")] if os.path.isdir(state) else []
        restore = self.path(RESTORE_DIR)
        staged = [n for n in os.listdir(restore) if n.startswith(".") and
                  not n.endswith(".app.owners")] \
            if os.path.isdir(restore) else []
        apps = os.path.dirname(self.sb.bundle())
        beside = [n for n in os.listdir(apps) if n.startswith(".morrowfen-")] \
            if os.path.isdir(apps) else []
        return etc + tmp + staged + beside

    def close(self):
        self.sb.close()


def file_snapshot(path):
    """(permission bits, modification time, content) of a file, or None when missing."""
    try:
        st = os.stat(path)
        with open(path, "rb") as f:
            return (stat.S_IMODE(st.st_mode), st.st_mtime_ns, f.read())
    except FileNotFoundError:
        return None


def full_snapshot(top):
    """{relative path: (kind, bits, mtime, link target or content)} of a tree; None when
    it is missing. Links are not followed."""
    if not os.path.lexists(top):
        return None
    out = {}
    for dirpath, dirnames, filenames in os.walk(top):
        names = [*dirnames, *filenames] + (["."] if dirpath == top else [])
        for name in names:
            full = os.path.normpath(os.path.join(dirpath, name))
            st = os.lstat(full)
            if stat.S_ISLNK(st.st_mode):
                item = ("link", None, st.st_mtime_ns, os.readlink(full))
            elif stat.S_ISDIR(st.st_mode):
                item = ("dir", stat.S_IMODE(st.st_mode), st.st_mtime_ns, None)
            else:
                with open(full, "rb") as f:
                    item = ("file", stat.S_IMODE(st.st_mode), st.st_mtime_ns, f.read())
            out[os.path.relpath(full, top)] = item
    return out


def rules_file(workdir):
    """The sample rules as the service's answer file."""
    path = os.path.join(workdir, "rules.json")
    with open(path, "w") as f:
        json.dump(SAMPLE_RULES, f)
    return path


def launchctl_queries(scene):
    """How many agent queries ("print") launchctl has had: one per tick with a console user."""
    return sum(1 for c in scene.sb.launchctl_calls() if c[0] == "print")


def first_tick(scene, timeout=60):
    """Runs the daemon (no strace) through one whole tick of the installed scene: the guard
    published, the backups made, the agent checked. The bundle is copied on its worker,
    which a busy machine can keep past the tick's agent check, so the copy is waited for
    as an event of its own."""
    before = launchctl_queries(scene)
    d = traced.start_plain(scene.sb, (), env=scene.env())
    ok = traced.run_until(d, lambda: scene.guard_is_new() and
                          launchctl_queries(scene) > before and
                          scene.backup_snapshot() == scene.installed_snapshot(), timeout)
    d.stop()
    if not ok:
        raise RuntimeError(f"the scene's first tick did not complete: {d.lines}")


def prepare(scene, kind):
    """The installed scene's before states: "backups" as installed (the first refresh makes
    the tree), "deleted" (backups made, the three items deleted), "tampered" (backups made,
    a resource of the bundle changed, which its signature does not allow), "teardown"
    (backups made, a due disable request). Keeps the installation as it was in
    scene.original."""
    if kind in ("deleted", "tampered", "teardown"):
        first_tick(scene)
    scene.original = scene.installed_snapshot()
    if kind == "deleted":
        scene.delete_installed()
    if kind == "tampered":
        strings = os.path.join(scene.sb.bundle(), "Contents", "Resources", "de.lproj",
                               "Strings0.strings")
        with open(strings, "a") as f:
            f.write('"key0" = "tampered";\n')
    if kind == "teardown":
        scene.set_hosts(USER_LINES + OLD_SECTION)
        scene.sb.write_state("disable_request.json", '{"unlock_at": 0}')
