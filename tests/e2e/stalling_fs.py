"""A FUSE file system that serves one file, /session.json, and never answers one chosen
operation on it: a stand-in for a user's network volume or FUSE mount that stalls.

    /usr/bin/python3 stalling_fs.py MOUNTPOINT getattr|open|read
    /usr/bin/python3 stalling_fs.py MOUNTPOINT everything FLAG

"everything": every request is answered until the file FLAG exists, and none after
(mounted inside or over a bundle, its root must answer for the mount to come up first).
Runs in the foreground until killed; its stalled requests then fail with ENOTCONN.
Needs python3-fuse (the libfuse 2 binding) and /dev/fuse.
"""

import errno
import os
import stat
import sys
import threading

import fuse

fuse.fuse_python_api = (0, 2)

NAME = "/session.json"
DATA = b'{"token": "never-seen"}\n'


def stall():
    threading.Event().wait()


FLAG = None  # the "everything" mode's file


def stalling_everything():
    return FLAG is not None and os.path.exists(FLAG)


class StallingFS(fuse.Fuse):
    stalled = "read"

    def getattr(self, path):
        if stalling_everything():
            stall()
        st = fuse.Stat()
        if path == "/":
            st.st_mode = stat.S_IFDIR | 0o755
            st.st_nlink = 2
            return st
        if path != NAME:
            return -errno.ENOENT
        if self.stalled == "getattr":
            stall()
        st.st_mode = stat.S_IFREG | 0o644
        st.st_nlink = 1
        st.st_size = len(DATA)
        return st

    def readdir(self, path, offset):
        if stalling_everything():
            stall()
        for name in (".", "..", NAME[1:]):
            yield fuse.Direntry(name)

    def open(self, path, flags):
        if stalling_everything():
            stall()
        if path != NAME:
            return -errno.ENOENT
        if self.stalled == "open":
            stall()
        return 0

    def read(self, path, size, offset):
        if self.stalled == "read" or stalling_everything():
            stall()
        return DATA[offset:offset + size]


def main():
    global FLAG
    mountpoint, stalled = sys.argv[1], sys.argv[2]
    if stalled == "everything":
        FLAG = sys.argv[3]
    fs = StallingFS(usage=__doc__, dash_s_do="setsingle")
    fs.stalled = stalled
    # Foreground, several threads (a stalled request must not hold up the others), and no
    # kernel caching of attributes, so that every stat of the file reaches the server.
    # Over a bundle, the mount point holds the bundle (libfuse 2 asks for "nonempty").
    options = "attr_timeout=0,entry_timeout=0" + (",nonempty" if FLAG else "")
    fs.parse(["stalling_fs", mountpoint, "-f", "-o", options])
    fs.main()


if __name__ == "__main__":
    main()
