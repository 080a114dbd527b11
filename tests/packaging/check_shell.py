"""Runs shellcheck over every shell script of the repository (found by its #! line):
    check_shell.py SOURCE_DIR
"""
import os
import re
import subprocess
import sys

SHEBANG = re.compile(rb"^#!\s*(/bin/(ba)?sh|/usr/bin/env\s+(ba)?sh)\b")
# Scripts that must be found, so that a change in the search cannot pass by finding none.
KNOWN = {"scripts/bootstrap", "packaging/macos/build-pkg", "packaging/macos/scripts/postinstall"}

source = sys.argv[1]
scripts = []
for d, dirs, names in os.walk(source):
    dirs[:] = [x for x in dirs if not x.startswith((".", "build"))]
    for n in names:
        p = os.path.join(d, n)
        if os.path.islink(p) or not os.path.isfile(p):
            continue
        with open(p, "rb") as f:
            if SHEBANG.match(f.readline()):
                scripts.append(os.path.relpath(p, source))
missing = KNOWN - set(scripts)
if missing:
    print("not found:", sorted(missing))
    sys.exit(1)
print("shellcheck:", " ".join(sorted(scripts)))
sys.exit(subprocess.run(["shellcheck", "-x", *sorted(scripts)], cwd=source).returncode)
