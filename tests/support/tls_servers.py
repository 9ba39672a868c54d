#!/usr/bin/env python3
"""Loopback servers for the certificate cases of tests/support/tls_cases.h, which both builds run
(the Linux one natively, the Windows one under Wine).

Makes throwaway certificates (test_pki.sh) for the names localhost and slow.korvel.test and serves,
each on its own port of 127.0.0.1:
  one https server per leaf of test_pki.sh (named as the leaf), answering every GET with 200 and
  "hello over tls\\n";
  tls11   the trusted leaf, TLS 1.1 at most;     tls10   the trusted leaf, TLS 1.0 only;
  closes  reads the client's first bytes and closes, mid-handshake;
  plain   answers in plain http (400) whatever comes, as an http server on an https port does;
  proxy   an http proxy that tunnels CONNECT HOST:PORT to 127.0.0.1:PORT (for names that do not
          resolve to loopback, such as probe.test);
  crl-point  the CRL distribution point of the crl leaf: it takes connections and never answers.
          Nothing may connect to it (the policy fetches no revocation data): if anything did,
          this script fails.
Then it runs a command beside them:
    tls_servers.py [--windows] -- COMMAND...
The command gets KORVEL_TEST_TLS_PORTS ("trusted=PORT,expired=PORT,...") and KORVEL_TEST_TLS_DIR
(the certificates' folder, as Windows sees it with --windows). Nothing is added to any trust store:
the command trusts ca.pem or ca.der its own way.
"""
import http.server
import os
import select
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import warnings

LEAVES = ("trusted", "expired", "otherhost", "untrusted", "sha1", "rsa1024", "ec256", "wildcard",
          "wildcard-tld", "ip", "constrained", "constrained-ok", "cn-only", "crl")
BODY = b"hello over tls\n"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):  # a refused handshake is expected here
        pass


def serve(pki, leaf, versions=None):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    # Level 0: the server must be able to present the weak keys and hashes the client refuses.
    context.set_ciphers("DEFAULT:@SECLEVEL=0")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        low, high = versions or (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.MAXIMUM_SUPPORTED)
        context.minimum_version = low
        context.maximum_version = high
    context.load_cert_chain(os.path.join(pki, leaf + ".pem"), os.path.join(pki, leaf + ".key"))
    server = Server(("127.0.0.1", 0), Handler)
    # The handshake runs in the handler's thread, so one client stuck in it holds up no other.
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def listener():
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)
    return sock


def serve_raw(handle):
    """A server that gives each connection to handle(conn) on a thread of its own."""
    sock = listener()

    def accept():
        while True:
            conn, _ = sock.accept()
            threading.Thread(target=lambda: with_close(conn, handle), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return sock.getsockname()[1]


def with_close(conn, handle):
    try:
        handle(conn)
    except OSError:
        pass
    finally:
        conn.close()


def close_mid_handshake(conn):
    conn.recv(4096)  # the ClientHello, unanswered


def plain_http(conn):
    conn.recv(4096)
    conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")


def relay(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    finally:
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def tunnel(conn):
    head = b""
    while b"\r\n\r\n" not in head:
        data = conn.recv(4096)
        if not data:
            return
        head += data
    parts = head.split(b"\r\n", 1)[0].split()
    if len(parts) < 2 or parts[0] != b"CONNECT":
        conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
        return
    port = int(parts[1].rsplit(b":", 1)[1])
    upstream = socket.create_connection(("127.0.0.1", port))  # loopback only, whatever was named
    conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    back = threading.Thread(target=relay, args=(upstream, conn), daemon=True)
    back.start()
    relay(conn, upstream)
    back.join()
    upstream.close()


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def main():
    if "--" not in sys.argv:
        sys.exit("usage: tls_servers.py [--windows] -- COMMAND...")
    options = sys.argv[1:sys.argv.index("--")]
    command = sys.argv[sys.argv.index("--") + 1:]
    here = os.path.dirname(os.path.abspath(__file__))
    pki = tempfile.mkdtemp(prefix="korvel-tls-")
    crl = listener()
    try:
        env = dict(os.environ)
        env["KORVEL_TEST_CRL_URL"] = "http://127.0.0.1:%d/ca.crl" % crl.getsockname()[1]
        subprocess.run([os.path.join(here, "test_pki.sh"), pki, "localhost", "slow.korvel.test"],
                       check=True, env=env)
        del env["KORVEL_TEST_CRL_URL"]
        ports = {leaf: serve(pki, leaf) for leaf in LEAVES}
        ports["tls11"] = serve(pki, "trusted", (ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1_1))
        ports["tls10"] = serve(pki, "trusted", (ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1))
        ports["closes"] = serve_raw(close_mid_handshake)
        ports["plain"] = serve_raw(plain_http)
        ports["proxy"] = serve_raw(tunnel)
        ports["crl-point"] = crl.getsockname()[1]
        env["KORVEL_TEST_TLS_PORTS"] = ",".join("%s=%d" % item for item in ports.items())
        env["KORVEL_TEST_TLS_DIR"] = windows_path(pki) if "--windows" in options else pki
        code = subprocess.run(command, env=env).returncode
        # A connection to the CRL server waits in its backlog, never accepted.
        if select.select([crl], [], [], 0)[0]:
            print("tls_servers.py: the CRL distribution point was contacted", file=sys.stderr)
            code = code or 1
        sys.exit(code)
    finally:
        crl.close()
        shutil.rmtree(pki, ignore_errors=True)


if __name__ == "__main__":
    main()
