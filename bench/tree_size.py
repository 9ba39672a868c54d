#!/usr/bin/env python3
"""The size of a release tree after a number of daily releases, with and without a nightly
`korvel-publish prune` (its defaults unless flags are given):

    bench/tree_size.py [KORVEL_PUBLISH [RELEASES [PRUNE FLAGS...]]]
    # defaults: build/korvel-publish 10

Each release is 3.6 MiB: 1.6 MiB that stays the same and 2 MiB that changes every time (random
content). A day is made to pass between releases by moving every file time and every history
line one day into the past, so the grace of prune sees the releases as a studio's daily ones.
Prints one line per release: the size of each tree in bytes (files only) after it."""
import calendar
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

publish = sys.argv[1] if len(sys.argv) > 1 else "build/korvel-publish"
releases = int(sys.argv[2]) if len(sys.argv) > 2 else 10
prune_flags = sys.argv[3:]
rng = random.Random(28)
DAY = 86400


def tree_bytes(root):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(root) for f in fs)


def a_day_passes(root):
    for d, _, fs in os.walk(root):
        for f in fs:
            p = os.path.join(d, f)
            st = os.stat(p)
            os.utime(p, (st.st_atime - DAY, st.st_mtime - DAY))
    hist = os.path.join(root, "windows-amd64", "history.txt")

    def earlier(m):
        t = time.strptime(m.group(0), "%Y-%m-%dT%H:%M:%SZ")
        return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(calendar.timegm(t) - DAY))

    with open(hist) as f:
        text = f.read()
    st = os.stat(hist)
    with open(hist, "w") as f:
        f.write(re.sub(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", earlier, text, flags=re.M))
    os.utime(hist, (st.st_atime, st.st_mtime))


with tempfile.TemporaryDirectory(prefix="korvel-tree-size-") as work:
    release = os.path.join(work, "release")
    trees = {"kept": os.path.join(work, "kept"), "pruned": os.path.join(work, "pruned")}
    os.makedirs(os.path.join(release, "data"))
    with open(os.path.join(release, "data", "static.pak"), "wb") as f:
        f.write(rng.randbytes(1600 * 1024))
    print("release  without prune  with prune " + " ".join(prune_flags))
    for n in range(1, releases + 1):
        with open(os.path.join(release, "client.exe"), "wb") as f:
            f.write(rng.randbytes(2048 * 1024))
        for name, tree in trees.items():
            subprocess.run([publish, "-version", "v%d" % n, release, tree], check=True,
                           stdout=subprocess.DEVNULL)
            if name == "pruned":
                subprocess.run([publish, "prune", *prune_flags, tree], check=True,
                               stdout=subprocess.DEVNULL)
        print("%7d  %13d  %10d" % (n, tree_bytes(trees["kept"]), tree_bytes(trees["pruned"])))
        for tree in trees.values():
            a_day_passes(tree)
