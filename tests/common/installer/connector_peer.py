#!/usr/bin/env python3
"""Loopback HTTP(S) peer for the URL connector tests and benchmark.

Usage: connector_peer.py [--cert CERT --key KEY]
Prints its port, then serves until stdin closes or it is killed.
  /body?n=N            200, Content-Length N, bytes (i*7)%251
  /chunked?n=N         200, chunked, same bytes
  /close?n=N           200, no length: the body ends when the connection closes
  /status/CODE         that status, empty body
  /redirect?to=PATH    302 to PATH
  /silent              reads the request and never answers
  /drip?n=N&ms=M       200, Content-Length N, one byte every M ms
  /stall               200, Content-Length 100, 10 bytes, then silence
  /echo                200, the method, headers and body it got
"""
import argparse
import os
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import loopback_peer  # noqa: E402


def payload(n):
    block = bytes((i * 7) % 251 for i in range(251 * 64))
    reps, rest = divmod(n, len(block))
    return block * reps + block[:rest]


class Handler(loopback_peer.QuietHandler):
    def _head(self, code, headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()

    def _handle(self):
        n_body = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n_body) if n_body else b""
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query))
        p = url.path
        n = int(q.get("n", "0"))
        if p == "/body":
            self._head(200, [("Content-Length", str(n))])
            data = payload(min(n, 1 << 20))
            left = n
            while left > 0:
                chunk = data[:left] if left < len(data) else data
                self.wfile.write(chunk)
                left -= len(chunk)
        elif p == "/chunked":
            self._head(200, [("Transfer-Encoding", "chunked")])
            data = payload(n)
            for i in range(0, len(data), 4000):
                part = data[i:i + 4000]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
        elif p == "/close":
            self.close_connection = True
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(payload(n))
        elif p.startswith("/status/"):
            self._head(int(p[8:]), [("Content-Length", "0")])
        elif p == "/redirect":
            self._head(302, [("Location", q["to"]), ("Content-Length", "0")])
        elif p == "/silent":
            time.sleep(60)
        elif p == "/drip":
            ms = int(q.get("ms", "50"))
            self._head(200, [("Content-Length", str(n))])
            for _ in range(n):
                self.wfile.write(b"d")
                self.wfile.flush()
                time.sleep(ms / 1000.0)
        elif p == "/stall":
            self._head(200, [("Content-Length", "100")])
            self.wfile.write(b"x" * 10)
            self.wfile.flush()
            time.sleep(30)
        elif p == "/echo":
            text = "%s %s\n" % (self.command, self.path)
            text += "".join("%s: %s\n" % (k, v) for k, v in self.headers.items())
            out = text.encode() + b"\n" + body
            self._head(200, [("Content-Length", str(len(out)))])
            self.wfile.write(out)
        else:
            self._head(404, [("Content-Length", "0")])

    do_GET = do_POST = do_PUT = do_HEAD = do_post = _handle


def main():
    ap = argparse.ArgumentParser()
    loopback_peer.add_tls_arguments(ap)
    a = ap.parse_args()
    loopback_peer.serve(Handler, a.cert, a.key)


if __name__ == "__main__":
    main()
