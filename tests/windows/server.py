#!/usr/bin/env python3
"""A loopback HTTP/1.1 server in a process of its own, for the tests that only the Windows build
has: the HTTP cases of windows_test.exe and the end-to-end cases of korvel-setup.exe (e2e.py).
The suites that both builds share use the in-process server of tests/support/test_server.h, which
runs under Wine as well.

It serves two things:
  * an update tree: /updates/windows-amd64/manifest.json and /updates/windows-amd64/blobs/<sha>,
    set with set_release(); blobs named in gzip_blobs go out gzip-compressed when gzip is offered;
  * fixed routes under /t/ for the HTTP client's tests (status texts, redirects, gzip, bodies cut
    short or slow, a proxy answer for absolute request targets).

Run a command with a server beside it (its base URL in KORVEL_TEST_HTTP):
    server.py -- wine build-win/tests/windows_test.exe
"""
import gzip
import hashlib
import http.server
import json
import os
import random
import socket
import subprocess
import sys
import threading
import time


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "korvel-test"

    def log_message(self, fmt, *args):  # quiet; requests are recorded instead
        pass

    def send_body(self, status, body, reason=None, headers=()):
        try:
            self.send_response_only(status, reason)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):  # a client stopped before it read all
            self.close_connection = True

    def send_stalled(self, body, stall):
        try:
            self.send_response_only(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            stall.wait(120)
            self.wfile.write(body[len(body) // 2:])
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def do_GET(self):
        srv = self.server
        with srv.lock:
            srv.requests.append((self.path, dict(self.headers.items())))
        if not self.path.startswith("/"):  # absolute target: we are being used as a proxy
            return self.send_body(200, b"via proxy " + self.path.encode())
        if self.path.startswith("/t/"):
            return self.test_route(self.path[3:])
        return self.release_route(self.path)

    def offered_gzip(self):
        return "gzip" in self.headers.get("Accept-Encoding", "")

    def release_route(self, path):
        srv = self.server
        prefix = "/updates/windows-amd64/"
        if not path.startswith(prefix):
            return self.send_body(404, b"not found\n", "Not Found")
        name = path[len(prefix):]
        if name == "manifest.json" and srv.manifest is not None:
            return self.send_body(200, srv.manifest)
        if name.startswith("blobs/"):
            gate = srv.blob_gate
            if gate is not None:  # a test holds the blobs back until it sets the event
                gate.wait(120)
            digest = name[len("blobs/"):]
            body = srv.blobs.get(digest)
            if body is not None:
                if digest in srv.gzip_blobs and self.offered_gzip():
                    return self.send_body(200, gzip.compress(body), headers=[("Content-Encoding", "gzip")])
                with srv.lock:
                    stall = srv.body_stall if srv.body_stalls > 0 else None
                    srv.body_stalls -= 1 if stall is not None else 0
                if stall is not None:  # half the body, then wait: a download caught midway
                    return self.send_stalled(body, stall)
                return self.send_body(200, body)
        return self.send_body(404, b"not found\n", "Not Found")

    def test_route(self, route):
        parts = route.split("/")
        if route == "hello":
            return self.send_body(200, b"hello world")
        if parts[0] == "status":  # /t/status/<code>/<reason>
            return self.send_body(int(parts[1]), b"body never read", parts[2].replace("+", " "))
        if parts[0] == "redirect":  # /t/redirect/<n>: n hops, then "landed"
            n = int(parts[1])
            if n == 0:
                return self.send_body(200, b"landed")
            return self.send_body(302, b"", "Found", [("Location", "/t/redirect/%d" % (n - 1))])
        if route == "relative":  # a relative Location, resolved against this URL
            return self.send_body(301, b"", "Moved", [("Location", "sub/../hello")])
        if route == "headers":
            body = "".join("%s: %s\n" % (k, v) for k, v in self.headers.items())
            return self.send_body(200, body.encode())
        if route == "gzip":
            body = b"".join(b"line %d of the unpacked text\n" % i for i in range(5000))
            if self.offered_gzip():
                return self.send_body(200, gzip.compress(body), headers=[("Content-Encoding", "gzip")])
            return self.send_body(200, body)
        if route == "badgzip":
            return self.send_body(200, b"this is not gzip at all", headers=[("Content-Encoding", "gzip")])
        if route == "cut":  # announces 1000 bytes, sends 10, hangs up
            self.send_response_only(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if route == "slow":  # one byte every 200 ms, for a minute
            self.send_response_only(200)
            self.send_header("Content-Length", "300")
            self.end_headers()
            try:
                for _ in range(300):
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(0.2)
            except OSError:
                pass
            self.close_connection = True
            return
        if parts[0] == "raw":  # /t/raw/<name>: scripted bytes, see RAW
            return self.raw_reply(parts[1])
        if parts[0] == "rawdone":  # /t/rawdone/<name>: raw replies of that name held to their end
            with self.server.lock:
                done = self.server.raw_done.get(parts[1], 0)
            return self.send_body(200, str(done).encode())
        if route == "connections":  # connections accepted so far
            return self.send_body(200, str(self.server.connections).encode())
        if route == "stall":  # headers after 30 s
            time.sleep(30)
            return self.send_body(200, b"late")
        return self.send_body(404, b"not found\n", "Not Found")


    def setup(self):
        super().setup()
        with self.server.lock:
            self.server.connections += 1

    def raw_reply(self, name):
        """Sends RAW[name] byte for byte, holds the connection, then closes it."""
        pieces, hold = RAW[name]
        self.close_connection = True
        try:
            for delay, data in pieces:
                time.sleep(delay)
                self.wfile.write(data)
                self.wfile.flush()
            time.sleep(hold)
        except OSError:
            return
        with self.server.lock:
            self.server.raw_done[name] = self.server.raw_done.get(name, 0) + 1


def _raw_manifest():
    doc = b'{"version":"v9","files":[]}'
    return [(0, b"HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n" + doc)]


def _padded_headers(size):
    line = b"X-Pad: " + b"p" * 1000 + b"\r\n"
    return b"HTTP/1.1 200 OK\r\n" + line * (size // len(line) + 1)


# Raw replies for /t/raw/<name>: ([(seconds to wait, bytes to send)], seconds to hold afterwards).
RAW = {
    "noreason": ([(0, b"HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n")], 0),
    "emptyreason": ([(0, b"HTTP/1.1 404 \r\nContent-Length: 0\r\n\r\n")], 0),
    "highbytes": ([(0, b"HTTP/1.1 299 Caf\xc3\xa9 \xff\x80!\r\nContent-Length: 0\r\n\r\n")], 0),
    "early": ([(0, b"HTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n"),
               (0.1, b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal")], 0),
    "chunked": ([(0, b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                     b"5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n")], 0),
    "chunkcut": ([(0, b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n")], 0),
    "gzip2": ([(0, b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n%s" % (
        len(gzip.compress(b"first ") + gzip.compress(b"second")),
        gzip.compress(b"first ") + gzip.compress(b"second")))], 0),
    "gzipcut": ([(0, b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 12\r\n\r\n" +
                  gzip.compress(b"cut short " * 100)[:12])], 0),
    "deflate": ([(0, b"HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nContent-Length: 9\r\n\r\nraw bytes")], 0),
    "r300": ([(0, b"HTTP/1.1 300 Multiple Choices\r\nLocation: /t/hello\r\nContent-Length: 0\r\n\r\n")], 0),
    "r305": ([(0, b"HTTP/1.1 305 Use Proxy\r\nLocation: /t/hello\r\nContent-Length: 0\r\n\r\n")], 0),
    "trickle": ([(0, b"HTTP/1.1 200 OK\r\n")] + [(0.2, b"X")] * 150 +
                [(0, b": y\r\nContent-Length: 0\r\n\r\n")], 0),
    "bigheaders": ([(0, _padded_headers(50 << 20))], 0),
    "fitheaders": ([(0, _padded_headers(90 * 1024) + b"Content-Length: 4\r\n\r\nfits")], 0),
    "stallafter": (_raw_manifest(), 30),
}


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr):
        super().__init__(addr, Handler)
        self.lock = threading.Lock()
        self.requests = []
        self.manifest = None
        self.blobs = {}
        self.gzip_blobs = set()
        self.connections = 0
        self.raw_done = {}
        self.blob_gate = None  # a threading.Event that blob answers wait for, when set
        # The next body_stalls blob answers send half their body, then wait for this Event.
        self.body_stall = None
        self.body_stalls = 0

    def set_release(self, version, files, gzip_names=(), manifest=None):
        """files: [(path, content bytes)]; the manifest lists them in that order."""
        self.blobs = {sha256(data): data for _, data in files}
        self.gzip_blobs = {sha256(data) for path, data in files if path in gzip_names}
        doc = {"version": version,
               "files": [{"path": p, "sha256": sha256(d), "size": len(d)} for p, d in files]}
        self.manifest = manifest if manifest is not None else json.dumps(doc, indent=1).encode()

    def url(self):
        host, port = self.server_address[:2]
        return "http://%s:%d" % (host, port)


def start(port=0, host=None):
    """A running server on a random 127.x.y.z address (several runs may share the machine)."""
    for _ in range(20):
        h = host or "127.%d.%d.%d" % (random.randint(1, 254), random.randint(0, 255), random.randint(1, 254))
        try:
            srv = Server((h, port))
        except OSError:
            if host:
                raise
            continue
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        return srv
    raise RuntimeError("no free loopback address")


def main():
    if "--" not in sys.argv:
        sys.exit("usage: server.py -- COMMAND...")
    cmd = sys.argv[sys.argv.index("--") + 1:]
    srv = start()
    env = dict(os.environ, KORVEL_TEST_HTTP=srv.url())
    rc = subprocess.call(cmd, env=env)
    srv.shutdown()
    sys.exit(rc)


if __name__ == "__main__":
    main()
