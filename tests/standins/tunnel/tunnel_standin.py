#!/usr/bin/env python3
"""Stand-in of the tunnel server's name resolution, for tests.

Listens on TCP --listen ADDRESS:PORT; each connection carries one command
("cmd=resolve&host=NAME\\r\\n" or "cmd=resolveIPv6&host=NAME\\r\\n"). The bytes
received on each connection (up to the line end, at most 4096) are appended to
--journal as one JSON line {"time": ..., "hex": ...}. The reply is the one the
--script (a JSON object) gives for the host name, else its "*" entry, sent in
one piece; "@silent" sends nothing and keeps the connection open, "@big" sends
2000 bytes. Prints {"ready": true} once it listens; stops on SIGTERM or after
--lifetime.

Usage: tunnel_standin.py --listen 127.0.0.5:8080 --journal FILE --script FILE [--lifetime 120]
"""
import argparse
import json
import os
import signal
import socket
import sys
import threading
import time


def serve(conn, script, journal, lock):
    data = b""
    conn.settimeout(10)
    try:
        while b"\r\n" not in data and len(data) < 4096:
            chunk = conn.recv(4096)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    with lock:
        with open(journal, "a") as out:
            out.write(json.dumps({"time": time.time(), "hex": data.hex()}) + "\n")
    text = data.decode("latin-1")
    host = text.split("host=", 1)[1].split("\r\n", 1)[0] if "host=" in text else ""
    reply = script.get(host, script.get("*", "@silent"))
    if reply == "@silent":
        time.sleep(60)
    elif reply == "@big":
        conn.sendall(b"result=0&ip=127.1.2.3&pad=" + b"x" * (2000 - 26))
    else:
        conn.sendall(reply.encode("latin-1"))
    conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", required=True)
    parser.add_argument("--journal", required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--lifetime", type=float, default=120)
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    threading.Timer(args.lifetime, lambda: os._exit(0)).start()
    with open(args.script) as f:
        script = json.load(f)
    host, port = args.listen.rsplit(":", 1)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((host, int(port)))
    server.listen(64)
    lock = threading.Lock()
    print(json.dumps({"ready": True}), flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, script, args.journal, lock), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
