#!/usr/bin/env python3
"""Serves the files of a folder over HTTP (or HTTPS with --cert/--key) on
loopback, each with its Content-Length; every request path is appended to
--log. Prints the port, then serves until stdin closes or it is killed."""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import loopback_peer  # noqa: E402


class Handler(loopback_peer.QuietHandler):
    def do_GET(self):
        if self.server.log:
            with open(self.server.log, "a") as f:
                f.write(self.path + "\n")
        name = os.path.join(self.server.root, os.path.basename(self.path.split("?")[0]))
        try:
            with open(name, "rb") as f:
                body = f.read()
            code = 200
        except OSError:
            body, code = b"", 404
        self.send_response(code)
        self.send_header("Content-Type", "application/x-ns-proxy-autoconfig")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--log")
    loopback_peer.add_tls_arguments(ap)
    a = ap.parse_args()
    loopback_peer.serve(Handler, a.cert, a.key, root=a.root, log=a.log)


if __name__ == "__main__":
    main()
