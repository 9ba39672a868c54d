/*
 * Checks that prefixing an Error joins the texts with ": " and keeps each step reachable: cause()
 * gives the error one level in, root() gives the innermost, and an error with no cause is its own
 * root.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(Error, PrefixesKeepTheCauseChain) {
  Error inner("hash mismatch: got aa want bb");
  Error mid = Error::prefixed("a/b.dat", inner);
  Error outer = Error::prefixed("download", mid);
  EXPECT_EQ(outer.text(), "download: a/b.dat: hash mismatch: got aa want bb");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), "a/b.dat: hash mismatch: got aa want bb");
  EXPECT_EQ(outer.root().text(), inner.text());
  EXPECT_EQ(inner.cause(), nullptr);
  EXPECT_EQ(&inner.root(), &inner);

  // wrap keeps the outer text exactly as given, yet root() still reaches the wrapped error.
  Error wrapped = Error::wrap("http://h/m.json: unexpected end", Error("unexpected end"));
  EXPECT_EQ(wrapped.root().text(), "unexpected end");
}

}  // namespace
}  // namespace korvel
