// The head reader over bytes: what it reads of a response's head, and what it refuses.
#include "http/head.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korvel::http {
namespace {

struct Want {
  int status = 0;
  std::string text;
  std::optional<std::string> location, length;
  bool gzip = false, chunked = false;
  std::size_t fields = 0;
  bool done = true;
};

struct Case {
  const char* what;
  std::string bytes;
  std::optional<Want> want;  // nothing: refused with `error`
  std::string error = {};
};

// What a reader makes of `bytes` fed in pieces of `piece` bytes (0: whole): its state, or its
// failure, and how many bytes it took as the head.
std::string readIn(const std::string& bytes, std::size_t piece, HeadReader& r) {
  std::size_t taken = 0;
  for (std::size_t at = 0; at < bytes.size() || at == 0;) {
    const std::size_t n = piece == 0 ? bytes.size() : std::min(piece, bytes.size() - at);
    Result<std::size_t> got = r.feed(std::string_view(bytes).substr(at, n));
    if (!got) return "error: " + got.error().text();
    taken += *got;
    at += n;
    if (bytes.empty()) break;
  }
  return "taken " + std::to_string(taken);
}

TEST(HeadReader, ReadsAndRefusesHeadsAsBytes) {
  const std::string big(kMaxHeaderBytes, 'x');
  const Case cases[] = {
      {"plain", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       Want{200, "200 OK", {}, "2", false, false, 1}},
      {"bare line feeds", "HTTP/1.0 404 Not Found\nServer: x\n\n",
       Want{404, "404 Not Found", {}, {}, false, false, 1}},
      {"no reason phrase, names in any case, values trimmed",
       "HTTP/1.1 302\r\nLOCATION: \t/next \r\ncontent-encoding: GZip\r\n\r\n",
       Want{302, "302", "/next", {}, true, false, 2}},
      {"the last Location counts", "HTTP/1.1 301 Moved\r\nLocation: /a\r\nLocation: /b\r\n\r\n",
       Want{301, "301 Moved", "/b", {}, false, false, 2}},
      {"folded lines join with one space",
       "HTTP/1.1 200 OK\r\nLocation: /a\r\n  b\r\n\tc \r\nX: y\r\n\r\n",
       Want{200, "200 OK", "/a b c", {}, false, false, 2}},
      {"a folded coding", "HTTP/1.1 200 OK\r\nContent-Encoding:\r\n gzip\r\n\r\n",
       Want{200, "200 OK", {}, {}, true, false, 1}},
      {"a fold before any field and a line without a colon count for nothing",
       "HTTP/1.1 200 OK\r\n folded\r\nno colon\r\nA: b\r\n\r\n",
       Want{200, "200 OK", {}, {}, false, false, 1}},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       Want{200, "200 OK", {}, {}, false, true, 1}},
      {"two lengths that agree are one",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length:5 \r\n\r\nhello",
       Want{200, "200 OK", {}, "5", false, false, 2}},
      {"interim answers and their fields are skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </x>\r\nLocation: /no\r\n"
       "\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       Want{200, "200 OK", {}, "0", false, false, 1}},
      {"a status line is no field, whatever colon it holds",
       "HTTP/1.1 200 Location: /x\r\n\r\n", Want{200, "200 Location: /x", {}, {}, false, false, 0}},
      {"101 is final", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n",
       Want{101, "101 Switching Protocols", {}, {}, false, false, 1}},
      {"a status line that does not parse keeps the head open",
       "HTTP/1.1 2000 Big\r\nA: b\r\n\r\n",
       Want{0, "HTTP/1.1 2000 Big", {}, {}, false, false, 1, false}},
      {"a head cut short is not done", "HTTP/1.1 200 OK\r\nContent-Le",
       Want{200, "200 OK", {}, {}, false, false, 0, false}},
      {"a head of exactly the bound", "HTTP/1.1 200 OK\r\nX: " + big.substr(0, kMaxHeaderBytes - 24) + "\r\n\r\n",
       Want{200, "200 OK", {}, {}, false, false, 1}},
      {"two lengths that differ", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       std::nullopt, "bad Content-Length \"6\""},
      {"a length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: 5abc\r\n\r\n",
       std::nullopt, "bad Content-Length \"5abc\""},
      {"a length that is a list", "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\n", std::nullopt,
       "bad Content-Length \"5, 5\""},
      {"a negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", std::nullopt,
       "bad Content-Length \"-1\""},
      {"an empty length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", std::nullopt,
       "bad Content-Length \"\""},
      {"a folded length is read whole", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n 6\r\n\r\n",
       std::nullopt, "bad Content-Length \"5 6\""},
      {"a head one byte past the bound",
       "HTTP/1.1 200 OK\r\nX: " + big.substr(0, kMaxHeaderBytes - 23) + "\r\n\r\n", std::nullopt,
       "response headers exceed 102400 bytes"},
      {"one line past the bound that never ends", "HTTP/1.1 200 OK\r\nX: " + big + big,
       std::nullopt, "response headers exceed 102400 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      HeadReader r;
      const std::string got = readIn(c.bytes, piece, r);
      if (!c.want) {
        EXPECT_EQ(got, "error: " + c.error);
        // The failure stays.
        Result<std::size_t> again = r.feed("\r\n");
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().text(), c.error);
        continue;
      }
      const Want& w = *c.want;
      const std::size_t end = c.bytes.find("\r\n\r\n", c.bytes.rfind("HTTP/"));
      const std::size_t lfEnd = c.bytes.find("\n\n", c.bytes.rfind("HTTP/"));
      const std::size_t headSize = !w.done                   ? c.bytes.size()
                                   : end != std::string::npos ? end + 4
                                                              : lfEnd + 2;
      EXPECT_EQ(got, "taken " + std::to_string(headSize));
      EXPECT_EQ(r.done(), w.done);
      EXPECT_EQ(r.status(), w.status);
      EXPECT_EQ(r.statusText(), w.text);
      EXPECT_EQ(r.location(), w.location);
      EXPECT_EQ(r.contentLength(), w.length);
      EXPECT_EQ(r.gzip(), w.gzip);
      EXPECT_EQ(r.chunked(), w.chunked);
      EXPECT_EQ(r.fields(), w.fields);
    }
  }
}

// libcurl hands the head over line by line, and the trailer fields of a chunked body after it:
// those count for nothing. A redirect is one to follow only once its head has ended.
TEST(HeadReader, LinesAsLibcurlHandsThem) {
  HeadReader r;
  for (const char* line : {"HTTP/1.1 307 Temporary Redirect\r\n", "Location: /x\r\n"}) {
    ASSERT_TRUE(r.line(line));
    EXPECT_EQ(r.redirect(), std::nullopt);
  }
  ASSERT_TRUE(r.line("\r\n"));
  EXPECT_EQ(r.redirect(), "/x");
  ASSERT_TRUE(r.line("Content-Length: nonsense\r\n"));
  ASSERT_TRUE(r.line("Location: /y\r\n"));
  EXPECT_EQ(r.redirect(), "/x");
  EXPECT_EQ(r.fields(), 1u);

  // A Location on a status that is no redirect is no redirect.
  HeadReader final;
  for (const char* line : {"HTTP/1.1 300 Choices\r\n", "Location: /x\r\n", "\r\n"})
    ASSERT_TRUE(final.line(line));
  EXPECT_TRUE(final.done());
  EXPECT_EQ(final.redirect(), std::nullopt);

  // The bound counts every line with its line end, of the latest response only.
  HeadReader small(40);
  for (const char* line : {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 200 OK\r\n",
                           "X: 1234567890123456\r\n"})  // 17 + 21 = 38 bytes
    ASSERT_TRUE(small.line(line)) << line;
  ASSERT_TRUE(small.line("\r\n"));  // 40
  EXPECT_TRUE(small.done());
  HeadReader over(40);
  for (const char* line : {"HTTP/1.1 200 OK\r\n", "X: 1234567890123456\r\n"})
    ASSERT_TRUE(over.line(line));
  Status past = over.line("\r\n\n");  // 41
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().text(), "response headers exceed 40 bytes");
}

}  // namespace
}  // namespace korvel::http
