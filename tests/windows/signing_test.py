#!/usr/bin/env python3
"""Authenticode signing of korvel-setup.exe (scripts/sign-exe, scripts/release) with a throwaway CA
and code-signing certificate made here with openssl: the signed program verifies against that CA
only, keeps its resources, still runs under Wine, and fails verification once any byte changes;
the release command refuses what it must refuse without showing a key or a passphrase; a
timestamp comes from an RFC 3161 server on 127.0.0.1 (openssl ts behind a small HTTP server). The
same key on a software token (SoftHSM2, in a folder of the test's own) signs through PKCS#11 with
its PIN from a file. scripts/release's care for the checkout: its output outside it, key files
ignored by git, and the release's annotated tag.

    signing_test.py BUILD_DIR        (WINEPREFIX and friends come from the environment)

Prints one line per case and exits 1 if any failed.
"""
import fcntl
import http.server
import os
import pty
import re
import shutil
import subprocess
import sys
import tempfile
import termios
import threading

sys.dont_write_bytecode = True  # keep the source tree clean
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from cases import Check, expect, run_cases  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(HERE))
SIGN_EXE = os.path.join(SOURCE, "scripts", "sign-exe")
SAME_PROGRAM = os.path.join(SOURCE, "scripts", "same-program")
PASSPHRASE = "correct horse $(battery) staple"  # shell syntax inside: it must stay data
PIN = "4711-$(pin)"  # the token's PIN; shell syntax again
SOFTHSM_MODULES = ("/usr/lib/softhsm/libsofthsm2.so", "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so")


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, stdin=subprocess.DEVNULL, **kw)


def openssl(*args):
    r = run(["openssl", *args])
    if r.returncode:
        raise RuntimeError("openssl %s: %s" % (args[0], r.stderr))


class Pki:
    """A CA, a code-signing certificate under it (encrypted PEM key, chain, PKCS#12), a TLS server
    certificate under it (no code-signing use), and a second CA that signed nothing."""

    def __init__(self, d):
        self.d = d
        os.mkdir(d)
        p = self.path
        for name in ("pass", "pass-out"):  # openssl reads two lines of one file given twice
            with open(p(name), "w") as f:
                f.write(PASSPHRASE + "\n")
        self.ca("ca")
        self.ca("other-ca")
        self.leaf("sign", "Korvel Test Studio", "keyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
        self.leaf("tls", "updates.korvel.test", "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                                "extendedKeyUsage=serverAuth\n")
        self.leaf("tsa", "Korvel Test Timestamps", "keyUsage=critical,digitalSignature,nonRepudiation\n"
                                                   "extendedKeyUsage=critical,timeStamping\n", passphrase=False)
        with open(p("tsa.cnf"), "w") as f:
            f.write("[tsa]\ndefault_tsa = korvel\n[korvel]\n"
                    "serial = %s\nsigner_cert = %s\nsigner_key = %s\ncerts = %s\nsigner_digest = sha256\n"
                    "default_policy = 1.3.6.1.4.1.4146.2.3\ndigests = sha256, sha384, sha512\n"
                    "accuracy = secs:1\ness_cert_id_alg = sha256\n"
                    % (p("tsa.serial"), p("tsa.pem"), p("tsa.key"), p("ca.pem")))
        with open(p("tsa.serial"), "w") as f:
            f.write("01\n")
        openssl("pkcs12", "-export", "-inkey", p("sign.key"), "-in", p("sign.pem"), "-certfile", p("ca.pem"),
                "-passin", "file:" + p("pass"), "-passout", "file:" + p("pass-out"), "-out", p("sign.p12"))
        for name in ("sign", "tls"):
            with open(p(name + "-chain.pem"), "w") as out:
                for part in (name + ".pem", "ca.pem"):
                    out.write(open(p(part)).read())

    def path(self, name):
        return os.path.join(self.d, name)

    def ca(self, name):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.path(name + ".key"),
                "-out", self.path(name + ".pem"), "-days", "2", "-subj", "/CN=Korvel Test " + name,
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")

    def leaf(self, name, cn, extensions, passphrase=True):
        p = self.path
        key_protection = ["-passout", "file:" + p("pass")] if passphrase else ["-nodes"]
        openssl("req", "-newkey", "rsa:2048", "-keyout", p(name + ".key"), *key_protection,
                "-out", p(name + ".csr"), "-subj", "/CN=" + cn)
        with open(p(name + ".ext"), "w") as f:
            f.write("basicConstraints=CA:FALSE\n" + extensions)
        openssl("x509", "-req", "-in", p(name + ".csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
                "-set_serial", str(len(name) * 1000 + 7), "-days", "1", "-out", p(name + ".pem"),
                "-extfile", p(name + ".ext"))


class Token:
    """A SoftHSM2 token in a folder of its own (SOFTHSM2_CONF; the system's token store is never
    touched) holding the Pki's code-signing key as the object "codesign", and a file with its PIN."""

    def __init__(self, d, pki):
        os.mkdir(d)
        os.mkdir(os.path.join(d, "tokens"))
        conf = os.path.join(d, "softhsm2.conf")
        with open(conf, "w") as f:
            f.write("directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n" % d)
        self.env = dict(os.environ, SOFTHSM2_CONF=conf)
        self.module = next((m for m in SOFTHSM_MODULES if os.path.exists(m)), None)
        if not self.module:
            raise Check("SoftHSM2 is not installed (scripts/install-deps softhsm2)")
        self.pin_file = os.path.join(d, "pin")
        with open(self.pin_file, "w") as f:
            f.write(PIN + "\n")
        pkcs8 = os.path.join(d, "sign.p8")
        openssl("pkcs8", "-topk8", "-nocrypt", "-in", pki.path("sign.key"), "-passin", "file:" + pki.path("pass"),
                "-out", pkcs8)
        for args in (["--init-token", "--free", "--label", "Korvel Studio", "--pin", PIN, "--so-pin", "12345678"],
                     ["--import", pkcs8, "--token", "Korvel Studio", "--label", "codesign", "--id", "0c", "--pin", PIN]):
            r = run(["softhsm2-util", *args], env=self.env)
            if r.returncode:
                raise RuntimeError("softhsm2-util %s: %s%s" % (args[0], r.stdout, r.stderr))
        os.remove(pkcs8)
        self.uri = "pkcs11:token=Korvel%20Studio;object=codesign;type=private"


class Env:
    def __init__(self, build):
        self.build = os.path.abspath(build)
        self.exe = os.path.join(self.build, "korvel-setup.exe")
        version_cc = open(os.path.join(self.build, "src", "version", "version.cc")).read()
        self.label = re.search(r'"(v\d+-[0-9a-f]{7})"', version_cc).group(1)
        self.tmp = tempfile.mkdtemp(prefix="korvel-signing-")
        self.pki = Pki(os.path.join(self.tmp, "pki"))
        self.signed = self.tmp_path("signed.exe")
        self.sign(["--key", self.pki.path("sign.key"), "--certs", self.pki.path("sign-chain.pem"),
                   "--pass-file", self.pki.path("pass"), "--url", "https://korvel.test/setup"], self.signed)

    def tmp_path(self, name):
        return os.path.join(self.tmp, name)

    def token(self):
        if not hasattr(self, "_token"):
            self._token = Token(self.tmp_path("token"), self.pki)
        return self._token

    def sign(self, options, out):
        r = run([SIGN_EXE, *options, "--ca", self.pki.path("ca.pem"), self.exe, out])
        if r.returncode:
            raise Check("sign-exe %s: %s%s" % (options, r.stdout, r.stderr))

    def verify(self, exe, ca="ca.pem"):
        return run(["osslsigncode", "verify", "-in", exe, "-CAfile", self.pki.path(ca)])


def case_verifies_against_its_ca_only(env):
    r = env.verify(env.signed)
    expect(r.returncode == 0, "the signed program does not verify against the test CA:\n" + r.stdout + r.stderr)
    out = r.stdout
    for want in ("Message digest algorithm  : SHA256", "Text description: Korvel Setup",
                 "URL description: https://korvel.test/setup", "Subject: /CN=Korvel Test Studio"):
        expect(want in out, "verification output lacks %r:\n%s" % (want, out))
    r = env.verify(env.signed, ca="other-ca.pem")
    expect(r.returncode != 0, "the signed program verifies against a CA that did not sign it")
    r = env.verify(env.exe)
    expect(r.returncode != 0, "the unsigned program passes verification")


def case_resources_survive_signing(env):
    r = run([sys.executable, os.path.join(HERE, "check_exe.py"), env.signed, "--label", env.label])
    expect(r.returncode == 0, "check_exe.py on the signed program:\n" + r.stdout + r.stderr)
    r = run([SAME_PROGRAM, env.signed, env.exe])
    expect(r.returncode == 0, "the signed program is not the built one with a signature: " + r.stdout + r.stderr)


def case_pkcs12(env):
    out = env.tmp_path("signed-p12.exe")
    env.sign(["--pkcs12", env.pki.path("sign.p12"), "--pass-file", env.pki.path("pass")], out)
    r = env.verify(out)
    expect(r.returncode == 0, "signed from PKCS#12, does not verify:\n" + r.stdout + r.stderr)
    expect(run([SAME_PROGRAM, out, env.exe]).returncode == 0, "signed from PKCS#12, not the built program")


def case_changed_byte_fails(env):
    """One byte changed anywhere after signing: verification fails, and same-program says so."""
    data = open(env.signed, "rb").read()
    pe = int.from_bytes(data[0x3C:0x40], "little")
    cert_start = int.from_bytes(data[pe + 24 + 112 + 32:pe + 24 + 112 + 36], "little")
    label_at = data.find(env.label.encode("utf-16-le"))
    expect(label_at > 0, "no version label in the signed program")
    places = {
        "the subsystem in the PE header": pe + 24 + 68,
        "the first byte of code": 0x400,
        "the version label": label_at,
        "the last byte before the signature": cert_start - 9,
        "inside the signature": cert_start + (len(data) - cert_start) // 2,
    }
    for what, at in places.items():
        changed = bytearray(data)
        changed[at] ^= 0x01
        path = env.tmp_path("changed.exe")
        with open(path, "wb") as f:
            f.write(changed)
        r = env.verify(path)
        expect(r.returncode != 0, "a byte changed in %s (offset %#x) still verifies" % (what, at))
        if what != "inside the signature":
            expect(run([SAME_PROGRAM, path, env.exe]).returncode == 1,
                   "same-program accepts a byte changed in %s" % what)


class TimestampServer:
    """An RFC 3161 timestamp authority on 127.0.0.1: each POSTed request is answered by
    `openssl ts -reply` with the test TSA's key. Counts the requests it answered."""

    def __init__(self, pki):
        self.answered = 0
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers["Content-Length"]))
                with tempfile.NamedTemporaryFile(dir=pki.d) as q:
                    q.write(query)
                    q.flush()
                    reply = subprocess.run(["openssl", "ts", "-reply", "-config", pki.path("tsa.cnf"),
                                            "-queryfile", q.name], capture_output=True).stdout
                outer.answered += 1
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def no_proxy_env():
    return {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "https_proxy", "all_proxy")}


def case_timestamp(env):
    """--timestamp URL: the signature carries the TSA's countersignature, which verifies against
    the TSA's CA; a server that does not answer fails the signing and writes nothing."""
    p = env.pki.path
    tsa = TimestampServer(env.pki)
    out = env.tmp_path("signed-ts.exe")
    sign = [SIGN_EXE, "--key", p("sign.key"), "--certs", p("sign-chain.pem"), "--pass-file", p("pass"),
            "--ca", p("ca.pem")]
    wrong_tsa_ca = env.tmp_path("signed-ts-wrong-ca.exe")
    try:
        r = run(sign + ["--tsa-ca", p("ca.pem"), "--timestamp", tsa.url, env.exe, out], env=no_proxy_env())
        wrong = run(sign + ["--tsa-ca", p("other-ca.pem"), "--timestamp", tsa.url, env.exe, wrong_tsa_ca],
                    env=no_proxy_env())
    finally:
        tsa.close()
    expect(r.returncode == 0, "signing with a timestamp:\n" + r.stdout + r.stderr)
    expect(tsa.answered == 2, "the timestamp server answered %d requests, want 2" % tsa.answered)
    r = run(["osslsigncode", "verify", "-in", out, "-CAfile", p("ca.pem"), "-TSA-CAfile", p("ca.pem")])
    expect(r.returncode == 0 and "Timestamp Server Signature verification: ok" in r.stdout,
           "the timestamped signature does not verify:\n" + r.stdout + r.stderr)
    expect("Korvel Test Timestamps" in r.stdout, "the TSA is not named in the signature:\n" + r.stdout)
    # osslsigncode itself still accepts such a file (the certificate is valid now); sign-exe must not.
    expect(wrong.returncode != 0 and "the timestamp does not verify against" in wrong.stderr,
           "a timestamp from a TSA outside --tsa-ca was accepted:\n" + wrong.stdout + wrong.stderr)
    expect(not os.path.exists(wrong_tsa_ca), "a file with a timestamp that does not verify was written")

    gone = env.tmp_path("signed-no-tsa.exe")
    r = run(sign + ["--timestamp", tsa.url, env.exe, gone], env=no_proxy_env())  # the server has stopped
    expect(r.returncode != 0 and "signing %s failed" % env.exe in r.stderr,
           "signing with an unreachable timestamp server:\n" + r.stdout + r.stderr)
    expect(not os.path.exists(gone), "signing without its timestamp wrote a file")


def case_runs_under_wine(env):
    r = subprocess.run(["wine", env.signed, "-help"], capture_output=True, stdin=subprocess.DEVNULL, timeout=120)
    text = (r.stdout + r.stderr).decode("utf-8", "replace")
    expect(r.returncode == 0, "signed program -help under Wine: exit status %d\n%s" % (r.returncode, text))
    expect("-host" in text and "-dir" in text, "signed program -help printed no usage:\n" + text)


def expect_refusal(r, message, what):
    text = r.stdout + r.stderr
    expect(r.returncode != 0, "%s: accepted\n%s" % (what, text))
    expect(message in text, "%s: output lacks %r:\n%s" % (what, message, text))
    expect(PASSPHRASE not in text and PIN not in text and "PRIVATE KEY" not in text,
           "%s: the output shows a secret:\n%s" % (what, text))


def case_token(env):
    """The code-signing key on a token, its PIN from a file: the signed program verifies against the
    CA and is the built one plus a signature, with the module named or found through p11-kit."""
    token, p = env.token(), env.pki.path
    for what, module in (("module named", ["--pkcs11-module", token.module]), ("module from p11-kit", [])):
        out = env.tmp_path("signed-token.exe")
        r = run([SIGN_EXE, "--key", token.uri, "--certs", p("sign-chain.pem"), "--pass-file", token.pin_file,
                 *module, "--ca", p("ca.pem"), env.exe, out], env=token.env, start_new_session=True)
        expect(r.returncode == 0, "signing with the token (%s):\n%s%s" % (what, r.stdout, r.stderr))
        expect(PIN not in r.stdout + r.stderr, "signing with the token showed the PIN")
        v = env.verify(out)
        expect(v.returncode == 0 and "Subject: /CN=Korvel Test Studio" in v.stdout,
               "signed with the token (%s), does not verify:\n%s%s" % (what, v.stdout, v.stderr))
        expect(run([SAME_PROGRAM, out, env.exe]).returncode == 0, "signed with the token, not the built program")
        os.remove(out)


def case_token_refusals(env):
    token, p = env.token(), env.pki.path
    out = env.tmp_path("refused-token.exe")
    wrong_pin = env.tmp_path("wrong-pin")
    with open(wrong_pin, "w") as f:
        f.write("0000\n")
    good = ["--key", token.uri, "--certs", p("sign-chain.pem"), "--pass-file", token.pin_file,
            "--pkcs11-module", token.module]
    cases = [
        ("a wrong PIN", good[:4] + ["--pass-file", wrong_pin] + good[6:], "the key on the token: wrong PIN"),
        ("no such object", ["--key", token.uri.replace("codesign", "nothing")] + good[2:], "no such key on the token"),
        ("no PIN and no terminal", good[:4] + good[6:], "the token needs its PIN: give --pass-file FILE or run on a terminal"),
        ("the PIN in the URI", ["--key", token.uri + ";pin-value=" + PIN] + good[2:], "must not carry the PIN"),
        ("a certificate of another key", good[:2] + ["--certs", p("tls-chain.pem")] + good[4:],
         "the key on the token does not belong to the first certificate"),
        ("no certificate chain", good[:2] + good[4:], "a key on a token needs its certificate chain"),
        ("a module that is not there", good[:6] + ["--pkcs11-module", env.tmp_path("none.so")], "does not exist"),
    ]
    for what, options, message in cases:
        r = run([SIGN_EXE, *options, env.exe, out], env=token.env, start_new_session=True)
        expect_refusal(r, message, "token: " + what)
        expect(not os.path.exists(out), "token: %s: a signed file was written" % what)


def case_sign_refusals(env):
    p = env.pki.path
    out = env.tmp_path("refused.exe")
    cases = [
        ("a missing key", ["--key", p("none.key"), "--certs", p("sign-chain.pem"), "--pass-file", p("pass")],
         "no signing key: %s does not exist" % p("none.key")),
        ("a missing PKCS#12 file", ["--pkcs12", p("none.p12"), "--pass-file", p("pass")],
         "no signing key: %s does not exist" % p("none.p12")),
        ("no key given", ["--certs", p("sign-chain.pem")], "no signing key: give --pkcs12 FILE"),
        ("a TLS server certificate", ["--key", p("tls.key"), "--certs", p("tls-chain.pem"), "--pass-file", p("pass")],
         '"CN = updates.korvel.test" is not for code signing'),
        ("the CA certificate", ["--key", p("ca.key"), "--certs", p("ca.pem")], "is not for code signing"),
        ("a key of another certificate", ["--key", p("tls.key"), "--certs", p("sign-chain.pem"),
                                          "--pass-file", p("pass")], "does not belong to the first certificate"),
        ("a wrong passphrase", ["--key", p("sign.key"), "--certs", p("sign-chain.pem"), "--pass-file", p("ca.pem")],
         "a wrong passphrase"),
        ("a wrong PKCS#12 passphrase", ["--pkcs12", p("sign.p12"), "--pass-file", p("ca.pem")], "a wrong passphrase"),
        ("no passphrase and no terminal", ["--key", p("sign.key"), "--certs", p("sign-chain.pem")],
         "give --pass-file FILE or run on a terminal"),
    ]
    for what, options, message in cases:
        r = run([SIGN_EXE, *options, env.exe, out], start_new_session=True)  # no controlling terminal
        expect_refusal(r, message, what)
        expect(not os.path.exists(out), "%s: a signed file was written" % what)


def case_passphrase_from_terminal(env):
    """Asked on the terminal, the passphrase is typed without echo and never shown."""
    out = env.tmp_path("signed-tty.exe")
    master, slave = pty.openpty()

    def take_terminal():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen([SIGN_EXE, "--key", env.pki.path("sign.key"), "--certs", env.pki.path("sign-chain.pem"),
                             "--ca", env.pki.path("ca.pem"), env.exe, out],
                            stdin=slave, stdout=slave, stderr=slave, preexec_fn=take_terminal)
    os.close(slave)
    seen = b""
    try:
        while b"Passphrase of the signing key: " not in seen:
            chunk = os.read(master, 4096)
            expect(chunk, "no passphrase prompt; output:\n%s" % seen.decode(errors="replace"))
            seen += chunk
        os.write(master, PASSPHRASE.encode() + b"\n")
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the terminal closes with the last process on it
                break
            if not chunk:
                break
            seen += chunk
    finally:
        status = proc.wait(timeout=120)
        os.close(master)
    text = seen.decode(errors="replace")
    expect(status == 0, "sign-exe with the passphrase typed: exit status %d\n%s" % (status, text))
    expect(PASSPHRASE not in text, "the typed passphrase was shown:\n" + text)
    expect(env.verify(out).returncode == 0, "signed with the typed passphrase, does not verify")


def git(cwd, *args):
    r = run(["git", "-c", "user.name=Korvel Test", "-c", "user.email=test@korvel.test", *args], cwd=cwd)
    if r.returncode:
        raise RuntimeError("git %s: %s" % (args, r.stderr))
    return r.stdout


def case_release_refusals(env):
    """scripts/release refuses before it builds anything: checked in a clone that holds the
    current scripts as one clean commit."""
    clone = env.tmp_path("clone")
    git(SOURCE, "clone", "-q", "--shared", SOURCE, clone)
    shutil.rmtree(os.path.join(clone, "scripts"))
    shutil.copytree(os.path.join(SOURCE, "scripts"), os.path.join(clone, "scripts"), symlinks=True)
    git(clone, "add", "-A", "scripts")
    git(clone, "commit", "-q", "--allow-empty", "-m", "the scripts under test")
    release = os.path.join(clone, "scripts", "release")
    p = env.pki.path
    good = ["--release", "3", "--host", "play.korvel.test", "--no-release-keys",
            "--key", p("sign.key"), "--certs", p("sign-chain.pem"), "--pass-file", p("pass")]
    out = env.tmp_path("release-out")
    cases = [
        ("a missing key", good[:5] + ["--key", p("none.key"), "--certs", p("sign-chain.pem"), "--pass-file", p("pass")],
         "no signing key: %s does not exist" % p("none.key")),
        ("a TLS server certificate", good[:5] + ["--key", p("tls.key"), "--certs", p("tls-chain.pem"),
                                                  "--pass-file", p("pass")], "is not for code signing"),
        ("no release keys said", good[:4] + good[5:], "give the release keys the program trusts"),
        ("a missing release key", good[:4] + ["--keys", p("none.pub.pem")] + good[5:], "none.pub.pem: no such file"),
        ("a release number out of range", ["--release", "65536"] + good[2:], "give the release number"),
    ]
    for what, args, message in cases:
        expect_refusal(run([release, *args, out], cwd=clone), message, "release with " + what)
    token = env.token()
    wrong_pin = env.tmp_path("release-wrong-pin")
    with open(wrong_pin, "w") as f:
        f.write("0000\n")
    expect_refusal(run([release, *good[:5], "--key", token.uri, "--certs", p("sign-chain.pem"), "--pass-file", wrong_pin,
                        "--pkcs11-module", token.module, out], cwd=clone, env=token.env),
                   "the key on the token: wrong PIN", "release with a token and a wrong PIN")
    # The output inside the checkout would dirty the next release's tree.
    expect_refusal(run([release, *good, os.path.join(clone, "dist", "v3")], cwd=clone),
                   "is inside the checkout", "release into the checkout")
    expect_refusal(run([release, *good, "dist/v3"], cwd=os.path.join(clone, "scripts")),
                   "is inside the checkout", "release into the checkout, given relative")
    # A tag v3 must be an annotated tag of this very commit.
    git(clone, "commit", "-q", "--allow-empty", "-m", "a later commit")
    git(clone, "tag", "-a", "-m", "release 3", "v3", "HEAD~1")
    expect_refusal(run([release, *good, out], cwd=clone), "tag v3 is on commit %s" % git(clone, "rev-parse", "HEAD~1").strip(),
                   "release whose tag is on another commit")
    git(clone, "tag", "-d", "v3")
    git(clone, "tag", "v3")
    expect_refusal(run([release, *good, out], cwd=clone), "tag v3 is a lightweight tag", "release with a lightweight tag")
    git(clone, "tag", "-d", "v3")
    with open(os.path.join(clone, "README.md"), "a") as f:
        f.write("a change not committed\n")
    expect_refusal(run([release, *good, out], cwd=clone), "changes that are not committed", "release from a dirty tree")
    git(clone, "checkout", "-q", "README.md")
    with open(os.path.join(clone, "notes.txt"), "w") as f:
        f.write("a new file\n")
    expect_refusal(run([release, *good, out], cwd=clone), "changes that are not committed",
                   "release with an untracked file")
    expect(not os.path.exists(out), "a refused release wrote its output folder")
    expect(not os.path.exists(os.path.join(clone, "build-release")), "a refused release started a build")


def case_release_tag(env):
    """The tag scripts/release makes after a release: annotated, on the release's commit, made once;
    a tag of that name on another commit is refused and left alone."""
    repo = env.tmp_path("tag-repo")
    git(SOURCE, "clone", "-q", "--shared", SOURCE, repo)
    ident = dict(os.environ, GIT_COMMITTER_NAME="Korvel Test", GIT_COMMITTER_EMAIL="test@korvel.test",
                 GIT_AUTHOR_NAME="Korvel Test", GIT_AUTHOR_EMAIL="test@korvel.test")

    def make(release):
        script = ('fail() { echo "release: $*" >&2; exit 1; }; source "$1"; release_tag_make "$2" "$(git rev-parse HEAD)"')
        return run(["bash", "-c", script, "bash", os.path.join(SOURCE, "scripts", "release.d", "tag.sh"), release],
                   cwd=repo, env=ident)

    head = git(repo, "rev-parse", "HEAD").strip()
    r = make("41")
    expect(r.returncode == 0 and "made the annotated tag v41" in r.stdout, "tag not made:\n" + r.stdout + r.stderr)
    expect(git(repo, "cat-file", "-t", "v41").strip() == "tag", "v41 is not an annotated tag")
    expect(git(repo, "rev-parse", "v41^{commit}").strip() == head, "v41 is not on the release's commit")
    r = make("41")
    expect(r.returncode == 0 and "made" not in r.stdout, "the tag there was not taken as it is:\n" + r.stdout + r.stderr)
    git(repo, "commit", "-q", "--allow-empty", "-m", "a later commit")
    r = make("41")
    expect(r.returncode != 0 and "tag v41 is on commit %s" % head in r.stderr,
           "a tag on another commit was not refused:\n" + r.stdout + r.stderr)
    expect(git(repo, "rev-parse", "v41^{commit}").strip() == head, "the refused tag was moved")


def case_key_files_ignored(env):
    """Key and passphrase files put in the checkout by mistake are ignored by git (they would
    otherwise be committed, or make scripts/release refuse the tree); the committed test keys are not."""
    for name in ("release-key.pem", "keys/release-key.pub.pem", "codesign.p12", "codesign.pfx", "codesign.key",
                 "codesign.pass", "token.pin"):
        r = run(["git", "check-ignore", "-q", "--no-index", name], cwd=SOURCE)
        expect(r.returncode == 0, "git does not ignore %s" % name)
    r = run(["git", "check-ignore", "-q", "--no-index", "tests/keys/test-release-key-1.pem"], cwd=SOURCE)
    expect(r.returncode == 1, "git ignores the committed test keys")


def shell_block(doc, heading):
    """The first ```sh block after heading in a Markdown file of the checkout, its lines joined."""
    text = open(os.path.join(SOURCE, doc)).read()
    at = text.index(heading)
    block = text[text.index("```sh\n", at) + 6:]
    return block[:block.index("```")].replace("\\\n", " ")


def case_docs_keep_keys_out_of_the_checkout(env):
    """The README's signed-setup snippet keeps its key outside the checkout, builds the folder it
    configures, and leaves build/ (scripts/demo's, which must accept unsigned releases) alone, and
    scripts/demo clears release keys from its build folder anyway; the release commands write
    outside the checkout."""
    snippet = shell_block("README.md", "## Signed releases")
    for word in re.findall(r"\S*release-key\S*", snippet):
        expect(re.match(r"(~|\$HOME|\"\$HOME)/", word.split("=")[-1]), "a key inside the checkout: %s" % word)
    configured = re.findall(r"cmake -S \. -B (\S+)", snippet)
    built = re.findall(r"cmake --build (\S+)", snippet)
    expect(configured and configured == built, "the snippet configures %s but builds %s" % (configured, built))
    expect("build" not in configured, "the snippet puts release keys into build/, which scripts/demo uses")
    demo = open(os.path.join(SOURCE, "scripts", "demo")).read()
    expect(re.search(r'cmake -S \. -B "\$build" -DKORVEL_RELEASE_KEYS= ', demo),
           "scripts/demo configures its build folder without clearing release keys a signed build left there")
    for doc, heading in (("README.md", "## Releasing the setup program"), ("docs/releasing.md", "## In short")):
        release = [l for l in shell_block(doc, heading).splitlines() if "scripts/release " in l]
        expect(release, "%s: no scripts/release command under %r" % (doc, heading))
        for line in release:
            expect(" dist/" not in line, "%s: the release is written into the checkout: %s" % (doc, line))


CASES = [
    case_verifies_against_its_ca_only,
    case_resources_survive_signing,
    case_pkcs12,
    case_changed_byte_fails,
    case_timestamp,
    case_runs_under_wine,
    case_sign_refusals,
    case_passphrase_from_terminal,
    case_release_refusals,
    case_token,
    case_token_refusals,
    case_release_tag,
    case_key_files_ignored,
    case_docs_keep_keys_out_of_the_checkout,
]


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: signing_test.py BUILD_DIR")
    env = Env(sys.argv[1])
    try:
        failed = run_cases("signing", CASES, env)
    finally:
        shutil.rmtree(env.tmp, ignore_errors=True)
    return 1 if failed else 0

if __name__ == "__main__":
    sys.exit(main())
