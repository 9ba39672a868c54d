/*
 * Tests LineReader against a source that hands out its input in chunks of a chosen size: lines
 * split at "\n" with one "\r" before it dropped, the same lines whatever the chunking, a length
 * cap that counts the line end, and failures that repeat on every later call.
 */
#include "base/line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace korvel {
namespace {

// A source that hands out `input` at most `chunk` bytes per read, then fails with `tail` if set.
LineReader::Source sourceOf(std::string input, std::size_t chunk,
                            std::optional<Error> tail = std::nullopt) {
  // The lambda is not mutable, so the read position lives behind a shared pointer it can still
  // change; every copy of the Source shares that position.
  auto pos = std::make_shared<std::size_t>(0);
  return [input = std::move(input), chunk, tail, pos](std::span<char> buf) -> Result<std::size_t> {
    // At the end it fails with tail on every call if one is set, otherwise returns 0 each time.
    if (*pos == input.size()) {
      if (tail) return fail(*tail);
      return 0;
    }
    // The smallest of chunk, buffer room and bytes left.
    const std::size_t n = std::min({chunk, buf.size(), input.size() - *pos});
    std::memcpy(buf.data(), input.data() + *pos, n);
    *pos += n;
    return n;
  };
}

std::vector<std::string> readAll(LineReader& r) {
  std::vector<std::string> lines;
  while (auto line = r.readLine()) lines.push_back(*line);
  return lines;
}

TEST(LineReader, SplitsLinesWhateverTheChunking) {
  for (std::size_t chunk : {1, 3, 4096}) {
    // "last" has no line end and is still a line; the lone "\n" after "b\r\n" gives an empty line.
    LineReader r(sourceOf("a\nb\r\n\nlast", chunk));
    EXPECT_EQ(readAll(r), (std::vector<std::string>{"a", "b", "", "last"})) << chunk;
    EXPECT_TRUE(r.atEnd());
    EXPECT_FALSE(r.readLine().has_value());  // stays failed
  }
  LineReader onlyCr(sourceOf("x\r\ry\r\n", 2));
  // A "\r" that is not directly before "\n" stays in the line, so the only line is "x\r\ry".
  EXPECT_EQ(readAll(onlyCr), (std::vector<std::string>{"x\r\ry"}));
  LineReader empty(sourceOf("", 16));
  // An empty source fails the first readLine() with "EOF" and counts as at the end.
  EXPECT_EQ(empty.readLine().error().text(), "EOF");
  EXPECT_TRUE(empty.atEnd());
}

TEST(LineReader, LongestLineIs65536BytesWithItsLineEnd) {
  // kMaxLine - 1 bytes plus "\n" is exactly kMaxLine, the longest allowed; one more "x" makes it
  // too long.
  const std::string fits(LineReader::kMaxLine - 1, 'x');
  LineReader ok(sourceOf(fits + "\nnext\n", 4096));
  EXPECT_EQ(ok.readLine().value(), fits);
  EXPECT_EQ(ok.readLine().value(), "next");

  LineReader tooLong(sourceOf(fits + "x\nnext\n", 4096));
  EXPECT_FALSE(tooLong.readLine().has_value());
  EXPECT_FALSE(tooLong.readLine().has_value());  // the failure is sticky
  // Too long is not the end of input, so atEnd() stays false.
  EXPECT_FALSE(tooLong.atEnd());
}

TEST(LineReader, LongestLineOfItsOwn) {
  struct Case {
    std::size_t maxLine;
    std::string input;
    std::vector<std::string> lines;
    std::string failure;
  };
  // maxLine counts the line end: with 1, "\n" fits but "a\n" does not, while a lone "a" has no end
  // to count; with 5, "abc\r\n" fits because "\r" counts too; lines before the long one are still
  // returned.
  const Case cases[] = {
      {1, "\n\n", {"", ""}, "EOF"},
      {1, "a\n", {}, "line too long"},
      {1, "a", {"a"}, "EOF"},  // a last line has no line end to count
      {1, "ab", {}, "line too long"},
      {4, "abc\nabcd\n", {"abc"}, "line too long"},
      {5, "abc\r\nabcd\n", {"abc", "abcd"}, "EOF"},
      {5, "abcde", {"abcde"}, "EOF"},
      {5, "abcdef", {}, "line too long"},
      {5000,
       std::string(4999, 'x') + "\n" + std::string(5000, 'y'),
       {std::string(4999, 'x'), std::string(5000, 'y')},
       "EOF"},
      {5000, std::string(5000, 'x') + "\n", {}, "line too long"},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : {1, 3, 4096}) {
      LineReader r(sourceOf(c.input, chunk), c.maxLine);
      std::vector<std::string> lines;
      Result<std::string> line = r.readLine();
      for (; line; line = r.readLine()) lines.push_back(*line);
      EXPECT_EQ(lines, c.lines) << c.maxLine << " " << c.input.substr(0, 20) << " " << chunk;
      // line holds the failure that ended the loop.
      EXPECT_EQ(line.error().text(), c.failure) << c.maxLine << " " << c.input.substr(0, 20);
    }
  }
}

TEST(LineReader, LongLineInTinyPiecesIsScannedOnce) {
  // A pasted line that arrives a few bytes per read: every byte is searched for the line end
  // once, not again with every piece that follows it.
  const std::string longest(LineReader::kMaxLine - 1, 'x');
  // One line of kMaxLine - 2 bytes ending in "\r\n" and one of kMaxLine - 1 ending in "\n": each
  // is exactly kMaxLine bytes with its line end.
  const std::string input = "a\r\n" + longest.substr(1) + "\r\n" + longest + "\nend";
  for (std::size_t chunk : {1, 3, 7}) {
    LineReader r(sourceOf(input, chunk));
    EXPECT_EQ(r.readLine().value(), "a");
    EXPECT_EQ(r.readLine().value(), longest.substr(1));
    EXPECT_EQ(r.readLine().value(), longest);
    EXPECT_EQ(r.readLine().value(), "end");
    EXPECT_EQ(r.readLine().error().text(), "EOF");
    // bytesScanned() equal to the input's size means no byte was searched twice.
    EXPECT_EQ(r.bytesScanned(), input.size()) << chunk;
  }
  LineReader tooLong(sourceOf(longest + "xx\n", 5));
  EXPECT_EQ(tooLong.readLine().error().text(), "line too long");
  // With 5-byte chunks the reader gives up within one chunk past the cap instead of scanning the
  // rest of the line.
  EXPECT_LE(tooLong.bytesScanned(), LineReader::kMaxLine + 5);
}

TEST(LineReader, ReadErrorIsSticky) {
  // After "one\n" the source fails rather than ending, so the unfinished "two" is never returned;
  // the error takes its place and atEnd() stays false.
  LineReader r(sourceOf("one\ntwo", 100, Error("read stdin: broken")));
  EXPECT_EQ(r.readLine().value(), "one");
  EXPECT_EQ(r.readLine().error().text(), "read stdin: broken");
  EXPECT_EQ(r.readLine().error().text(), "read stdin: broken");
  EXPECT_FALSE(r.atEnd());
}

}  // namespace
}  // namespace korvel
