"""The shell shared by the tests' loopback HTTP(S) peers: a threading server
that drops clients who give up without a word, TLS when a certificate is
given, the port printed on stdout, and an end when stdin closes (the test
went away) or the peer is killed."""
import os
import socket
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class QuietHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # clients that give up (the tests' stops and time-outs) are expected


class Server6(Server):
    address_family = socket.AF_INET6


def add_tls_arguments(ap):
    ap.add_argument("--cert")
    ap.add_argument("--key")


def serve(handler, cert=None, key=None, host="127.0.0.1", **attributes):
    """Serves `handler` on a free port of `host`; `attributes` are set on the
    server for the handler to read. Never returns."""
    srv = (Server6 if ":" in host else Server)((host, 0), handler)
    for name, value in attributes.items():
        setattr(srv, name, value)
    if cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print(srv.server_address[1], flush=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    try:
        sys.stdin.read()
    except Exception:
        pass
    os._exit(0)
