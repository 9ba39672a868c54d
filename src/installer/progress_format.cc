/*
 * Turns the figures of a sync into the texts of its live line, each fitted into one column less
 * than the terminal has. downloadLine and checkingLine build the fullest text first; when it does
 * not fit, firstFitting falls back to ever shorter candidates, so the count and the progress of
 * the whole stay longest. RateMeter keeps a short window of samples of time and running total, and
 * from them derives the smoothed rate that downloadLine shows.
 */
#include "installer/progress_format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "base/quote.h"
#include "base/text.h"

namespace korvel::installer {
namespace {

constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
constexpr int kLastUnit = 4;
constexpr std::size_t kMinPathColumns = 10;

// The unit that shows n below 1024 with one decimal (1023.96 KiB would round to "1024.0 KiB").
int unitOf(std::int64_t n) {
  int unit = 0;
  double v = static_cast<double>(std::max<std::int64_t>(n, 0));
  // 1048525 bytes is 1023.95 KiB, which %.1f would show as "1024.0", so it moves on to "1.0 MiB".
  while (unit < kLastUnit && v >= (unit == 0 ? 1024.0 : 1023.95)) {
    v /= 1024.0;
    ++unit;
  }
  return unit;
}

std::string inUnit(std::int64_t n, int unit) {
  if (unit == 0) return std::to_string(n);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(n) / std::pow(1024.0, unit));
  return buf;
}

std::string mebibytes(std::int64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(n) / (1024.0 * 1024.0));
  return buf;
}

// The columns a line may take: one fewer than the terminal has.
std::size_t room(int columns) { return columns > 1 ? static_cast<std::size_t>(columns - 1) : 0; }

std::string joined(const std::vector<std::string>& figures) {
  std::string out;
  for (const std::string& f : figures) {
    // Empty figures, such as a rate not yet known, are skipped together with their separator, so
    // no ", ," can appear.
    if (f.empty()) continue;
    if (!out.empty()) out += ", ";
    out += f;
  }
  return out;
}

// The first of the candidates, richest first, that fits into `avail` columns; the last one cut
// at its end when none does.
std::string firstFitting(const std::vector<std::string>& candidates, std::size_t avail) {
  for (const std::string& c : candidates) {
    if (text::textWidth(c) <= avail) return c;
  }
  // When nothing fits, the last and shortest candidate is cut at its end.
  return text::cutRight(candidates.back(), avail);
}

}  // namespace

std::string formatBytes(std::int64_t n) {
  const int unit = unitOf(n);
  return inUnit(n, unit) + " " + kUnits[unit];
}

std::string formatBytesOf(std::int64_t done, std::int64_t total) {
  const int unit = unitOf(std::max(done, total));
  return inUnit(done, unit) + "/" + inUnit(total, unit) + " " + kUnits[unit];
}

std::string formatRate(double bytesPerSecond) {
  return formatBytes(std::llround(std::max(bytesPerSecond, 0.0))) + "/s";
}

std::string formatDuration(double seconds) {
  if (!(seconds >= 0) || seconds >= 100 * 3600) return "--:--";
  const long long t = std::llround(seconds);
  char buf[32];
  if (t >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", t / 3600, t / 60 % 60, t % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", t / 60, t % 60);
  }
  return buf;
}

std::string downloadLine(const DownloadStatus& s, int columns) {
  const std::size_t avail = room(columns);
  const std::string count = std::to_string(s.index) + "/" + std::to_string(s.count);
  const std::string file =
      s.fileSize > 0 ? formatBytesOf(s.fileDone, s.fileSize) : formatBytes(s.fileDone);
  const std::string all =
      "all " + (s.allSize > 0 ? formatBytesOf(s.allDone, s.allSize) : formatBytes(s.allDone));
  // How far the whole has come in the fewest columns.
  const std::string share = s.allSize > 0 ? std::to_string(percentOf(s.allDone, s.allSize)) + "%"
                                          : formatBytes(s.allDone);
  const std::string rate = s.rate ? formatRate(*s.rate) : "";
  std::string when;
  // A stall takes the place of the time left, even when a rate is known.
  if (s.stalledFor) {
    when = "stalled " + formatDuration(*s.stalledFor);
  } else if (s.rate && *s.rate > 0 && s.allSize > 0) {
    const double left = static_cast<double>(std::max<std::int64_t>(s.allSize - s.allDone, 0));
    when = formatDuration(left / *s.rate) + " left";
  }

  // The path gives way first: cut from its start, down to ten columns, then left out.
  const std::string head = "  " + count + " ";
  const std::string full = joined({file, all, rate, when});
  const std::string path = neutral(s.path);
  // The 2 counts the two spaces between the path and the figures.
  const std::size_t fixed = text::textWidth(head) + 2 + text::textWidth(full);
  const std::size_t pathWidth = text::textWidth(path);
  // The path stays while at least the smaller of its width and ten columns is left for it, and
  // cutLeft trims its start to the room there is. Example: avail 79, fixed 60, path 30 wide: 19
  // columns are left, so the line shows "..." and the last 16 columns of the path.
  if (fixed + std::min(pathWidth, kMinPathColumns) <= avail) {
    return head + text::cutLeft(path, avail - fixed) + "  " + full;
  }
  // Then the figures, the least important first.
  std::vector<std::string> candidates;
  for (const std::string& figures :
       {full, joined({all, rate, when}), joined({share, rate, when}), joined({share, when}),
        joined({when}), share}) {
    if (figures.empty()) continue;
    candidates.push_back(head + figures);
    // At each step the indented head is tried first and then the count without the indent, before
    // any more figures are dropped.
    candidates.push_back(count + " " + figures);
  }
  return firstFitting(candidates, avail);
}

std::string checkingLine(std::int64_t done, std::int64_t total, int columns) {
  const std::int64_t whole = std::max<std::int64_t>(total, 0);
  const std::string figures =
      mebibytes(std::clamp<std::int64_t>(done, 0, whole)) + " / " + mebibytes(whole) + " MiB";
  // percentOf gets the whole held at zero or above, so an unknown size reads "0%".
  const std::string percent = std::to_string(percentOf(done, whole)) + "%";
  return firstFitting({"checking installed files: " + figures, "checking files: " + figures,
                       "checking files: " + percent, "checking " + percent},
                      room(columns));
}

int percentOf(std::int64_t done, std::int64_t total) {
  if (total <= 0) return 0;
  const double p = 100.0 * static_cast<double>(done) / static_cast<double>(total);
  return static_cast<int>(std::clamp(p, 0.0, 100.0));
}

void RateMeter::add(double seconds, std::int64_t bytes) {
  samples_.emplace_back(seconds, bytes);
  // Keep one sample at or before the window's start, so that the window is always covered.
  while (samples_.size() > 2 && samples_[1].first <= seconds - window_) samples_.pop_front();
}

std::optional<double> RateMeter::bytesPerSecond() const {
  if (samples_.size() < 2) return std::nullopt;
  const double span = samples_.back().first - samples_.front().first;
  if (span < 0.5) return std::nullopt;
  const auto bytes = static_cast<double>(samples_.back().second - samples_.front().second);
  // Example: samples at 1 s with 0 B and at 3 s with 2 MiB give 1 MiB/s; a running total that fell
  // gives 0.
  return std::max(bytes, 0.0) / span;
}

}  // namespace korvel::installer
