/*
 * Reads, writes and appends the tree's history file, and works out from its records which releases
 * must stay served. parseHistory splits the text into lines and hands each record line to
 * parseLine, which takes seven space-separated fields off the front and keeps what remains as the
 * version label. formatRecord writes the same layout that parseLine reads. appendHistory rereads
 * the whole file, adds formatted records, rewrites it atomically and then sets its permissions.
 */
#include "publish/history.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "base/quote.h"
#include "platform/fs.h"
#include "publish/release_tree.h"
#include "publish/tree.h"
#include "update/statement.h"

namespace korvel::publish {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeader =
    "# korvel-publish history: time event manifest-sha256 sequence files bytes new-blobs "
    "version\n";

// The next space-separated field of line, taken off its front.
std::optional<std::string_view> field(std::string_view& line) {
  const std::size_t sp = line.find(' ');
  // sp == 0 refuses an empty field, as two spaces in a row would make; no space at all means the
  // line ended early.
  if (sp == std::string_view::npos || sp == 0) return std::nullopt;
  std::string_view f = line.substr(0, sp);
  line.remove_prefix(sp + 1);
  return f;
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Trailing characters such as "12x" fail the end check; from_chars takes no sign or leading
  // space.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  // "007" is refused while "0" passes.
  if (text.size() > 1 && text[0] == '0') return std::nullopt;  // one spelling per number
  return n;
}

bool isDigest(std::string_view s) {
  // Upper-case digits are refused.
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::optional<Event> parseEvent(std::string_view s) {
  if (s == "publish") return Event::Publish;
  if (s == "promote") return Event::Promote;
  if (s == "found") return Event::Found;
  return std::nullopt;
}

std::optional<Record> parseLine(std::string_view line) {
  Record r;
  // Declarators are initialised in order, so each call takes the next field. A failing call leaves
  // line untouched, and so every later call fails too.
  auto time = field(line), event = field(line), digest = field(line), seq = field(line),
       files = field(line), bytes = field(line), fresh = field(line);
  // Because of that, checking the last field covers all seven. An empty remainder means no version
  // label.
  if (!fresh || line.empty()) return std::nullopt;
  auto t = update::parseUtc(*time);
  auto e = parseEvent(*event);
  auto f = number(*files), b = number(*bytes), n = number(*fresh);
  if (!t || !e || !isDigest(*digest) || !f || !b || !n) return std::nullopt;
  // "-" marks an unsigned release; a numeric sequence of 0 is refused.
  if (*seq != "-") {
    auto s = number(*seq);
    if (!s || *s == 0) return std::nullopt;
    r.sequence = *s;
  }
  // Only the version remainder needs this check; the other fields are already limited to digits,
  // hex or fixed words.
  for (unsigned char c : line) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  r.time = *t;
  r.event = *e;
  r.manifest = std::string(*digest);
  r.files = *f;
  r.bytes = *b;
  r.newBlobs = *n;
  r.version = std::string(line);
  return r;
}

}  // namespace

std::string_view eventName(Event e) {
  switch (e) {
    case Event::Publish:
      return "publish";
    case Event::Promote:
      return "promote";
    case Event::Found:
      return "found";
  }
  // Reached only for a value outside the three enumerators.
  return "publish";
}

std::string formatRecord(const Record& r) {
  return update::utcText(r.time) + " " + std::string(eventName(r.event)) + " " + r.manifest + " " +
         (r.sequence ? std::to_string(*r.sequence) : "-") + " " + std::to_string(r.files) + " " +
         std::to_string(r.bytes) + " " + std::to_string(r.newBlobs) + " " + r.version + "\n";
}

std::string formatHistory(const std::vector<Record>& records) {
  std::string text(kHeader);
  for (const Record& r : records) text += formatRecord(r);
  return text;
}

// lineNo counts blank and comment lines too, from 1, so an error names the line as an editor shows
// it.
Result<std::vector<Record>> parseHistory(std::string_view text) {
  std::vector<Record> records;
  std::size_t lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line with no line feed takes the rest of the text.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // CRLF line endings are accepted.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.starts_with('#')) continue;
    auto r = parseLine(line);
    if (!r) return fail("line " + std::to_string(lineNo) + " is not a history record: " + quote(line));
    records.push_back(std::move(*r));
  }
  return records;
}

Result<std::vector<Record>> readHistory(const fs::path& platformDir) {
  const fs::path path = platformDir / kHistoryName;
  auto text = platform::readFileIfExists(pathBytes(path));
  if (!text) return fail(text.error());
  // A missing file gives no records, not an error.
  if (!*text) return std::vector<Record>{};
  auto records = parseHistory(**text);
  if (!records) return fail(Error::prefixed("history " + quote(pathBytes(path)), records.error()));
  return records;
}

Status appendHistory(const fs::path& platformDir, const std::vector<Record>& records) {
  const fs::path path = platformDir / kHistoryName;
  auto text = platform::readFileIfExists(pathBytes(path));
  if (!text) return fail(text.error());
  // An existing file is kept byte for byte, header included; a new one starts with kHeader.
  std::string whole = *text ? std::move(**text) : std::string(kHeader);
  // Without this, the first new record would run on from an unterminated last line.
  if (!whole.empty() && !whole.ends_with('\n')) whole += '\n';
  for (const Record& r : records) whole += formatRecord(r);
  if (auto st = platform::writeFileAtomically(pathBytes(path), whole); !st) return st;
  // A first history file is made private; the web server must be able to read it (check reads
  // it over HTTP to learn the tree's releases).
  std::error_code ec;
  // The mode is set after every append, so the file stays 0644 even if it was created with a
  // narrower mode.
  fs::permissions(path,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read,
                  ec);
  if (ec) return fail("set permissions of " + quote(pathBytes(path)) + ": " + ec.message());
  return {};
}

KeptReleases keptReleases(const std::vector<Record>& records,
                          const std::optional<std::string>& current, const KeepRule& rule,
                          std::int64_t now) {
  KeptReleases kept;
  // add keeps the first position a digest gets, so current comes first and each digest appears
  // once.
  auto add = [&](const std::string& m) {
    if (std::ranges::find(kept.manifests, m) == kept.manifests.end()) kept.manifests.push_back(m);
  };
  if (current) add(*current);
  // Newest first: the last `keep` distinct releases.
  std::vector<std::string> recent;
  // With records A, B, A, C and keep 2, this yields C then A.
  for (auto it = records.rbegin(); it != records.rend() && recent.size() < rule.keep; ++it) {
    if (std::ranges::find(recent, it->manifest) == recent.end()) recent.push_back(it->manifest);
  }
  for (const std::string& m : recent) add(m);
  const bool foundFirst = !records.empty() && records.front().event == Event::Found;
  // If the history holds fewer than keep distinct releases, the release current before the Found
  // record would also count among the last keep.
  if (foundFirst && recent.size() < rule.keep) kept.earlierUnknown = true;
  // Current at some moment of [now - grace, now]: its time as current ends after now - grace.
  const std::int64_t since = now - rule.grace;
  // Record i was current until records[i+1].time. With now 1000, grace 100 and records at 800, 850
  // and 950, the 850 record ended at 950, which is after 900, so it is kept; the 800 record ended
  // at 850 and is not.
  for (std::size_t i = records.size(); i-- > 0;) {
    // The last record is still current, so it is kept even when grace is 0.
    const bool last = i + 1 == records.size();
    if (last || (rule.grace > 0 && records[i + 1].time > since)) add(records[i].manifest);
  }
  // A Found record inside the window means the release before it was current until then.
  if (foundFirst && rule.grace > 0 && records.front().time > since) kept.earlierUnknown = true;
  return kept;
}

}  // namespace korvel::publish
