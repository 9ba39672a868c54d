// The texts of the live status line of a sync: pure functions of their arguments, fitted to any
// terminal width. What the line must never lose is the count and how far the whole has come; the
// file's name and the finer figures give way first.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvel::installer {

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
  // Seconds since the last byte arrived, once that is long enough to call the download stalled;
  // shown instead of the time left.
  std::optional<double> stalledFor;
};

// The line of a download, fit into columns - 1 (the last column is left free, so that no
// terminal wraps the line). With room to spare:
//   "  3/6 data/maps/world.map  1.2/4.0 MiB, all 2.5/8.0 MiB, 1.1 MiB/s, 0:05 left"
// When that does not fit, the path loses its start, down to ten columns, and then goes; then the
// figures go from the least important on: the file's bytes, the whole's bytes for its percentage,
// the rate, the indent. At 20 columns it reads "3/6 31%, 0:05 left"; a stall reads
// "stalled 0:12" where the time left stood. Control characters of the path are shown escaped.
std::string downloadLine(const DownloadStatus& s, int columns);

// "checking installed files: 12.3 / 964.0 MiB", fit into columns - 1 the same way: on a narrow
// terminal "checking 1%".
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

}  // namespace korvel::installer
