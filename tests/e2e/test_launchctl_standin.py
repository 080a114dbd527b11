"""The launchctl stand-in answers as launchd does, since the daemon's tests believe it."""

import os
import signal
import subprocess

import pytest

from harness import AGENT_LABEL, AGENT_PLIST, WATCHDOG_PLIST, launchctl_standin, plist_xml

AGENT = "gui/501/com.morrowfen.agent"
DAEMON = "system/com.morrowfen.watchdog"


def test_calls_answer_launchd_statuses_in_sequence(sandbox):
    sandbox.install_agent()
    sandbox.install_watchdog_plist()
    agent_list, daemon_list = sandbox.path(AGENT_PLIST), sandbox.path(WATCHDOG_PLIST)
    broken = sandbox.write_root("Library/LaunchAgents/broken.plist", "<plist><dict></dict>")
    steps = [
        (["print", AGENT], 113),
        (["bootout", AGENT], 3),
        (["bootstrap", "gui/501", agent_list], 0),
        (["print", AGENT], 0),
        (["print", "gui/502/com.morrowfen.agent"], 113),
        (["bootstrap", "gui/501", agent_list], 37),
        (["bootout", AGENT], 0),
        (["print", AGENT], 113),
        (["disable", AGENT], 0),
        (["bootstrap", "gui/501", agent_list], 119),
        (["bootstrap", "gui/502", agent_list], 0),  # disabled in gui/501 only
        (["enable", AGENT], 0),
        (["enable", AGENT], 0),
        (["bootstrap", "gui/501", agent_list], 0),
        (["bootstrap", "gui/501", sandbox.path("/Library/LaunchAgents/missing.plist")], 5),
        (["bootstrap", "gui/501", broken], 5),
        (["bootstrap", "system", daemon_list], 0),
        (["print", DAEMON], 0),
        (["bootout", "gui/501", agent_list], 0),
        (["print", AGENT], 113),
        (["print", "gui/abc/com.morrowfen.agent"], 64),
        (["kickstart", AGENT], 64),
    ]
    for args, status in steps:
        assert sandbox.launchctl(*args).returncode == status, args
    assert sandbox.launchctl_calls() == [args for args, _ in steps]


def test_a_user_acts_on_their_own_gui_domain_only(sandbox):
    """As launchd allows it: uid 501 loads a list of their own under the agent's label,
    boots jobs out and disables them in gui/501, and is refused everywhere else. What they
    did is what root sees."""
    sandbox.install_launchd()
    own = sandbox.write_state("evil.plist", plist_xml(AGENT_LABEL, ["/bin/true"]))
    secret = sandbox.write_root("Library/LaunchAgents/secret.plist",
                                plist_xml("com.example.secret", ["/bin/true"]), mode=0o600)
    steps = [
        (["print", AGENT], 0),
        (["bootout", AGENT], 0),
        (["bootstrap", "gui/501", own], 0),
        (["bootstrap", "gui/501", own], 5),  # already loaded, for a caller other than root
        (["bootstrap", "gui/501", secret], 5),  # a list they cannot read
        (["disable", AGENT], 0),
        (["enable", AGENT], 0),
        (["print", DAEMON], 1),
        (["bootout", DAEMON], 1),
        (["bootstrap", "system", own], 1),
        (["bootstrap", "gui/502", own], 1),
        (["disable", "gui/502/com.morrowfen.agent"], 1),
        (["print", "gui/502/com.morrowfen.agent"], 1),
    ]
    for args, status in steps:
        done = sandbox.launchctl(*args, as_user=501)
        assert done.returncode == status, (args, done.stderr)
        assert (done.stderr != "") == (status != 0), (args, done.stderr)
    assert sandbox.launchctl_calls()[-len(steps):] == [args for args, _ in steps]
    assert sandbox.job_loaded(DAEMON)
    # Root's view: the user's job, from the user's list, its arguments in a nested block.
    shown = sandbox.launchctl("print", AGENT, check=True).stdout
    assert f"\n\tpath = {own}\n" in shown, shown
    assert "\n\targuments = {\n\t\t/bin/true\n\t}\n" in shown, shown
    # And root still acts on it.
    sandbox.launchctl("bootout", AGENT, check=True)
    sandbox.launchctl("bootstrap", "gui/501", sandbox.path(AGENT_PLIST), check=True)
    assert sandbox.job_list(AGENT) == sandbox.path(AGENT_PLIST)


def test_a_disabled_mark_outlives_bootout(sandbox):
    sandbox.install_launchd()
    sandbox.launchctl("disable", AGENT, check=True)
    sandbox.launchctl("bootout", AGENT, check=True)
    assert sandbox.launchctl("bootstrap", "gui/501", sandbox.path(AGENT_PLIST)).returncode == 119


# The job's process is the one the harness recorded, as launchd knows the process it
# started; the caller (a shell standing for the daemon or for an administrator) runs
# launchctl, then ends by itself with 7, unless the bootout ended it first.
@pytest.mark.parametrize("target, caller_is_the_job, ends_job", [
    (DAEMON, True, True),    # the daemon's teardown boots its own job out
    (DAEMON, False, True),   # an administrator's uninstall: the daemon goes, the caller not
    (AGENT, True, False),
    (AGENT, False, False),
    ("system/com.morrowfen.other", False, False),
])
def test_a_bootout_ends_the_jobs_process_never_its_caller(sandbox, target, caller_is_the_job,
                                                          ends_job):
    sandbox.install_launchd()
    other = sandbox.write_root("Library/LaunchDaemons/other.plist",
                               open(sandbox.path(WATCHDOG_PLIST)).read().replace(
                                   "com.morrowfen.watchdog", "com.morrowfen.other"))
    sandbox.launchctl("bootstrap", "system", other, check=True)
    daemon = subprocess.Popen(["sleep", "300"])
    try:
        record = sandbox.path(f"/var/launchd/{DAEMON}.pid")
        if not caller_is_the_job:
            sandbox.started_as_job(daemon.pid)
        env = dict(os.environ, MORROWFEN_SANDBOX_ROOT=sandbox.root)
        script = ('echo $$ > "$1"; ' if caller_is_the_job else "") + \
            f'"$0" bootout {target}; exit 7'
        caller = subprocess.run(["/bin/sh", "-c", script, launchctl_standin(), record],
                                env=env, timeout=60)
        # The job's process: ended by SIGTERM, or still running (the caller: its own 7).
        job = caller.returncode if caller_is_the_job else daemon.poll()
        unended = 7 if caller_is_the_job else None
        assert job == (-signal.SIGTERM if ends_job else unended), (target, caller_is_the_job)
        if caller_is_the_job:
            assert daemon.poll() is None, target
        else:
            assert caller.returncode == 7, target
        assert not sandbox.job_loaded(target), target
    finally:
        daemon.kill()
        daemon.wait()
