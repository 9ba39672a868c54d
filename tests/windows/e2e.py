#!/usr/bin/env python3
"""Windows-only end-to-end cases of korvel-setup.exe under Wine, against tests/windows/server.py on a loopback
address, with the stand-in program (build-win/tests/standin.exe) as PowerShell and as the game
client.

    e2e.py BUILD_DIR        (WINEPREFIX and friends come from the environment)

Prints one line per case and exits 1 if any failed.
"""
import hashlib
import os
import pty
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import tty
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server  # noqa: E402
from cases import Check, expect, run_cases  # noqa: E402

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


def case_client_holds_no_output_pipe(env):
    """A script that reads the setup's output sees its end when the setup ends, although the
    client the setup started still runs: the client inherits none of the setup's handles."""
    env.srv.set_release("v11", [("client.exe", env.client)])
    d, wd = install_dir(env, "held-client")
    hold = os.path.join(env.tmp, "release-held-client")
    e = dict(os.environ, WINEPATH=winpath(env.bin), LC_ALL="C.UTF-8", KORVEL_STANDIN_HOLD=winpath(hold))
    p = subprocess.Popen(["wine", env.exe, "-host", env.host, "-dir", wd], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=e)
    out = []
    reader = threading.Thread(target=lambda: out.append(p.communicate(b"a\nb\n\n\ny\n")[0]))
    reader.start()
    try:
        marker = os.path.join(d, "started.txt")
        for _ in range(600):  # wait for the client, not for a time
            if os.path.exists(marker):
                break
            time.sleep(0.1)
        expect(os.path.exists(marker), "the client was never started")
        reader.join(60)  # the setup ends at once after the start; the client keeps running
        expect(not reader.is_alive(), "the setup's output stays open while the client runs")
        expect_eq(p.returncode, 0, "exit status")
        expect(out[0].decode("utf-8", "replace").endswith("Launch Korvel now? (y/n) [y]: "),
               "output to its end: %r" % out)
    finally:
        with open(hold, "w"):
            pass
        reader.join(180)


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


def run_on_console(env, wd, steps):
    """Runs the setup with standard input and error on a new terminal, which Wine makes its
    console, and standard output on a pipe; types each answer once the output ends with its
    prompt. Returns the exit status, the output and what the console showed."""
    master, slave = pty.openpty()
    # Raw from the start, as Wine's console sets it once it reads: an Enter typed before that
    # must still arrive as a carriage return.
    tty.setraw(slave)
    e = dict(os.environ, WINEPATH=winpath(env.bin), LC_ALL="C.UTF-8")
    # Wine makes a console of the terminal only when standard error goes there too.
    p = subprocess.Popen(["wine", env.exe, "-host", env.host, "-dir", wd], stdin=slave,
                         stdout=subprocess.PIPE, stderr=slave, env=e)
    os.close(slave)
    out = bytearray()
    console = bytearray()
    grew = threading.Condition()

    def pump(fd, sink):
        while True:
            try:
                data = os.read(fd, 4096)
            except OSError:
                data = b""
            with grew:
                sink.extend(data)
                grew.notify_all()
            if not data:
                return

    # The console's own output is read too, so that it never holds the program up.
    readers = [threading.Thread(target=pump, args=(p.stdout.fileno(), out), daemon=True),
               threading.Thread(target=pump, args=(master, console), daemon=True)]
    for t in readers:
        t.start()
    try:
        for prompt, answer in steps:
            with grew:
                ok = grew.wait_for(lambda: out.endswith(prompt.encode()) or p.poll() is not None, 60)
            expect(ok and p.poll() is None,
                   "waiting for %r, got %r (console %r)" % (prompt, bytes(out), bytes(console)))
            os.write(master, answer.encode())
        p.wait(timeout=120)
        readers[0].join(60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        os.close(master)
    return p.returncode, out.decode("utf-8", "replace"), bytes(console)


def case_password_line_end_stays_on_console(env):
    """Answers typed at a console, output redirected to a pipe: the line end that stands in for
    the Enter typed without echo goes to the console, not into the output."""
    env.srv.set_release("v12", [("readme.txt", b"x\n")])
    d, wd = install_dir(env, "console-input")
    steps = [("  Account name: ", "alice\r"), ("  Password: ", "hunter2\r"),
             ("  Character name [alice]: ", "Hero\r"), ("[knight]: ", "\r"),
             ("(y/n) [y]: ", "n\r"), ("Press Enter to exit...", "\r")]
    rc, text, _ = run_on_console(env, wd, steps)
    expect("  Password:   Character name [alice]: " in text, "no line end after the password: %r" % text)
    expect_eq(rc, 0, "exit status")
    with open(os.path.join(d, "login.json"), "rb") as fh:
        expect(b'"password": "hunter2"' in fh.read(), "the password typed at the console")


def case_password_stays_out_of_the_console_history(env):
    """The password is read key by key, so the console's line history never holds it: the up
    arrow at the next prompt brings back the account name, the last line typed with line editing,
    and never the password. Backspace edits the hidden answer."""
    env.srv.set_release("v13", [("readme.txt", b"x\n")])
    d, wd = install_dir(env, "console-history")
    steps = [("  Account name: ", "alice\r"), ("  Password: ", "hunter3\b2\r"),
             ("  Character name [alice]: ", "\x1b[A\r"), ("[knight]: ", "\r"),
             ("(y/n) [y]: ", "n\r"), ("Press Enter to exit...", "\r")]
    rc, text, console = run_on_console(env, wd, steps)
    expect_eq(rc, 0, "exit status")
    expect(b"hunter" not in console, "the password never shows on the console: %r" % console)
    with open(os.path.join(d, "login.json"), "rb") as fh:
        profile = fh.read()
    expect(b'"password": "hunter2"' in profile, "backspace edits the password: %r" % profile)
    expect(b'"character": "alice"' in profile, "the up arrow brings no password: %r" % profile)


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


def case_long_install_path(env):
    """An install directory of more than 300 characters: beyond MAX_PATH for every file API."""
    files = [("readme.txt", b"deep\n"), ("data/maps/world.map", b"w" * 70000)]
    env.srv.set_release("v11", files)
    d = os.path.join(env.tmp, "long")
    while len(winpath(d)) <= 300:
        d = os.path.join(d, "a-folder-name-of-forty-characters-length"[: 40])
    wd = winpath(d)
    rc, out, err = env.run(["-host", env.host, "-dir", wd], "a\nb\n\n\nn\n\n")
    expect_eq(rc, 0, "exit status: %r" % out)
    expect("\nInstalled to %s\n\n" % wd in out, "installed to the long path: %r" % out)
    for path, data in files:
        with open(os.path.join(d, path), "rb") as fh:
            expect_eq(fh.read(), data, path)
    expect(os.path.exists(os.path.join(d, "login.json")), "login.json in the long path")
    expect_eq(sorted(n for n in os.listdir(d) if n.startswith(".update-")), [], "temporary files")


def dir_of_length(env, name, length):
    """A folder below env.tmp whose Windows path has exactly `length` characters, in 40-character
    steps."""
    d = os.path.join(env.tmp, name)
    while len(winpath(d)) + 41 <= length:
        d = os.path.join(d, "a-folder-name-of-forty-characters-length")
    rest = length - len(winpath(d)) - 1
    expect(rest > 0, "room for the last folder name")
    return os.path.join(d, "b" * rest)


def case_launch_from_long_paths(env):
    """The client starts from install folders of 260 to 340 characters (beyond what a program can
    be started in), in the short form of its folder; with input at its end, no wait holds."""
    env.srv.set_release("v13", [("client.exe", env.client), ("readme.txt", b"r\n")])
    for length in (258, 260, 270, 304, 320, 340):
        d = dir_of_length(env, "launch%d" % length, length)
        wd = winpath(d)
        expect_eq(len(wd), length, "folder length")
        rc, out, err = env.run(["-host", env.host, "-dir", wd], "a\nb\n\n\n")
        expect_eq(rc, 0, "exit status at %d characters: %r" % (length, out))
        expect(out.endswith("\nLaunch Korvel now? (y/n) [y]: "), "no failure at %d: %r" % (length, out))
        marker = os.path.join(d, "started.txt")
        for _ in range(600):
            if os.path.exists(marker):
                break
            time.sleep(0.1)
        expect(os.path.exists(marker), "the client was never started at %d characters" % length)
        with open(marker) as fh:
            where = fh.readline().rstrip("\n")
        expect(where == wd or (len(where) <= 258 and "~" in where),
               "the client's working folder at %d: %r" % (length, where))

    # So deep that even the short form is too long: the run fails, says why, and does not wait.
    d = os.path.join(env.tmp, "deep")
    for level in range(32):  # each short name still takes 9 characters: more than 258 in all
        d = os.path.join(d, "folder-%02d-with-a-long-name" % level)
    wd = winpath(d)
    rc, out, err = env.run(["-host", env.host, "-dir", wd], "a\nb\n\n\n")
    expect_eq(rc, 1, "exit status of a start that cannot be: %r" % out)
    expect(re.search(r"\nSetup failed: launch: fork/exec [^\n]*client\.exe: its folder's path has "
                     r"\d+ characters, more than the 258 that Windows starts a program in, and the "
                     r"drive gives it no short name; install the game in a folder with a shorter "
                     r"path\nPress Enter to exit\.\.\.$", out) is not None,
           "the failure says why and what to do: %r" % out)


def case_nested_installs(env):
    """Install folders O and O\\assets\\d0: a run's sweep spares the other's live download (the
    writer denies delete sharing); a dead run's file is still cleared away."""
    client = env.client
    env.srv.set_release("v14", [("client.exe", client), ("assets/d0/x.txt", b"outer\n")])
    outer, wouter = install_dir(env, "Nested")
    inner = os.path.join(outer, "assets", "d0")
    winner = winpath(inner)
    stall = threading.Event()
    env.srv.body_stall = stall
    env.srv.body_stalls = 1
    first = start_setup(env, ["-host", env.host, "-dir", winner], "a\nb\n\n\nn\n\n")
    try:
        live = wait_for_temp_file(inner)
        rc, out, err = env.run(["-host", env.host, "-dir", wouter], "a\nb\n\n\nn\n\n")
        expect_eq(rc, 0, "outer run: %r" % out)
        expect(os.path.exists(live), "the inner run's live download was spared")
        stall.set()
        fout, ferr = first.communicate(timeout=180)
        expect_eq(first.returncode, 0, "inner run: %r" % fout)
        for d in (outer, inner):
            with open(os.path.join(d, "client.exe"), "rb") as fh:
                expect_eq(sha(fh.read()), sha(client), "client in " + d)
        expect_eq(temp_files(outer), [], "temporary files after both runs")

        # A run killed mid-download leaves a stale file; the outer run clears it away.
        os.remove(os.path.join(inner, "client.exe"))
        stall.clear()
        env.srv.body_stalls = 1
        holder = start_setup(env, ["-host", env.host, "-dir", winner], "")
        wait_for_temp_file(inner)
        holder.kill()
        holder.communicate(timeout=60)
        stall.set()
        rc, out, err = env.run(["-host", env.host, "-dir", wouter], "a\nb\n\n\nn\n\n")
        expect_eq(rc, 0, "outer run after the kill: %r" % out)
        expect_eq(temp_files(outer), [], "a dead run's file cleared away")
    finally:
        stall.set()
        env.srv.body_stall = None
        if first.poll() is None:
            first.kill()


def temp_files(root):
    return sorted(os.path.join(p, n) for p, _, names in os.walk(root) for n in names
                  if re.fullmatch(r"\.update-\d+", n))


def wait_for_temp_file(d):
    """The first download's temporary file in folder d, once it is there."""
    for _ in range(600):
        for n in os.listdir(d) if os.path.isdir(d) else []:
            p = os.path.join(d, n)
            if re.fullmatch(r"\.update-\d+", n):
                return p
        time.sleep(0.1)
    raise Check("no download began in %s" % d)


def wait_for_request(env, target):
    for _ in range(600):
        with env.srv.lock:
            if any(p == target for p, _ in env.srv.requests):
                return
        time.sleep(0.1)
    raise Check("no request for %s" % target)


def start_setup(env, args, answers):
    e = dict(os.environ)
    e["WINEPATH"] = winpath(env.bin)
    e["LC_ALL"] = "C.UTF-8"
    with tempfile.TemporaryFile() as answers_file:
        answers_file.write(answers.encode())
        answers_file.seek(0)
        return subprocess.Popen(["wine", env.exe] + args, stdin=answers_file,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=e)


def case_one_run_per_directory(env):
    """A second run on a directory in use fails; the first goes on; after the holder is killed a
    new run proceeds (the lock never outlives its process)."""
    big = b"b" * 100000
    env.srv.set_release("v12", [("readme.txt", b"r\n"), ("big.bin", big)])
    d, wd = install_dir(env, "Locked Game")
    target = "/updates/windows-amd64/blobs/" + sha(b"r\n")
    gate = threading.Event()
    env.srv.blob_gate = gate
    first = start_setup(env, ["-host", env.host, "-dir", wd], "a\nb\n\n\nn\n\n")
    try:
        wait_for_request(env, target)
        # The same directory named in other letter case and with a trailing separator.
        rc, out, err = env.run(["-host", env.host, "-dir", wd.upper() + "\\"], "\n")
        expect_eq(rc, 1, "second run's status: %r" % out)
        expect(out.endswith("\nSetup failed: another setup is running in %s\\\nPress Enter to exit..."
                            % wd.upper()), "second run's failure: %r" % out)
        gate.set()
        fout, ferr = first.communicate(timeout=180)
        expect_eq(first.returncode, 0, "first run: %r" % fout)
        with open(os.path.join(d, "big.bin"), "rb") as fh:
            expect_eq(fh.read(), big, "the first run's download")

        # A holder killed mid-run: the next run goes ahead.
        gate.clear()
        with env.srv.lock:
            env.srv.requests.clear()
        os.remove(os.path.join(d, "readme.txt"))
        holder = start_setup(env, ["-host", env.host, "-dir", wd], "")
        wait_for_request(env, target)
        holder.kill()
        holder.communicate(timeout=60)
        gate.set()
        rc, out, err = env.run(["-host", env.host, "-dir", wd], "a\nb\n\n\nn\n\n")
        expect_eq(rc, 0, "run after the holder was killed: %r" % out)
        expect(os.path.exists(os.path.join(d, "readme.txt")), "the file is back")
    finally:
        gate.set()
        env.srv.blob_gate = None
        if first.poll() is None:
            first.kill()


# The installer's end-to-end suite (tests/installer/*_e2e_test.cc) also runs against this build
# under Wine (scripts/test-windows): usage and flag errors, fetch and download failures, shortcut
# and launch failures are checked there. These cases add what only this build has or what the
# suite does not look at.
CASES = [case_full_install, case_launch, case_sync_failure, case_client_holds_no_output_pipe,
         case_password_line_end_stays_on_console, case_password_stays_out_of_the_console_history,
         case_default_directory,
         case_long_install_path, case_one_run_per_directory,
         case_redirected_output_stays_plain, case_launch_from_long_paths, case_nested_installs]


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: e2e.py BUILD_DIR")
    env = Env(sys.argv[1])
    try:
        failed = run_cases("e2e", CASES, env)
    finally:
        env.srv.shutdown()
        shutil.rmtree(env.tmp, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
