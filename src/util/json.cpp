#include "util/json.h"

#include <charconv>
#include <cmath>

#include "util/strconv.h"
#include "util/utf8.h"

namespace util::json {
namespace {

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

std::string FormatNumber(double d) { return util::FormatFloat(d, util::FloatNotation::kJson); }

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
    const utf8::Rune r = utf8::Decode(s, i);
    if (!r.valid) {
      o += "\\ufffd";
    } else if (r.cp == 0x2028 || r.cp == 0x2029) {
      o += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      o.append(s.substr(i, r.len));
    }
    i += r.len;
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

namespace {

// Checks the nesting of text before it is parsed (the parser and the decoders
// recurse once per level) and rewrites the number "-0" as "-0.0", which the
// parser would otherwise read as the integer 0 and lose the sign of.
// *rewritten is left empty when the text needs no change.
util::Error prescan(std::string_view text, std::string* rewritten) {
  std::size_t depth = 0;
  bool inString = false;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxDepth) {
          return util::Error::New("json: nesting deeper than " + std::to_string(kMaxDepth) + " levels");
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      case '-': {
        const bool negativeZero = i + 1 < text.size() && text[i + 1] == '0' &&
                                  (i + 2 == text.size() || std::string_view(".eE0123456789").find(text[i + 2]) ==
                                                               std::string_view::npos);
        if (negativeZero) {
          rewritten->append(text.substr(copied, i + 2 - copied));
          rewritten->append(".0");
          copied = i + 2;
        }
        break;
      }
      default:
        break;
    }
  }
  if (!rewritten->empty()) rewritten->append(text.substr(copied));
  return {};
}

}  // namespace

util::Error Parse(std::string_view text, Value* out) {
  std::string rewritten;
  if (util::Error e = prescan(text, &rewritten)) return e;
  if (!rewritten.empty()) text = rewritten;
  try {
    if (utf8::Valid(text)) {
      *out = Value::parse(text);
    } else {
      *out = Value::parse(utf8::Sanitize(text));
    }
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "json: parse error at ..."
    std::size_t p = what.find("] ");
    if (p != std::string::npos) what = what.substr(p + 2);
    // The parser quotes the text it last read, which may be a password of
    // the document; callers log this error, so the quote is left out.
    if (std::size_t q = what.find("; last read: "); q != std::string::npos) what.erase(q);
    return util::Error::New("json: " + what);
  }
  return {};
}

}  // namespace util::json
