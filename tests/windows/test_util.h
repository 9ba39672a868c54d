// Helpers of the Windows tests: temporary directories, environment changes undone at scope end,
// and the folder of the test programs.
#pragma once

#include <optional>
#include <string>

#include "temp_dir.h"

namespace korvel::wintest {

// The shared temporary directory (under %TEMP%), with paths below it joined by "\\".
class TempDir : public testing::TempDir {
 public:
  std::string operator/(const std::string& rel) const { return path() + "\\" + rel; }
};

// Sets (or, with nullopt, unsets) an environment variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The folder that holds the test programs (standin.exe sits beside windows_test.exe).
std::string programDir();

// Reads a whole file as bytes, or nullopt.
std::optional<std::string> slurp(const std::string& path);

}  // namespace korvel::wintest
