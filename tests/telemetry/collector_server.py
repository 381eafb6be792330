#!/usr/bin/env python3
"""A loopback HTTPS collector for the telemetry tests.

Usage: collector_server.py CERT KEY PORT_FILE LOG_FILE RESPONSES_JSON
       collector_server.py --proxy PORT_FILE LOG_FILE

Collector: answers each POST with the next entry of RESPONSES_JSON (a list of
{"status", "body", "headers"}; the last one repeats) and appends one JSON line
per request to LOG_FILE: the client port (one per TLS connection), the path,
the request headers in order and the body. Proxy: a CONNECT tunnel that logs
each CONNECT target. Both listen on 127.0.0.1, port written to PORT_FILE.
"""
import json
import select
import socket
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()


def log(path, entry):
    with lock, open(path, "a") as f:
        f.write(json.dumps(entry) + "\n")


def write_port(port_file, port):
    with open(port_file + ".tmp", "w") as f:
        f.write(str(port))
    import os
    os.replace(port_file + ".tmp", port_file)


def collector(cert, key, port_file, log_file, responses):
    state = {"next": 0}

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_POST(self):
            n = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(n).decode("utf-8", "replace")
            log(log_file, {"conn": self.client_address[1], "path": self.path,
                           "headers": [[k, v] for k, v in self.headers.items()],
                           "body": body})
            with lock:
                r = responses[min(state["next"], len(responses) - 1)]
                state["next"] += 1
            data = r.get("body", "").encode()
            self.send_response(r["status"])
            for k, v in r.get("headers", {}).items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    write_port(port_file, server.server_address[1])
    server.serve_forever()


def proxy(port_file, log_file):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    write_port(port_file, listener.getsockname()[1])

    def tunnel(client):
        req = b""
        while b"\r\n\r\n" not in req:
            chunk = client.recv(4096)
            if not chunk:
                return
            req += chunk
        line = req.split(b"\r\n", 1)[0].decode()
        method, target = line.split(" ")[:2]
        log(log_file, {"method": method, "target": target})
        host, port = target.rsplit(":", 1)
        upstream = socket.create_connection((host, int(port)))
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        socks = [client, upstream]
        while True:
            r, _, _ = select.select(socks, [], [])
            for s in r:
                data = s.recv(65536)
                if not data:
                    return
                (upstream if s is client else client).sendall(data)

    while True:
        c, _ = listener.accept()
        threading.Thread(target=tunnel, args=(c,), daemon=True).start()


if __name__ == "__main__":
    # Die with the test process, even when it crashes.
    import ctypes
    ctypes.CDLL("libc.so.6").prctl(1, 15)  # PR_SET_PDEATHSIG, SIGTERM
    if sys.argv[1] == "--proxy":
        proxy(sys.argv[2], sys.argv[3])
    else:
        collector(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], json.loads(sys.argv[5]))
