#include "base/winpath.h"

#include <cctype>

namespace korvel::winpath {
namespace {

bool isSlash(char c) { return c == '\\' || c == '/'; }

std::string fromSlash(std::string_view p) {
  std::string out(p);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// Whether s begins with prefix, ignoring letter case and treating separators alike; a longer s
// must continue with a separator.
bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (isSlash(prefix[i])) {
      if (!isSlash(s[i])) return false;
    } else if (std::toupper(static_cast<unsigned char>(prefix[i])) !=
               std::toupper(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return s.size() == prefix.size() || isSlash(s[prefix.size()]);
}

// Length of a UNC volume: up to the separator after the share name.
std::size_t uncLen(std::string_view p, std::size_t prefixLen) {
  int count = 0;
  for (std::size_t i = prefixLen; i < p.size(); ++i) {
    if (isSlash(p[i]) && ++count == 2) return i;
  }
  return p.size();
}

std::size_t volumeNameLen(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':') return 2;
  if (p.empty() || !isSlash(p[0])) return 0;
  if (hasPrefixFold(p, R"(\\.\UNC)")) return uncLen(p, 8);
  if (hasPrefixFold(p, R"(\\.)") || hasPrefixFold(p, R"(\\?)") || hasPrefixFold(p, R"(\??)")) {
    if (p.size() == 3) return 3;
    // The element after the device prefix belongs to the volume (\\?\C: stays whole).
    for (std::size_t i = 4; i < p.size(); ++i) {
      if (isSlash(p[i])) return i;
    }
    return p.size();
  }
  if (p.size() >= 2 && isSlash(p[1])) return uncLen(p, 2);
  return 0;
}

// The cleaned text of the part after the volume, written into `out`, and whether it differs from
// that part other than by being shorter.
struct Cleaned {
  std::string out;
  bool changed = false;

  void append(std::string_view path, char c) {
    if (!changed && (out.size() >= path.size() || path[out.size()] != c)) changed = true;
    out += c;
  }
};

Cleaned cleanRest(std::string_view path) {
  Cleaned c;
  const std::size_t n = path.size();
  const bool rooted = isSlash(path[0]);
  std::size_t r = 0, dotdot = 0;
  if (rooted) {
    c.append(path, '\\');
    r = dotdot = 1;
  }
  while (r < n) {
    if (isSlash(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || isSlash(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSlash(path[r + 2]))) {
      r += 2;
      if (c.out.size() > dotdot) {
        std::size_t w = c.out.size() - 1;
        while (w > dotdot && c.out[w] != '\\') --w;
        c.out.resize(w);
      } else if (!rooted) {
        if (!c.out.empty()) c.append(path, '\\');
        c.append(path, '.');
        c.append(path, '.');
        dotdot = c.out.size();
      }
    } else {
      if ((rooted && c.out.size() != 1) || (!rooted && !c.out.empty())) c.append(path, '\\');
      for (; r < n && !isSlash(path[r]); ++r) c.append(path, path[r]);
    }
  }
  if (c.out.empty()) c.append(path, '.');
  return c;
}

}  // namespace

std::string_view volumeName(std::string_view p) { return p.substr(0, volumeNameLen(p)); }

bool isAbs(std::string_view p) {
  const std::size_t l = volumeNameLen(p);
  if (l == 0) return false;
  if (isSlash(p[0]) && isSlash(p[1])) return true;
  return l < p.size() && isSlash(p[l]);
}

std::string clean(std::string_view p) {
  const std::size_t volLen = volumeNameLen(p);
  const std::string_view rest = p.substr(volLen);
  if (rest.empty()) {
    if (volLen > 1 && isSlash(p[0]) && isSlash(p[1])) return fromSlash(p);
    return std::string(p) + ".";
  }
  Cleaned c = cleanRest(rest);
  if (volLen == 0 && (c.changed || volumeNameLen(c.out) != 0)) {
    // Never let cleaning turn a relative path into one with a volume name: "a/../c:" must not
    // become the drive "c:", "\a\..\??\c:" the device path "\??\c:", nor "\a\..\:" the
    // two-character volume "\:". Output that is merely shorter can still end as the bare
    // device prefix "\??" ("\??x\..\??").
    const std::size_t firstSep = c.out.find('\\');
    if (c.out.substr(0, firstSep).find(':') != std::string::npos) {
      c.out.insert(0, ".\\");
    } else if (c.out.size() >= 2 && c.out[0] == '\\' &&
               (c.out[1] == ':' || (c.out.size() >= 3 && c.out[1] == '?' && c.out[2] == '?'))) {
      c.out.insert(0, "\\.");
    }
  }
  return fromSlash(p.substr(0, volLen)) + c.out;
}

std::string join(std::string_view root, std::string_view rel) {
  if (root.empty()) return rel.empty() ? std::string() : clean(rel);
  std::string b(root);
  if (isSlash(b.back())) {
    while (!rel.empty() && isSlash(rel.front())) rel.remove_prefix(1);
    // "\" joined with "??" must not become the device prefix "\??".
    if (b.size() == 1 && rel.starts_with("??") && (rel.size() == 2 || isSlash(rel[2]))) b += ".\\";
  } else if (b.back() != ':') {
    b += '\\';
  }
  b += rel;
  return clean(b);
}

std::string dir(std::string_view p) {
  const std::size_t volLen = volumeNameLen(p);
  std::size_t i = p.size();
  while (i > volLen && !isSlash(p[i - 1])) --i;
  std::string d = clean(p.substr(volLen, i - volLen));
  std::string vol = fromSlash(p.substr(0, volLen));
  if (d == "." && volLen > 2) return vol;  // a UNC volume alone
  return vol + d;
}

std::optional<std::string> safeRel(std::string_view p) {
  if (p.empty() || p.find('\\') != std::string_view::npos) return std::nullopt;
  // No Windows file name holds a control character, and a NUL would cut the name short on the
  // way to the system: "keep.txt\0.other" would replace keep.txt.
  for (char ch : p) {
    if (static_cast<unsigned char>(ch) < 0x20) return std::nullopt;
  }
  const std::string c = clean(fromSlash(p));
  // ".", "\" and the like name the directory itself: a file cannot take its place.
  if (c == "." || c == "\\") return std::nullopt;
  if (isAbs(c)) return std::nullopt;
  if (c == "..") return std::nullopt;
  if (c.size() >= 3 && c.starts_with("..\\")) return std::nullopt;
  if (!volumeName(c).empty()) return std::nullopt;
  return c;
}

}  // namespace korvel::winpath
