#!/usr/bin/env python3
"""Stand-in of the packet-filter driver's device, for tests.

The device is a Unix socket; each connection is one open handle, and several
may be open at once. A control call is one message: code and length (32-bit
little-endian), then that many bytes; the answer is a 32-bit little-endian
status. The codes:

  0x97010000  add a mapping rule (44 bytes)          0, 87 (not 44 bytes), 1816 (table full)
  0x97010004  remove a mapping rule (44 bytes)       0, 87, 1168 (no such rule)
  0x97010008  enable dynamic mapping (44 bytes)      0, 87
  0x9701000C  disable dynamic mapping (no bytes)     0, 87
  others                                             1

The table holds --capacity rules (1000). Every open, call (code and bytes in
hex), answer and close is appended to --log, one line each:
  open N / call N CODE HEX / status N STATUS / close N

With --nft the rules are applied in the network namespace the stand-in runs
in: for each rule, locally sent traffic of its protocol to the server's
address and port is redirected (nftables DNAT in the output hook) to the
relay's address and port, except the traffic of the rule's process, which is
moved into a cgroup of its own and matched by it. The stand-in prints
{"ready": true, "spare": true|false} when it listens ("spare": whether the
rule's process can be spared here), stops on SIGTERM or after --lifetime, and
takes its cgroups away when it stops. With --delay SECONDS every answer comes
that much later (a driver that is slow to answer); a caller that gave up in the
meantime finds the connection ended.

Usage: fltdrv_standin.py --socket PATH --log FILE [--capacity 1000] [--nft] [--lifetime 120] [--delay 0]
"""
import argparse
import ipaddress
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

ADD, REMOVE, ENABLE, DISABLE = 0x97010000, 0x97010004, 0x97010008, 0x9701000C
CGROUP_ROOTS = ("/sys/fs/cgroup", "/sys/fs/cgroup/unified")

lock = threading.Lock()
rules = []       # the rule images, in the order added
cgroups = {}     # pid -> cgroup folder
log_file = None
args = None


def log(line):
    with lock:
        log_file.write(line + "\n")
        log_file.flush()


def cgroup2_root():
    for root in CGROUP_ROOTS:
        try:
            with open("/proc/self/mountinfo") as f:
                for entry in f:
                    parts = entry.split()
                    sep = parts.index("-")
                    if parts[4] == root and parts[sep + 1] == "cgroup2":
                        return root
        except (OSError, ValueError):
            pass
    return None


def nft(script):
    subprocess.run(["nft", "-f", "-"], input=script.encode(), check=True, timeout=10)


def decode(rule):
    family, proto, sport = struct.unpack_from("<HH", rule, 0) + struct.unpack_from(">H", rule, 4)
    rport = struct.unpack_from(">H", rule, 22)[0]
    pid = struct.unpack_from("<I", rule, 40)[0]
    if family == 2:
        server = ipaddress.IPv4Address(rule[6:10])
        relay = ipaddress.IPv4Address(rule[24:28])
    else:
        server = ipaddress.IPv6Address(rule[6:22])
        relay = ipaddress.IPv6Address(rule[24:40])
    return family, proto, server, sport, relay, rport, pid


def spare(pid):
    """A cgroup of the process's own, relative to the cgroup2 root nftables sees; None when there is none."""
    root = cgroup2_root()
    if not root or pid == 0:
        return None
    if pid in cgroups:
        folder = cgroups[pid]
    else:
        folder = os.path.join(root, "q9fltdrv-%d" % pid)
        try:
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "cgroup.procs"), "w") as f:
                f.write(str(pid))
        except OSError:
            return None
        cgroups[pid] = folder
    return os.path.relpath(folder, "/sys/fs/cgroup"), os.path.relpath(folder, root).count("/") + 1


def apply(rule, add):
    family, proto, server, sport, relay, rport, pid = decode(rule)
    table = "ip" if family == 2 else "ip6"
    words = "udp" if proto == 17 else "tcp"
    match = "%s daddr %s %s dport %d" % (table, server, words, sport)
    target = ("%s:%d" % (relay, rport)) if family == 2 else ("[%s]:%d" % (relay, rport))
    comment = rule.hex()
    script = "table %s q9fltdrv {\n chain out { type nat hook output priority -100; }\n}\n" % table
    if add:
        # The process's own traffic is accepted first; a socket outside any
        # cgroup below the root does not match that rule and goes on to the DNAT.
        spared = spare(pid)
        if spared:
            script += 'add rule %s q9fltdrv out %s socket cgroupv2 level %d "%s" accept comment "%s"\n' % (
                table, match, spared[1], spared[0], comment)
        script += 'add rule %s q9fltdrv out %s dnat to %s comment "%s"\n' % (table, match, target, comment)
        nft(script)
    else:
        listing = subprocess.run(["nft", "-a", "list", "chain", table, "q9fltdrv", "out"], capture_output=True,
                                 text=True, timeout=10).stdout
        for line in listing.splitlines():
            if comment in line and "# handle " in line:
                handle = line.rsplit("# handle ", 1)[1].strip()
                subprocess.run(["nft", "delete", "rule", table, "q9fltdrv", "out", "handle", handle], check=True,
                               timeout=10)


def call(code, data):
    if code in (ADD, REMOVE, ENABLE) and len(data) != 44:
        return 87
    if code == DISABLE:
        return 0 if not data else 87
    if code == ENABLE:
        return 0
    if code == ADD:
        with lock:
            if len(rules) >= args.capacity:
                return 1816
            rules.append(data)
        if args.nft:
            apply(data, True)
        return 0
    if code == REMOVE:
        with lock:
            if data not in rules:
                return 1168
            rules.remove(data)
        if args.nft:
            apply(data, False)
        return 0
    return 1


def read_exact(conn, n):
    out = b""
    while len(out) < n:
        chunk = conn.recv(n - len(out))
        if not chunk:
            return None
        out += chunk
    return out


def serve(conn, number):
    log("open %d" % number)
    try:
        while True:
            head = read_exact(conn, 8)
            if head is None:
                break
            code, length = struct.unpack("<II", head)
            data = read_exact(conn, length) if length else b""
            if data is None:
                break
            log("call %d %08x %s" % (number, code, data.hex()))
            try:
                status = call(code, data)
            except (subprocess.SubprocessError, OSError) as e:
                log("error %d %s" % (number, e))
                status = 31
            if args.delay:
                time.sleep(args.delay)
            log("status %d %d" % (number, status))
            try:
                conn.sendall(struct.pack("<I", status))
            except OSError:
                break
    finally:
        conn.close()
        log("close %d" % number)


def cleanup(*_):
    for pid, folder in cgroups.items():
        try:
            root = os.path.dirname(folder)
            with open(os.path.join(folder, "cgroup.procs")) as f:
                for p in f.read().split():
                    with open(os.path.join(root, "cgroup.procs"), "w") as back:
                        back.write(p)
            os.rmdir(folder)
        except OSError:
            pass
    os._exit(0)


def main():
    global log_file, args
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--capacity", type=int, default=1000)
    parser.add_argument("--nft", action="store_true")
    parser.add_argument("--lifetime", type=float, default=120)
    parser.add_argument("--delay", type=float, default=0)
    args = parser.parse_args()
    log_file = open(args.log, "a")
    signal.signal(signal.SIGTERM, cleanup)
    threading.Timer(args.lifetime, cleanup).start()
    if os.path.exists(args.socket):
        os.unlink(args.socket)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(args.socket)
    server.listen(16)
    print(json.dumps({"ready": True, "spare": bool(args.nft and cgroup2_root())}), flush=True)
    number = 0
    while True:
        conn, _ = server.accept()
        number += 1
        threading.Thread(target=serve, args=(conn, number), daemon=True).start()


if __name__ == "__main__":
    main()
