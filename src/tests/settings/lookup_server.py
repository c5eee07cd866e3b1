#!/usr/bin/env python3
"""A scripted HTTPS server on 127.0.0.1 for the lookup-service tests.

usage: lookup_server.py CERT KEY SCRIPT LOG
Prints the chosen port on its first line once it listens. For each request it reads SCRIPT (a JSON
object: request path -> {"status", "body" (text), "body_hex", "body_size", "delay"}, or
{"silent": seconds}), answers by it (404 when the path is not there), and appends the request
(method, raw path, headers, body as hex) to LOG as one JSON line.
"""
import json
import socketserver
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

cert, key, script_path, log_path = sys.argv[1:5]
log_lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with log_lock, open(log_path, "a") as log:
            log.write(json.dumps({"method": self.command, "path": self.path,
                                  "headers": {k.lower(): v for k, v in self.headers.items()},
                                  "body": body.hex()}) + "\n")
        with open(script_path) as f:
            script = json.load(f)
        entry = script.get(self.path, {"status": 404, "body": ""})
        if "silent" in entry:
            time.sleep(entry["silent"])
            return
        time.sleep(entry.get("delay", 0))
        if "body_size" in entry:
            payload = b"x" * entry["body_size"]
        elif "body_hex" in entry:
            payload = bytes.fromhex(entry["body_hex"])
        else:
            payload = entry.get("body", "").encode()
        self.send_response(entry["status"])
        if entry["status"] in (301, 302, 303, 307, 308):
            self.send_header("Location", "/elsewhere")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        try:
            self.wfile.write(payload)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    do_GET = handle_any
    do_POST = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # refused handshakes are part of the tests


server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
