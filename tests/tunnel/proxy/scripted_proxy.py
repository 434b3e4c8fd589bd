#!/usr/bin/env python3
"""A scripted HTTP proxy on loopback for what real proxies do not do on demand.

Usage: scripted_proxy.py --scenario FILE --record FILE --state FILE [--lifetime S]

The scenario is a JSON list of answers, taken in turn by the requests of all
connections (the last one repeats). An answer is an object:
  status, reason, headers [[name, value], ...], body (text)
  keep_alive   true: read the next request on the same connection
  trickle      {"bytes": n, "interval_ms": m}: send the answer in pieces
  raw          text sent verbatim instead of a built answer
  tunnel       true: answer 200 and relay bytes to the CONNECT target
Every request (request line and headers) is appended to --record as one JSON line.
The state file receives {"port": N, "pid": P} once the proxy listens.
"$PORT" anywhere in the scenario stands for the proxy's own port.
"""
import argparse
import json
import os
import signal
import socket
import sys
import threading
import time


class Script:
    def __init__(self, answers, record):
        self.answers = answers or [{"status": 502}]
        self.record_path = record
        self.lock = threading.Lock()
        self.used = 0

    def next(self, request):
        with self.lock:
            a = self.answers[min(self.used, len(self.answers) - 1)]
            self.used += 1
            with open(self.record_path, "a") as f:
                f.write(json.dumps(request) + "\n")
            return a


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data and b"\n\n" not in data:
        chunk = conn.recv(1)
        if not chunk:
            return None
        data += chunk
        if len(data) > 65536:
            return None
    return data.decode("latin-1")


def relay(a, b):
    try:
        while True:
            d = a.recv(65536)
            if not d:
                break
            b.sendall(d)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def send(conn, data, trickle):
    if trickle:
        step, interval = max(1, int(trickle.get("bytes", 1))), int(trickle.get("interval_ms", 10))
        for i in range(0, len(data), step):
            conn.sendall(data[i:i + step])
            time.sleep(interval / 1000.0)
    else:
        conn.sendall(data)


def serve(conn, script):
    try:
        while True:
            head = read_head(conn)
            if head is None:
                return
            lines = head.replace("\r\n", "\n").split("\n")
            request = {"line": lines[0], "headers": [l.split(":", 1)[0:2] for l in lines[1:] if ":" in l]}
            answer = script.next(request)
            if answer.get("tunnel"):
                parts = lines[0].split(" ")
                host, _, port = parts[1].rpartition(":")
                host = host.strip("[]")
                if host not in ("127.0.0.1", "::1", "localhost"):
                    conn.sendall(b"HTTP/1.0 403 Forbidden\r\n\r\n")
                    return
                up = socket.create_connection((host, int(port)), timeout=10)
                up.settimeout(None)
                conn.sendall(b"HTTP/1.0 200 Connection established\r\n\r\n")
                t = threading.Thread(target=relay, args=(up, conn), daemon=True)
                t.start()
                relay(conn, up)
                t.join(10)
                return
            if "raw" in answer:
                send(conn, answer["raw"].encode("latin-1"), answer.get("trickle"))
            else:
                body = answer.get("body", "").encode("latin-1")
                out = "HTTP/1.1 %d %s\r\n" % (answer.get("status", 200), answer.get("reason", "Status"))
                for k, v in answer.get("headers", []):
                    out += "%s: %s\r\n" % (k, v)
                out += "\r\n"
                send(conn, out.encode("latin-1") + body, answer.get("trickle"))
            if not answer.get("keep_alive"):
                return
    except OSError:
        pass
    finally:
        conn.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--scenario", required=True)
    p.add_argument("--record", required=True)
    p.add_argument("--state", required=True)
    p.add_argument("--lifetime", type=float, default=300)
    args = p.parse_args()
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    with open(args.scenario) as f:
        text = f.read().replace("$PORT", str(srv.getsockname()[1]))
    script = Script(json.loads(text), args.record)
    tmp = args.state + ".tmp"
    with open(tmp, "w") as f:
        json.dump({"port": srv.getsockname()[1], "pid": os.getpid()}, f)
    os.replace(tmp, args.state)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    deadline = time.time() + args.lifetime
    srv.settimeout(0.2)
    while time.time() < deadline:
        try:
            conn, _ = srv.accept()
        except socket.timeout:
            continue
        conn.settimeout(30)
        threading.Thread(target=serve, args=(conn, script), daemon=True).start()
    return 0


if __name__ == "__main__":
    sys.exit(main())
