#!/usr/bin/env python3
"""Loopback https servers for the Windows build's certificate tests, which run under Wine.

Makes throwaway certificates (tests/support/test_pki.sh) for the names localhost and
slow.korvel.test, serves one https server on 127.0.0.1 per leaf (trusted, expired, otherhost,
untrusted) and one with the trusted leaf that speaks TLS 1.1 at most (tls11); each answers every
GET with 200 and "hello over tls\\n". Then it runs a command beside them:
    tls_servers.py -- wine build-win/tests/tls_trust_test.exe
The command gets KORVEL_TEST_TLS_PORTS ("trusted=PORT,expired=PORT,...") and KORVEL_TEST_TLS_DIR
(the certificates' folder as Windows sees it, for ca.der). Nothing is added to the host's trust
store: Wine builds its root store from the host's, so the test trusts ca.der in its own prefix.
"""
import http.server
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import warnings

LEAVES = ("trusted", "expired", "otherhost", "untrusted")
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


def serve(pki, leaf, old_tls=False):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if old_tls:  # TLS 1.1 at most, which OpenSSL allows only at security level 0
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            context.minimum_version = ssl.TLSVersion.TLSv1
            context.maximum_version = ssl.TLSVersion.TLSv1_1
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
    else:
        context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(os.path.join(pki, leaf + ".pem"), os.path.join(pki, leaf + ".key"))
    server = Server(("127.0.0.1", 0), Handler)
    # The handshake runs in the handler's thread, so one client stuck in it holds up no other.
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def main():
    if "--" not in sys.argv:
        sys.exit("usage: tls_servers.py -- COMMAND...")
    command = sys.argv[sys.argv.index("--") + 1:]
    here = os.path.dirname(os.path.abspath(__file__))
    pki = tempfile.mkdtemp(prefix="korvel-tls-")
    try:
        subprocess.run([os.path.join(here, "..", "support", "test_pki.sh"), pki, "localhost",
                        "slow.korvel.test"], check=True)
        servers = {leaf: serve(pki, leaf) for leaf in LEAVES}
        servers["tls11"] = serve(pki, "trusted", old_tls=True)
        env = dict(os.environ)
        env["KORVEL_TEST_TLS_PORTS"] = ",".join(
            "%s=%d" % (leaf, s.server_address[1]) for leaf, s in servers.items())
        env["KORVEL_TEST_TLS_DIR"] = windows_path(pki)
        sys.exit(subprocess.run(command, env=env).returncode)
    finally:
        shutil.rmtree(pki, ignore_errors=True)


if __name__ == "__main__":
    main()
