#!/usr/bin/env python3
"""make_release.py OUT [BIG_MIB,...] [SMALL_COUNT]: writes a release as the update server lays it
out: OUT/windows-amd64/manifest.json and OUT/windows-amd64/blobs/<sha256>. Contents are random
(incompressible). Defaults: files of 100, 200, 300 and 300 MiB, and 2000 files of 1-64 KiB."""
import hashlib
import json
import os
import random
import sys

out = sys.argv[1]
big = [int(x) for x in (sys.argv[2] if len(sys.argv) > 2 else "100,200,300,300").split(",")]
small = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
blobs = os.path.join(out, "windows-amd64", "blobs")
os.makedirs(blobs, exist_ok=True)
rng = random.Random(27)
files = []


def put(path, size):
    h = hashlib.sha256()
    tmp = os.path.join(blobs, ".tmp")
    with open(tmp, "wb") as f:
        left = size
        while left:
            chunk = os.urandom(min(left, 8 << 20))
            h.update(chunk)
            f.write(chunk)
            left -= len(chunk)
    sha = h.hexdigest()
    os.replace(tmp, os.path.join(blobs, sha))
    files.append({"path": path, "sha256": sha, "size": size})


for i, mib in enumerate(big):
    put("client%d.pak" % i if i else "client.exe", mib << 20)
for i in range(small):
    put("data/%02d/item%04d.dat" % (i % 50, i), rng.randint(1 << 10, 64 << 10))
with open(os.path.join(out, "windows-amd64", "manifest.json"), "w") as f:
    json.dump({"version": "v1-bench", "files": files}, f)
total = sum(f["size"] for f in files)
print("release: %d files, %.1f MiB" % (len(files), total / (1 << 20)))
