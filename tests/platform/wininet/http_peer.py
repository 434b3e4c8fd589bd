#!/usr/bin/env python3
"""Loopback HTTP(S) peer for the HTTP layer tests.

Usage: http_peer.py [--cert CERT --key KEY] [--host 127.0.0.1]
Prints the port it listens on, then serves until stdin closes or it is killed.
Every request is appended to the log given by --log as one JSON line.
"""
import argparse
import json
import os
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import loopback_peer  # noqa: E402


class Handler(loopback_peer.QuietHandler):
    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _send(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _handle(self):
        body = self._body()
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        if self.server.log_path:
            with open(self.server.log_path, "a") as f:
                f.write(json.dumps({"method": self.command, "path": self.path,
                                    "headers": [[k, v] for k, v in self.headers.items()],
                                    "body": body.decode("latin-1")}) + "\n")
        p = url.path
        if p == "/echo":
            lines = ["%s %s" % (self.command, self.path)]
            lines += ["%s: %s" % (k, v) for k, v in self.headers.items()]
            text = "\n".join(lines).encode() + b"\n\n" + body
            self._send(200, text, [("Content-Type", "text/plain"), ("X-Multi", "one"), ("X-Multi", "two")])
        elif p.startswith("/status/"):
            self._send(int(p[8:]), q.get("body", "").encode(), [("Content-Type", "application/json")])
        elif p == "/redirect":
            self._send(int(q.get("code", "302")), b"", [("Location", q["to"])])
        elif p == "/slow":
            time.sleep(int(q.get("ms", "1000")) / 1000.0)
            self._send(200, b"slow")
        elif p == "/big":
            n = int(q.get("n", "0"))
            self._send(200, bytes((i * 7) % 251 for i in range(n)))
        elif p == "/stall":
            # Headers and part of the body, then silence.
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"x" * 10)
            self.wfile.flush()
            time.sleep(int(q.get("ms", "5000")) / 1000.0)
        elif p == "/setcookie":
            self._send(200, b"set", [("Set-Cookie", c) for c in q.get("c", "").split("|") if c])
        elif p == "/cookies":
            self._send(200, (self.headers.get("Cookie") or "").encode())
        else:
            self._send(404, b"not found")

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _handle


def main():
    ap = argparse.ArgumentParser()
    loopback_peer.add_tls_arguments(ap)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--log")
    a = ap.parse_args()
    # Ends with its parent: stdin closes when the test goes away.
    loopback_peer.serve(Handler, a.cert, a.key, host=a.host, log_path=a.log)


if __name__ == "__main__":
    main()
