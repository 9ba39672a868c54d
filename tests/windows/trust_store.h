// Trust in a test's throwaway CA, in the Windows root store of the test's own Wine prefix.
//
// The certificate goes into the current user's Root store (the registry's
// HKCU\Software\Microsoft\SystemCertificates\Root), which the chain engine of every later
// process of the prefix reads as well. Not into the local machine's: Wine fills that from the host's /etc/ssl/certs and may drop
// what the host does not have. And never into the host's store, which every prefix would then
// trust. (On Windows itself, adding to the current user's Root asks the user first.)
#pragma once

#include <string>

namespace korvel::wintest {

// Adds (or removes) the DER certificate in the file at `path`; "" on success, else why not.
std::string trustRoot(const std::string& path);
std::string untrustRoot(const std::string& path);

// The CA in `path` is trusted while this lives.
class TrustedRoot {
 public:
  explicit TrustedRoot(std::string path) : path_(std::move(path)), error_(trustRoot(path_)) {}
  ~TrustedRoot() {
    if (error_.empty()) untrustRoot(path_);
  }
  TrustedRoot(const TrustedRoot&) = delete;
  TrustedRoot& operator=(const TrustedRoot&) = delete;
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
};

}  // namespace korvel::wintest
