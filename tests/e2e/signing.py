"""The test-only signing tool of the sandbox's stand-in for code signatures
(watchdog/verify_bundle_standin.h describes the manifest it writes): what the maker's
signing would be, for bundles made in tests and by scripts/sandbox.

    make_key(root)                     the key, root's alone, under the sandbox root
    sign(root, bundle, team=TEAM)      writes {bundle}/Contents/_CodeSignature/StandIn
    checks(root)                       the bundles the stand-in checked so far, in order

    signing.py ROOT BUNDLE [TEAM]      signs from the command line (as root)

Written apart from the stand-in, from the format alone, so that the two check each other.
"""

import hashlib
import hmac
import os
import stat
import sys

KEY = "var/db/morrowfen-signing/key"  # below the sandbox root
RECORD = "var/db/morrowfen-signing/checked"
TEAM = "STANDIN001"
MANIFEST = "Contents/_CodeSignature/StandIn"
HEADER = b"morrowfen stand-in signature 1\n"


def make_key(root):
    """A fresh key where none is: a directory of mode 0700 holding a file of mode 0600,
    both the caller's (root's in every test that runs the daemon)."""
    path = os.path.join(root, KEY)
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    os.chmod(os.path.dirname(path), 0o700)
    if not os.path.exists(path):
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(os.urandom(32))
    return path


def _entries(bundle):
    """{hex path: entry line} of every regular file (but the manifest) and link."""
    out = {}
    top = os.fsencode(bundle)
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, top)
            st = os.lstat(full)
            at = rel.hex()
            if stat.S_ISLNK(st.st_mode):
                out[at] = f"link {os.readlink(full).hex()} {at}"
            elif stat.S_ISREG(st.st_mode):
                if rel == os.fsencode(MANIFEST):
                    continue
                with open(full, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
                x = "x" if st.st_mode & stat.S_IXUSR else "-"
                out[at] = f"file {x} {digest} {at}"
            elif not stat.S_ISDIR(st.st_mode):
                raise ValueError(f"{full!r}: a signature seals files and links only")
    return out


def sign(root, bundle, team=TEAM):
    """Signs `bundle` for `team` with the key of the sandbox at `root` (made if missing).
    The manifest replaces any earlier one; its directory is made when missing."""
    with open(make_key(root), "rb") as f:
        key = f.read()
    entries = _entries(bundle)
    body = HEADER + f"team {team}\n".encode()
    body += "".join(entries[k] + "\n" for k in sorted(entries)).encode()
    mac = hmac.new(key, body, hashlib.sha256).hexdigest()
    path = os.path.join(bundle, MANIFEST)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(body + f"hmac {mac}\n".encode())
    os.chmod(path, 0o644)
    return path


def checks(root):
    """The bundles the stand-in checked so far, one path each, oldest first."""
    try:
        with open(os.path.join(root, RECORD)) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


if __name__ == "__main__":
    sign(sys.argv[1], sys.argv[2], *sys.argv[3:4])
