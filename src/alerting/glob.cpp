// The matcher works chunk by chunk: a chunk is the text between stars. A
// chunk is matched at the current position of the name; after a star it may
// also start further on, but never beyond a "/". A chunk that fails keeps
// being read to the end, so a malformed pattern is reported whatever the name.
#include "alerting/glob.h"

#include <cstdint>
#include <utility>

#include "util/utf8.h"

namespace alerting {

const util::Error ErrBadPattern = util::Error::New("syntax error in pattern");

namespace {

constexpr char32_t kRuneError = 0xFFFD;

// The code point at the start of s (not empty) and its length; an invalid
// byte gives kRuneError and length 1.
std::pair<char32_t, std::size_t> decodeRune(std::string_view s) {
  const util::utf8::Rune r = util::utf8::Decode(s, 0);
  return {r.valid ? r.cp : kRuneError, r.len};
}

// One character of a class, possibly escaped; the class must go on after it.
util::Error getEsc(std::string_view& chunk, char32_t* r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return ErrBadPattern;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return ErrBadPattern;
  }
  auto [rune, n] = decodeRune(chunk);
  if (rune == kRuneError && n == 1) return ErrBadPattern;
  chunk.remove_prefix(n);
  if (chunk.empty()) return ErrBadPattern;
  *r = rune;
  return {};
}

// Splits off the leading stars and the chunk up to the next star outside a class.
void scanChunk(std::string_view& pattern, bool* star, std::string_view* chunk) {
  *star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    *star = true;
  }
  bool inRange = false;
  std::size_t i = 0;
  for (; i < pattern.size(); i++) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) i++;
    } else if (c == '[') {
      inRange = true;
    } else if (c == ']') {
      inRange = false;
    } else if (c == '*' && !inRange) {
      break;
    }
  }
  *chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

// Matches chunk at the start of s; on success *rest is what follows.
util::Error matchChunk(std::string_view chunk, std::string_view s, std::string_view* rest, bool* ok) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          auto [rune, n] = decodeRune(s);
          r = rune;
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int ranges = 0;
        for (;;) {
          if (!chunk.empty() && chunk[0] == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = 0;
          if (util::Error e = getEsc(chunk, &lo)) return e;
          char32_t hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (util::Error e = getEsc(chunk, &hi)) return e;
          }
          if (lo <= r && r <= hi) match = true;
          ranges++;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          s.remove_prefix(decodeRune(s).second);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return ErrBadPattern;
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
    }
  }
  *ok = !failed;
  if (!failed) *rest = s;
  return {};
}

}  // namespace

util::Error GlobMatch(std::string_view pattern, std::string_view name, bool* matched) {
  *matched = false;
  while (!pattern.empty()) {
    bool star = false;
    std::string_view chunk;
    scanChunk(pattern, &star, &chunk);
    if (star && chunk.empty()) {
      // A trailing star matches the rest of the name unless it holds a "/".
      *matched = name.find('/') == std::string_view::npos;
      return {};
    }
    std::string_view rest;
    bool ok = false;
    util::Error err = matchChunk(chunk, name, &rest, &ok);
    // The last chunk must use up the name.
    if (ok && (rest.empty() || !pattern.empty())) {
      name = rest;
      continue;
    }
    if (err) return err;
    bool found = false;
    if (star) {
      for (std::size_t i = 0; i < name.size() && name[i] != '/'; i++) {
        bool ok2 = false;
        std::string_view rest2;
        util::Error err2 = matchChunk(chunk, name.substr(i + 1), &rest2, &ok2);
        if (ok2) {
          if (pattern.empty() && !rest2.empty()) continue;
          name = rest2;
          found = true;
          break;
        }
        if (err2) return err2;
      }
    }
    if (found) continue;
    // No match: still report a malformed rest of the pattern.
    while (!pattern.empty()) {
      scanChunk(pattern, &star, &chunk);
      std::string_view ignored;
      bool okIgnored = false;
      if (util::Error e = matchChunk(chunk, "", &ignored, &okIgnored)) return e;
    }
    return {};
  }
  *matched = name.empty();
  return {};
}

}  // namespace alerting
