#!/usr/bin/env python3
"""make_release.py OUT [BIG_MIB,... [SMALL_COUNT [MIN-MAX [MANIFEST_BYTES [DISTINCT]]]]]: writes a release as
the update server lays it out: OUT/windows-amd64/manifest.json and OUT/windows-amd64/blobs/<sha256>.
Contents are random (incompressible). BIG_MIB lists the big files in MiB ("" or "-" for none);
SMALL_COUNT small files follow, each of MIN to MAX bytes. With MANIFEST_BYTES, the small files'
paths are lengthened so that the manifest comes close to that size without passing it. With
DISTINCT, the small files share that many contents between them (a blob each).
Defaults: files of 100, 200, 300 and 300 MiB, and 2000 files of 1-64 KiB."""
import hashlib
import json
import os
import random
import sys

out = sys.argv[1]
big_arg = sys.argv[2] if len(sys.argv) > 2 else "100,200,300,300"
big = [int(x) for x in big_arg.split(",") if x not in ("", "-")]
small = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
lo, hi = (int(x) for x in (sys.argv[4] if len(sys.argv) > 4 else "1024-65536").split("-"))
manifest_bytes = int(sys.argv[5]) if len(sys.argv) > 5 else 0
distinct = int(sys.argv[6]) if len(sys.argv) > 6 else 0
blobs = os.path.join(out, "windows-amd64", "blobs")
os.makedirs(blobs, exist_ok=True)
rng = random.Random(27)
files = []


shared = {}  # size -> (sha, size) of the contents the small files share


def put(path, size):
    if distinct:
        size = lo + len(files) % distinct * (hi - lo) // max(distinct - 1, 1)
        if size in shared:
            files.append({"path": path, "sha256": shared[size], "size": size})
            return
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
    if distinct:
        shared[size] = sha


def small_path(i, pad):
    if manifest_bytes:  # short names: as many entries as possible fit under the size
        return "d%02d/%d%s" % (i % 50, i, "x" * pad)
    return "data/%02d/item%04d%s.dat" % (i % 50, i, "x" * pad)


for i, mib in enumerate(big):
    put("client%d.pak" % i if i else "client.exe", mib << 20)
for i in range(small):
    put(small_path(i, 0), rng.randint(lo, hi))


def manifest():
    return json.dumps({"version": "v1-bench", "files": files})


if manifest_bytes and small:
    pad = max(0, (manifest_bytes - len(manifest())) // small)
    for i, f in enumerate(files[len(big):]):
        f["path"] = small_path(i, pad)
    while len(manifest()) > manifest_bytes and pad > 0:
        pad -= 1
        for i, f in enumerate(files[len(big):]):
            f["path"] = small_path(i, pad)
text = manifest()
with open(os.path.join(out, "windows-amd64", "manifest.json"), "w") as f:
    f.write(text)
total = sum(f["size"] for f in files)
print("release: %d files, %.1f MiB, manifest %d bytes" % (len(files), total / (1 << 20), len(text)))
