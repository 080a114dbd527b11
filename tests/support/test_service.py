#!/usr/bin/python3
"""A local stand-in for the service's HTTPS API, for tests and the sandbox.

Starts, on 127.0.0.1:
  main     HTTPS, the service itself (certificate for 127.0.0.1 and localhost)
  other    HTTPS, a second origin (another port) that a redirect may name; it should never
           be contacted, and every request it gets is recorded as such
  control  plain HTTP with JSON endpoints for the test:
             POST /script   {"path": "/rules", "answers": [ANSWER, ...]}  queue answers
             GET  /requests list of recorded requests, oldest first
             POST /reset    forget queued answers, held handshakes, pacing and recorded
                            requests; release every held answer
             POST /handshake {"steps": [S, ...]}  the next connection to main gets its
                            server's first handshake flight in len(steps) parts, waiting
                            steps[i] seconds before part i (a server that answers slowly)
             POST /pace     {"pause": S}  every connection to main accepted from now on
                            (until a pause of 0 or a reset) goes through a relay, as a
                            router the user owns would: the TLS handshake passes unchanged;
                            after it, the genuine server's bytes are released one at a
                            time, S seconds apart
             POST /release  {"name": N}  answers held under N go out now, and later ones
                            held under N are not held
           The control endpoints are also served on the Unix socket --control-socket, for
           a service in another network namespace than its test.

ANSWER (every member optional):
  status   int, default 200          reason  text, default the standard phrase ("" allowed)
  headers  [[name, value], ...]      body    text (UTF-8)    body_b64  raw body bytes
  interim  [{"status": 1xx, "headers": [[name, value], ...]}, ...]  interim answers sent
           first, each with the standard phrase (103 Early Hints and the like)
  cut      true: announce a Content-Length longer than the body, send it, close
  raw_b64  bytes sent verbatim instead of a built answer (malformed status lines), then close
  delay    seconds to wait before answering
  trickle  seconds between single bytes: the answer's first trickle_bytes bytes (default
           all of them) go out one at a time, then the rest after one more pause
  body_delay  seconds of silence between the end of the headers and the body
  hold     a name: the answer waits until POST /release names it (or a reset)
A path with no queued answer gets the default: for /rules, 200 with the contents of the
--rules file (read again on every request, so a person may edit it while this runs) or
{"rules": []}; for /devices/tamper 201; else 404.

The test CA and the server certificate are made with the openssl command in --dir (reused
when present); the certificate names 127.0.0.1, localhost and each --name. When everything listens, --dir/ports.json appears:
  {"main": PORT, "other": PORT, "control": PORT, "ca": PATH}
"""

import argparse
import base64
import http.server
import json
import os
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
from http import HTTPStatus

LOCK = threading.Lock()
QUEUES = {}  # path -> list of answers
HANDSHAKES = []  # steps for the next connections to main, oldest first
PACE = [0]  # seconds between the server's bytes after the handshake; 0: no pacing
RELEASED = {}  # hold name -> threading.Event, set once released
RECORDS = []
RULES_FILE = None


def hold_event(name):
    with LOCK:
        return RELEASED.setdefault(name, threading.Event())


def make_certs(d, names=()):
    ca_key, ca = os.path.join(d, "ca.key"), os.path.join(d, "ca.pem")
    key, cert = os.path.join(d, "server.key"), os.path.join(d, "server.pem")
    if all(os.path.exists(p) for p in (ca, key, cert)):
        return ca, key, cert
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
    subprocess.run(["openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", ca,
                    "-days", "30", "-subj", "/CN=Morrowfen Test CA",
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign"], **quiet)
    csr, ext = os.path.join(d, "server.csr"), os.path.join(d, "server.ext")
    subprocess.run(["openssl", "req", *ec, "-keyout", key, "-out", csr,
                    "-subj", "/CN=localhost"], **quiet)
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost%s\n"
                % "".join(",DNS:" + n for n in names) +
                "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
                    "-CAcreateserial", "-out", cert, "-days", "30", "-extfile", ext], **quiet)
    return ca, key, cert


def default_answer(path):
    if path == "/rules":
        body = b'{"rules": []}'
        if RULES_FILE:
            try:
                with open(RULES_FILE, "rb") as f:
                    body = f.read()
            except OSError as e:
                return {"status": 500, "body": "rules file: %s" % e}
        return {"status": 200, "body_b64": base64.b64encode(body).decode()}
    if path == "/devices/tamper":
        return {"status": 201, "body": '{"ok": true}'}
    return {"status": 404, "body": "not found"}


class ServiceHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    origin = "main"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path.split("?", 1)[0]
        with LOCK:
            RECORDS.append({
                "origin": self.origin, "method": self.command, "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body_b64": base64.b64encode(body).decode(),
            })
            queue = QUEUES.get(path)
            answer = queue.pop(0) if queue else default_answer(path)
        try:
            self.send_answer(answer)
        except OSError:
            self.close_connection = True  # the client left before the whole answer



    do_GET = do_POST = do_PUT = do_DELETE = handle_any

    def send_answer(self, a):
        if a.get("hold"):
            hold_event(a["hold"]).wait()
        if a.get("delay"):
            time.sleep(a["delay"])
        self.close_connection = True
        if "raw_b64" in a:
            self.send_bytes(base64.b64decode(a["raw_b64"]), b"", a)
            return
        status = a.get("status", 200)
        try:
            phrase = HTTPStatus(status).phrase
        except ValueError:
            phrase = ""
        reason = a.get("reason", phrase)
        if "body_b64" in a:
            body = base64.b64decode(a["body_b64"])
        else:
            body = a.get("body", "").encode()
        names = {h[0].lower() for h in a.get("headers", [])}
        out = interim_answers(a)
        out += ("HTTP/1.1 %d %s" % (status, reason)).rstrip(" ").encode("latin-1") + b"\r\n"
        if status == 204 or status == 304:
            body = b""
        for name, value in a.get("headers", []):
            out += ("%s: %s\r\n" % (name, value)).encode("latin-1")
        if "content-length" not in names and status not in (204, 304):
            announced = len(body) + (100 if a.get("cut") else 0)
            out += b"Content-Length: %d\r\n" % announced
        out += b"Connection: close\r\n\r\n"
        self.send_bytes(out, body, a)

    def send_bytes(self, head, body, a):
        """Sends head and body, at the pace that trickle and body_delay ask for."""
        if a.get("body_delay"):
            self.write_paced(head, a)
            time.sleep(a["body_delay"])
            self.wfile.write(body)
        else:
            self.write_paced(head + body, a)
        self.wfile.flush()

    def write_paced(self, data, a):
        pause = a.get("trickle")
        if pause:
            count = min(a.get("trickle_bytes", len(data)), len(data))
            for i in range(count):
                self.wfile.write(data[i:i + 1])
                self.wfile.flush()
                time.sleep(pause)
            data = data[count:]
        self.wfile.write(data)
        self.wfile.flush()


def interim_answers(a):
    """The interim answers that come before answer a: status line, fields, blank line."""
    out = b""
    for i in a.get("interim", []):
        out += ("HTTP/1.1 %d %s\r\n" % (i["status"], HTTPStatus(i["status"]).phrase)).encode()
        for name, value in i.get("headers", []):
            out += ("%s: %s\r\n" % (name, value)).encode("latin-1")
        out += b"\r\n"
    return out


class OtherHandler(ServiceHandler):
    origin = "other"


class ControlHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, obj):
        data = json.dumps(obj).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/requests":
            with LOCK:
                self.reply(list(RECORDS))
        else:
            self.send_error(404)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        req = json.loads(self.rfile.read(length) or b"{}")
        with LOCK:
            if self.path == "/script":
                QUEUES.setdefault(req["path"], []).extend(req["answers"])
            elif self.path == "/handshake":
                HANDSHAKES.append(req["steps"])
            elif self.path == "/pace":
                PACE[0] = float(req["pause"])
            elif self.path == "/release":
                RELEASED.setdefault(req["name"], threading.Event()).set()
            elif self.path == "/reset":
                QUEUES.clear()
                HANDSHAKES.clear()
                RECORDS.clear()
                PACE[0] = 0
                for event in RELEASED.values():
                    event.set()
                RELEASED.clear()
            else:
                self.send_error(404)
                return
        self.reply({"ok": True})


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class UnixControl(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


class TlsServer(Server):
    """Does the TLS handshake in the request's own thread, so that one client that never
    finishes it cannot stop the others. With held_handshakes, a connection may first get
    a relay that holds back the server's first flight (POST /handshake)."""

    def __init__(self, addr, handler, context, held_handshakes=False):
        super().__init__(addr, handler)
        self.context = context
        self.held_handshakes = held_handshakes

    def get_request(self):
        sock, addr = super().get_request()
        steps, pace = None, 0
        if self.held_handshakes:
            with LOCK:
                steps = HANDSHAKES.pop(0) if HANDSHAKES else None
                pace = PACE[0]
        if steps or pace:
            sock = relay(sock, steps, pace)
        return self.context.wrap_socket(sock, server_side=True,
                                        do_handshake_on_connect=False), addr

    def finish_request(self, request, client_address):
        try:
            request.do_handshake()
        except (ssl.SSLError, OSError):
            return  # a client that refused our certificate
        super().finish_request(request, client_address)


def relay(client, steps, pace):
    """Puts a relay between the client's socket and the TLS server, the genuine bytes
    passing unchanged either way; answers the socket for the TLS server's side.

    steps: the first bytes the server sends (its first handshake flight) reach the client
    in len(steps) parts, each after a pause of steps[i] seconds.
    pace: once the client has sent its second flight (its handshake is done: TLS 1.2 and
    1.3 alike), every byte of the server's reaches the client alone, `pace` seconds after
    the one before."""
    server_side, relay_side = socket.socketpair()
    client_flights = [0]

    def upstream():
        try:
            while True:
                data = client.recv(65536)
                if not data:
                    break
                # Counted before it is passed on: what the server sends in answer comes
                # after the count.
                client_flights[0] += 1
                relay_side.sendall(data)
        except OSError:
            pass
        try:
            relay_side.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def downstream(reader):
        held = list(steps) if steps else None
        try:
            while True:
                data = relay_side.recv(65536)
                if not data:
                    break
                if held:
                    size = -(-len(data) // len(held))
                    for i, pause in enumerate(held):
                        time.sleep(pause)
                        client.sendall(data[i * size:(i + 1) * size])
                    held = None
                elif pace and client_flights[0] >= 2:
                    for i in range(len(data)):
                        time.sleep(pace)
                        client.sendall(data[i:i + 1])
                else:
                    client.sendall(data)
        except OSError:
            pass
        try:
            client.shutdown(socket.SHUT_RDWR)  # also ends the upstream reader
        except OSError:
            pass
        reader.join()
        client.close()
        relay_side.close()

    reader = threading.Thread(target=upstream, daemon=True)
    reader.start()
    threading.Thread(target=downstream, args=(reader,), daemon=True).start()
    return server_side


def main():
    global RULES_FILE
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--dir", required=True, help="certificates and ports.json go here")
    p.add_argument("--rules", help="file served as the /rules answer by default")
    p.add_argument("--port", type=int, default=0, help="port of the main origin (0: any)")
    p.add_argument("--name", action="append", default=[],
                   help="a further host name for the server certificate")
    p.add_argument("--control-socket", help="serve the control endpoints here too")
    args = p.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    RULES_FILE = args.rules
    ca, key, cert = make_certs(args.dir, args.name)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)

    main_srv = TlsServer(("127.0.0.1", args.port), ServiceHandler, ctx, held_handshakes=True)
    other_srv = TlsServer(("127.0.0.1", 0), OtherHandler, ctx)
    control = Server(("127.0.0.1", 0), ControlHandler)
    servers = [main_srv, other_srv, control]
    if args.control_socket:
        if os.path.exists(args.control_socket):
            os.unlink(args.control_socket)
        servers.append(UnixControl(args.control_socket, ControlHandler))
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()

    ports = {"main": main_srv.server_address[1], "other": other_srv.server_address[1],
             "control": control.server_address[1], "ca": ca}
    tmp = os.path.join(args.dir, "ports.json.tmp")
    with open(tmp, "w") as f:
        json.dump(ports, f)
    os.replace(tmp, os.path.join(args.dir, "ports.json"))
    print("test service: https://127.0.0.1:%d (control http://127.0.0.1:%d)"
          % (ports["main"], ports["control"]), flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
