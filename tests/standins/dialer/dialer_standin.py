#!/usr/bin/env python3
"""Stand-in of the dialer's local RPC interface, for tests.

Serves the interface 718d2b9f-2eb5-49e6-b1f2-d525e7dee06e 1.0 on a Unix
socket, speaking the suite's local RPC wire: each frame is u32 length (of what
follows it), u16 procedure number and u64 context id, then the payload; a
connection first binds (procedure 0xFFFF, payload: the 16 identifier bytes as
written in text, u16 major, u16 minor); every answer is u32 length, u32
status, u64 context id, payload. Procedure 0 takes two W strings (u32 count
of UTF-16 units with the final zero, then the units) and returns an i32.

Each call of procedure 0 is appended to --journal as one JSON line
{"time": seconds since 1970 as a float, "name": ..., "text": ...} before it is
answered. --mode ok answers 1, fail answers 0, hang never answers. Prints
{"ready": true} once it listens; stops on SIGTERM or after --lifetime.

Usage: dialer_standin.py --socket PATH --journal FILE [--mode ok|fail|hang] [--lifetime 120]
"""
import argparse
import json
import os
import signal
import socket
import struct
import sys
import threading
import time

INTERFACE = bytes.fromhex("718d2b9f2eb549e6b1f2d525e7dee06e")
BIND = 0xFFFF
UNKNOWN_IF, PROTOCOL_ERROR, PROCNUM_OUT_OF_RANGE, BAD_STUB_DATA = 1717, 1728, 1745, 1783


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def answer(conn, status, payload=b""):
    conn.sendall(struct.pack("<IIQ", 12 + len(payload), status, 0) + payload)


def wstring(payload, at):
    if at + 4 > len(payload):
        return None, at
    (count,) = struct.unpack_from("<I", payload, at)
    at += 4
    if count == 0 or at + 2 * count > len(payload):
        return None, at
    units = payload[at:at + 2 * count]
    if units[-2:] != b"\0\0":
        return None, at
    return units[:-2].decode("utf-16-le", "surrogatepass"), at + 2 * count


def serve(conn, args, lock):
    bound = False
    with conn:
        while True:
            head = read_exactly(conn, 4)
            if head is None:
                return
            (length,) = struct.unpack("<I", head)
            if length < 10 or length > 65536:
                answer(conn, PROTOCOL_ERROR)
                return
            body = read_exactly(conn, length)
            if body is None:
                return
            opnum, _context = struct.unpack_from("<HQ", body, 0)
            payload = body[10:]
            if not bound:
                if opnum != BIND or len(payload) != 20:
                    answer(conn, PROTOCOL_ERROR)
                    return
                if payload[:16] != INTERFACE or struct.unpack_from("<HH", payload, 16) != (1, 0):
                    answer(conn, UNKNOWN_IF)
                    return
                bound = True
                answer(conn, 0)
                continue
            if opnum != 0:
                answer(conn, PROCNUM_OUT_OF_RANGE)
                continue
            name, at = wstring(payload, 0)
            text, at = wstring(payload, at) if name is not None else (None, at)
            if name is None or text is None or at != len(payload):
                answer(conn, BAD_STUB_DATA)
                continue
            with lock:
                with open(args.journal, "a") as journal:
                    journal.write(json.dumps({"time": time.time(), "name": name, "text": text}) + "\n")
            if args.mode == "hang":
                while True:
                    time.sleep(3600)
            answer(conn, 0, struct.pack("<i", 1 if args.mode == "ok" else 0))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--journal", required=True)
    parser.add_argument("--mode", choices=["ok", "fail", "hang"], default="ok")
    parser.add_argument("--lifetime", type=float, default=120)
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    threading.Timer(args.lifetime, lambda: os._exit(0)).start()
    try:
        os.unlink(args.socket)
    except FileNotFoundError:
        pass
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(args.socket)
    os.chmod(args.socket, 0o666)
    server.listen(16)
    lock = threading.Lock()
    print(json.dumps({"ready": True}), flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, args, lock), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
