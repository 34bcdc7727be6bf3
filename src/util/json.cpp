#include "util/json.h"

#include <charconv>
#include <cmath>

namespace util::json {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are
// not one (overlong forms, surrogates and code points above U+10FFFF included).
std::size_t utf8SeqLen(std::string_view s, std::size_t i, std::uint32_t* cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  std::size_t n;
  std::uint32_t v, min;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; k++) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(k) & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

// text with every byte that starts no valid UTF-8 sequence replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp;
    std::size_t n = utf8SeqLen(text, i, &cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i++;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool validUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      i++;
      continue;
    }
    std::uint32_t cp;
    std::size_t n = utf8SeqLen(text, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

const char* kindOf(const Value& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::null: return "null";
    default: return "number";
  }
}

// The next character of s at *i folded for key matching: ASCII letters to
// upper case, and the two non-ASCII letters whose case class holds an ASCII
// letter (U+017F long s, U+212A Kelvin sign) to that letter; any other byte as
// it is.
char foldedKeyChar(std::string_view s, std::size_t* i) {
  char c = s[*i];
  if (s.compare(*i, 2, "\xC5\xBF") == 0) {
    *i += 2;
    return 'S';
  }
  if (s.compare(*i, 3, "\xE2\x84\xAA") == 0) {
    *i += 3;
    return 'K';
  }
  *i += 1;
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Equal without regard to case, as member keys are matched to field keys.
bool equalFoldKey(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (foldedKeyChar(a, &i) != foldedKeyChar(b, &j)) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace

std::string FormatNumber(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  if (sci) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  }
  std::string s(buf, r.ptr);
  if (sci) {
    // "1e-07" -> "1e-7": a single-digit negative exponent loses its zero.
    std::size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

// ---- Writer ----

void Writer::newline(std::size_t depth) {
  out_->push_back('\n');
  out_->append(2 * depth, ' ');
}

void Writer::beforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_members_.empty()) return;
  if (has_members_.back()) out_->push_back(',');
  has_members_.back() = true;
  if (indent_) newline(has_members_.size());
}

void Writer::BeginObject() {
  beforeValue();
  out_->push_back('{');
  has_members_.push_back(false);
}

void Writer::EndObject() {
  bool any = has_members_.back();
  has_members_.pop_back();
  if (indent_ && any) newline(has_members_.size());
  out_->push_back('}');
}

void Writer::BeginArray() {
  beforeValue();
  out_->push_back('[');
  has_members_.push_back(false);
}

void Writer::EndArray() {
  bool any = has_members_.back();
  has_members_.pop_back();
  if (indent_ && any) newline(has_members_.size());
  out_->push_back(']');
}

void Writer::Key(std::string_view key) {
  beforeValue();
  writeString(key);
  out_->append(indent_ ? ": " : ":");
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  beforeValue();
  writeString(s);
}

void Writer::writeString(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string& o = *out_;
  o.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': o += "\\\""; break;
        case '\\': o += "\\\\"; break;
        case '\n': o += "\\n"; break;
        case '\r': o += "\\r"; break;
        case '\t': o += "\\t"; break;
        case '<':
        case '>':
        case '&':
          o += "\\u00";
          o.push_back(kHex[c >> 4]);
          o.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            o += "\\u00";
            o.push_back(kHex[c >> 4]);
            o.push_back(kHex[c & 0xF]);
          } else {
            o.push_back(static_cast<char>(c));
          }
      }
      i++;
      continue;
    }
    std::uint32_t cp;
    std::size_t n = utf8SeqLen(s, i, &cp);
    if (n == 0) {
      o += "\\ufffd";
      i++;
    } else if (cp == 0x2028 || cp == 0x2029) {
      o += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      o.append(s.substr(i, n));
      i += n;
    }
  }
  o.push_back('"');
}

void Writer::Bool(bool b) {
  beforeValue();
  out_->append(b ? "true" : "false");
}

void Writer::Null() {
  beforeValue();
  out_->append("null");
}

void Writer::Uint(std::uint64_t u) {
  beforeValue();
  out_->append(std::to_string(u));
}

void Writer::Int(std::int64_t i) {
  beforeValue();
  out_->append(std::to_string(i));
}

void Writer::Double(double d) {
  beforeValue();
  if (!std::isfinite(d)) {
    if (!error_) error_ = util::Error::New("json: unsupported value: " + FormatNumber(d));
    out_->append("null");
    return;
  }
  out_->append(FormatNumber(d));
}

void Writer::RawValue(std::string_view text) {
  beforeValue();
  out_->append(text);
}

// ---- reading ----

namespace detail {

void DecodeState::typeError(const Value& j, std::string_view into, std::string_view field) {
  if (error) return;
  std::string what = kindOf(j);
  if (j.is_number()) what += " " + j.dump();
  std::string msg = "json: cannot unmarshal " + what + " into " + std::string(into);
  if (!field.empty()) msg += " field \"" + std::string(field) + "\"";
  error = util::Error::New(msg);
}

const Value* FindMember(const Value& obj, std::string_view key) {
  const Value* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFoldKey(it.key(), key)) found = &it.value();
  }
  return found;
}

}  // namespace detail

util::Error Parse(std::string_view text, Value* out) {
  try {
    if (validUtf8(text)) {
      *out = Value::parse(text);
    } else {
      *out = Value::parse(sanitizeUtf8(text));
    }
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "json: parse error at ..."
    std::size_t p = what.find("] ");
    if (p != std::string::npos) what = what.substr(p + 2);
    return util::Error::New("json: " + what);
  }
  return {};
}

}  // namespace util::json
