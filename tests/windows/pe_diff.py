#!/usr/bin/env python3
"""Names the parts of two PE files that differ: the headers, each section by name, the overlay
after the last section (where a signature sits), with the first differing offset of each.

    pe_diff.py A.exe B.exe

Prints one line per differing part; exits 1 if the files differ, 0 if they are identical.
"""
import struct
import sys


def parts(data):
    """[(name, start, end)] covering the file: headers, sections in file order, overlay."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    nsections, opt_size = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    table = pe + 24 + opt_size
    sections = []
    for i in range(nsections):
        s = table + 40 * i
        name = data[s:s + 8].rstrip(b"\0").decode("ascii", "replace")
        rawsize, rawptr = struct.unpack_from("<II", data, s + 16)
        if rawsize:
            sections.append((name, rawptr, rawptr + rawsize))
    sections.sort(key=lambda p: p[1])
    first = sections[0][1] if sections else len(data)
    end = max((p[2] for p in sections), default=first)
    out = [("headers", 0, first)] + sections
    if end < len(data):
        out.append(("overlay", end, len(data)))
    return out


def main():
    a, b = (open(p, "rb").read() for p in sys.argv[1:3])
    if a == b:
        return 0
    if len(a) != len(b):
        print("pe_diff: sizes %d and %d" % (len(a), len(b)))
    names_b = {n: (s, e) for n, s, e in parts(b)}
    for name, start, end in parts(a):
        if name not in names_b:
            print("pe_diff: %s only in %s" % (name, sys.argv[1]))
            continue
        bs, be = names_b[name]
        x, y = a[start:end], b[bs:be]
        if x != y:
            at = next((i for i in range(min(len(x), len(y))) if x[i] != y[i]), min(len(x), len(y)))
            print("pe_diff: %s differs (%d and %d bytes, first at +%#x)" % (name, len(x), len(y), at))
    return 1


if __name__ == "__main__":
    sys.exit(main())
