#!/usr/bin/env python3
"""End-to-end cases of korvel-setup.exe under Wine, against tests/windows/server.py on a loopback
address, with the stand-in program (build-win/tests/standin.exe) as PowerShell and as the game
client.

    e2e.py BUILD_DIR        (WINEPREFIX and friends come from the environment)

Prints one line per case and exits 1 if any failed.
"""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server  # noqa: E402

SCRIPT = (
    "$ws = New-Object -ComObject WScript.Shell\n"
    "foreach ($p in @(\"$env:USERPROFILE\\Desktop\\Korvel.lnk\", "
    "\"$env:APPDATA\\Microsoft\\Windows\\Start Menu\\Programs\\Korvel.lnk\")) {\n"
    "  $s = $ws.CreateShortcut($p)\n"
    "  $s.TargetPath = '%s'\n"
    "  $s.WorkingDirectory = '%s'\n"
    "  $s.IconLocation = '%s,0'  # client.exe's own \"K\" icon (tools/winicon)\n"
    "  $s.Description = 'Korvel'\n"
    "  $s.Save()\n"
    "}")


def winpath(unix_path):
    return "Z:" + unix_path.replace("/", "\\")


def sha(data):
    return hashlib.sha256(data).hexdigest()


class Check(Exception):
    pass


def expect(cond, what):
    if not cond:
        raise Check(what)


def expect_eq(got, want, what):
    if got != want:
        raise Check("%s:\n  got  %r\n  want %r" % (what, got, want))


class Env:
    def __init__(self, build):
        self.build = os.path.abspath(build)
        self.exe = os.path.join(self.build, "korvel-setup.exe")
        self.standin = os.path.join(self.build, "tests", "standin.exe")
        self.tmp = tempfile.mkdtemp(prefix="korvel-e2e-")
        self.bin = os.path.join(self.tmp, "bin")
        os.mkdir(self.bin)
        shutil.copy(self.standin, os.path.join(self.bin, "powershell.exe"))
        with open(self.standin, "rb") as fh:
            self.client = fh.read()
        with open(os.path.join(self.build, "src", "version", "version.cc")) as fh:
            self.label = re.search(r'"(v\d+-[0-9a-f]{7})"', fh.read()).group(1)
        self.srv = server.start(port=7979)
        self.host = self.srv.server_address[0]

    def run(self, args, answers, **env):
        e = dict(os.environ)
        e["WINEPATH"] = winpath(self.bin)  # the stand-in PowerShell comes first in PATH
        e["LC_ALL"] = "C.UTF-8"  # Wine turns arguments and file names to and from UTF-16 by it
        e.update(env)
        p = subprocess.run(["wine", self.exe] + args, input=answers.encode(), capture_output=True,
                           env=e, timeout=180)
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")

    def banner(self):
        return "Korvel setup %s\n\n" % self.label

    def base(self):
        return "http://%s:7979/updates" % self.host


def case_usage(env):
    rc, out, err = env.run(["-h"], "")
    expect_eq(rc, 0, "-h status")
    expect_eq(out, "", "-h writes nothing to stdout")
    expect(err.startswith("Usage of ") and
           "  -dir string\n    \tinstall directory (default %LOCALAPPDATA%\\Korvel)\n" in err and
           "  -host string\n    \tgame host (serves the game on :7272 and updates on :7979) (default \"" in err,
           "usage text: %r" % err)
    rc, out, err = env.run(["-nope"], "")
    expect_eq((rc, out), (2, ""), "undefined flag")
    expect(err.startswith("flag provided but not defined: -nope\nUsage of "), "undefined flag: %r" % err)
    rc, out, err = env.run(["-dir", "x", "-host"], "")
    expect_eq((rc, out), (2, ""), "flag without value")
    expect(err.startswith("flag needs an argument: -host\nUsage of "), "flag without value: %r" % err)


def install_dir(env, name):
    d = os.path.join(env.tmp, name)
    return d, winpath(d)


def case_full_install(env):
    files = [
        ("client.exe", env.client),
        ("data/items.otb", bytes(range(256)) * 400),
        ("maps/world/map.bin", b"already in place\n"),
        ("readme.txt", b"new readme\r\n"),
    ]
    env.srv.set_release("v7-e2e", files, gzip_names={"data/items.otb"})
    d, wd = install_dir(env, "Player's G\u00e4mes")
    os.makedirs(os.path.join(d, "maps", "world"))
    with open(os.path.join(d, "maps", "world", "map.bin"), "wb") as fh:
        fh.write(b"already in place\n")
    with open(os.path.join(d, "readme.txt"), "wb") as fh:
        fh.write(b"old readme, longer than the new one\n")
    with open(os.path.join(d, "keep.me"), "wb") as fh:
        fh.write(b"not in the manifest")
    log = os.path.join(env.tmp, "powershell-args")

    answers = "\n  alice  \n\np\"w\\<\t&x\n\nPaladin\nn\n\n"
    rc, out, err = env.run(["-host", env.host, "-dir", wd], answers, KORVEL_STANDIN_LOG=winpath(log))
    want = (env.banner() +
            "Downloading the game from %s ...\n" % env.base() +
            "Latest version: v7-e2e\n"
            "downloading 3 file(s)...\n"
            "  1/3 client.exe\n"
            "  2/3 data/items.otb\n"
            "  3/3 readme.txt\n"
            "Installed to %s\n\n" % wd +
            "Pick your account (created on first login if new):\n" +
            "  Account name: " * 2 + "  Password: " * 2 +
            "  Character name [alice]: "
            "  Vocation (sorcerer|druid|paladin|knight) [knight]: "
            "Shortcut created: Desktop and Start Menu > Korvel\n"
            "\nLaunch Korvel now? (y/n) [y]: "
            "Done! Press Enter to exit...")
    expect_eq(out, want, "dialogue")
    expect_eq(rc, 0, "exit status")
    for path, data in files:
        with open(os.path.join(d, *path.split("/")), "rb") as fh:
            expect_eq(sha(fh.read()), sha(data), "content of " + path)
    with open(os.path.join(d, "keep.me"), "rb") as fh:
        expect_eq(fh.read(), b"not in the manifest", "unlisted file")
    leftovers = [n for _, _, names in os.walk(d) for n in names if n.startswith(".update-")]
    expect_eq(leftovers, [], "temporary files left behind")
    with open(os.path.join(d, "login.json"), "rb") as fh:
        profile = fh.read()
    expect_eq(profile,
              b'{\n'
              b'  "account": "alice",\n'
              b'  "character": "alice",\n'
              b'  "connect": "' + env.host.encode() + b':7272",\n'
              b'  "password": "p\\"w\\\\\\u003c\\t\\u0026x",\n'
              b'  "vocation": "Paladin"\n'
              b'}\n', "login.json")
    with open(log, "rb") as fh:
        args = fh.read().split(b"\0")
    client = (wd + "\\client.exe").replace("'", "''")
    script = SCRIPT % (client, wd.replace("'", "''"), client)
    expect_eq(args, [b"-NoProfile", b"-NonInteractive", b"-Command", script.encode(), b""],
              "PowerShell's arguments")
    gz = [h for p, h in env.srv.requests if p.endswith(sha(files[1][1]))]
    expect("gzip" in gz[-1].get("Accept-Encoding", ""), "gzip offered for the blob")


def case_launch(env):
    """A second run over the same directory: nothing to download, the client is started."""
    d, wd = install_dir(env, "Player's G\u00e4mes")
    marker = os.path.join(d, "started.txt")
    if os.path.exists(marker):
        os.remove(marker)
    before = len(env.srv.requests)
    rc, out, err = env.run(["-host", env.host, "-dir", wd], "J\u00f6r\u00f0 \u2713\npw\n\n\nYes please\n")
    expect_eq(rc, 0, "exit status after starting the client")
    expect("downloading" not in out, "nothing to download: %r" % out)
    expect(out.endswith("Installed to %s\n\n" % wd +
                        "Pick your account (created on first login if new):\n"
                        "  Account name:   Password:   Character name [J\u00f6r\u00f0 \u2713]: "
                        "  Vocation (sorcerer|druid|paladin|knight) [knight]: "
                        "Shortcut created: Desktop and Start Menu > Korvel\n"
                        "\nLaunch Korvel now? (y/n) [y]: "), "ends at the launch question: %r" % out)
    expect_eq([p for p, _ in env.srv.requests[before:]], ["/updates/windows-amd64/manifest.json"],
              "requests of a run with nothing to download")
    report = None
    for _ in range(600):  # the client runs on its own; wait for its report, not for a time
        if os.path.exists(marker):
            with open(marker) as fh:
                report = fh.read()
            if report.endswith("stderr nul\n"):
                break
        time.sleep(0.1)
    expect(report is not None, "the client was never started")
    expect_eq(report, "%s\nstdin nul\nstdout nul\nstderr nul\n" % wd, "the client's directory and stdio")
    with open(os.path.join(d, "login.json"), "rb") as fh:
        profile = fh.read()
    # Answers from a pipe are bytes: UTF-8 in, UTF-8 in the profile.
    expect('"account": "J\u00f6r\u00f0 \u2713"'.encode() in profile and b'"vocation": "knight"' in profile,
           "new profile %r" % profile)


def case_sync_failure(env):
    good, bad = b"the real content\n", b"what the server sends instead\n"
    env.srv.set_release("v8", [("ok.txt", b"fine\n"), ("data/bad.bin", bad)])
    env.srv.manifest = env.srv.manifest.replace(sha(bad).encode(), sha(good).encode())
    env.srv.blobs[sha(good)] = bad
    d, wd = install_dir(env, "sync-failure")
    rc, out, err = env.run(["-host", env.host, "-dir", wd], "\n")
    expect_eq(rc, 1, "exit status")
    expect(out.endswith("downloading 2 file(s)...\n  1/2 ok.txt\n"
                        "\nSetup failed: download: data/bad.bin: hash mismatch: got %s want %s\n"
                        "Press Enter to exit..." % (sha(bad), sha(good))), "failure text: %r" % out)
    expect(os.path.exists(os.path.join(d, "ok.txt")), "files before the failure stay")
    expect_eq(os.listdir(os.path.join(d, "data")), [], "no file and no temporary file for the failed download")


def case_redirected_output_stays_plain(env):
    """Output to a pipe gets no live progress line, even where the environment names a terminal
    that would show one (Windows Terminal, ConEmu): the bytes are exactly the printed lines."""
    files = [("data/big.bin", bytes(range(256)) * 2048), ("readme.txt", b"plain\n")]
    env.srv.set_release("v11", files)
    d, wd = install_dir(env, "redirected")
    rc, out, err = env.run(["-host", env.host, "-dir", wd], "a\nb\n\n\nn\n\n",
                           WT_SESSION="8c4a1e3d-e2e", ConEmuANSI="ON", TERM="xterm-256color")
    expect_eq(rc, 0, "exit status")
    want = (env.banner() +
            "Downloading the game from %s ...\n" % env.base() +
            "Latest version: v11\n"
            "downloading 2 file(s)...\n"
            "  1/2 data/big.bin\n"
            "  2/2 readme.txt\n"
            "Installed to %s\n\n" % wd +
            "Pick your account (created on first login if new):\n"
            "  Account name:   Password:   Character name [a]: "
            "  Vocation (sorcerer|druid|paladin|knight) [knight]: "
            "Shortcut created: Desktop and Start Menu > Korvel\n"
            "\nLaunch Korvel now? (y/n) [y]: "
            "Done! Press Enter to exit...")
    expect_eq(out, want, "plain transcript")
    expect("\x1b" not in out and "\r" not in out, "no escape and no carriage return: %r" % out)


def case_fetch_failure(env):
    other = server.start()  # a free address, then nothing listens there on 7979
    host = other.server_address[0]
    other.shutdown()
    other.server_close()
    d, wd = install_dir(env, "fetch-failure")
    rc, out, err = env.run(["-host", host, "-dir", wd], "")
    expect_eq(rc, 1, "exit status")
    url = "http://%s:7979/updates/windows-amd64/manifest.json" % host
    expect(out.startswith(env.banner() + "Downloading the game from http://%s:7979/updates ...\n" % host +
                          "\nSetup failed: fetch manifest: Get \"%s\": " % url), "failure text: %r" % out)
    expect(out.endswith("\nPress Enter to exit..."), "pause: %r" % out)


def case_shortcut_and_launch_failures(env):
    env.srv.set_release("v9", [("readme.txt", b"no client in this release\n")])
    d, wd = install_dir(env, "no-client")
    rc, out, err = env.run(["-host", env.host, "-dir", wd], "a\nb\n\n\n\n",
                           KORVEL_STANDIN_LOG=winpath(os.path.join(env.tmp, "ps-fail")),
                           KORVEL_STANDIN_EXIT="3")
    expect_eq(rc, 1, "exit status")
    expect("[knight]: shortcut: exit status 3: stand-in failed\n\nLaunch Korvel now? (y/n) [y]: " in out,
           "shortcut failure goes on to the launch question: %r" % out)
    m = re.search(r"\nSetup failed: launch: (.*)\nPress Enter to exit\.\.\.$", out)
    expect(m is not None and "client.exe" in m.group(1), "launch failure: %r" % out)
    expect(os.path.exists(os.path.join(d, "login.json")), "the profile stays")


def case_default_directory(env):
    """-dir with an empty value: the directory comes from LOCALAPPDATA (Wine sets it from its own
    user profile, whatever the Unix environment says)."""
    env.srv.set_release("v10", [("readme.txt", b"x\n")])
    rc, out, err = env.run(["-host", env.host, "-dir="], "a\nb\n\n\nn\n\n")
    expect_eq(rc, 0, "exit status")
    m = re.search(r"\nInstalled to C:\\users\\([^\\\n]+)\\AppData\\Local\\Korvel\n\n", out)
    expect(m is not None, "installed under LOCALAPPDATA: %r" % out)
    d = os.path.join(os.environ["WINEPREFIX"], "drive_c", "users", m.group(1), "AppData", "Local", "Korvel")
    try:
        expect(os.path.exists(os.path.join(d, "readme.txt")), "file under %LOCALAPPDATA%\\Korvel")
    finally:
        shutil.rmtree(d, ignore_errors=True)


CASES = [case_usage, case_full_install, case_launch, case_sync_failure, case_fetch_failure,
         case_shortcut_and_launch_failures, case_default_directory, case_redirected_output_stays_plain]


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: e2e.py BUILD_DIR")
    env = Env(sys.argv[1])
    failed = 0
    try:
        for case in CASES:
            start = time.monotonic()
            try:
                case(env)
                print("e2e ok     %s (%.1fs)" % (case.__name__[5:], time.monotonic() - start), flush=True)
            except Check as e:
                failed += 1
                print("e2e FAILED %s: %s" % (case.__name__[5:], e), flush=True)
            except Exception:
                failed += 1
                print("e2e FAILED %s:\n%s" % (case.__name__[5:], traceback.format_exc()), flush=True)
    finally:
        env.srv.shutdown()
        shutil.rmtree(env.tmp, ignore_errors=True)
    print("e2e: %d of %d cases passed" % (len(CASES) - failed, len(CASES)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
