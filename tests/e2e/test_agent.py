"""Keeping the agent loaded and putting back deleted install files, through the whole
daemon: watchdog-sandbox with the launchctl stand-in on its PATH, under libfaketime.

Ticks are counted in the stand-in's call log: every tick with a console user ends with one
query ("print"), after the restore of that tick, so the calls show which tick did what
without any timing."""

import json
import os
import shutil
import time

import pytest

from harness import (AGENT_LABEL, AGENT_PLIST, RESTORE_DIR, WATCHDOG_PLIST, message,
                     plist_xml, tree_snapshot, wait_until)
from service_support import install_bundle, install_flush_tools

# A tick a second of real time: quick, yet the service's 10-second time-out stays a second.
FAST = "+0 x10"
TARGET = f"gui/501/{AGENT_LABEL}"
GONE_LINE = "agent not loaded for uid 501 \u2014 bootstrapping"


@pytest.fixture
def installed(sandbox, service, monkeypatch):
    """A complete installation with the agent loaded for ann, who is signed in; the daemon
    runs from the agent's bundle, which trusts the test CA."""
    service.reset()
    install_flush_tools(sandbox)
    monkeypatch.setenv("WATCHDOG_SANDBOX", install_bundle(sandbox, service.ca_pem()))
    sandbox.install_launchd()
    sandbox.write_state("session.json", '{"token": "t"}')
    return sandbox


def reports(service):
    out = [r for r in service.requests() if r["path"] == "/devices/tamper"]
    assert all(json.loads(r["body"]) == {"kind": "app.removed"} for r in out), out
    return len(out)


def queries(sb):
    return sum(1 for c in sb.launchctl_calls() if c[0] == "print")


def gone_lines(d):
    return sum(1 for l in d.lines if message(l) == GONE_LINE)


def calls_after(sb, own, n, d):
    """The n launchctl calls that follow the test's own call `own` (the last such call)."""
    def after():
        calls = sb.launchctl_calls()
        at = len(calls) - 1 - calls[::-1].index(own)
        return calls[at + 1:at + 1 + n]
    wait_until(d, lambda: len(after()) == n, f"{n} calls after {own}")
    return after()


def test_booted_out_agent_is_loaded_within_a_tick_and_each_disappearance_reported_once(
        installed, service):
    sb = installed
    query = ["print", TARGET]
    loading = [["enable", TARGET], ["bootstrap", "gui/501", sb.path(AGENT_PLIST)],
               ["enable", TARGET]]
    with sb.start(faketime=FAST, env=service.env()) as d:
        wait_until(d, lambda: queries(sb) >= 2, "two ticks")
        assert (gone_lines(d), reports(service)) == (0, 0), d.lines

        # Booted out by ann: the first query after it finds it gone; it is loaded again.
        sb.launchctl("bootout", TARGET, check=True, as_user=501)
        assert calls_after(sb, ["bootout", TARGET], 5, d) == [query, *loading, query]
        assert sb.job_list(TARGET) == sb.path(AGENT_PLIST)
        assert (gone_lines(d), reports(service)) == (1, 1), d.lines

        # Disabled by ann in her own domain, then booted out: launchd would refuse a load
        # of the disabled agent; the enable before it lets it in within the same tick.
        sb.launchctl("disable", TARGET, check=True, as_user=501)
        sb.launchctl("bootout", TARGET, check=True, as_user=501)
        assert calls_after(sb, ["bootout", TARGET], 5, d) == [query, *loading, query]
        assert sb.job_list(TARGET) == sb.path(AGENT_PLIST)
        assert (gone_lines(d), reports(service)) == (2, 2), d.lines


def test_while_the_agent_stays_unloaded_only_a_restarted_daemon_reports_again(
        installed, service):
    sb = installed
    # A list without a label: launchd refuses every load, so the agent stays unloaded.
    sb.write_root(AGENT_PLIST.lstrip("/"), plist_xml("", ["/bin/true"]).replace(
        "<key>Label</key>\n\t<string></string>\n", ""))
    sb.launchctl("bootout", TARGET, check=True)
    boot(sb, 86400)  # long ago: both starts are in the middle of ann's session
    loads = lambda: sum(1 for c in sb.launchctl_calls() if c[0] == "bootstrap")  # noqa: E731
    for run, total in ((1, 1), (2, 2)):
        before = loads()
        with sb.start(faketime=FAST, env=service.env()) as d:
            wait_until(d, lambda: loads() >= before + 3, f"run {run}: three loads")
            assert gone_lines(d) >= 3, (run, d.lines)
            assert reports(service) == total, (run, d.lines)
        assert not sb.job_loaded(TARGET), run


def test_deleted_lists_and_bundle_come_back_within_a_tick(installed, service):
    sb = installed
    agent, watchdog = sb.path(AGENT_PLIST), sb.path(WATCHDOG_PLIST)
    # Installed lists that are not 0644: the restore gives them 0644 all the same.
    os.chmod(agent, 0o600)
    os.chmod(watchdog, 0o640)
    contents = {p: open(p, "rb").read() for p in (agent, watchdog)}
    bundle = sb.bundle()
    installed_tree = tree_snapshot(bundle)
    backup = os.path.join(sb.path(RESTORE_DIR), "Morrowfen.app")
    rules_calls = lambda: sum(1 for r in service.requests() if r["path"] == "/rules")  # noqa

    with sb.start(faketime=FAST, env=service.env()) as d:
        # After a refresh and the end of its tick, so that the next tick is no refresh.
        wait_until(d, lambda: rules_calls() >= 1, "first refresh")
        first = queries(sb)
        wait_until(d, lambda: queries(sb) > first and tree_snapshot(backup) == installed_tree,
                   "end of the refresh tick, the bundle's backup made on its worker")
        service.reset()

        # Between two ticks: stopped inside one, a wait of the daemon's would run out.
        with d.paused():
            os.unlink(agent)
            os.unlink(watchdog)
            shutil.rmtree(bundle)
            mark = queries(sb)
        # The restores come within the next two ticks.
        wait_until(d, lambda: queries(sb) >= mark + 2, "two more queries")
        assert os.path.exists(agent) and os.path.exists(watchdog) and os.path.isdir(bundle)
        restored = [m[len("restored "):] for m in map(message, d.lines)
                    if m and m.startswith("restored ")]
        assert restored == [agent, watchdog, bundle], d.lines
        assert not any(m and "failed" in m for m in map(message, d.lines)), d.lines
        assert reports(service) == 1
        assert rules_calls() == 0, "the restore came on a refresh tick"

    for p in (agent, watchdog):
        assert open(p, "rb").read() == contents[p], p
        assert os.stat(p).st_mode & 0o7777 == 0o644, p
    assert tree_snapshot(bundle) == installed_tree


def test_booted_out_with_its_list_deleted_comes_back_with_two_reports(installed, service):
    sb = installed
    agent = sb.path(AGENT_PLIST)
    rules_calls = lambda: sum(1 for r in service.requests() if r["path"] == "/rules")  # noqa
    with sb.start(faketime=FAST, env=service.env()) as d:
        # After the first refresh and the end of its tick, so that the tick of the repair
        # is no refresh: on a refresh tick the rules call holds the network worker, and
        # the two reports, waiting for it, fold into one.
        wait_until(d, lambda: rules_calls() >= 1, "first refresh")
        first = queries(sb)
        wait_until(d, lambda: queries(sb) > first, "end of the refresh tick, the backups made")
        with d.paused():
            os.unlink(agent)
            sb.launchctl("bootout", TARGET, check=True)
        # Whether the tick's restore or the agent check's own puts the list back, the
        # query finds the agent gone and the list in place for the load.
        assert calls_after(sb, ["bootout", TARGET], 5, d) == [
            ["print", TARGET], ["enable", TARGET], ["bootstrap", "gui/501", agent],
            ["enable", TARGET], ["print", TARGET]]
        assert [m for m in map(message, d.lines) if m != "started"] == [
            f"restored {agent}", GONE_LINE]
        # The restore's report and the disappearance's.
        assert reports(service) == 2
        assert rules_calls() == 1, "the repair came on a refresh tick"
    assert sb.job_loaded(TARGET)


def test_list_and_bundle_gone_without_backups_log_and_run_nothing(sandbox):
    sandbox.install_launchd(agent_loaded=False)
    os.unlink(sandbox.path(AGENT_PLIST))
    shutil.rmtree(sandbox.bundle())
    mark = len(sandbox.launchctl_calls())
    with sandbox.start(faketime="+0 x60") as d:
        # Past the second refresh, which comes on the seventh tick.
        wait_until(d, lambda: queries(sandbox) >= 9, "nine ticks")
        d.collect(0.2)
    assert [message(l) for l in d.lines] == ["started"]
    assert all(c == ["print", TARGET] for c in sandbox.launchctl_calls()[mark:])
    assert not os.path.exists(sandbox.path(AGENT_PLIST))
    assert not os.path.exists(sandbox.bundle())


def ctimes(top):
    out = {}
    for dirpath, dirnames, filenames in os.walk(top):
        for name in [".", *dirnames, *filenames] if dirpath == top else [*dirnames, *filenames]:
            st = os.lstat(os.path.join(dirpath, name))
            out[os.path.relpath(os.path.join(dirpath, name), top)] = (st.st_ino, st.st_ctime_ns)
    return out


def test_second_refresh_copies_the_lists_but_not_an_unchanged_bundle(sandbox):
    sandbox.install_launchd()
    restore = sandbox.path(RESTORE_DIR)
    lists = [os.path.join(restore, os.path.basename(p)) for p in (AGENT_PLIST, WATCHDOG_PLIST)]
    backup = os.path.join(restore, "Morrowfen.app")
    with sandbox.start(faketime="+0 x60") as d:
        # The bundle's first copy runs on its worker and may end after the first tick's
        # agent check.
        whole = len(tree_snapshot(sandbox.bundle()))
        wait_until(d, lambda: queries(sandbox) >= 1 and len(ctimes(backup)) == whole,
                   "first tick and the bundle's first copy")
        first_lists = [os.stat(p).st_ctime_ns for p in lists]
        first_bundle = ctimes(backup)
        # The second refresh rewrites both lists' backups in place.
        wait_until(d, lambda: all(os.stat(p).st_ctime_ns != t
                                  for p, t in zip(lists, first_lists)), "second refresh")
        after = queries(sandbox)
        wait_until(d, lambda: queries(sandbox) > after, "end of the refresh tick")
        assert ctimes(backup) == first_bundle
    assert [message(l) for l in d.lines] == ["started"]


def boot(sb, seconds_ago):
    """The system's boot time as the daemon reads it (ROOT/proc/stat in the sandbox)."""
    sb.write_root("proc/stat", f"cpu  1 2 3 4\nbtime {int(time.time() - seconds_ago)}\n"
                               "processes 1\n")


def test_login_is_no_report_while_a_bootout_later_in_the_session_is(sandbox, service,
                                                                     monkeypatch):
    """The console passes from the login window to ann while the daemon runs; its first look
    finds her agent not yet loaded, and launchd loads it right after. That is a login, not
    tampering: the agent is loaded (by whichever comes first) and nothing is reported. A
    bootout once the session's first half minute is over is reported as ever."""
    sb = sandbox
    service.reset()
    install_flush_tools(sb)
    monkeypatch.setenv("WATCHDOG_SANDBOX", install_bundle(sb, service.ca_pem()))
    sb.install_launchd(agent_loaded=False)
    sb.write_state("session.json", '{"token": "t"}')
    boot(sb, 86400)
    console = sb.path("/dev/console")
    os.chown(console, 0, 0)
    backup = os.path.join(sb.path(RESTORE_DIR), os.path.basename(AGENT_PLIST))
    with sb.start(faketime=FAST, env=service.env()) as d:
        # The first tick, at the login window: it makes the backups and checks no agent.
        wait_until(d, lambda: os.path.exists(backup), "the first tick")
        assert queries(sb) == 0
        os.chown(console, 501, 0)
        wait_until(d, lambda: queries(sb) >= 1, "the first look after the login")
        sb.launchctl("bootstrap", "gui/501", sb.path(AGENT_PLIST))  # launchd, a moment late
        # Four looks in all span the grace: every later one is past it.
        wait_until(d, lambda: queries(sb) >= 4, "the session's first half minute")
        assert sb.job_loaded(TARGET)
        assert (gone_lines(d), reports(service)) == (1, 0), d.lines

        sb.launchctl("bootout", TARGET, check=True)
        assert calls_after(sb, ["bootout", TARGET], 5, d) == [
            ["print", TARGET], ["enable", TARGET], ["bootstrap", "gui/501", sb.path(AGENT_PLIST)],
            ["enable", TARGET], ["print", TARGET]]
        assert (gone_lines(d), reports(service)) == (2, 1), d.lines


@pytest.mark.parametrize("booted_ago,reported", [(30, 0), (86400, 1)])
def test_daemon_started_with_the_agent_missing_reports_unless_the_system_just_booted(
        installed, service, booted_ago, reported):
    """With automatic login the console is ann's before launchd has loaded her agent, and
    the daemon may start only then: within minutes of the boot, that is her login. Long
    after the boot, a daemon restarted in her session reports the missing agent once."""
    sb = installed
    boot(sb, booted_ago)
    sb.launchctl("bootout", TARGET, check=True)
    with sb.start(faketime=FAST, env=service.env()) as d:
        wait_until(d, lambda: queries(sb) >= 3, "three looks")
        assert sb.job_loaded(TARGET)
        assert (gone_lines(d), reports(service)) == (1, reported), (booted_ago, d.lines)


def after_the_first_refresh(sb, service, d):
    """Waits for the first refresh and the end of its tick: the backups are made (the
    bundle's on its worker, which may end later than the tick), and the next tick is no
    refresh."""
    rules_calls = lambda: sum(1 for r in service.requests() if r["path"] == "/rules")  # noqa
    bundle_backup = os.path.join(sb.path(RESTORE_DIR), "Morrowfen.app")
    installed = tree_snapshot(sb.bundle())
    wait_until(d, lambda: rules_calls() >= 1, "first refresh")
    first = queries(sb)
    wait_until(d, lambda: queries(sb) > first and tree_snapshot(bundle_backup) == installed,
               "end of the refresh tick and the bundle's backup")


def restored_lines(d):
    return [m[len("restored "):] for m in map(message, d.lines) if m and m.startswith("restored ")]


def test_deleted_program_comes_back_byte_equal_within_a_tick_with_one_report(installed, service):
    """The user deletes the executable that the agent's list names; the bundle stays. The
    next tick puts it back from the backup, logs it and reports it once."""
    sb = installed
    program = os.path.join(sb.bundle(), "Contents/MacOS/Morrowfen")
    content = open(program, "rb").read()
    before = tree_snapshot(sb.bundle())
    with sb.start(faketime=FAST, env=service.env()) as d:
        after_the_first_refresh(sb, service, d)
        service.reset()
        with d.paused():
            os.unlink(program)
            mark = queries(sb)
        # The tick's restore comes before its query.
        wait_until(d, lambda: queries(sb) >= mark + 1, "the next tick")
        assert restored_lines(d) == [program], d.lines
        assert open(program, "rb").read() == content
        assert reports(service) == 1
        wait_until(d, lambda: queries(sb) >= mark + 3, "two more ticks")
        assert restored_lines(d) == [program], d.lines
        assert reports(service) == 1
        assert not any(m and "failed" in m for m in map(message, d.lines)), d.lines
    # Entry for entry as installed; only the directory that the file left and came back to
    # carries the time of that.
    after = tree_snapshot(sb.bundle())
    assert after.pop("Contents/MacOS")[:2] == before.pop("Contents/MacOS")[:2]
    assert after == before


def owners(top):
    out = {}
    for dirpath, dirnames, filenames in os.walk(top):
        for name in [".", *dirnames, *filenames] if dirpath == top else [*dirnames, *filenames]:
            full = os.path.normpath(os.path.join(dirpath, name))
            st = os.lstat(full)
            out[os.path.relpath(full, top)] = (st.st_uid, st.st_gid)
    return out


@pytest.mark.parametrize("owner", [(501, 20), (0, 0)], ids=["users", "roots"])
def test_deleted_bundle_comes_back_with_its_owner(installed, service, owner):
    """A bundle that its user dragged into place is theirs, and theirs again once put back;
    root's stays root's. The backup itself is root's either way."""
    sb = installed
    bundle = sb.bundle()
    for dirpath, dirnames, filenames in os.walk(bundle):
        for name in [*dirnames, *filenames]:
            os.lchown(os.path.join(dirpath, name), *owner)
    os.lchown(bundle, *owner)
    before, tree = owners(bundle), tree_snapshot(bundle)
    backup = os.path.join(sb.path(RESTORE_DIR), "Morrowfen.app")
    with sb.start(faketime=FAST, env=service.env()) as d:
        after_the_first_refresh(sb, service, d)
        assert set(owners(backup).values()) == {(0, 0)}
        service.reset()
        with d.paused():
            shutil.rmtree(bundle)
            mark = queries(sb)
        wait_until(d, lambda: bundle in restored_lines(d), "the restore")
        wait_until(d, lambda: queries(sb) >= mark + 1, "the end of its tick")
        assert reports(service) == 1
    assert owners(bundle) == before
    assert tree_snapshot(bundle) == tree


def test_a_job_of_the_users_under_the_label_is_booted_out_and_the_agent_loaded(
        installed, service):
    """ann boots the agent out and, at once, loads a property list of her own from her
    home under its label, which launchd lets her do in her own domain: print then succeeds
    as for the agent. The next tick sees where the job came from, boots it out and loads
    the agent, with one report; the ticks after it find the agent."""
    sb = installed
    own = sb.write_state("agent.plist", plist_xml(AGENT_LABEL, ["/bin/true"]))
    with sb.start(faketime=FAST, env=service.env()) as d:
        wait_until(d, lambda: queries(sb) >= 2, "two ticks")
        with d.paused():
            sb.launchctl("bootout", TARGET, check=True, as_user=501)
            sb.launchctl("bootstrap", "gui/501", own, check=True, as_user=501)
        assert calls_after(sb, ["bootstrap", "gui/501", own], 6, d) == [
            ["print", TARGET], ["bootout", TARGET], ["enable", TARGET],
            ["bootstrap", "gui/501", sb.path(AGENT_PLIST)], ["enable", TARGET],
            ["print", TARGET]]
        assert sb.job_list(TARGET) == sb.path(AGENT_PLIST)
        mark = queries(sb)
        wait_until(d, lambda: queries(sb) >= mark + 2, "two more ticks")
        assert (gone_lines(d), reports(service)) == (1, 1), d.lines
    assert sb.job_list(TARGET) == sb.path(AGENT_PLIST)


def test_a_bootout_with_the_session_file_aside_is_reported_once_it_is_back(installed, service):
    """ann moves session.json aside around a bootout: the agent is loaded again at once, and
    the report, which has no token to go with, waits for the file to come back."""
    sb = installed
    session = os.path.join(sb.state_dir(), "session.json")
    with sb.start(faketime=FAST, env=service.env()) as d:
        wait_until(d, lambda: queries(sb) >= 2, "two ticks")
        with d.paused():
            os.rename(session, session + ".aside")
            sb.launchctl("bootout", TARGET, check=True, as_user=501)
        calls_after(sb, ["bootout", TARGET], 5, d)
        assert sb.job_list(TARGET) == sb.path(AGENT_PLIST)
        mark = queries(sb)
        wait_until(d, lambda: queries(sb) >= mark + 1, "a tick more without a token")
        assert (gone_lines(d), reports(service)) == (1, 0), d.lines
        with d.paused():
            os.rename(session + ".aside", session)
        wait_until(d, lambda: reports(service) == 1, "the report")
        mark = queries(sb)
        wait_until(d, lambda: queries(sb) >= mark + 1, "a tick more")
        assert (gone_lines(d), reports(service)) == (1, 1), d.lines
        assert not any(m and "failed" in m for m in map(message, d.lines)), d.lines


HOSTS_SECTION = "# BEGIN MORROWFEN DOMAINS"


def test_round_trips_to_the_login_window(installed, service):
    """Three times ann goes to the login window and back (fast user switching) and boots
    the agent out before the daemon's first look after her return, then again once it has
    been seen loaded. Each return starts a session whose grace excuses an agent launchd has
    yet to load, but only one per hour: of the six bootouts, one goes unreported. And the
    hosts policy and the guard, lifted at the login window, are hers again within the tick
    that first sees her back."""
    sb = installed
    boot(sb, 86400)
    rules = {"rules": [{"name": "Focus", "activeNow": True,
                        "effectiveBlockedDomains": ["news.example.org"]}]}
    service.script("/rules", *[{"body": json.dumps(rules)}] * 40)
    hosts, guard = sb.path("/etc/hosts"), sb.path("/Library/Application Support/Morrowfen/guard.json")
    console = sb.path("/dev/console")
    blocked = lambda: HOSTS_SECTION in open(hosts).read()  # noqa: E731
    with sb.start(faketime=FAST, env=service.env()) as d:
        wait_until(d, lambda: blocked() and queries(sb) >= 1, "the policy applied")
        for trip in range(3):
            with d.paused():
                os.chown(console, 0, 0)
            wait_until(d, lambda: not blocked(), f"trip {trip}: the policy lifted")
            with d.paused():
                left_guard = open(guard, "rb").read()
                mark = queries(sb)
                os.chown(console, 501, 0)
                sb.launchctl("bootout", TARGET, check=True, as_user=501)
            wait_until(d, lambda: queries(sb) >= mark + 1, f"trip {trip}: the first look")
            with d.paused():
                assert blocked(), (trip, d.lines)
                assert open(guard, "rb").read() != left_guard, trip
            calls_after(sb, ["bootout", TARGET], 5, d)
            # Seen loaded since her return: a bootout now is a removal, grace or not.
            sb.launchctl("bootout", TARGET, check=True, as_user=501)
            calls_after(sb, ["bootout", TARGET], 5, d)
        assert sb.job_list(TARGET) == sb.path(AGENT_PLIST)
        assert (gone_lines(d), reports(service)) == (6, 5), d.lines
