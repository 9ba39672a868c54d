/*
 * Tokenizes one JSON value pulled from a Source through a sliding buffer. ensure() refills the
 * buffer, moving unread bytes to its front and advancing base_ so offsets stay absolute; peek()
 * and skipSpace() read through it. next() is a state machine: state_ says what the grammar allows,
 * and inObject_ stacks one bit per open container so afterValue() knows whether a finished value
 * ends a member, an element or the document. value(), literal(), number(), string() and escape()
 * consume tokens, leaving texts in text_. Each failure goes through refuse(), refuseNumber() or
 * refuseHere(), which record fault_ and word the error, putting a read error first.
 */
#include "base/json_tokens.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace korvel::json {
namespace {

// Upper bound of the buffer; a smaller cap shrinks it, but never below kMinBuffer.
constexpr std::size_t kBufferSize = 64 * 1024;
// Room for the longest look ahead: a "\uXXXX" after a high surrogate's escape.
constexpr std::size_t kMinBuffer = 16;

// Messages shared by several refusal paths; fault() hands out views of them, so they need static
// storage.
constexpr char kMissingQuote[] = "Missing a closing quotation mark in string.";
constexpr char kBadEscape[] = "Invalid escape character in string.";
constexpr char kBadHex[] = "Incorrect hex digit after \\u escape in string.";
constexpr char kInvalidValue[] = "Invalid value.";

bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(int c) { return c >= '0' && c <= '9'; }
// A superset of what a number may hold: number() collects a run of these, and numberFault() then
// checks their order.
bool isNumberChar(int c) {
  return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}
int hexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that stand for themselves inside a string: all but the quote, the backslash and control
// characters.
struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    // Bytes 0x80 and up count as plain here; string() repairs them afterwards when any appeared.
    for (int c = 0; c < 256; ++c) plain[c] = c >= 0x20 && c != '"' && c != '\\';
  }
};
constexpr PlainTable kPlain;

// The first place where t leaves the grammar -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, as an
// offset into t with its message, or nothing.
std::optional<std::pair<std::size_t, const char*>> numberFault(std::string_view t) {
  std::size_t i = 0;
  auto digit = [&] { return i < t.size() && isDigit(t[i]); };
  if (i < t.size() && t[i] == '-') ++i;
  // A lone "-" fails here at offset 1.
  if (!digit()) return std::pair{i, kInvalidValue};
  // A leading zero stands alone: "01" stops after the 0 and fails at offset 1 below.
  if (t[i] == '0') {
    ++i;
  } else {
    while (digit()) ++i;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    // Offsets point where a digit was wanted: "1." fails at 2.
    if (!digit()) return std::pair{i, "Miss fraction part in number."};
    while (digit()) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    // "1e+" fails at 3, after the sign.
    if (!digit()) return std::pair{i, "Miss exponent in number."};
    while (digit()) ++i;
  }
  // Anything left over is refused where it starts: "1-2" fails at offset 1.
  if (i < t.size()) return std::pair{i, kInvalidValue};
  return std::nullopt;
}

}  // namespace

// Key shares "string" with String; ends fall to "end".
std::string_view kindName(Token t) {
  switch (t) {
    case Token::ObjectStart:
      return "object";
    case Token::ArrayStart:
      return "array";
    case Token::Key:
    case Token::String:
      return "string";
    case Token::Number:
      return "number";
    case Token::True:
    case Token::False:
      return "boolean";
    case Token::Null:
      return "null";
    default:
      return "end";
  }
}

Source textSource(std::string_view text) {
  // The lambda keeps its own view and shrinks it on every read, so successive calls hand out
  // consecutive pieces and then 0 forever; mutable lets it change that view.
  return [text](std::span<char> buf) mutable -> Result<std::size_t> {
    const std::size_t n = std::min(buf.size(), text.size());
    std::copy_n(text.data(), n, buf.data());
    text.remove_prefix(n);
    return n;
  };
}

// The buffer takes the smaller of kBufferSize and cap but at least kMinBuffer: cap 100 gives 100
// bytes, cap 5 gives 16. It is left uninitialized, since only bytes below len_ are read.
Tokens::Tokens(const Source& source, std::size_t cap)
    : source_(source),
      cap_(cap),
      size_(std::max(std::min(kBufferSize, cap), kMinBuffer)),
      buf_(std::make_unique_for_overwrite<char[]>(size_)) {}

// Reads until n bytes lie ahead of pos_; a source may return fewer bytes than asked, hence the
// loop. Once ended_ is set it stays set, so an ended input or a reached cap is never read again.
bool Tokens::ensure(std::size_t n) {
  while (len_ - pos_ < n) {
    if (ended_) return false;
    if (pos_ > 0) {  // keep only what is still ahead, at the start of the buffer
      std::memmove(buf_.get(), buf_.get() + pos_, len_ - pos_);
      // base_ absorbs the dropped bytes so where() still gives input offsets: with pos_ 10 and
      // len_ 12, two bytes move to the front and base_ grows by 10.
      base_ += pos_;
      len_ -= pos_;
      pos_ = 0;
    }
    // total_ counts every byte ever read, so cap bounds the whole input; room is 0 once cap bytes
    // were read, and the input then counts as ended.
    const std::size_t room = std::min(size_ - len_, cap_ - total_);
    if (room == 0) {
      ended_ = true;
      return false;
    }
    Result<std::size_t> got = source_(std::span<char>(buf_.get() + len_, room));
    // Kept so that refuse() and finish() report the read error instead of a grammar fault at the
    // cut.
    if (!got) readError_ = got.error();
    if (!got || *got == 0) {
      ended_ = true;
      return false;
    }
    len_ += *got;
    total_ += *got;
  }
  return true;
}

int Tokens::peek() {
  // The byte comes back as 0 to 255, so it never collides with -1, the end marker.
  if (pos_ == len_ && !ensure(1)) return -1;
  return static_cast<unsigned char>(buf_[pos_]);
}

// Loops across refills, since whitespace may run past the buffer's end; it stops at the first
// other byte or at the end of the input.
void Tokens::skipSpace() {
  for (;;) {
    if (pos_ == len_ && !ensure(1)) return;
    while (pos_ < len_ && isSpace(static_cast<unsigned char>(buf_[pos_]))) ++pos_;
    if (pos_ < len_) return;
  }
}

Error Tokens::refuse(std::size_t at, std::string_view message) {
  if (readError_) return *readError_;  // the input was cut short: that is the cause
  // True only at the last byte read with no more to come: "[1," refuses at offset 3, which becomes
  // "unexpected end of JSON input".
  const bool atEnd = ended_ && at == base_ + len_;
  fault_ = Fault{at, message, atEnd};
  if (atEnd) return Error("unexpected end of JSON input");
  return Error("invalid JSON at offset " + std::to_string(at) + ": " + std::string(message));
}

// A number's fault stands whatever happened to the input after it: the number was complete.
Error Tokens::refuseNumber(std::size_t at, std::string_view message) {
  // atEnd stays false, so "1." at the end of the input reports "Miss fraction part in number."
  // rather than an unexpected end.
  fault_ = Fault{at, message, false};
  return Error("invalid JSON at offset " + std::to_string(at) + ": " + std::string(message));
}

// The same offset gets different words by state_; the states that want a value, other than Start,
// fall to "Invalid value.".
Error Tokens::refuseHere(std::size_t at) {
  switch (state_) {
    case State::Start:
      return refuse(at, "The document is empty.");
    case State::FirstKey:
    case State::Key:
      return refuse(at, "Missing a name for object member.");
    case State::Colon:
      return refuse(at, "Missing a colon after a name of object member.");
    case State::AfterMember:
      return refuse(at, "Missing a comma or '}' after an object member.");
    case State::AfterElement:
      return refuse(at, "Missing a comma or ']' after an array element.");
    case State::Done:
      return refuse(at, "The document root must not be followed by other values.");
    default:
      return refuse(at, kInvalidValue);
  }
}

// Called once a value is complete, a closer included after its pop: the innermost open container
// decides whether "," and its closer come next; with none left the root is done.
void Tokens::afterValue() {
  if (inObject_.empty()) {
    state_ = State::Done;
  } else {
    state_ = inObject_.back() ? State::AfterMember : State::AfterElement;
  }
}

Result<Token> Tokens::next() {
  // Cleared first so fault() tells only about this call.
  fault_.reset();
  for (;;) {
    skipSpace();
    const int c = peek();
    // Taken after the whitespace, so offset() and the refusals of a missing token point at its
    // first byte.
    tokenStart_ = where();
    switch (state_) {
      case State::Start:
      case State::MemberValue:
      case State::Element:
        return value(c);
      case State::FirstElement:
        // "[]" closes here directly; anything else, "," included, goes to value(), which refuses
        // what is no value.
        if (c != ']') return value(c);
        ++pos_;
        inObject_.pop_back();
        afterValue();
        return Token::ArrayEnd;
      case State::FirstKey:
        // An empty object closes here; otherwise FirstKey is checked like Key, so "{," is refused
        // as a missing name.
        if (c == '}') {
          ++pos_;
          inObject_.pop_back();
          afterValue();
          return Token::ObjectEnd;
        }
        [[fallthrough]];
      case State::Key:
        if (c != '"') return fail(refuseHere(tokenStart_));
        ++pos_;
        if (Status s = string(); !s) return fail(s.error());
        state_ = State::Colon;
        return Token::Key;
      case State::Colon:
        if (c != ':') return fail(refuseHere(tokenStart_));
        ++pos_;
        state_ = State::MemberValue;
        // The colon yields no token; the loop goes on to the member's value.
        continue;
      case State::AfterMember:
      case State::AfterElement: {
        const bool object = state_ == State::AfterMember;
        if (c == ',') {
          ++pos_;
          state_ = object ? State::Key : State::Element;
          continue;
        }
        // A closer must match its container: "[1}" is refused as a missing comma or ']'.
        if (c != (object ? '}' : ']')) return fail(refuseHere(tokenStart_));
        ++pos_;
        inObject_.pop_back();
        afterValue();
        return object ? Token::ObjectEnd : Token::ArrayEnd;
      }
      case State::Done:
        return fail(refuseHere(tokenStart_));
    }
  }
}

Result<Token> Tokens::value(int c) {
  switch (c) {
    case '{':
    case '[':
      ++pos_;
      // Containers push their kind and start in their First state; scalars end with afterValue().
      inObject_.push_back(c == '{');
      state_ = c == '{' ? State::FirstKey : State::FirstElement;
      return c == '{' ? Token::ObjectStart : Token::ArrayStart;
    case '"':
      ++pos_;
      if (Status s = string(); !s) return fail(s.error());
      afterValue();
      return Token::String;
    case 't':
      return literal("true", Token::True);
    case 'f':
      return literal("false", Token::False);
    case 'n':
      return literal("null", Token::Null);
    case ']':
    case '}':
    case ',':
    case ':':
    case 0:  // a NUL byte ends the text as the end of the input does, but is no end of the input
    case -1:
      // Refused in the words of the state: "[1,]" gives "Invalid value." at offset 3.
      return fail(refuseHere(where()));
    default:
      if (c == '-' || isDigit(c)) return number();
      return fail(refuse(where(), kInvalidValue));
  }
}

// value() matched the first letter; each further one is checked before it is consumed, so "tru" at
// the end fails at offset 3 as an unexpected end, and "trux" at 3 as an invalid value.
Result<Token> Tokens::literal(std::string_view word, Token t) {
  ++pos_;
  for (char want : word.substr(1)) {
    if (peek() != want) return fail(refuse(where(), kInvalidValue));
    ++pos_;
  }
  afterValue();
  return t;
}

// A number runs as far as the characters that may appear in one; then its grammar is checked.
Result<Token> Tokens::number() {
  text_.clear();
  const std::size_t start = where();
  // The run may span refills, so text_ gathers it piece by piece; it stops at the first byte
  // outside isNumberChar or at the end of the input.
  for (;;) {
    if (pos_ == len_ && !ensure(1)) break;
    const std::size_t from = pos_;
    while (pos_ < len_ && isNumberChar(static_cast<unsigned char>(buf_[pos_]))) ++pos_;
    text_.append(buf_.get() + from, pos_ - from);
    if (pos_ < len_) break;
  }
  // Fault offsets count within the number's text, so start is added: "[01]" fails at offset 2.
  if (auto f = numberFault(text_)) return fail(refuseNumber(start + f->first, f->second));
  afterValue();
  return Token::Number;
}

Status Tokens::string() {
  text_.clear();
  unsigned char seen = 0;  // every plain byte or-ed together: was any of them not ASCII?
  for (;;) {
    // Input ending inside a string is refused as a missing quote, which refuse() turns into an
    // unexpected end.
    if (pos_ == len_ && !ensure(1)) return fail(refuse(where(), kMissingQuote));
    const char* p = buf_.get() + pos_;
    const char* const end = buf_.get() + len_;
    const char* q = p;
    while (q < end && kPlain.plain[static_cast<unsigned char>(*q)]) seen |= *q++;
    text_.append(p, q);
    pos_ += q - p;
    // The plain run reached the buffer's end; loop to refill and keep scanning.
    if (q == end) continue;
    const char c = *q;
    if (c == '"') {
      ++pos_;
      break;
    }
    if (c == '\\') {
      if (Status s = escape(); !s) return s;
      continue;
    }
    // A raw control byte is refused as a bad escape, a NUL instead as a missing closing quote.
    return fail(refuse(where(), c == 0 ? kMissingQuote : kBadEscape));
  }
  if (seen & 0x80) text_ = text::toValidUtf8(text_);
  return {};
}

// Consumes four hex digits, high nibble first: "00e9" gives 0xE9. On a bad digit it stops, leaving
// pos_ at that byte.
std::optional<char32_t> Tokens::hex4() {
  char32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hexValue(peek());
    if (h < 0) return std::nullopt;
    ++pos_;
    v = v << 4 | static_cast<char32_t>(h);
  }
  return v;
}

// After a backslash inside a string.
Status Tokens::escape() {
  // The backslash's offset: bad escapes and bad hex digits are refused there, not at the faulty
  // character.
  const std::size_t at = where();
  ++pos_;
  const int e = peek();
  char plain = 0;
  switch (e) {
    case '"':
    case '\\':
    case '/':
      plain = static_cast<char>(e);
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u':
      break;
    default:
      return fail(refuse(at, kBadEscape));
  }
  // Consumes the escape's letter; for 'u' the hex digits follow.
  ++pos_;
  if (plain) {
    text_ += plain;
    return {};
  }
  std::optional<char32_t> cp = hex4();
  if (!cp) return fail(refuse(at, kBadHex));
  if (*cp >= 0xD800 && *cp <= 0xDBFF) {
    // Only the escape of a low half right after it completes the pair; whatever else follows is
    // read as it stands, and the high half alone becomes U+FFFD. Each byte is looked at only once
    // the bytes before it matched, so the look ahead never passes the string's end.
    char32_t low = 0;
    bool pair = ensure(1) && buf_[pos_] == '\\' && ensure(2) && buf_[pos_ + 1] == 'u';
    for (std::size_t k = 0; pair && k < 4; ++k) {
      // ensure(3 + k) asks for the backslash, the u and the digits up to this one, counted from
      // pos_, which the 16 bytes of the smallest buffer hold.
      pair = ensure(3 + k);
      const int h = pair ? hexValue(static_cast<unsigned char>(buf_[pos_ + 2 + k])) : -1;
      pair = h >= 0;
      low = low << 4 | static_cast<char32_t>(std::max(h, 0));
    }
    if (pair && low >= 0xDC00 && low <= 0xDFFF) {
      // Passes over the whole second escape, six bytes, only once all of it was seen.
      pos_ += 6;
      *cp = 0x10000 + ((*cp - 0xD800) << 10) + (low - 0xDC00);
    } else {
      *cp = text::kReplacement;
    }
  } else if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
    *cp = text::kReplacement;
  }
  text::appendUtf8(text_, *cp);
  return {};
}

// A scalar is complete once its token is read. For a container, next() runs until the stack drops
// below its depth after the start token: after "[[" it stops once both closers are read.
Status Tokens::skipValue(Token first) {
  if (first != Token::ObjectStart && first != Token::ArrayStart) return {};
  const std::size_t depth = inObject_.size();
  while (inObject_.size() >= depth) {
    if (Result<Token> t = next(); !t) return fail(t.error());
  }
  return {};
}

Status Tokens::finish() {
  skipSpace();
  tokenStart_ = where();
  // A read error met while skipping whitespace still fails: reaching the end of the input does not
  // mean the reads succeeded.
  if (peek() < 0) {
    if (readError_) return fail(*readError_);
    return {};
  }
  // Any other byte, a NUL included, is refused in the words of state_.
  return fail(refuseHere(tokenStart_));
}

}  // namespace korvel::json
