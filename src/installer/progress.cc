/*
 * Formats the figures of a sync's live status line and draws that line on the terminal between the
 * lines the program prints. The pure helpers turn sizes, counts and a RateMeter's rate into one
 * line fitted to one column less than the terminal has. LiveProgress hands out callbacks through
 * observer() and keeps running totals in them; a report draws only when the last drawing is at
 * least 100 ms old, so rapid reports cost little. print erases the drawn line before it writes,
 * and the destructor erases whatever line is left and clears the taskbar progress.
 */
#include "installer/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "base/text.h"
#include "platform/console.h"

namespace korvel::installer {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
constexpr int kLastUnit = 4;
constexpr auto kRedrawEvery = 100ms;    // at most 10 drawings a second
constexpr auto kCheckingAfter = 500ms;  // a quick check of the installed files shows nothing
constexpr std::size_t kMinPathColumns = 10;
// The VT sequence that erases to the end of the line; lineColumns also subtracts its byte count
// from the width.
constexpr std::string_view kEraseToEnd = "\x1b[K";

// a + b for byte counts that are not negative, stopping at the largest value instead of
// overflowing: listed sizes come from the server.
std::int64_t addBytes(std::int64_t a, std::int64_t b) {
  // Example: with a = max - 10 and b = 100 the sum is max, and a negative b counts as 0.
  return a + std::clamp<std::int64_t>(b, 0, std::numeric_limits<std::int64_t>::max() - a);
}

// The unit that shows n below 1024 with one decimal (1023.96 KiB would round to "1024.0 KiB").
int unitOf(std::int64_t n) {
  int unit = 0;
  double v = static_cast<double>(std::max<std::int64_t>(n, 0));
  // Every step past bytes uses 1023.95, the point where %.1f would round up to 1024.0: 1048525
  // bytes is 1023.95 KiB, so it goes on to "1.0 MiB". TiB is the last unit, however large n is.
  while (unit < kLastUnit && v >= (unit == 0 ? 1024.0 : 1023.95)) {
    v /= 1024.0;
    ++unit;
  }
  return unit;
}

std::string inUnit(std::int64_t n, int unit) {
  // Bytes are shown as a whole number, with no decimal.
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

// Fits line into columns - 1: the path, which sits between head and tail, gives way first.
std::string fitLine(const std::string& head, const std::string& path, const std::string& tail,
                    int columns) {
  // One column stays free so that no terminal wraps the line; with 1 column or fewer there is no
  // room at all.
  const std::size_t avail = columns > 1 ? static_cast<std::size_t>(columns - 1) : 0;
  const std::size_t fixed = text::textWidth(head) + text::textWidth(tail);
  const std::size_t pathWidth = text::textWidth(path);
  if (fixed + pathWidth <= avail) return head + path + tail;
  std::size_t room = avail > fixed ? avail - fixed : 0;
  // The path keeps up to ten columns even when head and tail leave it less, and the cutRight after
  // it then takes the overflow off the tail's end. Example: avail 30, fixed 28, path 40 wide: room
  // becomes 10, the line is 38 wide and is cut to 30.
  room = std::max(room, std::min(pathWidth, kMinPathColumns));
  return cutRight(head + cutLeft(path, room) + tail, avail);
}

}  // namespace

std::string formatBytes(std::int64_t n) {
  const int unit = unitOf(n);
  return inUnit(n, unit) + " " + kUnits[unit];
}

std::string formatBytesOf(std::int64_t done, std::int64_t total) {
  // The unit comes from the larger of the two numbers, so 512 of 2048 bytes reads "0.5/2.0 KiB"
  // rather than mixing units.
  const int unit = unitOf(std::max(done, total));
  return inUnit(done, unit) + "/" + inUnit(total, unit) + " " + kUnits[unit];
}

std::string formatRate(double bytesPerSecond) {
  // A negative rate shows as "0 B/s"; the rate is rounded to whole bytes before the unit is
  // chosen.
  return formatBytes(std::llround(std::max(bytesPerSecond, 0.0))) + "/s";
}

std::string formatDuration(double seconds) {
  // The negated test also catches NaN, because every comparison with NaN is false.
  if (!(seconds >= 0) || seconds >= 100 * 3600) return "--:--";
  const long long t = std::llround(seconds);
  char buf[32];
  if (t >= 3600) {
    // Example: 3725 seconds gives "1:02:05".
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", t / 3600, t / 60 % 60, t % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", t / 60, t % 60);
  }
  return buf;
}

std::string printableText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const text::Rune r = text::decode(s, i);
    if (r.valid && text::isPrint(r.cp)) {
      // The character's own bytes are copied, so valid text keeps its encoding.
      out.append(s.substr(i, r.len));
    } else {
      out += '?';
    }
    i += r.len;
  }
  return out;
}

std::string cutRight(std::string_view s, std::size_t columns) {
  std::size_t used = 0;
  std::size_t end = 0;
  while (end < s.size()) {
    const text::Rune r = text::decode(s, end);
    const auto w = static_cast<std::size_t>(text::columnWidth(r.cp));
    // The loop stops at the first character that would go past the limit, so no character is ever
    // split and a wide character at the edge is left out whole.
    if (used + w > columns) break;
    used += w;
    end += r.len;
  }
  return std::string(s.substr(0, end));
}

std::string cutLeft(std::string_view s, std::size_t columns) {
  if (text::textWidth(s) <= columns) return std::string(s);
  // When there is no room for any text after the ellipsis, the result is as much of "..." as fits.
  if (columns < 3) return cutRight("...", columns);
  struct Piece {
    std::size_t pos, width;
  };
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < s.size();) {
    const text::Rune r = text::decode(s, i);
    pieces.push_back({i, static_cast<std::size_t>(text::columnWidth(r.cp))});
    i += r.len;
  }
  // Take characters from the end while they fit; a mark that would lead the kept end goes too,
  // as it belongs to the character cut off before it.
  std::size_t used = 0;
  std::size_t first = pieces.size();
  while (first > 0 && used + pieces[first - 1].width <= columns - 3) used += pieces[--first].width;
  while (first < pieces.size() && pieces[first].width == 0) ++first;
  // If no character is kept, the result is "..." alone.
  const std::size_t from = first < pieces.size() ? pieces[first].pos : s.size();
  return "..." + std::string(s.substr(from));
}

std::string downloadLine(const DownloadStatus& s, int columns) {
  const std::string head = "  " + std::to_string(s.index) + "/" + std::to_string(s.count) + " ";
  std::vector<std::string> parts;
  parts.push_back(s.fileSize > 0 ? formatBytesOf(s.fileDone, s.fileSize) : formatBytes(s.fileDone));
  parts.push_back("all " +
                  (s.allSize > 0 ? formatBytesOf(s.allDone, s.allSize) : formatBytes(s.allDone)));
  if (s.rate) {
    parts.push_back(formatRate(*s.rate));
    // Time left needs a positive rate and a known whole; it is the bytes left divided by the
    // smoothed rate, so 8 MiB left at 2 MiB/s reads "0:04 left".
    if (*s.rate > 0 && s.allSize > 0) {
      const double left = static_cast<double>(std::max<std::int64_t>(s.allSize - s.allDone, 0));
      parts.push_back(formatDuration(left / *s.rate) + " left");
    }
  }
  std::string tail = " ";
  // tail starts with a space and the first part adds another, so the figures stand two spaces
  // after the path, with ", " between the figures.
  for (std::size_t i = 0; i < parts.size(); ++i) tail += (i ? ", " : " ") + parts[i];
  // The path is made printable before fitting, so its width is counted as it will be drawn.
  return fitLine(head, printableText(s.path), tail, columns);
}

std::string checkingLine(std::int64_t done, std::int64_t total, int columns) {
  const std::string line =
      "checking installed files: " +
      mebibytes(std::clamp<std::int64_t>(done, 0, std::max<std::int64_t>(total, 0))) + " / " +
      mebibytes(std::max<std::int64_t>(total, 0)) + " MiB";
  return cutRight(line, columns > 1 ? static_cast<std::size_t>(columns - 1) : 0);
}

int percentOf(std::int64_t done, std::int64_t total) {
  if (total <= 0) return 0;
  const double p = 100.0 * static_cast<double>(done) / static_cast<double>(total);
  // The percentage is cut, not rounded: 99.9 shows as 99 until the whole is done, and anything
  // past the whole is held at 100.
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
  // A running total that went down gives 0 rather than a negative rate. Example: samples at 0 s
  // with 0 B and at 2 s with 4 MiB give 2 MiB/s.
  return std::max(bytes, 0.0) / span;
}

LiveProgress::LiveProgress(const platform::LiveTerminal& terminal)
    : terminal_(terminal), start_(Clock::now()) {}

LiveProgress::~LiveProgress() {
  std::string out;
  // The line is erased only if this object drew one, and the taskbar is reset only if it was set.
  if (drawn_) out += terminal_.eraseLine();
  if (shownPercent_ >= 0) out += platform::kTaskbarClear;
  if (!out.empty()) platform::writeStdout(out);
}

void LiveProgress::print(std::string_view line) {
  std::string out;
  // After the line is erased, drawn_ is false, so the next report draws the live line again below
  // the printed one.
  if (drawn_) out = terminal_.eraseLine();
  drawn_ = false;
  out += line;
  out += '\n';
  platform::writeStdout(out);
}

update::SyncProgress LiveProgress::observer() {
  update::SyncProgress p;
  if (!terminal_.live()) return p;
  p.checking = [this](std::int64_t hashed, std::int64_t listed) { checking(hashed, listed); };
  p.planned = [this](std::span<const update::File> todo) { planned(todo); };
  p.started = [this](int i, int n, const update::File& f) { started(i, n, f); };
  p.received = [this](std::int64_t bytes) { received(bytes); };
  return p;
}

int LiveProgress::lineColumns() const {
  // The erase after the text is no text, but a console that hands escapes through to a terminal
  // of its own (Wine's) counts them as columns and would wrap the line in the middle of one.
  return terminal_.columns() - (terminal_.vt() ? static_cast<int>(kEraseToEnd.size()) : 0);
}

bool LiveProgress::due(Clock::time_point now) const {
  // The zero time point means nothing has been drawn yet, so the first report draws at once.
  return lastDraw_ == Clock::time_point{} || now - lastDraw_ >= kRedrawEvery;
}

void LiveProgress::checking(std::int64_t hashed, std::int64_t listed) {
  const Clock::time_point now = Clock::now();
  // A quick check shows nothing at all: no line is drawn in the first 500 ms after construction,
  // and later reports are thinned to one per 100 ms.
  if (now - start_ < kCheckingAfter || !due(now)) return;
  draw(checkingLine(hashed, listed, lineColumns()), percentOf(hashed, listed));
}

void LiveProgress::planned(std::span<const update::File> todo) {
  allSize_ = 0;
  // The listed sizes are added with a sum that stops at the largest value, so huge sizes from the
  // server cannot wrap around.
  for (const update::File& f : todo) allSize_ = addBytes(allSize_, f.Size);
  finished_ = 0;
  current_ = {};
}

void LiveProgress::started(int i, int n, const update::File& f) {
  // The previous file counts as done by its listed size, not by the bytes it received; index 0
  // means that no file has been started yet.
  if (current_.index > 0) finished_ = addBytes(finished_, current_.fileSize);
  // The path is copied into the object, because current_.path is a string_view that has to outlive
  // f.
  currentPath_ = f.Path;
  current_ = {};
  current_.index = i;
  current_.count = n;
  current_.path = currentPath_;
  current_.fileSize = f.Size;
  current_.allSize = allSize_;
  if (due(Clock::now())) drawDownload();
}

void LiveProgress::received(std::int64_t bytes) {
  // bytes is the running total of the current file, so only the growth since the last report is
  // added to receivedAll_; fileDone is 0 right after started.
  receivedAll_ = addBytes(receivedAll_, bytes - current_.fileDone);
  current_.fileDone = bytes;
  if (due(Clock::now())) drawDownload();
}

void LiveProgress::drawDownload() {
  const std::int64_t inFile =
      current_.fileSize > 0 ? std::min(current_.fileDone, current_.fileSize) : current_.fileDone;
  current_.allDone = addBytes(finished_, inFile);
  const std::chrono::duration<double> elapsed = Clock::now() - start_;
  // The rate gets a sample only when a drawing is due, so at most ten times a second.
  rate_.add(elapsed.count(), receivedAll_);
  current_.rate = rate_.bytesPerSecond();
  draw(downloadLine(current_, lineColumns()), percentOf(current_.allDone, allSize_));
}

void LiveProgress::draw(const std::string& line, int percent) {
  std::string out;
  // The taskbar sequence is sent only when the percentage changes.
  if (terminal_.taskbar() && percent != shownPercent_) {
    out += platform::taskbarProgress(percent);
    shownPercent_ = percent;
  }
  out += '\r';
  out += line;
  if (terminal_.vt()) {
    out += kEraseToEnd;  // what an earlier, longer line left behind
  } else {
    const std::size_t width = text::textWidth(line);
    // Without VT erasing, spaces fill up to the free width, so a shorter line covers a longer one
    // drawn before it.
    const auto avail = static_cast<std::size_t>(std::max(terminal_.columns() - 1, 0));
    if (width < avail) out.append(avail - width, ' ');
  }
  platform::writeStdout(out);
  drawn_ = true;
  lastDraw_ = Clock::now();
}

}  // namespace korvel::installer
