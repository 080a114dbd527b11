"""The administrator's uninstall (`watchdog --uninstall`) against the whole installation
running in the sandbox: the daemon started as its launchd job from its bundle at the
built-in place, the agent loaded for two users (ann at the console, bob switched out), the
hosts section applied from the test service's rules, the backups and the guard made, the
log's rotation entry in place. Afterwards nothing of it is left, the hosts file holds the
user's lines, and no process of the daemon runs; the same when a first run is killed at the
system call of each step (strace, as the crash sweep kills) and a second run follows.

The teardown reaches every GUI domain the same way: its case is here too."""

import contextlib
import json
import os
import shutil
import signal
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reliability"))

import traced  # noqa: E402
from harness import (AGENT_LABEL, AGENT_PLIST, RESTORE_DIR, WATCHDOG_LABEL,  # noqa: E402
                     WATCHDOG_PLIST, Sandbox, message, sandbox_executable, tree_snapshot,
                     wait_until)
from service_support import (INFO_PLIST, SAMPLE_RULES, TestService,  # noqa: E402
                             install_flush_tools)

BUNDLE = "/Library/PrivilegedHelperTools/Morrowfen Watchdog.app"
PROGRAM = BUNDLE + "/Contents/MacOS/watchdog"
NEWSYSLOG = "/etc/newsyslog.d/com.morrowfen.watchdog.conf"
STATE_DIR = "/Library/Application Support/Morrowfen"
USER_LINES = "127.0.0.1\tlocalhost\n::1\tlocalhost\n10.0.0.1\tnas\n"
DAEMON = f"system/{WATCHDOG_LABEL}"
AGENTS = [f"gui/501/{AGENT_LABEL}", f"gui/502/{AGENT_LABEL}"]
SPAWN = ("clone", "clone3", "vfork")
# What is left in the sandbox's root once nothing of the installation is: the console, the
# hosts file and its lock, the flush tools, empty system directories (and var/, the
# launchctl stand-in's).
NOTHING_LEFT = {"dev/", "dev/console", "etc/", "etc/hosts", "etc/hosts.morrowfen-lock",
                "etc/newsyslog.d/", "usr/", "usr/bin/", "usr/bin/dscacheutil",
                "usr/bin/killall", "Library/", "Library/Application Support/",
                "Library/LaunchAgents/", "Library/LaunchDaemons/",
                "Library/PrivilegedHelperTools/"}


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    """The test service answering the sample rules, so that the hosts section is there."""
    workdir = str(tmp_path_factory.mktemp("service"))
    rules = os.path.join(workdir, "rules.json")
    with open(rules, "w") as f:
        json.dump(SAMPLE_RULES, f)
    svc = TestService(workdir, rules_file=rules)
    yield svc
    svc.stop()


@pytest.fixture
def installation(service):
    """A sandbox with the whole installation in it, not yet running (see installed)."""
    if os.geteuid() != 0:
        pytest.skip("the sandbox gives the console to uid 501, which needs root")
    with installed(service) as sb:
        yield sb


@contextlib.contextmanager
def installed(service):
    """A sandbox with ann (501, at the console) and bob (502), and the whole installation
    in it, not yet running. Its `program` is the daemon's program in its bundle, which its
    `command` runs."""
    service.reset()
    sb = Sandbox(users=[("ann", 501), ("bob", 502)])
    helper_tools = sb.path(os.path.dirname(BUNDLE))
    os.makedirs(helper_tools)
    # On a tmpfs a directory lists its entries in the order they were made (newest first):
    # the bundle below is made so that a removal in the order of the listing, either way,
    # meets the program before other files. Elsewhere the order is the file system's own.
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256m", "tmpfs", helper_tools],
                             stderr=subprocess.DEVNULL).returncode == 0
    try:
        install(sb, service)
        yield sb
    finally:
        if mounted:
            subprocess.run(["umount", "-l", helper_tools])
        sb.close()


def install(sb, service):
    install_flush_tools(sb)
    sb.write_root("etc/hosts", USER_LINES)
    # The daemon's bundle at its built-in place, trusting the test service; beside the
    # program and around it, more of what a signed bundle holds, made before and after it.
    contents = sb.path(BUNDLE + "/Contents")
    for rel, content in (("Frameworks/Kit.framework/Kit", "kit"), ("MacOS/helper", "helper"),
                         ("Info.plist", INFO_PLIST.format(version="9.9.9"))):
        sb._write(os.path.join(contents, rel), content, 0o644)
    sb.program = sb.path(PROGRAM)
    shutil.copy2(os.environ["WATCHDOG_SANDBOX"], sb.program)
    for rel, content in (("MacOS/helper-tool", "tool"), ("_CodeSignature/CodeResources", "sig"),
                         ("Resources/cacert.pem", service.ca_pem()), ("PlugIns/a", "a")):
        sb._write(os.path.join(contents, rel), content, 0o644)
    sb.command = lambda args, as_user=None, argv0=None: (sb.program, [sb.program, *args])
    sb.install_launchd()
    sb.launchctl("bootstrap", sb.gui_domain(502), sb.path(AGENT_PLIST), check=True)
    sb.write_root(NEWSYSLOG.lstrip("/"), "/Library/Logs/morrowfen-watchdog.log 640 5 1024 * J\n")
    for name in ("ann", "bob"):
        sb.write_state("session.json", '{"token": "t"}', name=name)
        sb.write_state("device.json", '{"device_id": "d"}', name=name)
    sb.env_extra = service.env()


def ready(sb):
    """The daemon's first tick is through: the section applied, the guard published, the
    backups whole, the agent checked."""
    restore = sb.path(RESTORE_DIR)
    hosts = open(sb.path("/etc/hosts")).read()
    return ("# BEGIN MORROWFEN DOMAINS" in hosts and
            os.path.exists(sb.path(STATE_DIR + "/guard.json")) and
            os.path.exists(os.path.join(restore, "com.morrowfen.agent.plist")) and
            os.path.exists(os.path.join(restore, "com.morrowfen.watchdog.plist")) and
            os.path.isdir(os.path.join(restore, "Morrowfen.app")) and
            tree_snapshot(os.path.join(restore, "Morrowfen.app")) == tree_snapshot(sb.bundle()) and
            ["print", AGENTS[0]] in sb.launchctl_calls())


def start_running(sb):
    """The daemon started as launchd would start its job, through its first tick."""
    d = sb.start(env=sb.env_extra)
    wait_until(d, lambda: ready(sb), "the daemon's first tick")
    return d


def user_files(sb):
    return {name: sorted(os.listdir(sb.state_dir(name))) for name in ("ann", "bob")}


def root_tree(sb):
    """Every entry under the sandbox's root but the stand-in's var/, directories with a
    slash."""
    out = set()
    for dirpath, dirnames, filenames in os.walk(sb.root):
        rel = os.path.relpath(dirpath, sb.root)
        if rel == "var" or rel.startswith("var/"):
            continue
        for d in dirnames:
            out.add(os.path.normpath(os.path.join(rel, d)) + "/")
        out.update(os.path.normpath(os.path.join(rel, f)) for f in filenames)
    out.discard("var/")
    return out


def daemon_processes(sb):
    """Processes running a program from inside the sandbox (the daemon's, whether or not
    its file is still there)."""
    out = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            exe = os.readlink(f"/proc/{pid}/exe")
        except OSError:
            continue
        if exe.startswith(sb.base):
            out.append((int(pid), exe))
    return out


def gone(sb, agent_bundle, users):
    """What must hold once an uninstall has finished: the problems found."""
    problems = []
    if root_tree(sb) != NOTHING_LEFT:
        problems.append(f"left in the root: {sorted(root_tree(sb) ^ NOTHING_LEFT)}")
    hosts = open(sb.path("/etc/hosts")).read()
    if hosts != USER_LINES:
        problems.append(f"hosts file: {hosts!r}")
    for job in [DAEMON, *AGENTS]:
        if sb.job_loaded(job):
            problems.append(f"{job} is still loaded")
    if daemon_processes(sb):
        problems.append(f"processes of the daemon: {daemon_processes(sb)}")
    # What came with the application and what the users wrote stays theirs.
    if tree_snapshot(sb.bundle()) != agent_bundle:
        problems.append("the agent's bundle changed")
    if user_files(sb) != users:
        problems.append(f"user state files: {user_files(sb)}")
    return problems


def test_uninstall_removes_the_running_installation(installation):
    sb = installation
    agent_bundle, users = tree_snapshot(sb.bundle()), user_files(sb)
    with start_running(sb) as d:
        result = sb.run("--uninstall")
        status = d.proc.wait(timeout=60)
    r = lambda p: sb.path(p)  # noqa: E731
    assert [message(l) for l in result.stdout.splitlines()] == [
        "Uninstalling.", f"removed {r(WATCHDOG_PLIST)}", "Domain hosts policy applied: 0 hostnames",
        f"removed {r(AGENT_PLIST)}", f"removed {r(STATE_DIR)}", f"removed {r(NEWSYSLOG)}",
        f"removed {r(BUNDLE)}", "Uninstall complete."], result.stdout
    assert (result.returncode, result.stderr) == (0, "")
    # launchd ended the daemon with its job; the uninstall itself went on.
    assert status == -signal.SIGTERM, d.lines
    # The daemon's job, then the agent's in each domain that has it: the console user's
    # first, then the user database's order (nobody, 65534, is listed before ann and bob).
    calls = sb.launchctl_calls()
    first = calls.index(["bootout", DAEMON])
    assert calls[first:] == [["bootout", DAEMON], ["print", DAEMON],
                             ["print", AGENTS[0]], ["bootout", AGENTS[0]], ["print", AGENTS[0]],
                             ["print", f"gui/65534/{AGENT_LABEL}"],
                             ["print", AGENTS[1]], ["bootout", AGENTS[1]], ["print", AGENTS[1]]
                             ], calls[first:]
    assert gone(sb, agent_bundle, users) == []


# --- killed at each step, then run again ----------------------------------------------

def kill_points(calls, commands, sb):
    """(label, index) in a complete run's trace `calls` of a call that begins a step, so
    that a kill there leaves each kind of state the run passes through: before the daemon's
    bootout, before the removal of each file, before the hosts file's swap and its flush,
    between two users' agents, inside the system state directory's removal, and at the
    bundle's program and its last directory. `commands` are the launchctl calls of the
    run: the commands it starts but the flush tools, in order. Answers the points and the
    index of the program's removal."""
    def first(pred, start=0):
        return next(i for i in range(start, len(calls)) if pred(calls[i]))

    def removing(fragment):
        return lambda c: c.name in ("unlink", "unlinkat") and fragment in c.args

    spawns = [i for i, c in enumerate(calls) if c.name in SPAWN]
    swap = first(lambda c: c.name.startswith("rename") and sb.path("/etc") in c.args)
    agent_list = first(removing(AGENT_PLIST))
    newsyslog = first(removing(NEWSYSLOG))
    unlinkat = [i for i, c in enumerate(calls) if c.name == "unlinkat"]
    state_dir = [i for i in unlinkat if agent_list < i < newsyslog]
    bundle = [i for i in unlinkat if i > newsyslog]
    program = first(lambda c: c.name == "unlinkat" and '"watchdog", 0' in c.args, newsyslog)
    # The agents' commands come last before the agent's list goes.
    agent_commands = commands[commands.index(["print", DAEMON]) + 1:]
    agent_spawns = [i for i in spawns if i < agent_list][-len(agent_commands):]
    bootouts = [i for c, i in zip(agent_commands, agent_spawns) if c[0] == "bootout"]
    points = [
        ("the daemon's bootout", spawns[0]),
        ("the daemon's list", first(removing(WATCHDOG_PLIST))),
        ("the hosts swap", swap),
        ("the flush", first(lambda c: c.name in SPAWN, swap)),
        ("the second user's agent", bootouts[1]),
        ("the agent's list", agent_list),
        ("the state directory's first entry", state_dir[0]),
        ("the log's rotation entry", newsyslog),
        ("the bundle's program", program),
        ("the bundle itself", bundle[-1]),
    ]
    # The program is the bundle's last file: only its directories go after it.
    assert all("AT_REMOVEDIR" in calls[i].args for i in bundle if i > program), \
        [calls[i] for i in bundle]
    return points, program


def traced_uninstall(sb, trace, inject=()):
    # LeakSanitizer cannot run under ptrace (sanitizer builds).
    env = dict(sb.env_extra, ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0")
    t = traced.start_traced(sb, ("--uninstall",), trace, traced.WRITE_SIDE + SPAWN,
                            inject=inject, env=env)
    t.proc.wait(timeout=120)
    t.stop()
    return t, traced.read_trace(trace)


def test_uninstall_killed_at_each_step_is_finished_by_a_second_run(installation, service,
                                                                   tmp_path):
    if not traced.can_trace():
        pytest.skip("strace cannot trace here")
    sb = installation
    with start_running(sb):
        before = len(sb.launchctl_calls())
        t, calls = traced_uninstall(sb, str(tmp_path / "count"))
    assert t.proc.returncode == 0, t.lines
    points, program = kill_points(calls, sb.launchctl_calls()[before:], sb)

    failures = []
    for label, index in points:
        name, n = calls[index].name, traced.ordinal(calls, index)
        with installed(service) as sb:
            agent_bundle, users = tree_snapshot(sb.bundle()), user_files(sb)
            with start_running(sb) as d:
                t, killed = traced_uninstall(sb, str(tmp_path / "killed"),
                                             inject=[f"{name}:signal=KILL:when={n}"])
                if not t.killed_by_injection() or not killed or killed[-1].name != name or \
                        traced.ordinal(killed, len(killed) - 1) != n:
                    failures.append(f"{label}: not killed at {name} #{n}: {killed[-1:]}")
                    continue
                # Until its program goes, the bundle keeps the command that finishes the job.
                if os.path.exists(sb.program) != (index <= program):
                    failures.append(f"{label}: program present: {os.path.exists(sb.program)}")
                if not os.path.exists(sb.program):
                    sb.program = sandbox_executable()
                again = sb.run("--uninstall")
                d.proc.wait(timeout=60)
            if again.returncode != 0:
                failures.append(f"{label}: second run exited {again.returncode}: {again.stdout}")
            failures += [f"{label}: {p}" for p in gone(sb, agent_bundle, users)]
    assert failures == [], f"{len(points)} kill points: " + json.dumps(failures, indent=1)


def test_teardown_boots_the_agent_out_of_every_gui_domain(installation):
    sb = installation
    sb.write_state("disable_request.json", '{"unlock_at": 0}')
    with sb.start(env=sb.env_extra) as d:
        status = d.proc.wait(timeout=60)
    assert status == -signal.SIGTERM, d.lines
    assert "Teardown complete. Booting self out." in [message(l) for l in d.lines]
    for job in [DAEMON, *AGENTS]:
        assert not sb.job_loaded(job), job
    # The other users' domains are asked about, the console user's agent goes without
    # asking, the daemon's own job last.
    assert sb.launchctl_calls()[-5:] == [
        ["print", f"gui/65534/{AGENT_LABEL}"], ["print", AGENTS[1]], ["bootout", AGENTS[1]],
        ["bootout", AGENTS[0]], ["bootout", DAEMON]]
