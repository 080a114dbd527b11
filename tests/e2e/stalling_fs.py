"""A FUSE file system that serves one file, /session.json, and never answers one chosen
operation on it, or answers every operation late: a stand-in for a user's network volume
or FUSE mount that stalls or is slow.

    /usr/bin/python3 stalling_fs.py MOUNTPOINT getattr|open|read [--uid N]
        [--data JSON] [--delay-file PATH]
    /usr/bin/python3 stalling_fs.py MOUNTPOINT everything --flag FLAG

--uid: the owner the file shows (root by default). --data: its content. --delay-file: while
PATH exists, every operation on the mount (lookups of other names included) first waits
the number of seconds written in PATH, then answers as usual; each such wait is counted
by a line appended to PATH + ".served". With --delay-file, the chosen operation does not
stall. "everything": every request is answered until the file FLAG exists, and none after
(mounted inside or over a bundle, its root must answer for the mount to come up first).
Runs in the foreground until killed; its stalled requests then fail with ENOTCONN.
Needs python3-fuse (the libfuse 2 binding) and /dev/fuse.
"""

import argparse
import errno
import os
import stat
import sys
import threading
import time

import fuse

fuse.fuse_python_api = (0, 2)

NAME = "/session.json"


def stall():
    threading.Event().wait()


FLAG = None  # the "everything" mode's file


def stalling_everything():
    return FLAG is not None and os.path.exists(FLAG)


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
        if stalling_everything():
            stall()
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
        if stalling_everything():
            stall()
        for name in (".", "..", NAME[1:]):
            yield fuse.Direntry(name)

    def open(self, path, flags):
        if stalling_everything():
            stall()
        self.slow()
        if path != NAME:
            return -errno.ENOENT
        if self.stalled == "open" and self.delay_file is None:
            stall()
        return 0

    def read(self, path, size, offset):
        if stalling_everything():
            stall()
        self.slow()
        if self.stalled == "read" and self.delay_file is None:
            stall()
        return self.data[offset:offset + size]


def main():
    global FLAG
    ap = argparse.ArgumentParser(usage=__doc__)
    ap.add_argument("mountpoint")
    ap.add_argument("stalled", choices=("getattr", "open", "read", "everything"))
    ap.add_argument("--uid", type=int, default=0)
    ap.add_argument("--data")
    ap.add_argument("--delay-file")
    ap.add_argument("--flag")
    a = ap.parse_args()
    if a.stalled == "everything":
        FLAG = a.flag
    fs = StallingFS(usage=__doc__, dash_s_do="setsingle")
    fs.stalled, fs.uid, fs.delay_file = a.stalled, a.uid, a.delay_file
    if a.data is not None:
        fs.data = a.data.encode()
    # Foreground, several threads (a stalled request must not hold up the others), and no
    # kernel caching of attributes, so that every stat of the file reaches the server.
    # Over a bundle, the mount point holds the bundle (libfuse 2 asks for "nonempty").
    options = "attr_timeout=0,entry_timeout=0" + (",nonempty" if FLAG else "")
    fs.parse([sys.argv[0], a.mountpoint, "-f", "-o", options])
    fs.main()


if __name__ == "__main__":
    main()
