// What the HTTP client decides by itself over bytes: status lines, redirects and gzip bodies.
#include "http/gzip_body.h"
#include "http/status.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <tuple>
#include <vector>

namespace korvel::http {
namespace {

std::string gzipped(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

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
  for (;;) {
    std::string_view piece(body.data() + pos, std::min(in, body.size() - pos));
    auto step = gz.decode(piece, buf);
    if (!step) return fail(step.error());
    pos += step->consumed;
    result.append(buf.data(), step->produced);
    if (step->consumed == 0 && step->produced == 0 && pos == body.size()) break;
  }
  if (Status end = gz.finish(); !end) return fail(end.error());
  return result;
}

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
      EXPECT_TRUE(*got == want) << "pieces " << in << "/" << out;
    }
  }
}

TEST(GzipDecoder, BodyCutShortFailsAtTheEnd) {
  const std::string whole = gzipped(noise(100000));
  for (std::size_t cut : {std::size_t{1}, std::size_t{10}, whole.size() / 2, whole.size() - 1}) {
    Result<std::string> got = decodeAll(whole.substr(0, cut), 4096, 4096);
    ASSERT_FALSE(got) << cut;
    EXPECT_EQ(got.error().text(), "gzip: unexpected EOF");
  }
  // A second member cut short too.
  Result<std::string> second = decodeAll(whole + whole.substr(0, 20), 4096, 4096);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "gzip: unexpected EOF");
}

TEST(GzipDecoder, CorruptDataFailsAndStaysFailed) {
  std::string bad = gzipped(noise(5000));
  bad[bad.size() / 2] = static_cast<char>(bad[bad.size() / 2] ^ 0x55);
  const std::string cases[] = {"not gzip at all", bad, gzipped("ok") + "trailing garbage"};
  for (const std::string& body : cases) {
    Result<std::string> got = decodeAll(body, 4096, 4096);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text().starts_with("gzip: ")) << got.error().text();
  }
  GzipDecoder gz;
  char out[16];
  ASSERT_FALSE(gz.decode("garbage!", out));
  EXPECT_FALSE(gz.decode(gzipped("x"), out));
  EXPECT_FALSE(gz.finish());
}

TEST(StatusLine, Parsed) {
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
  for (const char* line :
       {"", "HTTP/1.1", "HTTP/1.1 ", "HTTP/1.1 20", "HTTP/1.1 2000 OK", "HTTP/1.1 20x OK",
        "HTTP/1.1200 OK", "HTTP/x 200 OK", "ICY 200 OK", "http/1.1 200 OK", "HTTP/1.1\t200 OK"}) {
    EXPECT_FALSE(parseStatusLine(line)) << line;
  }
}

TEST(Redirects, OnlyTheFiveRedirectCodes) {
  std::vector<int> followed;
  for (int code = 100; code < 600; ++code)
    if (isRedirect(code)) followed.push_back(code);
  EXPECT_EQ(followed, (std::vector<int>{301, 302, 303, 307, 308}));
  EXPECT_TRUE(isInterim(100));
  EXPECT_TRUE(isInterim(103));
  EXPECT_FALSE(isInterim(101));
  EXPECT_FALSE(isInterim(200));
  EXPECT_EQ(headersTooLong(), "response headers exceed 102400 bytes");
}

}  // namespace
}  // namespace korvel::http
