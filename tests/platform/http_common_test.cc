// What both HTTP clients decide alike over bytes: status lines, redirects and gzip bodies.
#include "platform/http_common.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <tuple>
#include <vector>

namespace korvel::platform::http {
namespace {

// Compresses `in` into one gzip member at level 6; adding 16 to MAX_WBITS makes zlib write a gzip
// header and trailer rather than a zlib wrapper. The buffer is deflateBound plus 64 bytes of slack
// so that a single deflate call with Z_FINISH can reach Z_STREAM_END, and it is then trimmed to
// total_out.
std::string gzipped(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())) + 64, '\0');
  // zlib's next_in is a non-const pointer even though deflate only reads through it, hence the
  // const_cast.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The fixed seed 3 gives the same bytes on every run, so a failure reproduces. Values 0 to 15
// compress, but they still give deflate real work to do.
std::string noise(std::size_t n) {
  std::mt19937 rng(3);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() % 16);  // compressible, but not trivially
  return s;
}

// Decodes `body` fed in pieces of `in` bytes into an output buffer of `out` bytes, then finishes.
Result<std::string> decodeAll(const std::string& body, std::size_t in, std::size_t out) {
  GzipDecoder gz;
  std::string result;
  std::vector<char> buf(out);
  std::size_t pos = 0;
  // Each round feeds at most `in` bytes from pos; once pos reaches the end, min makes the piece
  // empty. The loop stops only after a round with no input left both consumes and produces
  // nothing, so output the decoder still holds is drained after the last byte. For example, a
  // 10-byte body with in=7 is fed as pieces of 7, 3, 0 and so on.
  for (;;) {
    std::string_view piece(body.data() + pos, std::min(in, body.size() - pos));
    auto step = gz.decode(piece, buf);
    if (!step) return fail(step.error());
    pos += step->consumed;
    result.append(buf.data(), step->produced);
    if (step->consumed == 0 && step->produced == 0 && pos == body.size()) break;
  }
  // finish runs after every piece has been fed, so a body that ends mid-stream is reported here
  // rather than by decode.
  if (Status end = gz.finish(); !end) return fail(end.error());
  return result;
}

// Each case is decoded with four piece and buffer sizes: one byte each way, small pieces into a
// large buffer, large pieces into a 3-byte buffer, and everything at once. The result must not
// depend on where the pieces are split.
TEST(GzipDecoder, WholeBodiesInAnyPieces) {
  const std::string a = noise(300000), b = "second member", c = noise(1000);
  const std::pair<std::string, std::string> cases[] = {
      {gzipped(a), a},
      {gzipped(a) + gzipped(b), a + b},                // two members: their concatenation
      {gzipped(b) + gzipped("") + gzipped(c), b + c},  // an empty member in between
      {"", ""},                                        // no body at all: no content
  };
  for (const auto& [body, want] : cases) {
    for (auto [in, out] : {std::pair{1, 1}, {7, 4096}, {65536, 3}, {1 << 20, 1 << 20}}) {
      Result<std::string> got = decodeAll(body, in, out);
      ASSERT_TRUE(got) << got.error().text();
      // The comparison uses == inside EXPECT_TRUE, so a failure does not print the 300000-byte
      // strings; the message gives the piece sizes instead.
      EXPECT_TRUE(*got == want) << "pieces " << in << "/" << out;
    }
  }
}

// The cuts are 1 byte, 10 bytes, half the body, and all but the last byte. Each must fail with
// exactly this text.
TEST(GzipDecoder, BodyCutShortFailsAtTheEnd) {
  const std::string whole = gzipped(noise(100000));
  for (std::size_t cut : {std::size_t{1}, std::size_t{10}, whole.size() / 2, whole.size() - 1}) {
    Result<std::string> got = decodeAll(whole.substr(0, cut), 4096, 4096);
    ASSERT_FALSE(got) << cut;
    EXPECT_EQ(got.error().text(), "gzip: unexpected EOF");
  }
  // A second member cut short too.
  Result<std::string> second = decodeAll(whole + whole.substr(0, 20), 4096, 4096);
  // The first member is whole here, so the error comes from the 20-byte start of a second member.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "gzip: unexpected EOF");
}

// There are three kinds of bad body: bytes that are not gzip, a member with one byte flipped in
// the middle, and a valid member followed by bytes that do not start another member.
TEST(GzipDecoder, CorruptDataFailsAndStaysFailed) {
  std::string bad = gzipped(noise(5000));
  bad[bad.size() / 2] = static_cast<char>(bad[bad.size() / 2] ^ 0x55);
  const std::string cases[] = {"not gzip at all", bad, gzipped("ok") + "trailing garbage"};
  for (const std::string& body : cases) {
    Result<std::string> got = decodeAll(body, 4096, 4096);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text().starts_with("gzip: ")) << got.error().text();
  }
  // After one failed decode, the same decoder also rejects valid input and refuses finish; the
  // failure sticks.
  GzipDecoder gz;
  char out[16];
  ASSERT_FALSE(gz.decode("garbage!", out));
  EXPECT_FALSE(gz.decode(gzipped("x"), out));
  EXPECT_FALSE(gz.finish());
}

TEST(ResponseHead, FoundParsedAndFramed) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nX-Empty:\r\nconnection:  keep-alive , close "
      "\r\n\r\n";
  // The head ends at the first blank line. Without its last byte it has no end yet; with a body
  // appended, only the head's own length is returned.
  EXPECT_FALSE(headLength(head.substr(0, head.size() - 1)));
  ASSERT_EQ(headLength(head + "body"), head.size());
  // Bare LF line ends count as well: 16 bytes for the status line, 5 for "A: b\n" and 1 for the
  // blank line make 22.
  EXPECT_EQ(headLength("HTTP/1.1 200 OK\nA: b\n\nrest"), 22u);
  auto h = parseResponseHead(head);
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->status.text, "200 OK");
  // Field names match without regard to case; an empty value is present as "", and an absent field
  // gives nothing.
  EXPECT_EQ(h->field("CONTENT-length"), "12");
  EXPECT_EQ(h->field("x-empty"), "");
  EXPECT_FALSE(h->field("Location"));
  auto f = bodyFraming(*h);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, Framing::Kind::Length);
  EXPECT_EQ(f->length, 12u);
  EXPECT_FALSE(f->keepAlive);  // "close" is among the tokens
}

TEST(ResponseHead, Framings) {
  using Kind = Framing::Kind;
  // Each case is a head, the framing expected, and whether the connection may be kept. Chunked, in
  // any case, wins over Content-Length. HTTP/1.1 without a length reads until close. HTTP/1.0
  // keeps the connection only with Keep-Alive. 204 and 304 have no body whatever Content-Length
  // says. Repeated equal lengths are accepted.
  const std::tuple<const char*, Kind, bool> cases[] = {
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\nContent-Length: 5\r\n\r\n", Kind::Chunked,
       true},
      {"HTTP/1.1 200 OK\r\n\r\n", Kind::UntilClose, false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", Kind::Length, false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\n\r\n", Kind::Length,
       true},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", Kind::None, true},
      {"HTTP/1.1 304 Not Modified\r\n\r\n", Kind::None, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Length: 7\r\n\r\n", Kind::Length, true},
  };
  for (auto [text, kind, keep] : cases) {
    auto h = parseResponseHead(text);
    ASSERT_TRUE(h) << text;
    auto f = bodyFraming(*h);
    ASSERT_TRUE(f) << text;
    EXPECT_EQ(f->kind, kind) << text;
    EXPECT_EQ(f->keepAlive, keep) << text;
  }
  // These heads parse, but their framing is refused: two different lengths, a negative length, a
  // length too large to hold, and a transfer coding other than chunked.
  for (const char* text : {"HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Length: 8\r\n\r\n",
                           "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
                           "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
                           "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n"}) {
    auto h = parseResponseHead(text);
    ASSERT_TRUE(h) << text;
    EXPECT_FALSE(bodyFraming(*h)) << text;
  }
  // The head itself is refused: empty, no status line, no status code, a line without a colon, a
  // folded continuation line, a space before the colon, and a bare CR inside a value.
  for (const char* text :
       {"", "\r\n", "HTTP/1.1 OK\r\n\r\n", "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n",
        "HTTP/1.1 200 OK\r\n folded: x\r\n\r\n", "HTTP/1.1 200 OK\r\nName : x\r\n\r\n",
        "HTTP/1.1 302 Found\r\nLocation: /a\rb\r\n\r\n"}) {
    EXPECT_FALSE(parseResponseHead(text)) << text;
  }
}

// Decodes a chunked body fed in pieces of `in` bytes into `out`-byte buffers; "done" tells
// whether the decoder saw the end.
Result<std::pair<std::string, bool>> unchunk(const std::string& body, std::size_t in,
                                             std::size_t out) {
  // Unlike decodeAll, the loop stops as soon as the decoder reports done, so bytes after the last
  // chunk stay unread. It also stops on a round that moves nothing, which is how a cut body ends
  // with done still false.
  ChunkedDecoder d;
  std::string result;
  std::vector<char> buf(out);
  std::size_t pos = 0;
  while (!d.done()) {
    std::string_view piece(body.data() + pos, std::min(in, body.size() - pos));
    auto step = d.decode(piece, buf);
    if (!step) return fail(step.error());
    pos += step->consumed;
    result.append(buf.data(), step->produced);
    if (step->consumed == 0 && step->produced == 0) break;
  }
  return std::pair{result, d.done()};
}

TEST(ChunkedDecoder, Bodies) {
  // The body has a chunk extension, a hex size "10" of 16 bytes, a trailer field, and the next
  // response's bytes, which must not reach the output.
  const std::string body = "5;name=value\r\nhello\r\n6\r\n world\r\n10\r\n" + std::string(16, 'x') +
                           "\r\n0\r\nTrailer: yes\r\n\r\nNEXT RESPONSE";
  for (auto [in, out] : {std::pair{1, 1}, {3, 5}, {4096, 4096}}) {
    auto r = unchunk(body, in, out);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->first, "hello world" + std::string(16, 'x'));
    EXPECT_TRUE(r->second);
  }
  auto bareLf = unchunk("3\nabc\n0\n\n", 100, 100);
  ASSERT_TRUE(bareLf);
  EXPECT_EQ(bareLf->first, "abc");
  EXPECT_TRUE(bareLf->second);
  // Cut short anywhere: no error from the decoder, but not done either; the client fails it.
  for (const char* cut : {"5\r\nhel", "5\r\nhello\r\n", "0\r\n", "0\r\nTrailer: x\r\n"}) {
    auto r = unchunk(cut, 100, 100);
    ASSERT_TRUE(r) << cut;
    EXPECT_FALSE(r->second) << cut;
  }
  // Refused: a size that is not hex, data not followed by a line end, a CR followed by something
  // other than LF, and a 17-digit hex size, more than 64 bits can hold.
  for (const char* bad : {"x\r\n", "5\r\nhelloX\r\n", "5\rX", "12345678123456781\r\n"}) {
    EXPECT_FALSE(unchunk(bad, 100, 100)) << bad;
  }
}

TEST(StatusLine, Parsed) {
  // The text is everything after the spaces that follow the version, kept as it is: trailing and
  // doubled spaces, no reason at all, and bytes that are not UTF-8. More than one space before the
  // code is allowed, and so is the version "HTTP/2".
  const std::tuple<const char*, int, const char*> cases[] = {
      {"HTTP/1.1 200 OK", 200, "200 OK"},
      {"HTTP/1.1 404", 404, "404"},
      {"HTTP/1.1 404 ", 404, "404 "},
      {"HTTP/1.0 500 Internal  Server Error ", 500, "500 Internal  Server Error "},
      {"HTTP/1.1  103 Early Hints", 103, "103 Early Hints"},
      {"HTTP/2 204", 204, "204"},
      {"HTTP/1.1 299 Caf\xc3\xa9 \xff\x80", 299, "299 Caf\xc3\xa9 \xff\x80"},
  };
  for (auto [line, code, text] : cases) {
    auto s = parseStatusLine(line);
    ASSERT_TRUE(s) << line;
    EXPECT_EQ(s->code, code) << line;
    EXPECT_EQ(s->text, text) << line;
  }
}

TEST(StatusLine, Refused) {
  // Refused: no code, a code of two or four digits, a code with a non-digit, no space after the
  // version, a bad or lowercase version, another protocol's name, and a tab as the separator.
  for (const char* line :
       {"", "HTTP/1.1", "HTTP/1.1 ", "HTTP/1.1 20", "HTTP/1.1 2000 OK", "HTTP/1.1 20x OK",
        "HTTP/1.1200 OK", "HTTP/x 200 OK", "ICY 200 OK", "http/1.1 200 OK", "HTTP/1.1\t200 OK"}) {
    EXPECT_FALSE(parseStatusLine(line)) << line;
  }
}

TEST(Redirects, OnlyTheFiveRedirectCodes) {
  std::vector<int> followed;
  // Every code from 100 to 599 is scanned, so any extra code that isRedirect accepted would show
  // up in the list.
  for (int code = 100; code < 600; ++code)
    if (isRedirect(code)) followed.push_back(code);
  EXPECT_EQ(followed, (std::vector<int>{301, 302, 303, 307, 308}));
  EXPECT_TRUE(isInterim(100));
  EXPECT_TRUE(isInterim(103));
  // 101 lies in the 1xx range but is not treated as interim.
  EXPECT_FALSE(isInterim(101));
  EXPECT_FALSE(isInterim(200));
  EXPECT_EQ(headersTooLong(), "response headers exceed 102400 bytes");
}

}  // namespace
}  // namespace korvel::platform::http
