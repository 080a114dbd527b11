"""Fills in the profile for MDM deployments as the build does and checks it against what an
MDM server and macOS expect of a managed-login-items profile, and against the two launchd
property lists it must match:
    check_profile.py CMAKE SOURCE_DIR
"""
import os
import plistlib
import re
import subprocess
import sys
import tempfile

MACOS = "packaging/macos"
SCRIPT = f"{MACOS}/make-profile.cmake"
TEAM = "ABCDE12345"
UUID = re.compile(r"^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def make(cmake, source, team, output):
    return subprocess.run([cmake, f"-DTEAM_ID={team}", f"-DOUTPUT={output}", "-P",
                           os.path.join(source, SCRIPT)], capture_output=True, text=True)


def main():
    cmake, source = sys.argv[1:3]
    labels = []
    for name in ("com.morrowfen.watchdog.plist", "com.morrowfen.agent.plist"):
        with open(os.path.join(source, MACOS, name), "rb") as f:
            labels.append(plistlib.load(f)["Label"])

    with tempfile.TemporaryDirectory() as scratch:
        # Anything but ten upper-case letters and digits is refused, and no file is made:
        # the value goes into XML unescaped.
        for bad in ("", "abcde12345", "ABCDE1234", "ABCDE123456", "ABCDE1234<",
                    "A</string>"):
            out = os.path.join(scratch, "refused.mobileconfig")
            r = make(cmake, source, bad, out)
            check(r.returncode != 0 and not os.path.exists(out),
                  f"team identifier {bad!r} accepted")

        out = os.path.join(scratch, "profile.mobileconfig")
        r = make(cmake, source, TEAM, out)
        check(r.returncode == 0, f"profile not made: {r.stderr}")
        if failures:
            return
        with open(out, "rb") as f:
            profile = plistlib.load(f)

    # The outer profile: a system-wide configuration, as the payload may only be.
    check(profile.get("PayloadType") == "Configuration", "profile PayloadType")
    check(profile.get("PayloadScope") == "System", "profile PayloadScope")
    check(profile.get("PayloadVersion") == 1, "profile PayloadVersion")
    content = profile.get("PayloadContent", [])
    check(len(content) == 1, f"payloads {content}")
    if failures:
        return
    payload = content[0]
    check(payload.get("PayloadType") == "com.apple.servicemanagement", "payload PayloadType")
    check(payload.get("PayloadVersion") == 1, "payload PayloadVersion")
    uuids = [profile.get("PayloadUUID", ""), payload.get("PayloadUUID", "")]
    check(all(UUID.match(u) for u in uuids) and len(set(uuids)) == 2, f"UUIDs {uuids}")
    identifiers = [profile.get("PayloadIdentifier"), payload.get("PayloadIdentifier")]
    check(all(identifiers) and len(set(identifiers)) == 2, f"identifiers {identifiers}")

    # One rule per job, by the label launchd knows it by, held to the maker's team.
    rules = [{k: v for k, v in r.items() if k != "Comment"} for r in payload.get("Rules", [])]
    expected = [{"RuleType": "Label", "RuleValue": label, "TeamIdentifier": TEAM}
                for label in labels]
    check(rules == expected, f"rules {rules}, expected {expected}")


main()
for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
