// A pull reader of one JSON value, token by token, from a source read in pieces.
//
// The reader checks the grammar as it goes, so every token it hands out stands where JSON allows
// it; containers are tracked on a heap bit stack, never on the call stack. It reads no byte
// beyond the end of the first complete value, and no more than `cap` bytes in all.
//
// Texts: strings come decoded, every escape resolved. An escaped half of a UTF-16 surrogate pair
// without its other half, and every byte that is not valid UTF-8, become U+FFFD, so a string is
// always valid UTF-8. Numbers come as written, checked against the JSON number grammar, of any
// size.
//
// Faults carry the offset of the byte where reading stopped and a fixed message; their wording
// is that of the reader the manifest format was first read with, so error texts stay as servers
// and tests know them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvel::json {

// Reads up to buf.size() bytes; 0 at the end of the input.
using Source = std::function<Result<std::size_t>(std::span<char>)>;

// A source that hands out text, which must outlive it.
Source textSource(std::string_view text);

enum class Token : std::uint8_t {
  ObjectStart,
  ObjectEnd,
  ArrayStart,
  ArrayEnd,
  Key,  // a member's name; its value follows
  String,
  Number,
  True,
  False,
  Null,
};

// What kind of value a token starts, as error texts name it: "object", "array", "string",
// "number", "boolean", "null".
std::string_view kindName(Token t);

// Where the text stopped being JSON.
struct Fault {
  std::size_t offset = 0;    // in bytes from the start of the input
  std::string_view message;  // e.g. "Invalid value."
  bool atEnd = false;        // the input ended there: more bytes might have made it JSON
};

class Tokens {
 public:
  // Reads from source, which must outlive this reader, at most cap bytes.
  Tokens(const Source& source, std::size_t cap);
  Tokens(const Tokens&) = delete;
  Tokens& operator=(const Tokens&) = delete;

  // The next token of the value. Fails with the source's read error unchanged (the input ended
  // there, whatever else went wrong after), with "unexpected end of JSON input" when the input
  // ended too early, and with "invalid JSON at offset N: MESSAGE" otherwise; fault() then tells
  // the details. Must not be called once done().
  Result<Token> next();

  // The text of the last Key, String or Number.
  std::string_view text() const { return text_; }
  // The offset where the last token began.
  std::size_t offset() const { return tokenStart_; }

  // After the token that starts a value: passes over the rest of that value, however deep.
  Status skipValue(Token first);

  // The first value is complete.
  bool done() const { return state_ == State::Done; }
  // Once done(): checks that nothing but whitespace follows up to the end of the input; fails
  // with "The document root must not be followed by other values." otherwise.
  Status finish();

  // The last fault, if the last call failed on the text (not on a read error).
  const std::optional<Fault>& fault() const { return fault_; }

 private:
  // What the grammar allows next.
  enum class State : std::uint8_t {
    Start,         // the value itself
    FirstKey,      // after "{": a key or "}"
    Key,           // after "," in an object
    Colon,         // after a key
    MemberValue,   // after ":"
    AfterMember,   // after a member's value: "," or "}"
    FirstElement,  // after "[": a value or "]"
    Element,       // after "," in an array
    AfterElement,  // after an element: "," or "]"
    Done,
  };

  int peek();                  // the next byte, -1 at the end of the input
  bool ensure(std::size_t n);  // n bytes available from pos_ on, unless the input ends first
  std::size_t where() const { return base_ + pos_; }
  void skipSpace();

  Result<Token> value(int c);
  Result<Token> literal(std::string_view word, Token t);
  Result<Token> number();
  Status string();
  Status escape();
  std::optional<char32_t> hex4();
  void afterValue();

  Error refuse(std::size_t at, std::string_view message);
  Error refuseNumber(std::size_t at, std::string_view message);
  Error refuseHere(std::size_t at);  // what the state wanted is missing

  const Source& source_;
  const std::size_t cap_;
  const std::size_t size_;  // of the buffer
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0, len_ = 0;
  std::size_t base_ = 0;   // input offset of buf_[0]
  std::size_t total_ = 0;  // bytes read from the source
  bool ended_ = false;
  std::optional<Error> readError_;

  State state_ = State::Start;
  std::vector<bool> inObject_;  // one per open container: object (true) or array
  std::string text_;
  std::size_t tokenStart_ = 0;
  std::optional<Fault> fault_;
};

}  // namespace korvel::json
