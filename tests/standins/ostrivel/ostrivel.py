#!/usr/bin/env python3
"""Stand-in of the tunnel server Ostrivel, on loopback, for tests.

It speaks the server's one-line requests over TCP: a connection brings one
line of name=value items joined by "&" (nothing escaped), and gets one line
back whose "result" item is 0 on success. The one command is

  cmd=open&type=T&host=H&port=P&local_host=L&local_port=LP&port_auto_increment=1&...

which opens a tunnel: a listener on L:LP (the next free port when LP is
taken and port_auto_increment is 1) whose connections are relayed to H:P.
The answer names the listener: "result=0&local_host=L&local_port=N". Other
answers: result=1 unknown command, 2 no port to listen on, 3 a host that is
not a loopback address (the stand-in never reaches beyond this machine).

Usage: ostrivel.py [--host 127.0.0.1] [--port 0] [--record FILE] [--lifetime 120]
On start it prints {"port": N} on one line. Each request is appended to
--record as a JSON line {"line": ..., "items": {...}}. It stops on SIGTERM,
when stdin ends, or after --lifetime seconds.
"""
import argparse
import json
import signal
import socket
import sys
import threading

LOOPBACK = ("127.0.0.1", "::1", "localhost")
TUNNEL_IDLE_SECONDS = 30
record_lock = threading.Lock()


def is_loopback(host):
    return host in LOOPBACK or host.startswith("127.")


def parse_items(line):
    items = {}
    for part in line.split("&"):
        if not part:
            continue
        name, _, value = part.partition("=")
        items[name.strip()] = value.strip()
    return items


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def serve_tunnel(listener, host, port):
    """Relays the first connection to the listener to host:port, then closes."""
    listener.settimeout(TUNNEL_IDLE_SECONDS)
    try:
        client, _ = listener.accept()
    except OSError:
        listener.close()
        return
    listener.close()
    try:
        target = socket.create_connection((host, port), timeout=10)
    except OSError:
        client.close()
        return
    target.settimeout(None)
    client.settimeout(None)
    t = threading.Thread(target=pump, args=(target, client), daemon=True)
    t.start()
    pump(client, target)
    t.join(TUNNEL_IDLE_SECONDS)
    client.close()
    target.close()


def open_tunnel(items):
    host, local_host = items.get("host", ""), items.get("local_host", "")
    try:
        port, local_port = int(items.get("port", "")), int(items.get("local_port", "0"))
    except ValueError:
        return "result=1&error=bad port"
    if not is_loopback(host) or not is_loopback(local_host or "127.0.0.1"):
        return "result=3&error=host not allowed"
    local_host = local_host or "127.0.0.1"
    family = socket.AF_INET6 if ":" in local_host else socket.AF_INET
    tries = 50 if items.get("port_auto_increment") == "1" else 1
    for n in range(tries):
        candidate = local_port + n if local_port else 0
        if candidate > 65535:
            break
        listener = socket.socket(family, socket.SOCK_STREAM)
        try:
            listener.bind((local_host, candidate))
            listener.listen(1)
        except OSError:
            listener.close()
            continue
        bound = listener.getsockname()[1]
        threading.Thread(target=serve_tunnel, args=(listener, host, port), daemon=True).start()
        return "result=0&local_host=%s&local_port=%d" % (local_host, bound)
    return "result=2&error=no free port"


def handle(conn, record):
    conn.settimeout(10)
    line = b""
    try:
        while not line.endswith(b"\n") and len(line) < 65536:
            c = conn.recv(1)
            if not c:
                break
            line += c
        text = line.decode("latin-1").rstrip("\r\n")
        items = parse_items(text)
        if record:
            with record_lock, open(record, "a", encoding="utf-8") as f:
                f.write(json.dumps({"line": text, "items": items}) + "\n")
        answer = open_tunnel(items) if items.get("cmd") == "open" else "result=1&error=unknown command"
        conn.sendall((answer + "\r\n").encode("latin-1"))
    except OSError:
        pass
    finally:
        conn.close()


def main():
    p = argparse.ArgumentParser(description="Tunnel server stand-in on loopback")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--record")
    p.add_argument("--lifetime", type=float, default=120)
    args = p.parse_args()
    if not is_loopback(args.host):
        p.error("the stand-in listens on loopback only")
    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    server = socket.socket(family, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((args.host, args.port))
    server.listen(16)
    server.settimeout(0.2)
    print(json.dumps({"port": server.getsockname()[1]}), flush=True)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    timer = threading.Timer(args.lifetime, stop.set)
    timer.daemon = True
    timer.start()
    while not stop.is_set():
        try:
            conn, _ = server.accept()
        except socket.timeout:
            continue
        except OSError:
            break
        threading.Thread(target=handle, args=(conn, args.record), daemon=True).start()
    server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
