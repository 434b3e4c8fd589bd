"""Reads lines of hex-encoded chunked bodies on stdin and decodes each with
Python's http.client, as the body of an HTTP/1.1 answer; prints per line the
hex of the body, or "ERR" when Python refuses it."""
import http.client
import io
import sys


class Wire:
    def __init__(self, data):
        self.data = data

    def makefile(self, mode):
        return io.BytesIO(self.data)


for line in sys.stdin:
    line = line.strip()
    wire = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + bytes.fromhex(line)
    try:
        answer = http.client.HTTPResponse(Wire(wire))
        answer.begin()
        print(answer.read().hex())
    except Exception:
        print("ERR")
