// The JSON token reader: the tokens of a document, read whole and a byte at a time, and where
// and why it refuses text.
#include "base/json_tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::json {
namespace {

// Hands out text in pieces of at most `piece` bytes; counts the reads.
struct PieceSource {
  // The text not yet handed out; it shrinks with each read, so a test can see how far the reader
  // got.
  std::string_view rest;
  // The most bytes one read returns, whatever room the buffer has.
  std::size_t piece;
  // Every call counts, including one that returns 0 at the end.
  int reads = 0;
  // The lambda captures this, so the PieceSource must outlive the Source and any Tokens reading
  // through it.
  Source source() {
    return [this](std::span<char> buf) -> Result<std::size_t> {
      ++reads;
      // The smallest of buffer room, text left and piece; once rest is empty, every read returns
      // 0.
      const std::size_t n = std::min({buf.size(), rest.size(), piece});
      std::copy_n(rest.data(), n, buf.data());
      rest.remove_prefix(n);
      return n;
    };
  }
};

// Every token of the first value, one per line: its kind, and its text where it has one.
Result<std::string> tokensOf(std::string_view doc, std::size_t piece) {
  PieceSource p{doc, piece};
  const Source src = p.source();
  Tokens in(src, doc.size() + 1);
  std::string out;
  // Stops at done(); the first failed next() returns its error, which the caller shows through
  // ASSERT_TRUE.
  while (!in.done()) {
    Result<Token> t = in.next();
    if (!t) return fail(t.error());
    out += kindName(*t);
    // An end token is marked with the bracket it closes, so "end]" and "end}" tell array ends from
    // object ends.
    if (*t == Token::ObjectEnd || *t == Token::ArrayEnd) out += *t == Token::ObjectEnd ? "}" : "]";
    // A key prints as its kind with a colon, so "string: a" is a key and "string a" a value.
    if (*t == Token::Key) out += ":";
    if (*t == Token::Key || *t == Token::String || *t == Token::Number)
      out += " " + std::string(in.text());
    // offset() is the byte where the token starts: in the first case the leading space puts
    // "object" at 1, and the array after "a" : lands at 8.
    out += "@" + std::to_string(in.offset()) + "\n";
  }
  return out;
}

// Each case is read in pieces of 1 byte, 3 bytes and the whole document, and must give the same
// lines each way, so no token may depend on where a read ends.
TEST(JsonTokens, TokensOfADocumentWholeAndInPieces) {
  struct Case {
    std::string doc;
    std::string want;
  };
  // The trailing word yields no token because tokensOf stops at done(); numbers keep their text as
  // written, even one far beyond a double's range; each raw malformed byte in a string becomes
  // U+FFFD.
  const Case cases[] = {
      {R"( {"a" : [1, -0.5e+7, true, false, null], "b":{}} trailing)",
       "object@1\nstring: a@2\narray@8\nnumber 1@9\nnumber -0.5e+7@12\nboolean@21\nboolean@27\n"
       "null@34\nend]@38\nstring: b@41\nobject@45\nend}@46\nend}@47\n"},
      {R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")",
       "string \"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80@0\n"},
      // Halves of a surrogate pair without the other: U+FFFD, and what follows is read as it is.
      {R"("\ud800x\udc00\ud800\u0041\ud800")",
       "string \xef\xbf\xbdx\xef\xbf\xbd\xef\xbf\xbd"
       "A\xef\xbf\xbd@0\n"},
      {"\"a\xff\xc3\"", "string a\xef\xbf\xbd\xef\xbf\xbd@0\n"},
      {"123456789012345678901234567890e999 ", "number 123456789012345678901234567890e999@0\n"},
      {"[[[]]]", "array@0\narray@1\narray@2\nend]@3\nend]@4\nend]@5\n"},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, c.doc.size()}) {
      Result<std::string> got = tokensOf(c.doc, piece);
      ASSERT_TRUE(got) << c.doc << " in pieces of " << piece << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.doc << " in pieces of " << piece;
    }
  }
}

// Each document is read 2 bytes at a time; fault() records the offset, the message and atEnd,
// which is set when the input ran out before the value was whole.
TEST(JsonTokens, Faults) {
  struct Case {
    std::string doc;
    std::size_t offset;
    const char* message;
    bool atEnd;
  };
  // Among these, a backslash at the very end counts as a bad escape, not the end; a raw NUL reads
  // as a missing closing quote and a raw tab as a bad escape; a byte order mark is an invalid
  // value.
  const Case cases[] = {
      {"", 0, "The document is empty.", true},
      {"  ]", 2, "The document is empty.", false},
      {"\xef\xbb\xbf{}", 0, "Invalid value.", false},
      {"{\"a\" 1}", 5, "Missing a colon after a name of object member.", false},
      {"{\"a\":1 2}", 7, "Missing a comma or '}' after an object member.", false},
      {"[1 2]", 3, "Missing a comma or ']' after an array element.", false},
      {"{\"a\":1,}", 7, "Missing a name for object member.", false},
      {"{1:2}", 1, "Missing a name for object member.", false},
      {"[1,]", 3, "Invalid value.", false},
      {"[tru]", 4, "Invalid value.", false},
      {"[nul", 4, "Invalid value.", true},
      {"[01]", 2, "Invalid value.", false},
      {"[1.]", 3, "Miss fraction part in number.", false},
      {"[1e+]", 4, "Miss exponent in number.", false},
      {"1.", 2, "Miss fraction part in number.", false},  // a number's fault is never the end
      {"\"ab", 3, "Missing a closing quotation mark in string.", true},
      {std::string("\"a\0b\"", 5), 2, "Missing a closing quotation mark in string.", false},
      {"\"a\tb\"", 2, "Invalid escape character in string.", false},
      {"\"a\\x\"", 2, "Invalid escape character in string.", false},
      {"\"a\\", 2, "Invalid escape character in string.", false},
      {"\"\\u12\"", 1, "Incorrect hex digit after \\u escape in string.", false},
      {"\"\\ud800\\uZZ\"", 7, "Incorrect hex digit after \\u escape in string.", false},
      {"[1,", 3, "Invalid value.", true},
      {"{\"a\":{", 6, "Missing a name for object member.", true},
  };
  for (const Case& c : cases) {
    PieceSource p{c.doc, 2};
    const Source src = p.source();
    Tokens in(src, 1 << 20);
    Status s;
    // Keeps the first error in s and stops; a document that read through without one would leave s
    // true and fail the ASSERT_FALSE below.
    while (s && !in.done()) {
      Result<Token> t = in.next();
      if (!t) s = fail(t.error());
    }
    ASSERT_FALSE(s) << c.doc;
    ASSERT_TRUE(in.fault()) << c.doc;
    EXPECT_EQ(in.fault()->offset, c.offset) << c.doc;
    EXPECT_EQ(in.fault()->message, c.message) << c.doc;
    EXPECT_EQ(in.fault()->atEnd, c.atEnd) << c.doc;
    // An error at the end gives one fixed text; any other gives the offset and the message.
    EXPECT_EQ(s.error().text(),
              c.atEnd ? "unexpected end of JSON input"
                      : "invalid JSON at offset " + std::to_string(c.offset) + ": " + c.message)
        << c.doc;
  }
}

// The source gives "[" and then fails; the second next() carries the read error's text unchanged
// and records no fault, so a broken read is not reported as bad JSON.
TEST(JsonTokens, ReadErrorIsTheCauseOfWhatFollows) {
  bool first = true;
  const Source src = [&](std::span<char> buf) -> Result<std::size_t> {
    if (!first) return fail("connection reset");
    first = false;
    buf[0] = '[';
    return 1;
  };
  Tokens in(src, 100);
  ASSERT_TRUE(in.next());
  Result<Token> t = in.next();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "connection reset");
  EXPECT_FALSE(in.fault());
}

TEST(JsonTokens, SkipsDeepValuesAndReadsNoFurtherThanTheValue) {
  // 1,000,001 opening brackets and as many closing ones, 2,000,002 bytes, so the skip goes a
  // million levels deep.
  const std::string deep = "[" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "]";
  PieceSource p{deep, 4096};
  const Source src = p.source();
  Tokens in(src, deep.size() + 10);
  Result<Token> t = in.next();
  ASSERT_TRUE(t);
  // Given the opening token, skipValue reads through to its matching close.
  ASSERT_TRUE(in.skipValue(*t));
  EXPECT_TRUE(in.done());
  // The last read handed out the value's last byte; no read was spent looking past it.
  EXPECT_EQ(p.rest.size(), 0u);
  // ceil(2,000,002 / 4096) = 489 reads: 488 full pieces and one of 1,154 bytes; a 490th read would
  // mean the reader asked for bytes past the value.
  EXPECT_EQ(p.reads, static_cast<int>((deep.size() + 4095) / 4096));
  // finish() succeeds, since nothing follows the value.
  EXPECT_TRUE(in.finish());
}

// In "{} \n{}" the second value starts at byte 4, after "}", the space and the line feed; finish()
// skips the whitespace and refuses what comes next.
TEST(JsonTokens, FinishRefusesASecondValue) {
  const std::string doc = "{} \n{}";
  PieceSource p{doc, doc.size()};
  const Source src = p.source();
  Tokens in(src, 100);
  ASSERT_TRUE(in.next());
  ASSERT_TRUE(in.next());
  ASSERT_TRUE(in.done());
  Status s = in.finish();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "invalid JSON at offset 4: The document root must not be followed by other values.");
}

}  // namespace
}  // namespace korvel::json
