#!/usr/bin/env python3
"""The simulated gateway: the gateway's HTTP protocol on loopback, for tests and demos.

One program that listens on two loopback ports, one over TLS (with a test
certificate of its own) and one in plain HTTP, answers the gateway's routes and
records every request it gets. A test that starts it inside a network
namespace of its own may have it listen on an address of that namespace
(--in-test-namespace), which its certificate then names too.

Usage:
  gateway.py [--host 127.0.0.1] [--tls-port 0] [--http-port 0]
             [--cert-dir DIR] [--state FILE] [--record FILE]
             [--scenario FILE] [--lifetime SECONDS] [--client-ca FILE]
             [--in-test-namespace]

On start it prints one JSON line to stdout (and writes the same object to
--state when given):
  {"pid": ..., "host": ..., "https_port": N, "http_port": M,
   "ca": "<test CA file>", "cert": "...", "key": "..."}
--cert-dir keeps the test CA and the server certificate between starts (a
private temporary folder when not given). It stops on SIGTERM or SIGINT, when
stdin reaches its end (with --watch-stdin) or when --lifetime seconds have
passed (default 900), whichever comes first. With --client-ca the TLS port
asks each client for a certificate issued by those CAs (a client may send
none); a request's record names the one presented ("client_cert").

Test-only routes (never recorded), on both ports:
  POST /CONFIGURE  body: a JSON scenario (see below); replaces the routes it names
  GET  /RECORDED   the recorded requests as a JSON array
  POST /RESET      forget the scenario and the recorded requests (releasing every hold)
  POST /RELEASE    body: a hold's name; the answers waiting on it go, and later ones do not wait

A scenario is {"routes": {"METHOD /path": [answer, ...], ...}, "replace": bool,
"gateway": {...}, "host": {...}}; "gateway" sets the session protocol's
behaviour (users, timeouts, favourites, denials...: see session_routes.py),
"host" the one-time codes and sessions of the access host's exchange
(host_routes.py). Each record holds the request as parsed and "raw", its
request line and header lines as they arrived.
"replace": true drops every route configured before. A route key names the
method and the path without its query ("GET /pre/config.php"); "* /path"
matches any method. Each request to a configured route takes the next answer
of its list; the last answer repeats. An answer is an object:
  status       int (default 200)           reason   text (default from the code)
  headers      [[name, value], ...] or {name: value}
  body         text (sent as UTF-8)         body_b64 bytes in Base64
  redirect     URL: status 302 (unless given) with this Location
  delay_ms     wait before the answer
  hold         a name: the answer waits until POST /RELEASE names it (the request is recorded at once)
  builtin      true: the route's built-in answer, made once the hold (if any) is released
  content_length  the Content-Length to announce (a lie when it differs)
  no_content_length  true: announce none (the body ends when the connection closes)
  cut_after    send only this many bytes of the body, then close
  trickle      {"bytes": n, "interval_ms": m}: the whole answer in pieces of n bytes
  raw / raw_b64   bytes sent verbatim instead of a built answer
  times        how many requests this answer serves before the next one (default 1)
Routes that are not configured get the built-in answers of the ROUTES table:
the pre-configuration probe, the tunnel requests and the session protocol.
"""
import argparse
import base64
import fcntl
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import host_routes
import session_routes

# --- the gateway's own answers ------------------------------------------------

PRECONFIG_V2 = (
    '<?xml version="1.0" encoding="utf-8"?>\n'
    '<PROFILE VERSION="2.0">\n'
    '<SERVERS><SITEM><ADDRESS>{address}</ADDRESS><ALIAS>Simulated gateway</ALIAS></SITEM></SERVERS>\n'
    '<SESSION LIMITED="YES"><SAVEONEXIT>YES</SAVEONEXIT><SAVEPASSWORDS>NO</SAVEPASSWORDS></SESSION>\n'
    '<LOCATIONS><CORPORATE><DNSSUFFIX>corp.example.test</DNSSUFFIX></CORPORATE></LOCATIONS>\n'
    '</PROFILE>\n'
)


class Answer:
    """One answer to send: status, headers, body and how to deliver it."""

    def __init__(self, status=200, reason=None, headers=None, body=b""):
        self.status = status
        self.reason = reason
        self.headers = list(headers or [])
        self.body = body
        self.delay_ms = 0
        self.hold = None
        self.content_length = None  # None: the body's own length
        self.no_content_length = False
        self.cut_after = None
        self.trickle = None
        self.raw = None
        self.takeover = None  # function(handler): carries the connection on after the answer
        self.builtin = False


def route_preconfig(req):
    version = req.query.get("version", [""])[0]
    if version not in ("1.0", "2.0"):
        return Answer(404, body=b"unknown version\n", headers=[("Content-Type", "text/plain")])
    host = req.headers.get("Host", "")
    body = PRECONFIG_V2.replace('VERSION="2.0"', 'VERSION="%s"' % version).format(address=host)
    return Answer(200, headers=[("Content-Type", "text/xml")], body=body.encode("utf-8"))


def route_root(req):
    return Answer(200, headers=[("Content-Type", "text/html")],
                  body=b"<html><body>Simulated gateway</body></html>\n")


# Tunnel requests: the addresses the gateway hands out, and the sessions it
# knows no more (a 504 answer, as for an expired session).
TUNNEL_CLIENT_IP, TUNNEL_SERVER_IP = "10.10.0.2", "10.10.0.1"
TUNNEL_CLIENT_IPV6, TUNNEL_SERVER_IPV6 = "fd00::2", "fd00::1"
EXPIRED_SESSIONS = {"expired"}


def _echo(handler):
    """The far end of a network-access tunnel: every byte comes back."""
    try:
        while True:
            data = handler.rfile.read1(65536)
            if not data:
                return
            handler.wfile.write(data)
            handler.wfile.flush()
    except (ConnectionError, ssl.SSLError, socket.timeout, OSError):
        return


def _relay_to(host, port):
    def relay(handler):
        try:
            target = socket.create_connection((host, port), timeout=10)
        except OSError:
            return
        target.settimeout(None)

        def back():
            try:
                while True:
                    data = target.recv(65536)
                    if not data:
                        break
                    handler.wfile.write(data)
                    handler.wfile.flush()
            except (ConnectionError, ssl.SSLError, OSError):
                pass
            try:
                handler.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        t = threading.Thread(target=back, daemon=True)
        t.start()
        try:
            while True:
                data = handler.rfile.read1(65536)
                if not data:
                    break
                target.sendall(data)
        except (ConnectionError, ssl.SSLError, socket.timeout, OSError):
            pass
        try:
            target.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        t.join(10)
        target.close()
    return relay


def route_tunnel(req):
    """/myvpn (network access: an echoing far end), /tunnel (to one host and
    port, loopback only) and /isession. A missing or expired session gets 504,
    a bad /tunnel request 400 with an explaining body."""
    q = lambda name: req.query.get(name, [""])[0]
    text = [("Content-Type", "text/plain")]
    if not q("sess") or q("sess") in EXPIRED_SESSIONS:
        return Answer(504, headers=text, body=b"session is not valid\n")
    takeover = _echo
    if req.path == "/tunnel":
        host, port = q("host"), q("port")
        if not host or not port.isdigit() or not 0 < int(port) < 65536:
            return Answer(400, headers=text, body=b"tunnel host or port is missing\n")
        if host not in ("127.0.0.1", "::1", "localhost"):
            return Answer(403, headers=text, body=b"tunnel target is not allowed\n")
        takeover = _relay_to(host, int(port))
    headers = [("X-VPN-client-IP", TUNNEL_CLIENT_IP), ("X-VPN-server-IP", TUNNEL_SERVER_IP)]
    if q("ipv6") == "yes":
        headers += [("X-VPN-client-IPv6", TUNNEL_CLIENT_IPV6), ("X-VPN-server-IPv6", TUNNEL_SERVER_IPV6)]
    if q("gzip") == "yes":
        headers.append(("gzip", "yes"))
    a = Answer(200, headers=headers)
    a.no_content_length = True  # the tunnel's bytes follow the header
    a.takeover = takeover
    return a


# The gateway's routes: "METHOD /path" -> function(request) -> Answer.
# Later parts of the gateway add their entries here.
ROUTES = {
    "GET /pre/config.php": route_preconfig,
    "GET /": route_root,
    "GET /myvpn": route_tunnel,
    "GET /tunnel": route_tunnel,
    "GET /isession": route_tunnel,
}
# The session protocol (logon, favourites, session check and information, hang-up).
ROUTES.update({key: (lambda f: lambda req: f(req, Answer))(fn) for key, fn in session_routes.routes().items()})
# The access host's exchange of one-time codes and its token report.
ROUTES.update({key: (lambda f: lambda req: f(req, Answer))(fn) for key, fn in host_routes.routes().items()})

# --- scenarios and records ------------------------------------------------------


def answer_from_json(conf):
    a = Answer(int(conf.get("status", 302 if "redirect" in conf else 200)), conf.get("reason"))
    hdrs = conf.get("headers", [])
    if isinstance(hdrs, dict):
        hdrs = list(hdrs.items())
    a.headers = [(str(k), str(v)) for k, v in hdrs]
    if "redirect" in conf:
        a.headers.append(("Location", conf["redirect"]))
    if "body_b64" in conf:
        a.body = base64.b64decode(conf["body_b64"])
    else:
        a.body = str(conf.get("body", "")).encode("utf-8")
    a.delay_ms = int(conf.get("delay_ms", 0))
    if "hold" in conf:
        a.hold = str(conf["hold"])
    a.builtin = bool(conf.get("builtin", False))
    if "content_length" in conf:
        a.content_length = int(conf["content_length"])
    a.no_content_length = bool(conf.get("no_content_length", False))
    if "cut_after" in conf:
        a.cut_after = int(conf["cut_after"])
    if "trickle" in conf:
        t = conf["trickle"]
        a.trickle = (max(1, int(t.get("bytes", 1))), int(t.get("interval_ms", 10)))
    if "raw_b64" in conf:
        a.raw = base64.b64decode(conf["raw_b64"])
    elif "raw" in conf:
        a.raw = str(conf["raw"]).encode("latin-1")
    return a


class Route:
    """The configured answers of one route; the last one repeats."""

    def __init__(self, answers):
        if not answers:
            raise ValueError("a route needs at least one answer")
        self.answers = [(dict(a), int(a.get("times", 1))) for a in answers]
        self.used = 0

    def next(self):
        n = self.used
        self.used += 1
        for conf, times in self.answers:
            if n < times:
                return answer_from_json(conf)
            n -= times
        return answer_from_json(self.answers[-1][0])


class State:
    def __init__(self, record_path=None):
        self.lock = threading.Lock()
        self.routes = {}
        self.records = []
        self.record_path = record_path
        self.holds = {}

    def configure(self, scenario):
        routes = scenario.get("routes", {})
        if not isinstance(routes, dict):
            raise ValueError('"routes" must be an object')
        built = {}
        for key, answers in routes.items():
            method, _, path = key.partition(" ")
            if not method or not path.startswith("/"):
                raise ValueError("route key must be 'METHOD /path': %r" % key)
            built[method.upper() + " " + path] = Route(answers)
        if "gateway" in scenario:
            session_routes.GATEWAY.configure(scenario["gateway"])
        if "host" in scenario:
            host_routes.EXCHANGE.configure(scenario["host"])
        with self.lock:
            if scenario.get("replace"):
                self.routes = {}
            self.routes.update(built)

    def reset(self):
        session_routes.GATEWAY.reset()
        host_routes.EXCHANGE.reset()
        with self.lock:
            self.routes = {}
            self.records = []
            holds, self.holds = self.holds, {}
        for h in holds.values():
            h.set()

    def hold(self, name):
        """The event an answer held by that name waits on."""
        with self.lock:
            return self.holds.setdefault(name, threading.Event())

    def take(self, method, path):
        with self.lock:
            route = self.routes.get(method + " " + path) or self.routes.get("* " + path)
            return route.next() if route else None

    def record(self, entry):
        with self.lock:
            entry["seq"] = len(self.records) + 1
            self.records.append(entry)
            if self.record_path:
                with open(self.record_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry) + "\n")

    def recorded(self):
        with self.lock:
            return list(self.records)


class Request:
    def __init__(self, handler, body):
        url = urllib.parse.urlsplit(handler.path)
        self.method = handler.command
        self.target = handler.path
        self.path = url.path
        self.query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        self.headers = handler.headers
        self.body = body
        self.tls = handler.server.tls

    def cookies(self):
        jar = {}
        for line in self.headers.get_all("Cookie") or []:
            for part in line.split(";"):
                name, eq, value = part.strip().partition("=")
                if eq:
                    jar[name] = value
        return jar


# --- HTTP ----------------------------------------------------------------------


class _LineRecorder:
    """Reads through to a stream and keeps the lines read (the header block)."""

    def __init__(self, stream):
        self.stream = stream
        self.lines = []

    def readline(self, *args):
        line = self.stream.readline(*args)
        self.lines.append(line)
        return line

    def __getattr__(self, name):
        return getattr(self.stream, name)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "SimulatedGateway/1.0"

    def parse_request(self):
        # The header lines as they arrived, for the record: the parsed form
        # hides blanks after the colon and the order of repeated names.
        recorder = _LineRecorder(self.rfile)
        self.rfile = recorder
        try:
            return super().parse_request()
        finally:
            self.rfile = recorder.stream
            self.raw_request = self.raw_requestline + b"".join(recorder.lines)

    def log_message(self, fmt, *args):
        pass

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, ssl.SSLError, socket.timeout):
            self.close_connection = True

    def _read_body(self):
        n = self.headers.get("Content-Length")
        if n is not None:
            try:
                n = int(n)
            except ValueError:
                n = 0
            return self.rfile.read(n) if n > 0 else b""
        return b""

    def _client_cert(self):
        """The common name of the certificate the client presented ("" for none)."""
        try:
            peer = self.connection.getpeercert() if self.server.tls else None
        except (AttributeError, ValueError):
            peer = None
        for rdn in (peer or {}).get("subject", ()):
            for key, value in rdn:
                if key == "commonName":
                    return value
        return ""

    def _dispatch(self):
        body = self._read_body()
        req = Request(self, body)
        state = self.server.state
        if req.path in ("/CONFIGURE", "/RECORDED", "/RESET", "/RELEASE"):
            return self._control(req, state)
        state.record({
            "method": req.method, "target": req.target, "path": req.path, "query": req.query,
            "version": self.request_version, "headers": [[k, v] for k, v in self.headers.items()],
            "cookies": req.cookies(), "body": body.decode("latin-1"),
            "tls": self.server.tls, "sni": getattr(self.connection, "q9_sni", None),
            "client_cert": self._client_cert(),
            "client_port": self.client_address[1],
            "raw": getattr(self, "raw_request", b"").decode("latin-1"),
        })
        answer = state.take(req.method, req.path)
        if answer is not None and answer.builtin:
            if answer.hold is not None:
                state.hold(answer.hold).wait()
            answer = None
        if answer is None:
            fn = ROUTES.get(req.method + " " + req.path)
            answer = fn(req) if fn else Answer(404, body=b"not found\n", headers=[("Content-Type", "text/plain")])
        if answer.hold is not None:
            state.hold(answer.hold).wait()
        self._send(answer)

    def _control(self, req, state):
        try:
            if req.method == "POST" and req.path == "/CONFIGURE":
                state.configure(json.loads(req.body.decode("utf-8") or "{}"))
                return self._send(Answer(200, body=b"configured\n"))
            if req.method == "GET" and req.path == "/RECORDED":
                return self._send(Answer(200, headers=[("Content-Type", "application/json")],
                                         body=json.dumps(state.recorded()).encode("utf-8")))
            if req.method == "POST" and req.path == "/RESET":
                state.reset()
                return self._send(Answer(200, body=b"reset\n"))
            if req.method == "POST" and req.path == "/RELEASE":
                state.hold(req.body.decode("utf-8")).set()
                return self._send(Answer(200, body=b"released\n"))
            return self._send(Answer(405, body=b"method not allowed\n"))
        except (ValueError, KeyError, TypeError) as e:
            return self._send(Answer(400, body=("bad scenario: %s\n" % e).encode("utf-8")))

    def _send(self, a):
        if a.delay_ms:
            time.sleep(a.delay_ms / 1000.0)
        if a.raw is not None:
            data = a.raw
            self.close_connection = True
        else:
            reason = a.reason
            if reason is None:
                try:
                    reason = HTTPStatus(a.status).phrase
                except ValueError:
                    reason = "Unknown"
            lines = ["%s %d %s" % (self.protocol_version, a.status, reason)]
            names = {k.lower() for k, _ in a.headers}
            lines += ["%s: %s" % (k, v) for k, v in a.headers]
            if "server" not in names:
                lines.append("Server: " + self.server_version)
            if not a.no_content_length and "content-length" not in names:
                n = len(a.body) if a.content_length is None else a.content_length
                lines.append("Content-Length: %d" % n)
            keep = (self.headers.get("Connection", "").lower() == "keep-alive"
                    or (self.request_version == "HTTP/1.1" and self.headers.get("Connection", "").lower() != "close"))
            if a.no_content_length or a.cut_after is not None or a.content_length is not None:
                keep = False
            if "connection" not in names:
                lines.append("Connection: " + ("keep-alive" if keep else "close"))
            self.close_connection = not keep
            body = a.body if self.command != "HEAD" else b""
            if a.cut_after is not None:
                body = body[:a.cut_after]
            data = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body
        try:
            if a.trickle:
                step, interval = a.trickle
                for i in range(0, len(data), step):
                    self.wfile.write(data[i:i + step])
                    self.wfile.flush()
                    time.sleep(interval / 1000.0)
            else:
                self.wfile.write(data)
                self.wfile.flush()
        except (ConnectionError, ssl.SSLError):
            self.close_connection = True
            return
        if a.takeover is not None:
            self.close_connection = True
            a.takeover(self)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_OPTIONS = _dispatch


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, state, tls_context=None):
        self.address_family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        super().__init__(address, Handler)
        self.state = state
        self.tls_context = tls_context
        self.tls = tls_context is not None

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread, so a slow or
        # broken client never holds up the listener.
        request.settimeout(30)
        # Small writes (TLS session tickets, then the answer) go out at once,
        # not behind the peer's delayed acknowledgement.
        try:
            request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass
        if self.tls_context is not None:
            try:
                request = self.tls_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                request.close()
                return
        super().finish_request(request, client_address)


# --- certificates ----------------------------------------------------------------


# A set of certificates younger than this is used again; they are valid for 30 days.
CERTIFICATE_REUSE_SECONDS = 7 * 24 * 3600


def make_test_certificates(folder, extra_ip=None):
    """A throw-away CA and a server certificate for localhost, 127.0.0.1 and ::1
    (and extra_ip, an address of a test's own network namespace).

    The folder keeps them between starts: a set is made once (two RSA keys
    take seconds on a loaded machine) and anew when a week old, in a folder of
    its own that the file "current" names, so that a gateway still running
    keeps its set. A lock keeps gateways that start at the same time from
    making two sets.
    """
    os.makedirs(folder, mode=0o700, exist_ok=True)
    current = os.path.join(folder, "current")
    with open(os.path.join(folder, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(current) as f:
                name = f.read().strip()
            fresh = time.time() - os.stat(current).st_mtime < CERTIFICATE_REUSE_SECONDS
        except FileNotFoundError:
            name, fresh = "", False
        paths = lambda d: tuple(os.path.join(d, n) for n in ("ca.pem", "server.pem", "server.key"))
        if fresh and name and all(os.path.exists(p) for p in paths(os.path.join(folder, name))):
            return paths(os.path.join(folder, name))
        work = tempfile.mkdtemp(prefix="set-", dir=folder)
        ca_key, ca = os.path.join(work, "ca.key"), os.path.join(work, "ca.pem")
        key, csr, cert = (os.path.join(work, n) for n in ("server.key", "server.csr", "server.pem"))
        ext = os.path.join(work, "server.ext")
        run = lambda *a: subprocess.run(a, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
            "-days", "30", "-subj", "/CN=Simulated Gateway Test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
            "-subj", "/CN=localhost")
        with open(ext, "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1%s\n" % (",IP:" + extra_ip if extra_ip else "") +
                    "extendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
        run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
            "-out", cert, "-days", "30", "-extfile", ext)
        os.chmod(key, 0o600)
        os.chmod(ca_key, 0o600)
        with open(current + ".new", "w") as f:
            f.write(os.path.basename(work) + "\n")
        os.replace(current + ".new", current)
        # Sets two weeks old serve no gateway any more.
        for old in os.listdir(folder):
            path = os.path.join(folder, old)
            if old.startswith("set-") and path != work and \
                    time.time() - os.stat(path).st_mtime > 2 * CERTIFICATE_REUSE_SECONDS:
                shutil.rmtree(path, ignore_errors=True)
        return ca, cert, key


# --- main ------------------------------------------------------------------------


def main():
    p = argparse.ArgumentParser(description="Simulated gateway on loopback")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--tls-port", type=int, default=0)
    p.add_argument("--http-port", type=int, default=0)
    p.add_argument("--cert-dir")
    p.add_argument("--state")
    p.add_argument("--record")
    p.add_argument("--scenario")
    p.add_argument("--lifetime", type=float, default=900)
    p.add_argument("--watch-stdin", action="store_true")
    p.add_argument("--client-ca", help="ask TLS clients for a certificate issued by these (optional for them)")
    p.add_argument("--in-test-namespace", action="store_true",
                   help="--host is an IPv4 address of a network namespace the test made")
    args = p.parse_args()
    extra_ip = None
    if args.in_test_namespace:
        try:
            socket.inet_pton(socket.AF_INET, args.host)
        except OSError:
            p.error("--in-test-namespace takes an IPv4 address")
        extra_ip = args.host
    elif args.host not in ("127.0.0.1", "::1", "localhost"):
        p.error("the simulated gateway listens on loopback only")

    ca, cert, key = make_test_certificates(args.cert_dir or tempfile.mkdtemp(prefix="q9gw-"), extra_ip)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    if args.client_ca:
        ctx.verify_mode = ssl.CERT_OPTIONAL
        ctx.load_verify_locations(args.client_ca)

    def remember_sni(sock, name, _ctx):
        try:
            sock.q9_sni = name
        except AttributeError:
            pass
    ctx.sni_callback = remember_sni

    state = State(args.record)
    if args.scenario:
        with open(args.scenario, encoding="utf-8") as f:
            state.configure(json.load(f))
    host = "127.0.0.1" if args.host == "localhost" else args.host
    servers = [Server((host, args.tls_port), state, ctx), Server((host, args.http_port), state)]
    for s in servers:
        threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()

    info = {"pid": os.getpid(), "host": host, "https_port": servers[0].server_address[1],
            "http_port": servers[1].server_address[1], "ca": ca, "cert": cert, "key": key}
    line = json.dumps(info)
    if args.state:
        tmp = args.state + ".tmp"
        with open(tmp, "w") as f:
            f.write(line + "\n")
        os.replace(tmp, args.state)
    print(line, flush=True)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    if args.watch_stdin:
        threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    stop.wait(args.lifetime)
    for s in servers:
        s.shutdown()
        s.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
