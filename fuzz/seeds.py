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
# another byte (a backslash inside is doubled), then the tail; the last two bytes pick how many
# bytes before the cap the tail starts (little end last, value modulo 301).
def cap(prefix, unit, tail, before):
    esc = lambda s: s.encode("utf-8").replace(b"\\", b"\\\\")
    return esc(prefix) + b"\\x" + esc(unit) + b"\\x" + tail.encode() + struct.pack("<H", before)


put("manifest_cap", "string", cap('{"version":"', "a", 'bcdefghijklmnopqrstuvwxyz"}', 10))
put("manifest_cap", "entries", cap('{"version":"v","files":[',
                                   '{"path":"a","sha256":"00","size":1},', '{"path":"b"}]}', 5))
put("manifest_cap", "open-object", cap('{"version":"v"', " ", ',"files":[]}', 3))
put("manifest_cap", "surrogates", cap('{"version":"', "\\ud83d\\ude00", '"}', 7))
put("manifest_cap", "utf8", cap('{"version":"', "\u00e9", '"}', 1))
put("manifest_cap", "skipped-number", cap('{"version":"v","x":1', "0", '}', 2))
put("manifest_cap", "nesting", cap('{"version":"v","x":', "[", ']]]', 1))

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

# line_reader: a mode byte (piece sizes, read error, a long run in front), then the input.
put("line_reader", "lines", b"\x06one\ntwo\r\nthree")
put("line_reader", "small-pieces", b"\x00a\r\n\r\n\n\rb\r")
put("line_reader", "read-error", b"\x41line\npartial")
put("line_reader", "longest-line", b"\x87\x1f\nnext\n")
put("line_reader", "longest-last-line", b"\x86\x20")
put("line_reader", "too-long", b"\x87\x3fxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n")
put("line_reader", "empty", b"\x03")
