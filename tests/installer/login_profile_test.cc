/*
 * Checks the exact text a login profile is written as: JSON with two-space indentation, a final
 * newline, and a quote and a "<" in a value escaped.
 */
#include "installer/login_profile.h"

#include <gtest/gtest.h>

namespace korvel::installer {
namespace {

TEST(LoginProfileText, SevenLinesInKeyOrder) {
  LoginProfile p{"acc", "Char", "host:7272", "p\"w<", "Paladin"};
  EXPECT_EQ(loginProfileText(p),
            "{\n"
            "  \"account\": \"acc\",\n"
            "  \"character\": \"Char\",\n"
            "  \"connect\": \"host:7272\",\n"
            "  \"password\": \"p\\\"w\\u003c\",\n"
            "  \"vocation\": \"Paladin\"\n"
            "}\n");
}

}  // namespace
}  // namespace korvel::installer
