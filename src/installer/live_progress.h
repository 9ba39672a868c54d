// The live status line of a sync on an interactive terminal: bytes done, rate and time left while
// files download, and how far the check of the installed files has come while that takes a while.
//
// The line is drawn under the last printed line and erased before the next one is printed, so the
// screen ends up holding exactly the lines the program prints. Output that is not a terminal gets
// those lines and nothing else.
//
// The line is drawn when the sync reports and also on a timer of its own, a thread that lives as
// long as the object: a download that stops getting bytes shows a falling rate and then
// "stalled m:ss" instead of standing still, a report that came too soon after the last drawing is
// drawn a little later instead of never, and a resized or resumed terminal gets the line again.
// Everything that writes to standard output while the object lives goes through it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "installer/progress_format.h"
#include "platform/terminal.h"
#include "update/manifest.h"
#include "update/observer.h"

namespace korvel::installer {

// Prints a sync's lines and, on an interactive terminal, draws the live line between them. Made
// for one sync; the destructor stops the timer, erases the live line and clears the taskbar
// progress.
class LiveProgress : public update::SyncObserver {
 public:
  explicit LiveProgress(platform::LiveTerminal& terminal);
  ~LiveProgress() override;
  LiveProgress(const LiveProgress&) = delete;
  LiveProgress& operator=(const LiveProgress&) = delete;

  // The sync's `log`: the line (its control characters made visible) and "\n" on standard
  // output, the live line erased first.
  void print(std::string_view line);

  // What the sync reports; nothing is done with it when there is no live line to draw.
  void checking(std::int64_t hashed, std::int64_t listed) override;
  void planned(std::int64_t bytes) override;
  void started(int i, int n, const update::File& f) override;
  void received(std::size_t n) override;
  void finished(int i, int n, const update::File& f) override;

 private:
  using Clock = std::chrono::steady_clock;
  enum class Showing { nothing, checking, download };

  void tick();
  // With mu_ held.
  void drawIfDue(Clock::time_point now);
  void redraw(Clock::time_point now);
  void draw(const std::string& line, int percent);
  std::string eraseDrawn();
  int lineColumns() const;

  platform::LiveTerminal& terminal_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread timer_;

  Clock::time_point start_;
  Clock::time_point lastDraw_{};
  Showing showing_ = Showing::nothing;
  bool pending_ = false;      // a report not drawn yet
  bool drawn_ = false;        // a live line stands on the screen
  int shownPercent_ = -1;     // the taskbar's progress; -1 when none was set
  std::int64_t checkDone_ = 0, checkListed_ = 0;
  std::int64_t allSize_ = 0;
  std::int64_t finished_ = 0;     // listed sizes of the downloads done
  std::int64_t receivedAll_ = 0;  // bytes received in all downloads, for the rate
  Clock::time_point lastByte_{};  // when the current download last got bytes (or started)
  DownloadStatus current_;
  std::string currentPath_;
  RateMeter rate_;
};

}  // namespace korvel::installer
