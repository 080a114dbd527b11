"""Installs a built tree into a staging root and checks the package layout against what
launchd, the installer and the daemon itself expect of it:
    check_install.py CMAKE SOURCE_DIR BUILD_DIR VERSION
With WATCHDOG_SANDBOX and LAUNCHCTL_STANDIN set and as root, the staged package is then
uninstalled by `watchdog-sandbox --uninstall` with the staging root as its sandbox: what
the package installs and what the uninstall removes must be the same paths.
"""
import os
import plistlib
import stat
import subprocess
import sys
import tempfile

BUNDLE = "Library/PrivilegedHelperTools/Morrowfen Watchdog.app"
DAEMON_PLIST = "Library/LaunchDaemons/com.morrowfen.watchdog.plist"
AGENT_PLIST = "Library/LaunchAgents/com.morrowfen.agent.plist"
NEWSYSLOG = "etc/newsyslog.d/com.morrowfen.watchdog.conf"
EXPECTED = {
    f"{BUNDLE}/Contents/MacOS/watchdog": 0o755,
    f"{BUNDLE}/Contents/Info.plist": 0o644,
    f"{BUNDLE}/Contents/Resources/cacert.pem": 0o644,
    DAEMON_PLIST: 0o644,
    AGENT_PLIST: 0o644,
    NEWSYSLOG: 0o644,
}

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def load_plist(path):
    with open(path, "rb") as f:
        return plistlib.load(f)


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            if key.split(":")[0] == name:
                return value
    return ""


def main():
    cmake, source, build, version = sys.argv[1:5]
    with tempfile.TemporaryDirectory() as root:
        subprocess.run([cmake, "--install", build, "--prefix", root], check=True,
                       stdout=subprocess.DEVNULL)
        files = {}
        for d, _, names in os.walk(root):
            for n in names:
                p = os.path.join(d, n)
                files[os.path.relpath(p, root)] = stat.S_IMODE(os.lstat(p).st_mode)
        check(files == EXPECTED, f"installed files and modes {files}, expected {EXPECTED}")
        if failures:
            return

        info = load_plist(f"{root}/{BUNDLE}/Contents/Info.plist")
        check(info.get("CFBundleShortVersionString") == version,
              f"Info.plist version {info.get('CFBundleShortVersionString')!r}, project {version}")
        check(info.get("CFBundleExecutable") == "watchdog", "CFBundleExecutable")
        check(info.get("CFBundleIdentifier") == "com.morrowfen.watchdog", "CFBundleIdentifier")

        daemon = load_plist(f"{root}/{DAEMON_PLIST}")
        agent = load_plist(f"{root}/{AGENT_PLIST}")
        check(daemon.get("Label") == "com.morrowfen.watchdog", "daemon Label")
        check(agent.get("Label") == "com.morrowfen.agent", "agent Label")
        # launchd must start the executable that the package installs, with no argument.
        check(daemon.get("ProgramArguments") == [f"/{BUNDLE}/Contents/MacOS/watchdog"],
              f"daemon ProgramArguments {daemon.get('ProgramArguments')}")
        check(daemon.get("KeepAlive") is True and daemon.get("RunAtLoad") is True,
              "daemon KeepAlive/RunAtLoad")
        # System Settings (Login Items) names each job by the bundle it belongs to: the
        # daemon's own, and the application the agent runs.
        check(daemon.get("AssociatedBundleIdentifiers") == [info.get("CFBundleIdentifier")],
              f"daemon AssociatedBundleIdentifiers {daemon.get('AssociatedBundleIdentifiers')}")
        check(agent.get("AssociatedBundleIdentifiers") == ["com.morrowfen.app"],
              f"agent AssociatedBundleIdentifiers {agent.get('AssociatedBundleIdentifiers')}")

        # The rotated log is the one launchd writes the daemon's output to.
        with open(f"{root}/{NEWSYSLOG}") as f:
            entries = [l.split() for l in f if l.strip() and not l.lstrip().startswith("#")]
        check(len(entries) == 1 and len(entries[0]) == 7, f"newsyslog entries {entries}")
        if entries:
            check(entries[0][0] == daemon.get("StandardOutPath"),
                  f"rotated {entries[0][0]}, StandardOutPath {daemon.get('StandardOutPath')}")

        with open(f"{root}/{BUNDLE}/Contents/Resources/cacert.pem") as f:
            check("-----BEGIN CERTIFICATE-----" in f.read(), "cacert.pem holds certificates")

        # The profile for MDM deployments is no part of the package, and is made only for a
        # build that names the maker's team (check_profile.py checks what it holds).
        team = cache_value(build, "WATCHDOG_TEAM_ID")
        with tempfile.TemporaryDirectory() as extra:
            subprocess.run([cmake, "--install", build, "--component", "mdm_profile",
                            "--prefix", extra], check=True, stdout=subprocess.DEVNULL)
            made = sorted(os.listdir(extra))
            check(made == (["com.morrowfen.watchdog.mobileconfig"] if team else []),
                  f"mdm_profile component {made} for team {team!r}")
            if made:
                profile = load_plist(os.path.join(extra, made[0]))
                teams = {r.get("TeamIdentifier") for p in profile["PayloadContent"]
                         for r in p.get("Rules", [])}
                check(teams == {team}, f"profile teams {teams}, build {team!r}")

        # The installer's component list names the installed bundle and pins it in place.
        components = load_plist(f"{source}/packaging/macos/components.plist")
        check([c.get("RootRelativeBundlePath") for c in components] == [BUNDLE],
              "components.plist bundle path")
        check(all(c.get("BundleIsRelocatable") is False for c in components),
              "components.plist relocatable")

        uninstall(root)


def uninstall(root):
    """Runs the uninstall against the staged package; nothing of it may be left."""
    exe, standin = os.environ.get("WATCHDOG_SANDBOX"), os.environ.get("LAUNCHCTL_STANDIN")
    if not exe or not standin or os.geteuid() != 0:
        return
    with open(os.path.join(root, "etc", "hosts"), "w") as f:
        f.write("127.0.0.1 localhost\n")
    with tempfile.TemporaryDirectory() as bin_dir:
        os.symlink(standin, os.path.join(bin_dir, "launchctl"))
        env = dict(os.environ, MORROWFEN_SANDBOX_ROOT=root,
                   PATH=bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        result = subprocess.run([exe, "--uninstall"], env=env, capture_output=True, text=True)
    check(result.returncode == 0, f"uninstall exited {result.returncode}: {result.stdout}")
    # var/launchd is the stand-in's own state.
    left = [p for p in (os.path.relpath(os.path.join(d, n), root)
                        for d, _, names in os.walk(root) for n in names)
            if not p.startswith("var/")]
    check(sorted(left) == ["etc/hosts", "etc/hosts.morrowfen-lock"],
          f"left after the uninstall: {sorted(left)}")


main()
for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
