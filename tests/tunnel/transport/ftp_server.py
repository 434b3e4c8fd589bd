#!/usr/bin/python3
"""A real FTP server on loopback for the passive-FTP tests (pyftpdlib).

Usage: ftp_server.py --root DIR [--user NAME --password WORD] [--lifetime 120]
Prints {"port": N} on one line once it listens on 127.0.0.1; stops on
SIGTERM, when stdin ends, or after --lifetime seconds.
"""
import argparse
import json
import sys
import threading
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--user", default="tester")
    p.add_argument("--password", default="tester")
    p.add_argument("--lifetime", type=float, default=120)
    args = p.parse_args()
    auth = DummyAuthorizer()
    auth.add_user(args.user, args.password, args.root, perm="elr")
    handler = FTPHandler
    handler.authorizer = auth
    handler.banner = "test FTP server ready"
    server = FTPServer(("127.0.0.1", 0), handler)
    print(json.dumps({"port": server.address[1]}), flush=True)
    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    deadline = time.monotonic() + args.lifetime
    while not stop.is_set() and time.monotonic() < deadline:
        server.serve_forever(timeout=0.2, blocking=False, handle_exit=False)
    server.close_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())
