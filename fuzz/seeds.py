#!/usr/bin/env python3
"""Writes the seed corpora of fuzz/corpus/. Run from the repository root; it replaces the files
it names and leaves others (inputs added by hand or from fuzzing runs) alone."""
import os
import struct

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def put(target, name, data):
    os.makedirs(os.path.join(root, target), exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogatepass")
    with open(os.path.join(root, target, name), "wb") as f:
        f.write(data)


# manifest: a piece-size byte (low three bits: largest piece 1, 2, 3, 7, 16, 100, 4096, all),
# then the body.
typical = ('{"version":"demo-1","files":[{"path":"client.exe","sha256":"' + "ab" * 32 +
           '","size":1048576},{"path":"data/maps/world.map","sha256":"' + "CD" * 32 +
           '","size":0}]}')
manifest = {
    "typical": typical,
    "escapes": '{"version":"\\u00e9\\ud83d\\ude00\\n\\"\\\\\\/","files":[{"path":"a\\u0000b"}]}',
    "lone-surrogates": '{"version":"\\ud800x\\udc00\\ud800\\u0041\\ud800\\","files":null}',
    "numbers": '{"x":-0.5e+300,"y":1e999999,"files":[{"size":9223372036854775807},'
               '{"size":-9223372036854775808}],"version":"n"}',
    "size-too-big": '{"version":"v","files":[{"size":9223372036854775808}]}',
    "size-fraction": '{"version":"v","files":[{"size":1.0}]}',
    "bad-number": '{"version":"v","z":01}',
    "folded-keys": '{"VERSION":"v","Files":[{"PATH":"a","\u017fha256":"00","\u212aey":1}]}',
    "skipped": '{"extra":{"a":[1,{"b":[true,false,null]}],"c":"d"},"version":"v","files":[]}',
    "null": "null",
    "null-entries": '{"version":"v","files":[null,{},null]}',
    "wrong-kinds": '{"version":5}',
    "array": "[1,2]",
    "invalid-utf8": b'{"version":"\xff\xc0\x80\xed\xa0\x80","files":[{"path":"\xe2\x82"}]}',
    "trailing": '{"version":"v"} garbage',
    "truncated": '{"version":"v","files":[{"path":"a',
    "number-key": '{1:2}',
    "replaced-files": '{"files":[{"path":"a"}],"version":"v","files":[{"path":"b"}]}',
    "deep": '{"x":' + "[" * 200 + "]" * 200 + ',"version":"v"}',
}
for i, (name, body) in enumerate(manifest.items()):
    if isinstance(body, str):
        body = body.encode("utf-8", "surrogatepass")
    put("manifest", name, bytes([i * 37 % 256]) + body)


# manifest_cap (FuzzedDataProvider order): a prefix and a unit, each ended by a backslash and
# another byte (a backslash inside is doubled), then the tail; then two bytes that pick how many
# bytes before the cap the tail starts (little end first, value modulo 301, at most the cap) and two
# that pick the cap (little end first, value modulo 2048, plus 1).
def cap(prefix, unit, tail, before, size):
    esc = lambda s: s.encode("utf-8").replace(b"\\", b"\\\\")
    return (esc(prefix) + b"\\x" + esc(unit) + b"\\x" + tail.encode() +
            struct.pack("<HH", before, size - 1))


put("manifest_cap", "string", cap('{"version":"', "a", 'bcdefghijklmnopqrstuvwxyz"}', 10, 100))
put("manifest_cap", "entries", cap('{"version":"v","files":[',
                                   '{"path":"a","sha256":"00","size":1},', '{"path":"b"}]}', 5,
                                   2048))
put("manifest_cap", "open-object", cap('{"version":"v"', " ", ',"files":[]}', 3, 257))
put("manifest_cap", "surrogates", cap('{"version":"', "\\ud83d\\ude00", '"}', 7, 1000))
put("manifest_cap", "utf8", cap('{"version":"', "\u00e9", '"}', 1, 64))
put("manifest_cap", "skipped-number", cap('{"version":"v","x":1', "0", '}', 2, 333))
put("manifest_cap", "nesting", cap('{"version":"v","x":', "[", ']]]', 1, 2048))
put("manifest_cap", "short", cap('{"version":"v"}', " ", '', 0, 1))

# statement: a statement document (also read as a time, and its first eight bytes as one).
def statement(**changes):
    fields = {"format": '"korvel-release-statement-v1"', "manifest_size": "163",
              "manifest_sha256": '"' + "5d6c0111c7672c2e" * 4 + '"', "sequence": "7",
              "expires": '"2027-01-16T04:46:44Z"', "key": '"b606d5082e919bab"',
              "signature": '"' + "0123456789abcdef" * 8 + '"'}
    fields.update(changes)
    return "{\n" + ",\n".join('  "%s": %s' % (k, v) for k, v in fields.items()
                               if v is not None) + "\n}\n"


statements = {
    "valid": statement(),
    "extra-keys": statement(note='{"a":[1,2,{"b":null}]}', manifest_size="0"),
    "escaped-hex": statement(key='"b606d5082e919ba\\u0062"'),
    "upper-hex": statement(manifest_sha256='"' + "5D6C0111C7672C2E" * 4 + '"'),
    "twice": statement() [:-3] + ',"sequence": 8}',
    "missing": statement(signature=None),
    "sequence-0": statement(sequence="0"),
    "size-over": statement(manifest_size="8388609"),
    "size-at-cap": statement(manifest_size="8388608", sequence="18446744073709551615"),
    "negative": statement(sequence="-1"),
    "fraction": statement(manifest_size="1.0"),
    "leap-day": statement(expires='"2028-02-29T23:59:59Z"'),
    "not-leap": statement(expires='"2027-02-29T00:00:00Z"'),
    "midnight-24": statement(expires='"2027-01-16T24:00:00Z"'),
    "leap-second": statement(expires='"2016-12-31T23:59:60Z"'),
    "year-0": statement(expires='"0000-01-01T00:00:00Z"'),
    "year-9999": statement(expires='"9999-12-31T23:59:59Z"'),
    "format": statement(format='"korvel-release-statement-v2"'),
    "signatures": statement(signatures='[\n    {"key": "' + "4d7dc84423816a4a" * 4 +
                            '", "signature": "' + "0123456789abcdef" * 8 + '"},\n    {"key": "' +
                            "9c33e818952006da" * 4 + '", "signature": "' + "fedcba9876543210" * 8 +
                            '"}\n  ]'),
    "signatures-empty": statement(signatures="[]"),
    "signatures-odd": statement(signatures='[{"note": [{}], "signature": "' + "ab" * 64 +
                                '", "key": "' + "cd" * 32 + '"}, 7]'),
    "signatures-twice": statement(signatures='[]') [:-3] + ',"signatures": [{}]}',
    "array": "[1,2]",
    "time": "2027-01-16T04:46:44Z",
    "time-1970": "1970-01-01T00:00:00Z",
}
for name, doc in statements.items():
    put("statement", name, doc)

# winpath: a path.
for i, p in enumerate(["a/b", "/a", "../a", "..", "x/../../y", "C:a", "C:/a",
                       "//server/share/x", "a/../b", "a//./b/", "a/../c:", "/a/../??/c:",
                       "??/x", "\\\\?\\C:\\x", "\\\\.\\UNC\\h\\s\\f", "\\??\\c:\\x", "a:b/c",
                       "dir/file.txt", "\u00e9t\u00e9/\u00e0.dat"]):
    put("winpath", "p%02d" % i, p)

# text: a text (a NUL splits it in two for the case-folding comparison).
for i, t in enumerate(["hello", " \t trimmed \u3000\u2028", "\u212aelvin\x00kelvin",
                       "\u017fs\x00SS", "<a href='x'>&amp;</a>\u2028\u2029",
                       "\x01\x07\x08\x0c\x0a\x0d\x09\x0b\x7f\u0085\u00ad",
                       "\U0001F600 \U000E0001 \uFFFD \uFEFF", "\"quoted\\path\"",
                       "\u0130\u0131\x00Ii", "\u03a3\u03c3\u03c2"]):
    put("text", "t%02d" % i, t)
put("text", "invalid", b"\xff\xc0\x80\xed\xa0\x80\xf4\x90\x80\x80\xe2\x82 \xf0\x9f\x98")

# line_reader: a mode byte (piece sizes, read error, a longest line of its own: then two bytes
# give it, little end first, plus 1), then the input.
put("line_reader", "lines", b"\x06one\ntwo\r\nthree")
put("line_reader", "small-pieces", b"\x00a\r\n\r\n\n\rb\r")
put("line_reader", "read-error", b"\x41line\npartial")
put("line_reader", "longest-line", b"\x87\x05\x00" + b"x" * 5 + b"\nnext\n")
put("line_reader", "longest-last-line", b"\x86\x05\x00" + b"x" * 6)
put("line_reader", "too-long", b"\x87\x05\x00" + b"x" * 6 + b"\n")
put("line_reader", "long-line-in-pieces", b"\x82\xff\x0f" + b"y" * 4095 + b"\r\n" + b"z" * 10)
put("line_reader", "empty", b"\x03")

# url: a URL, then optionally a NUL and a reference to resolve against it.
for i, u in enumerate([
        "http://127.0.0.1:7979/updates/windows-amd64/manifest.json",
        "HTTP://Example.COM:80/a/b/../c/./d?x=1#frag\0../e/./f?y",
        "https://user:pw@host/\0//other/path",
        "http://[::1]:8080/x\0/abs/../p",
        "http://h:/\0?q", "http://h?\0#f", "http://h:65535\0g;x", "http://h:65536/",
        "http://[::1/", "http://h/%2e%2e/a\0.", "foo+bar.baz://h/p\0..",
        "http://h:80:80/", "http:/h", "1http://h/", "http://h/a b"]):
    put("url", "u%02d" % i, u)

# http_head: a mode byte, then (odd mode) the bytes of a response, with a small bound on the head
# when bit 1 is set too, or (even mode) the choices that build one.
for i, h in enumerate([
        b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
        b"HTTP/1.0 301 Moved\nLocation: /x\n\n",
        b"HTTP/2 404\r\n\r\n",
        b"HTTP/1.1  204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n",
        b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
        b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nKeep-Alive: 1\r\n\r\n",
        b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
        b"5\r\nhello\r\n0;ext=1\r\nTrailer: x\r\n\r\n",
        b"a\nabcdefghij\n0\n\n",
        b"fffffffffffffff\r\n",
        b"HTTP/1.1 2000 OK\r\n\r\n", b"HTTP/1.x 200\r\n\r\n", b"HTTP/1.1 200\tOK\r\n\r\n",
        b"HTTP/1.1 200 OK\r\n bad: continuation\r\n\r\n"]):
    put("http_head", "h%02d" % i, bytes([i * 29 % 256 | 1]) + h)
for i, choices in enumerate([
        b"\x00" * 8,
        bytes(range(1, 200, 3)),
        b"\x01\x02\x01\x05\x00\x07\x01\x03\x00\x01\x09" * 6 + b"body",
        bytes(range(255, 0, -7)) * 3]):
    put("http_head", "built%02d" % i, bytes([i * 2]) + choices)

# gzip: a mode byte (bit 0: compress the rest here; bit 1: two members; mode / 4 % 10: level),
# then the data.
import gzip as _gzip


def gz(data):
    return _gzip.compress(data, mtime=0)


put("gzip", "member", b"\x00" + gz(b"hello, hello, hello\n" * 20))
put("gzip", "two-members", b"\x02" + gz(b"one") + gz(b"two"))
put("gzip", "empty", b"\x04")
put("gzip", "not-gzip", b"\x06{\"version\":\"v\"}")
put("gzip", "truncated", b"\x08" + gz(b"abcdefgh" * 100)[:-5])
put("gzip", "trailing-garbage", b"\x0a" + gz(b"x") + b"\x1f\x8b\x00")
put("gzip", "bad-crc", b"\x0c" + gz(b"data")[:-8] + b"\0\0\0\0\4\0\0\0")
put("gzip", "compress-text", b"\x05The quick brown fox jumps over the lazy dog.\n" * 3)
put("gzip", "compress-two", b"\x27" + bytes(range(256)))

# history: keep byte (bit 7: the first record is current), grace hours, 7 bytes of "now", then
# the history file.
d1, d2, d3 = "3f" * 32, "a0" * 32, "0123456789abcdef" * 4
now = struct.pack(">Q", 1797000000)[1:]
put("history", "typical", b"\x03\xa8" + now + (
    "# korvel-publish history: time event manifest-sha256 sequence files bytes new-blobs version\n"
    f"2026-12-01T10:00:00Z found {d1} - 3 1048576 0 v1.0\n"
    f"2026-12-10T10:00:00Z publish {d2} 2 4 2097152 2 v1.1 \"hotfix\" \u00e9t\u00e9\n"
    f"2026-12-17T22:52:39Z promote {d1} 3 3 1048576 0 v1.0\n").encode())
put("history", "keep-all", b"\x87\x00" + now + (
    f"2026-12-01T10:00:00Z publish {d1} - 1 1 1 a\n"
    f"2026-12-02T10:00:00Z publish {d2} - 1 1 1 b\n"
    f"2026-12-03T10:00:00Z publish {d3} - 1 1 1 c\r\n").encode())
put("history", "bad-line", b"\x01\x01" + now + f"2026-12-01T10:00:00Z publish {d1} 0 1 1 1 a\n".encode())
put("history", "leading-zero", b"\x01\x01" + now + f"2026-12-01T10:00:00Z publish {d1} - 01 1 1 a\n".encode())
put("history", "no-label", b"\x01\x01" + now + f"2026-12-01T10:00:00Z publish {d1} - 1 1 1 \n".encode())
put("history", "tab-label", b"\x01\x01" + now + f"2026-12-01T10:00:00Z publish {d1} - 1 1 1 a\tb\n".encode())

# tls_names: a dNSName pattern, a NUL, then a host.
tls_names = {
    "plain": "cdn.korvel.test\0CDN.korvel.test.",
    "wildcard": "*.korvel.test\0probe.korvel.test",
    "single-label": "*.test\0probe.test",
    "partial": "f*.korvel.test\0foo.korvel.test",
    "ipv4": "localhost\0127.0.0.1",
    "ipv4-zero": "x\0127.000.0.1",
    "ipv6": "x\0fe80::1:2",
    "ipv6-v4": "x\0::ffff:192.168.0.1",
    "ipv6-full": "x\01:2:3:4:5:6:7:8",
    "ipv6-gap-full": "x\01::3:4:5:6:7:8",
}
for name, data in tls_names.items():
    put("tls_names", name, data)
