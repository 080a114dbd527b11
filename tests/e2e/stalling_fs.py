"""A FUSE file system that serves one file, /session.json, and never answers one chosen
operation on it, or answers every operation late: a stand-in for a user's network volume
or FUSE mount that stalls or is slow.

    /usr/bin/python3 stalling_fs.py MOUNTPOINT getattr|open|read [--uid N]
        [--data JSON] [--delay-file PATH]

--uid: the owner the file shows (root by default). --data: its content. --delay-file: while
PATH exists, every operation on the mount (lookups of other names included) first waits
the number of seconds written in PATH, then answers as usual; each such wait is counted
by a line appended to PATH + ".served". With --delay-file, the chosen operation does not
stall. Runs in the foreground until killed; its stalled requests then fail with ENOTCONN.
Needs python3-fuse (the libfuse 2 binding) and /dev/fuse.
"""

import argparse
import errno
import stat
import sys
import threading
import time

import fuse

fuse.fuse_python_api = (0, 2)

NAME = "/session.json"


def stall():
    threading.Event().wait()


class StallingFS(fuse.Fuse):
    stalled = "read"
    uid = 0
    data = b'{"token": "never-seen"}\n'
    delay_file = None

    def slow(self):
        """Waits as long as the delay file says, if it exists."""
        if self.delay_file is None:
            return
        try:
            with open(self.delay_file) as f:
                seconds = float(f.read().strip() or "0")
        except (OSError, ValueError):
            return
        time.sleep(seconds)
        with open(self.delay_file + ".served", "a") as f:
            f.write("served\n")

    def getattr(self, path):
        self.slow()
        st = fuse.Stat()
        if path == "/":
            st.st_mode = stat.S_IFDIR | 0o755
            st.st_nlink = 2
            return st
        if path != NAME:
            return -errno.ENOENT
        if self.stalled == "getattr" and self.delay_file is None:
            stall()
        st.st_mode = stat.S_IFREG | 0o644
        st.st_nlink = 1
        st.st_uid = self.uid
        st.st_size = len(self.data)
        return st

    def readdir(self, path, offset):
        for name in (".", "..", NAME[1:]):
            yield fuse.Direntry(name)

    def open(self, path, flags):
        self.slow()
        if path != NAME:
            return -errno.ENOENT
        if self.stalled == "open" and self.delay_file is None:
            stall()
        return 0

    def read(self, path, size, offset):
        self.slow()
        if self.stalled == "read" and self.delay_file is None:
            stall()
        return self.data[offset:offset + size]


def main():
    ap = argparse.ArgumentParser(usage=__doc__)
    ap.add_argument("mountpoint")
    ap.add_argument("stalled", choices=("getattr", "open", "read"))
    ap.add_argument("--uid", type=int, default=0)
    ap.add_argument("--data")
    ap.add_argument("--delay-file")
    a = ap.parse_args()
    fs = StallingFS(usage=__doc__, dash_s_do="setsingle")
    fs.stalled, fs.uid, fs.delay_file = a.stalled, a.uid, a.delay_file
    if a.data is not None:
        fs.data = a.data.encode()
    # Foreground, several threads (a stalled request must not hold up the others), and no
    # kernel caching of attributes, so that every stat of the file reaches the server.
    fs.parse([sys.argv[0], a.mountpoint, "-f", "-o", "attr_timeout=0,entry_timeout=0"])
    fs.main()


if __name__ == "__main__":
    main()
