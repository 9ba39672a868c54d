// Manifest decoding. Input: one byte that picks the piece sizes, then the body.
// Properties:
// - the body read in pieces of varying size decodes exactly as the whole body does (the same
//   manifest, or the same error text, offsets included);
// - every decoded string is valid UTF-8;
// - the work is linear in the body: the decoder stops asking once the source has ended, and the
//   heap bytes it requests stay within a fixed multiple of the body's size;
// - where an independent reader (RapidJSON, strict, valid UTF-8 only) takes the body's first value,
//   the decoder takes its syntax too, and gives what the manifest rules make of that value: the
//   same manifest, or a "json: cannot decode" refusal where the rules refuse it.
#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/text.h"
#include "manifest_check.h"

using namespace korvel;
using namespace korvel::fuzz;

namespace {

// Heap bytes per body byte a linear decoder may request: the largest case is an entry per three
// bytes ("{},"), a 72-byte File in a vector that doubles.
constexpr std::size_t kAllocPerByte = 64;
// Fixed costs: the 64 KiB read buffer and the token reader's first string and container stack.
constexpr std::size_t kAllocFixed = 256 * 1024;

using rapidjson::Value;

// The field a key names among `names`: exact first, then without regard to letter case.
int fieldOf(const Value& key, std::initializer_list<std::string_view> names) {
  const std::string_view k(key.GetString(), key.GetStringLength());
  const auto at = [&](auto same) {
    int i = 0;
    for (std::string_view n : names) {
      if (same(k, n)) return i;
      ++i;
    }
    return -1;
  };
  const int exact = at([](std::string_view a, std::string_view b) { return a == b; });
  return exact >= 0 ? exact : at(text::equalFold);
}

// The manifest rules applied to a value the independent reader made; nothing for a value the
// rules refuse. `comparable` turns false when the reader kept a text that the rules would not: it
// lets an escaped low surrogate half through on its own, where the rules want U+FFFD.
std::optional<update::Manifest> byTheRules(const Value& doc, bool& comparable) {
  auto textOf = [&comparable](const Value& v) {
    std::string t(v.GetString(), v.GetStringLength());
    comparable = comparable && validUtf8(t);
    return t;
  };
  update::Manifest m;
  if (doc.IsNull()) return m;
  if (!doc.IsObject()) return std::nullopt;
  for (const auto& member : doc.GetObject()) {
    const Value& v = member.value;
    const int field = fieldOf(member.name, {"version", "files"});
    if (field < 0 || v.IsNull()) continue;
    if (field == 0) {
      if (!v.IsString()) return std::nullopt;
      m.Version = textOf(v);
      continue;
    }
    if (!v.IsArray()) return std::nullopt;
    m.Files.clear();
    for (const Value& e : v.GetArray()) {
      update::File& f = m.Files.emplace_back();
      if (e.IsNull()) continue;
      if (!e.IsObject()) return std::nullopt;
      for (const auto& fm : e.GetObject()) {
        const Value& fv = fm.value;
        const int ff = fieldOf(fm.name, {"path", "sha256", "size"});
        if (ff < 0 || fv.IsNull()) continue;
        if (ff < 2) {
          if (!fv.IsString()) return std::nullopt;
          if (ff == 0)
            f.Path = textOf(fv);
          else
            f.SHA256 = textOf(fv);
        } else if (fv.IsInt64()) {
          f.Size = fv.GetInt64();
        } else {
          return std::nullopt;
        }
      }
    }
  }
  return m;
}

void checkAgainstIndependentReader(std::string_view body, const Result<update::Manifest>& got) {
  // Its pool in a buffer of its own, so that the checks stay cheap.
  static char pool[64 * 1024];
  rapidjson::MemoryPoolAllocator<> alloc(pool, sizeof pool);
  rapidjson::Document doc(&alloc);
  constexpr unsigned kFlags = rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseIterativeFlag |
                              rapidjson::kParseValidateEncodingFlag;
  // A bare memory stream: Parse(data, size) would pass over bytes of a byte-order mark first.
  rapidjson::MemoryStream bytes(body.data(), body.size());
  doc.ParseStream<kFlags>(bytes);
  // A NUL byte ends its input; the decoder reads on. Only bodies without one compare.
  if (doc.HasParseError() || body.find('\0') != std::string_view::npos) return;
  bool comparable = true;
  const std::optional<update::Manifest> want = byTheRules(doc, comparable);
  if (!comparable) return;
  if (!want) {
    // A number alone runs, for the decoder, as far as characters that may belong to a number go
    // ("00"), where the other reader stops after the first that forms one ("0"): either way the
    // body is refused.
    check(!got && (doc.IsNumber() || got.error().text().starts_with("json: cannot decode")),
          "a value the rules refuse is refused for its kind",
          [&] { return std::string(printable(body) + "\ngot: " + describe(got)); });
    return;
  }
  check(same(got, Result<update::Manifest>(*want)), "decodes as the independent reader reads it",
        [&] {
          return std::string(printable(body) + "\nwant: " + describe(*want) +
                             "\ngot:  " + describe(got));
        });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Result<update::Manifest> whole = update::decodeManifest(body);
  checkUtf8(whole);
  checkAgainstIndependentReader(body, whole);

  PieceSource pieces(body, data[0]);
  Work work;
  Result<update::Manifest> pieced = fail("not run");
  {
    WorkMeter meter;
    pieced = update::decodeManifest(
        [&pieces](std::span<char> buf) -> Result<std::size_t> { return pieces(buf); });
    work = meter.work();
  }
  check(same(whole, pieced), "pieces decode as the whole body", [&] {
    return std::string("whole:  " + describe(whole) + "\npieces: " + describe(pieced));
  });
  check(pieces.calls() <= pieces.handedOut() + 1, "no reads after the end", [&] {
    return std::string(std::to_string(pieces.calls()) + " reads for " +
                       std::to_string(pieces.handedOut()) + " bytes");
  });
  check(work.allocated <= kAllocPerByte * body.size() + kAllocFixed, "linear work", [&] {
    return std::string(std::to_string(work.allocated) + " heap bytes for a body of " +
                       std::to_string(body.size()) + " bytes");
  });
  return 0;
}
