// The live status line of a sync on an interactive terminal: bytes done, rate and time left while
// files download, and how far the check of the installed files has come while that takes a while.
//
// The line is drawn under the last printed line and erased before the next one is printed, so the
// screen ends up holding exactly the lines the program prints. Output that is not a terminal gets
// those lines and nothing else.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/terminal.h"
#include "update/update.h"

namespace korvel::installer {

// --- Formatting: pure functions of their arguments.

// A byte count in the largest binary unit that keeps it under 1024: "0 B", "1023 B", "1.5 KiB",
// "12.0 MiB", "1.2 GiB".
std::string formatBytes(std::int64_t n);

// Part and whole in the whole's unit: "12.0/300.0 MiB", "512/1000 B".
std::string formatBytesOf(std::int64_t done, std::int64_t total);

// "85.2 MiB/s".
std::string formatRate(double bytesPerSecond);

// Whole seconds as "m:ss" or "h:mm:ss"; "--:--" for a time that is not sensible (negative, not a
// number, 100 hours or more).
std::string formatDuration(double seconds);

// The text made safe and whole for one terminal line: control characters, other characters that
// are not printable, and invalid bytes each become "?".
std::string printableText(std::string_view s);

// The longest start of s that takes at most `columns` columns.
std::string cutRight(std::string_view s, std::size_t columns);
// s itself if it fits into `columns` columns, else "..." and the longest end of s that fits
// after it.
std::string cutLeft(std::string_view s, std::size_t columns);

// What the live line of a download shows.
struct DownloadStatus {
  int index = 0;  // counted from 1
  int count = 0;
  std::string_view path;       // as the manifest writes it
  std::int64_t fileDone = 0;   // bytes of this file received
  std::int64_t fileSize = 0;   // its listed size; 0 or less: not shown
  std::int64_t allDone = 0;    // bytes of the whole to-do list done
  std::int64_t allSize = 0;    // the listed sizes of the to-do list added up
  std::optional<double> rate;  // bytes per second, once known
};

// "  3/6 data/maps/world.map  1.2/4.0 MiB, all 2.5/8.3 MiB, 1.1 MiB/s, 0:05 left", fit into
// columns - 1 (the last column is left free, so that no terminal wraps the line). When it does
// not fit, the path gives way first, losing its start; a very narrow line is cut at its end.
std::string downloadLine(const DownloadStatus& s, int columns);

// "checking installed files: 12.3 / 964.0 MiB", fit into columns - 1.
std::string checkingLine(std::int64_t done, std::int64_t total, int columns);

// The whole in percent, 0 to 100; 0 when the whole is not positive.
int percentOf(std::int64_t done, std::int64_t total);

// A transfer rate smoothed over the last few seconds: fed the running byte count with the time,
// it tells the bytes per second over the window that ends at the latest sample.
class RateMeter {
 public:
  explicit RateMeter(double windowSeconds = 3.0) : window_(windowSeconds) {}

  // `seconds` never goes back; `bytes` is the running total.
  void add(double seconds, std::int64_t bytes);
  // Nothing until the samples span half a second.
  std::optional<double> bytesPerSecond() const;

 private:
  double window_;
  std::deque<std::pair<double, std::int64_t>> samples_;
};

// --- Drawing.

// Prints a sync's lines and, on an interactive terminal, draws the live line between them. Made
// for one sync; the destructor erases the live line and clears the taskbar progress.
class LiveProgress {
 public:
  explicit LiveProgress(const platform::LiveTerminal& terminal);
  ~LiveProgress();
  LiveProgress(const LiveProgress&) = delete;
  LiveProgress& operator=(const LiveProgress&) = delete;

  // The sync's `log`: the line and "\n" on standard output, the live line erased first.
  void print(std::string_view line);

  // Callbacks that feed the live line; all empty when there is no live line to draw.
  update::SyncProgress observer();

 private:
  using Clock = std::chrono::steady_clock;

  void checking(std::int64_t hashed, std::int64_t listed);
  void planned(std::span<const update::File> todo);
  void started(int i, int n, const update::File& f);
  void received(std::int64_t bytes);
  void drawDownload();
  void draw(const std::string& line, int percent);
  bool due(Clock::time_point now) const;
  int lineColumns() const;  // the width that the text of the line may take

  const platform::LiveTerminal& terminal_;
  Clock::time_point start_;
  Clock::time_point lastDraw_{};
  bool drawn_ = false;     // a live line stands on the screen
  int shownPercent_ = -1;  // the taskbar's progress; -1 when none was set
  std::int64_t allSize_ = 0;
  std::int64_t finished_ = 0;     // listed sizes of the downloads before the current one
  std::int64_t receivedAll_ = 0;  // bytes received in all downloads, for the rate
  DownloadStatus current_;
  std::string currentPath_;
  RateMeter rate_;
};

}  // namespace korvel::installer
