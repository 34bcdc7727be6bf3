#include "dal/conventions.h"

#include <sqlite3.h>

#include <charconv>

namespace dal {
namespace {

// Decodes one UTF-8 character at s[i]; returns its bytes, or the replacement
// character for an invalid sequence (one byte consumed).
std::string_view nextChar(std::string_view s, std::size_t i, std::size_t* len) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if (b0 < 0x80) {
    *len = 1;
    return s.substr(i, 1);
  } else if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    *len = 1;
    return kReplacement;
  }
  if (i + n > s.size()) {
    *len = 1;
    return kReplacement;
  }
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      *len = 1;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  const bool overlong = (n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
  if (overlong || surrogate || cp > 0x10FFFF) {
    *len = 1;
    return kReplacement;
  }
  *len = n;
  return s.substr(i, n);
}

}  // namespace

bool isUniqueConstraintViolation(const sqlite::SqlError& err) { return err.code == SQLITE_CONSTRAINT_UNIQUE; }
bool isPrimaryKeyViolation(const sqlite::SqlError& err) { return err.code == SQLITE_CONSTRAINT_PRIMARYKEY; }
bool isForeignKeyViolation(const sqlite::SqlError& err) { return err.code == SQLITE_CONSTRAINT_FOREIGNKEY; }

std::string csvUint64(const std::vector<std::uint64_t>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ids[i]);
  }
  return out;
}

std::optional<std::vector<std::uint64_t>> uncsvUint64(std::string_view text) {
  std::vector<std::uint64_t> ids;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(',', start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece.empty()) return std::nullopt;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (ec != std::errc() || p != piece.data() + piece.size()) return std::nullopt;
    ids.push_back(v);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return ids;
}

std::string makeShellRx(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 4);
  for (std::size_t i = 0; i < pattern.size();) {
    std::size_t len = 1;
    std::string_view ch = nextChar(pattern, i, &len);
    i += len;
    if (ch == "*") {
      out += '%';
    } else if (ch == "?") {
      out += '_';
    } else if (ch == "%" || ch == "_" || ch == "~") {
      out += '~';
      out += ch;
    } else {
      out += ch;
    }
  }
  return out;
}

std::uint64_t getLastInsertId(const sqlite::Database& db) { return static_cast<std::uint64_t>(db.LastInsertRowid()); }

}  // namespace dal
