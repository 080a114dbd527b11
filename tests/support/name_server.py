#!/usr/bin/python3
"""A name server for tests, steered by a file. It answers every A query with one address,
or holds its answers the way a name server the user owns can: every answer over UDP comes
truncated (the TC bit set, no records), so the resolver asks again over TCP, where the
query is read and never answered while the connection stays open. glibc's resolver waits
on that connection without a time-out of its own.

    name_server.py --mode-file F [--address 127.0.0.1] [--port 53] [--answer 127.0.0.1]
                   [--log L]

F holds "hold" or "answer" and is read at every query (missing: answer). When it stops
saying "hold", the held connections are closed, so a resolver that waited on them goes on.
L, when given, gets a line per query: "udp NAME TYPE MODE" or "tcp NAME TYPE MODE".
Once it listens, "{F}.ready" appears.
"""

import argparse
import os
import socket
import struct
import sys
import threading
import time

QR, TC, RD, RA = 0x8000, 0x0200, 0x0100, 0x0080
TYPE_A = 1
LOCK = threading.Lock()
HELD = []  # TCP connections whose query is never answered


def mode(path):
    try:
        with open(path) as f:
            return f.read().strip() or "answer"
    except OSError:
        return "answer"


def question(msg):
    """(id, flags, question bytes, name, type) of a query; None when it is malformed."""
    if len(msg) < 12:
        return None
    qid, flags, qdcount = struct.unpack(">HHH", msg[:6])
    if qdcount != 1:
        return None
    i, labels = 12, []
    while i < len(msg) and msg[i] != 0:
        n = msg[i]
        labels.append(msg[i + 1:i + 1 + n].decode("ascii", "replace"))
        i += 1 + n
    if i + 5 > len(msg):
        return None
    qtype = struct.unpack(">H", msg[i + 1:i + 3])[0]
    return qid, flags, msg[12:i + 5], ".".join(labels), qtype


def reply(q, address, truncated):
    qid, flags, qbytes, _, qtype = q
    answers = b""
    if not truncated and qtype == TYPE_A:
        answers = b"\xc0\x0c" + struct.pack(">HHIH", TYPE_A, 1, 0, 4) + socket.inet_aton(address)
    out_flags = QR | RA | (flags & RD) | (TC if truncated else 0)
    return struct.pack(">HHHHHH", qid, out_flags, 1, 1 if answers else 0, 0, 0) + qbytes + answers


def note(log, line):
    if log:
        with LOCK, open(log, "a") as f:
            f.write(line + "\n")


def serve_udp(sock, args):
    while True:
        msg, peer = sock.recvfrom(4096)
        q = question(msg)
        if q is None:
            continue
        m = mode(args.mode_file)
        note(args.log, f"udp {q[3]} {q[4]} {m}")
        sock.sendto(reply(q, args.answer, m == "hold"), peer)


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def serve_tcp_connection(conn, args):
    try:
        while True:
            head = read_exact(conn, 2)
            if head is None:
                break
            msg = read_exact(conn, struct.unpack(">H", head)[0])
            q = question(msg or b"")
            if q is None:
                break
            m = mode(args.mode_file)
            note(args.log, f"tcp {q[3]} {q[4]} {m}")
            if m == "hold":
                with LOCK:
                    HELD.append(conn)
                return  # kept open, never answered, until the mode changes
            out = reply(q, args.answer, False)
            conn.sendall(struct.pack(">H", len(out)) + out)
    except OSError:
        pass
    conn.close()


def serve_tcp(listener, args):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve_tcp_connection, args=(conn, args), daemon=True).start()


def release_when_answering(args):
    while True:
        time.sleep(0.05)
        if mode(args.mode_file) == "hold":
            continue
        with LOCK:
            held = HELD[:]
            HELD.clear()
        for conn in held:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--mode-file", required=True)
    p.add_argument("--address", default="127.0.0.1")
    p.add_argument("--port", type=int, default=53)
    p.add_argument("--answer", default="127.0.0.1", help="the address every A query gets")
    p.add_argument("--log")
    args = p.parse_args()
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((args.address, args.port))
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind((args.address, args.port))
    tcp.listen(16)
    for target, arg in ((serve_udp, udp), (serve_tcp, tcp)):
        threading.Thread(target=target, args=(arg, args), daemon=True).start()
    threading.Thread(target=release_when_answering, args=(args,), daemon=True).start()
    with open(args.mode_file + ".ready", "w") as f:
        f.write(f"{os.getpid()}\n")
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
