#!/usr/bin/env python3
"""Reads a built korvel-setup.exe back and checks what Windows sees of it: a 64-bit console
program that imports only system DLLs, with exactly the version resource and the icon group it
must carry, and no application manifest.

    check_exe.py EXE --label v27-1a2b3c4

Prints one line per failed check and exits 1 if there is any; prints "ok" otherwise.
"""
import argparse
import re
import struct
import sys

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
ICON_SIZES = [256, 128, 64, 48, 32, 24, 16]
# DLLs that every 64-bit Windows has; anything else (libstdc++-6.dll, libwinpthread-1.dll,
# zlib1.dll, ...) would have to ship beside the program.
SYSTEM_DLLS = {
    "kernel32.dll", "msvcrt.dll", "ntdll.dll", "advapi32.dll", "user32.dll", "shell32.dll",
    "ws2_32.dll", "winhttp.dll", "bcrypt.dll", "crypt32.dll", "ole32.dll",
    "secur32.dll",  # Schannel's session attributes, read by the server certificate check
}


class PE:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        (self.machine, nsections, _, _, _, opt_size, _) = struct.unpack_from("<HHIIIHH", data, pe + 4)
        opt = pe + 24
        self.magic = struct.unpack_from("<H", data, opt)[0]
        self.subsystem = struct.unpack_from("<H", data, opt + 68)[0]
        ndirs = struct.unpack_from("<I", data, opt + 108)[0]
        self.dirs = [struct.unpack_from("<II", data, opt + 112 + 8 * i) for i in range(ndirs)]
        self.sections = []
        for i in range(nsections):
            s = opt + opt_size + 40 * i
            vsize, va, rawsize, rawptr = struct.unpack_from("<IIII", data, s + 8)
            self.sections.append((va, max(vsize, rawsize), rawptr))

    def offset(self, rva):
        for va, size, raw in self.sections:
            if va <= rva < va + size:
                return rva - va + raw
        raise ValueError("RVA %#x lies in no section" % rva)

    def cstring(self, off):
        return self.data[off:self.data.index(b"\0", off)].decode("ascii")

    def imports(self):
        rva, size = self.dirs[1]
        names = []
        off = self.offset(rva)
        while True:
            name_rva = struct.unpack_from("<I", self.data, off + 12)[0]
            if name_rva == 0:
                return names
            names.append(self.cstring(self.offset(name_rva)))
            off += 20

    def resources(self):
        """{type: {id: {lang: bytes}}}; named entries keep their name as a string."""
        rva, _ = self.dirs[2]
        if rva == 0:
            return {}
        base = self.offset(rva)

        def name_of(v):
            if v & 0x80000000:
                off = base + (v & 0x7FFFFFFF)
                n = struct.unpack_from("<H", self.data, off)[0]
                return self.data[off + 2:off + 2 + 2 * n].decode("utf-16-le")
            return v

        def walk(off, depth):
            named, ids = struct.unpack_from("<HH", self.data, base + off + 12)
            out = {}
            for i in range(named + ids):
                name, target = struct.unpack_from("<II", self.data, base + off + 16 + 8 * i)
                if target & 0x80000000:
                    out[name_of(name)] = walk(target & 0x7FFFFFFF, depth + 1)
                else:
                    data_rva, size = struct.unpack_from("<II", self.data, base + target)
                    start = self.offset(data_rva)
                    out[name_of(name)] = self.data[start:start + size]
            return out

        return walk(0, 0)


def single(entries, what, errors):
    """The one language version of a resource."""
    if len(entries) != 1:
        errors.append("%s: %d language versions, want 1" % (what, len(entries)))
    return next(iter(entries.values()))


def check_icons(res, errors):
    icons = res.get(RT_ICON, {})
    if sorted(icons) != list(range(1, 8)):
        errors.append("icon IDs %s, want 1..7" % sorted(icons, key=str))
        return
    images = {}
    for i, size in enumerate(ICON_SIZES, start=1):
        png = single(icons[i], "icon %d" % i, errors)
        images[i] = png
        if png[:8] != b"\x89PNG\r\n\x1a\n" or png[12:16] != b"IHDR":
            errors.append("icon %d is not a PNG" % i)
            continue
        w, h, depth, color = struct.unpack_from(">IIBB", png, 16)
        if (w, h) != (size, size):
            errors.append("icon %d is %dx%d, want %dx%d" % (i, w, h, size, size))
        if (depth, color) != (8, 6):
            errors.append("icon %d: bit depth %d colour type %d, want 8-bit RGBA" % (i, depth, color))

    groups = res.get(RT_GROUP_ICON, {})
    if list(groups) != [1]:
        errors.append("icon groups %s, want exactly [1]" % list(groups))
        return
    grp = single(groups[1], "icon group 1", errors)
    reserved, kind, count = struct.unpack_from("<HHH", grp, 0)
    if (reserved, kind, count) != (0, 1, 7) or len(grp) != 6 + 14 * 7:
        errors.append("icon group header %s, length %d" % ((reserved, kind, count), len(grp)))
        return
    for i, size in enumerate(ICON_SIZES, start=1):
        w, h, colors, res0, planes, bits, nbytes, ident = struct.unpack_from("<BBBBHHIH", grp, 6 + 14 * (i - 1))
        want = (size % 256, size % 256, 0, 0, 1, 32, len(images[i]), i)
        if (w, h, colors, res0, planes, bits, nbytes, ident) != want:
            errors.append("icon group entry %d: %s, want %s" %
                          (i, (w, h, colors, res0, planes, bits, nbytes, ident), want))


def parse_block(data, off):
    """One VS_VERSIONINFO-style node: (key, value bytes, value type, children, end offset)."""
    length, value_len, vtype = struct.unpack_from("<HHH", data, off)
    end = off + length
    p = off + 6
    key_end = p
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[p:key_end].decode("utf-16-le")
    p = (key_end + 2 + 3) & ~3
    value_size = value_len * 2 if vtype == 1 else value_len
    value = data[p:p + value_size]
    p = (p + value_size + 3) & ~3
    children = []
    while p < end:
        child = parse_block(data, p)
        children.append(child)
        p = (child[4] + 3) & ~3
    return key, value, vtype, children, end


def text_value(value):
    return value.decode("utf-16-le").split("\0", 1)[0]


def check_version(res, label, errors):
    versions = res.get(RT_VERSION, {})
    if list(versions) != [1]:
        errors.append("version resources %s, want exactly [1]" % list(versions))
        return
    data = single(versions[1], "version resource", errors)
    key, fixed, _, children, _ = parse_block(data, 0)
    if key != "VS_VERSION_INFO" or len(fixed) != 52:
        errors.append("version resource root %r with %d bytes of fixed info" % (key, len(fixed)))
        return
    f = struct.unpack("<13I", fixed)
    m = re.fullmatch(r"v(\d+)-[0-9a-f]{7}", label)
    if not m:
        errors.append("version label %r has the wrong form" % label)
        return
    n = int(m.group(1))
    want = (0xFEEF04BD, f[1], 0, n << 16, 0, n << 16, 0x3F, 0, 0x40004, 1, 0, 0, 0)
    if f != want:
        errors.append("fixed file info %s, want %s" % ([hex(x) for x in f], [hex(x) for x in want]))

    by_key = {c[0]: c for c in children}
    if sorted(by_key) != ["StringFileInfo", "VarFileInfo"] or len(children) != 2:
        errors.append("version blocks %s" % [c[0] for c in children])
        return
    tables = by_key["StringFileInfo"][3]
    if [t[0] for t in tables] != ["000004b0"]:
        errors.append("string tables %s, want ['000004b0']" % [t[0] for t in tables])
        return
    strings = [(s[0], text_value(s[1])) for s in tables[0][3]]
    want_strings = sorted([
        ("FileDescription", "Korvel Setup"),
        ("FileVersion", label),
        ("OriginalFilename", "korvel-setup.exe"),
        ("ProductName", "Korvel"),
        ("ProductVersion", label),
    ])
    if sorted(strings) != want_strings:
        errors.append("strings %s, want %s" % (strings, want_strings))
    vars_ = by_key["VarFileInfo"][3]
    if [(v[0], v[1]) for v in vars_] != [("Translation", struct.pack("<HH", 0, 0x04B0))]:
        errors.append("translations %s, want [Translation 0x0000/0x04B0]" % [(v[0], v[1].hex()) for v in vars_])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--label", required=True, help="the version label the build was given")
    args = ap.parse_args()
    with open(args.exe, "rb") as fh:
        pe = PE(fh.read())
    errors = []
    if pe.machine != 0x8664 or pe.magic != 0x20B:
        errors.append("not a 64-bit x86-64 image (machine %#x, magic %#x)" % (pe.machine, pe.magic))
    if pe.subsystem != 3:
        errors.append("subsystem %d, want 3 (console)" % pe.subsystem)
    foreign = [d for d in pe.imports() if d.lower() not in SYSTEM_DLLS]
    if foreign:
        errors.append("imports DLLs that Windows does not ship: %s" % foreign)
    res = pe.resources()
    if RT_MANIFEST in res:
        errors.append("has an application manifest")
    extra = sorted(set(res) - {RT_ICON, RT_GROUP_ICON, RT_VERSION}, key=str)
    if extra:
        errors.append("unexpected resource types %s" % extra)
    check_icons(res, errors)
    check_version(res, args.label, errors)
    for e in errors:
        print("check_exe: " + e)
    if errors:
        return 1
    print("ok: %s (imports %s)" % (args.exe, ", ".join(pe.imports())))
    return 0


if __name__ == "__main__":
    sys.exit(main())
