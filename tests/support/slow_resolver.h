// The slow resolver of the tests (slow_resolver.cc) and its control from a test.
//
// The library is linked into a test program, or preloaded into a started one (LD_PRELOAD; under
// Wine into Wine itself, which passes it on to the programs it starts). Its lookup of kSlowName
// waits until the test releases it, so a test can tell whether a run ended while the lookup was
// still waiting: then the lookup has started but not answered.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "resolver_names.h"
#include "temp_dir.h"

namespace korvel::testing {


// One test's slow resolver: its control directory, and while it lives the environment variables
// that make a lookup of kSlowName wait, in this process and in the programs it starts. The
// variables are set in this process's own environment, so that Wine, started by a test, gets
// them as they are (a run's own variables would reach the program in Windows form).
class SlowResolver {
 public:
  SlowResolver() { set("KORVEL_SLOW_RESOLVER", dir_.path()); }

  // Preloads the library (KORVEL_BUILD_DIR/tests/slow_resolver.so) into the programs started
  // from now on.
  void preload() {
    const char* build = std::getenv("KORVEL_BUILD_DIR");
    set("LD_PRELOAD", std::string(build ? build : ".") + "/tests/slow_resolver.so");
    // ASan checks that its runtime comes first among a program's libraries; the preloaded one
    // comes before it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    set("ASAN_OPTIONS",
        (asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0");
  }
  ~SlowResolver() {
    release();
    for (int i = 2; i >= 0; --i) {
      if (saved_[i].second) {
        ::setenv(saved_[i].first.c_str(), saved_[i].second->c_str(), 1);
      } else if (!saved_[i].first.empty()) {
        ::unsetenv(saved_[i].first.c_str());
      }
    }
  }
  SlowResolver(const SlowResolver&) = delete;
  SlowResolver& operator=(const SlowResolver&) = delete;

  // A lookup of kSlowName has begun; it has returned its answer.
  bool started() const { return present("started"); }
  bool answered() const { return present("answered"); }

  // Lets a waiting lookup answer (that the name is unknown).
  void release() const { std::ofstream(dir_ / "release") << ""; }
  // Waits up to a minute for the lookup of this process to answer once released; true once it has.
  bool awaitAnswer() const {
    for (int i = 0; i < 3000 && started() && !answered(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return answered();
  }

 private:
  bool present(const std::string& name) const { return ::access((dir_ / name).c_str(), F_OK) == 0; }
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_[count_++] = {name, old ? std::optional<std::string>(old) : std::nullopt};
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  TempDir dir_{"korvel-resolver"};
  std::pair<std::string, std::optional<std::string>> saved_[3];
  int count_ = 0;
};

}  // namespace korvel::testing
