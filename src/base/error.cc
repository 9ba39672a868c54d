/*
 * Builds chains of errors, each holding its cause; root() follows the chain inward.
 */
#include "base/error.h"

namespace korvel {

Error Error::wrap(std::string text, Error cause) {
  Error e(std::move(text));
  // A shared pointer to a const Error, so copies of this error share one cause.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::prefixed(std::string_view prefix, Error cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.text();
  return wrap(std::move(text), std::move(cause));
}

const Error& Error::root() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

}  // namespace korvel
