// Downloads of blobs larger than what is hashed in place, so that the digest runs on the second
// thread: the file and the verdict are those of the whole body, and a failure half-way leaves
// nothing behind.
#include <gtest/gtest.h>

#include <random>

#include "helpers.h"
#include "test_server.h"
#include "update/digest_pipe.h"
#include "update/download.h"

namespace korvel::update {
namespace {

using korvel::test::Reply;
using korvel::test::TestServer;
using testing::leftovers;
using testing::readFile;
using testing::sha256Hex;
using testing::TempDir;
using testing::writeFile;

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(BigBlob, StreamsThroughTheDigestThread) {
  testing::clearProxyEnv();
  TestServer srv;
  TempDir dir;
  const std::string blob = randomBytes(6 * DigestPipe::kInline + 12345, 1);
  const std::string sha = sha256Hex(blob);
  const std::string target = "/u/windows-amd64/blobs/" + sha;

  Reply plain;
  plain.body = blob;
  Reply gz;
  gz.body = blob;
  gz.gzip = true;
  Reply wrong;
  wrong.body = blob;
  wrong.body.back() ^= 1;
  Reply cut;
  cut.body = blob;
  cut.cutAfter = 3 * DigestPipe::kInline;

  struct Case {
    const char* name;
    Reply reply;
    std::string error;  // empty: success; a prefix when it ends in "*"
  };
  const Case cases[] = {
      {"plain", plain, ""},
      {"gzip", gz, ""},
      {"last byte differs", wrong, "hash mismatch: got " + sha256Hex(wrong.body) + " want " + sha},
      {"cut short after the thread started", cut,
       "transfer closed with " + std::to_string(blob.size() - *cut.cutAfter) +
           " bytes remaining to read"},
  };
  http::HttpClient client(std::chrono::seconds(600));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "big.pak", "old");
    srv.route(target, c.reply);
    Status s = download(srv.url() + "/u", File{"big.pak", sha, 0}, dir / "big.pak", client);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().text();
      EXPECT_TRUE(readFile(dir / "big.pak") == blob);
    } else {
      ASSERT_FALSE(s);
      if (c.error.ends_with("*"))
        EXPECT_TRUE(s.error().text().starts_with(c.error.substr(0, c.error.size() - 1)))
            << s.error().text();
      else
        EXPECT_EQ(s.error().text(), c.error);
      EXPECT_EQ(readFile(dir / "big.pak"), "old");
    }
    EXPECT_TRUE(leftovers(dir.path()).empty());
  }
}

}  // namespace
}  // namespace korvel::update
