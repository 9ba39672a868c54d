// Error values: a text plus, optionally, the error it wraps.
//
// An error that adds context keeps the inner error attached as its cause, so callers can read the
// whole message ("download: a/b: hash mismatch: ...") and still walk to the error underneath.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace korvel {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  // An error whose text is `text` and whose cause is `cause`. `text` normally contains the cause's
  // text (the "%w" of a format), but need not.
  static Error wrap(std::string text, Error cause);

  // "prefix: <cause text>", with the cause attached.
  static Error prefixed(std::string_view prefix, Error cause);

  const std::string& text() const { return text_; }

  // The wrapped error, or nullptr for a root error.
  const Error* cause() const { return cause_.get(); }

  // The innermost error of the chain (this one when nothing is wrapped).
  const Error& root() const;

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

// A value or the error that stands in its place. [[nodiscard]]: a result dropped without a look is
// an error nobody heard of, so the compiler points at every call that drops one.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace korvel
