/*
 * Holds the parsing and writing behind the JSON layer, all on the library's value type. Parse
 * first runs a prescan that limits nesting and rewrites "-0". It then parses into a Value, which a
 * Document owns through its Tree; Node is only a const pointer into that tree, and detail::Access
 * is the one bridge between the two. Writer streams text directly, keeping one "has a member yet"
 * flag per open container. The detail readers check a decoded scalar's kind and range, and record
 * the first mismatch in DecodeState.
 */
#include "util/json.h"

#include <charconv>
#include <cmath>
#include <sstream>

#include "util/json_value.h"
#include "util/strconv.h"
#include "util/utf8.h"

namespace util::json {

// Keeping the library value inside Tree lets json.h forward-declare it. A Document without a Tree
// reads as null through Root.
struct Document::Tree {
  Value value;
};

namespace detail {

// The library's value behind a Node, and the Node of a value.
struct Access {
  // A Node that does not exist gives a null pointer here, so every caller that dereferences it
  // needs an existing node.
  static const Value* Of(Node n) { return static_cast<const Value*>(n.value_); }
  static Node Make(const Value& v) { return Node(&v); }
  // Replaces any earlier tree with a fresh null value and returns it to be assigned. The callers
  // run it only after a successful parse, so a failed parse leaves the Document as it was.
  static Value* Fill(Document* d) {
    d->tree_ = std::make_unique<Document::Tree>();
    return &d->tree_->value;
  }
};

}  // namespace detail

namespace {

using detail::Access;

// Names the kind for type errors. Integer, unsigned and floating numbers all fall to "number", and
// booleans read "bool", not the library's "boolean".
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
  // The caller guarantees *i < s.size(). compare clips its count at the end of s, so a sequence
  // cut short there does not match.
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
  // Bytes of other non-ASCII characters are compared unchanged, one at a time.
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Equal without regard to case, as member keys are matched to field keys.
bool equalFoldKey(std::string_view a, std::string_view b) {
  // The two indexes move separately because one fold may take three bytes from one side and one
  // from the other, e.g. the Kelvin sign and "k" both give 'K'.
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (foldedKeyChar(a, &i) != foldedKeyChar(b, &j)) return false;
  }
  // Both texts must be used up entirely, so "name" does not match "names".
  return i == a.size() && j == b.size();
}

}  // namespace

std::string FormatNumber(double d) { return util::FormatFloat(d, util::FloatNotation::kJson); }

// ---- Writer ----

void Writer::newline(std::size_t depth) {
  out_->push_back('\n');
  out_->append(2 * depth, ' ');
}

// Runs before every key and value. A value right after its key gets no separator. At top level
// there is no container, so nothing is written. Otherwise a comma goes before every member but the
// first: in an object that already has "a", Key("b") writes ',' and then, with indent, a newline
// at the current depth. A key marks its container, so the value after it is skipped here.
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

// has_members_ is popped before the newline, so the closing brace lines up with its parent's
// depth. An empty object stays "{}" on one line.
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

// A non-finite value is still written, as null, so the text stays well-formed, but only the first
// such value is kept as the error.
void Writer::Double(double d) {
  beforeValue();
  if (!std::isfinite(d)) {
    if (!error_) error_ = util::Error::New("json: unsupported value: " + FormatNumber(d));
    out_->append("null");
    return;
  }
  out_->append(FormatNumber(d));
}

// The text is not checked; the caller must hand in one complete JSON value.
void Writer::RawValue(std::string_view text) {
  beforeValue();
  out_->append(text);
}

// ---- reading ----

bool Node::IsNull() const { return value_ && Access::Of(*this)->is_null(); }
bool Node::IsBool() const { return value_ && Access::Of(*this)->is_boolean(); }
bool Node::IsNumber() const { return value_ && Access::Of(*this)->is_number(); }
bool Node::IsString() const { return value_ && Access::Of(*this)->is_string(); }
bool Node::IsArray() const { return value_ && Access::Of(*this)->is_array(); }
bool Node::IsObject() const { return value_ && Access::Of(*this)->is_object(); }

const char* Node::TypeName() const { return value_ ? Access::Of(*this)->type_name() : ""; }

// 0 for scalars and for a Node that does not exist.
std::size_t Node::Size() const { return IsArray() || IsObject() ? Access::Of(*this)->size() : 0; }

// Performs no type or bounds check: the node must be an array and i < Size().
Node Node::At(std::size_t i) const { return Access::Make((*Access::Of(*this))[i]); }

namespace {

// Member i of an object in document order (the library keeps the members of
// an ordered object in a vector).
const Value::object_t::value_type& memberAt(Node n, std::size_t i) {
  // The node must be an object and i < Size().
  return Access::Of(n)->get_ref<const Value::object_t&>().begin()[static_cast<std::ptrdiff_t>(i)];
}

}  // namespace

std::string_view Node::KeyAt(std::size_t i) const { return memberAt(*this, i).first; }

Node Node::ValueAt(std::size_t i) const { return Access::Make(memberAt(*this, i).second); }

Node Node::Find(std::string_view key) const {
  if (!IsObject()) return {};
  const Value& j = *Access::Of(*this);
  auto it = j.find(key);
  return it == j.end() ? Node() : Access::Make(*it);
}

// Integers are converted to double, so values above 2^53 may round.
double Node::Number() const { return IsNumber() ? Access::Of(*this)->get<double>() : 0; }

std::string Node::Dump() const { return value_ ? Access::Of(*this)->dump() : ""; }

Document::Document() = default;
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

// A shared, function-local null lets an unfilled Document still give an existing null Node.
Node Document::Root() const {
  static const Value kNull;
  return Access::Make(tree_ ? tree_->value : kNull);
}

bool KeysMatch(std::string_view a, std::string_view b) { return equalFoldKey(a, b); }

namespace detail {

// Only the first error is kept. For example, 300 read into a uint8_t field "n" gives: json: cannot
// unmarshal number 300 into unsigned integer field "n". A string read into an integer field
// reports only "string".
void DecodeState::typeError(Node n, std::string_view into, std::string_view field) {
  if (error) return;
  const Value& j = *Access::Of(n);
  std::string what = kindOf(j);
  // The number is quoted only where it was read as one (out of range): a
  // number sent for a text may be a password, and callers log this error.
  const bool numeric = into == "unsigned integer" || into == "integer" || into == "number";
  if (j.is_number() && numeric) what += " " + j.dump();
  std::string msg = "json: cannot unmarshal " + what + " into " + std::string(into);
  if (!field.empty()) msg += " field \"" + std::string(field) + "\"";
  error = util::Error::New(msg);
}

// The scan does not stop at the first match, so the last matching member wins. obj must be an
// object; Record decoding checks this before its fields are read.
Node FindMember(Node obj, std::string_view key) {
  Node found;
  const std::size_t n = obj.Size();
  for (std::size_t i = 0; i < n; ++i) {
    if (equalFoldKey(obj.KeyAt(i), key)) found = obj.ValueAt(i);
  }
  return found;
}

// Strict: numbers and strings are not turned into booleans.
bool ReadBool(Node n, bool* out, DecodeState& st, std::string_view field) {
  const Value& j = *Access::Of(n);
  if (!j.is_boolean()) return st.typeError(n, "bool", field), false;
  *out = j.get<bool>();
  return true;
}

// Only the library's unsigned kind is accepted. -1 (a signed integer), 1.0 and the rewritten "-0"
// (floats) all fail, even where the value is whole.
bool ReadUnsigned(Node n, std::uint64_t max, std::uint64_t* out, DecodeState& st, std::string_view field) {
  const Value& j = *Access::Of(n);
  if (j.type() != Value::value_t::number_unsigned) return st.typeError(n, "unsigned integer", field), false;
  const std::uint64_t u = j.get<std::uint64_t>();
  if (u > max) return st.typeError(n, "unsigned integer", field), false;
  *out = u;
  return true;
}

// An unsigned value above max fails, e.g. 9223372036854775808 into int64_t. Floats fail except
// negative zero, which the prescan turned into a float and which reads here as 0.
bool ReadSigned(Node n, std::int64_t min, std::int64_t max, std::int64_t* out, DecodeState& st,
                std::string_view field) {
  const Value& j = *Access::Of(n);
  if (j.type() == Value::value_t::number_unsigned) {
    const std::uint64_t u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(max)) return st.typeError(n, "integer", field), false;
    *out = static_cast<std::int64_t>(u);
  } else if (j.type() == Value::value_t::number_integer) {
    const std::int64_t i = j.get<std::int64_t>();
    if (i < min || i > max) return st.typeError(n, "integer", field), false;
    *out = i;
  } else if (j.type() == Value::value_t::number_float && j.get<double>() == 0 && std::signbit(j.get<double>())) {
    *out = 0;  // "-0", which Parse keeps as the double -0 for floating-point fields
  } else {
    return st.typeError(n, "integer", field), false;
  }
  return true;
}

namespace {

// Accepts every number kind and converts it with the library, with no range check.
template <class F>
bool readFloating(Node n, F* out, DecodeState& st, std::string_view field) {
  const Value& j = *Access::Of(n);
  if (!j.is_number()) return st.typeError(n, "number", field), false;
  *out = j.get<F>();
  return true;
}

}  // namespace

bool ReadFloating(Node n, double* out, DecodeState& st, std::string_view field) {
  return readFloating(n, out, st, field);
}

bool ReadFloating(Node n, float* out, DecodeState& st, std::string_view field) {
  return readFloating(n, out, st, field);
}

bool ReadString(Node n, std::string* out, DecodeState& st, std::string_view field) {
  const Value& j = *Access::Of(n);
  if (!j.is_string()) return st.typeError(n, "string", field), false;
  *out = j.get_ref<const std::string&>();
  return true;
}

}  // namespace detail

namespace {

// Checks the nesting of text before it is parsed (the parser and the decoders
// recurse once per level) and rewrites the number "-0" as "-0.0", which the
// parser would otherwise read as the integer 0 and lose the sign of.
// *rewritten is left empty when the text needs no change.
util::Error prescan(std::string_view text, std::string* rewritten) {
  // A single pass over the raw text. Brackets and '-' inside strings are ignored, and a backslash
  // skips the next character, so \" does not end a string. Openers of both kinds count toward one
  // depth, so the 257th open bracket fails. Stray closers are left for the parser to report.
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
        // "[-0]" copies "[-0", appends ".0" and sets copied to 3, giving "[-0.0]". "-0.5", "-0e1"
        // and "-01" are left alone.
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
  // rewritten is empty unless some "-0" was rewritten; in that case the caller keeps the original
  // text.
  if (!rewritten->empty()) rewritten->append(text.substr(copied));
  return {};
}

}  // namespace

util::Error Parse(std::string_view text, Value* out) {
  std::string rewritten;
  if (util::Error e = prescan(text, &rewritten)) return e;
  if (!rewritten.empty()) text = rewritten;
  try {
    // The sanitized copy is made only for invalid input. *out is assigned only after parse
    // returns, so a throw leaves it unchanged.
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

util::Error Parse(std::string_view text, Document* out) {
  Value v;
  if (util::Error e = Parse(text, &v)) return e;
  *Access::Fill(out) = std::move(v);
  return {};
}

// Without the prescan, "-0" reads here as the integer 0 and depth is not limited. The stream stops
// after the first value, so trailing text is never checked.
util::Error ParseFirst(std::string_view text, Document* out) {
  // Reading from a stream stops after the first value, whatever follows it.
  std::istringstream in{std::string(text)};
  Value v;
  try {
    in >> v;
  } catch (const std::exception& e) {
    std::string what = e.what();
    // The library's texts start with "[json.exception.parse_error.101] ".
    if (auto p = what.find("] "); what.rfind("[json.exception", 0) == 0 && p != std::string::npos) {
      what = what.substr(p + 2);
    }
    return util::Error::New("json: " + what);
  }
  *Access::Fill(out) = std::move(v);
  return {};
}

std::string QuoteMinimal(std::string_view s) {
  // Compact output (-1), non-ASCII kept as UTF-8 (false), and invalid bytes replaced by U+FFFD
  // instead of throwing.
  return Value(std::string(s)).dump(-1, ' ', false, Value::error_handler_t::replace);
}

}  // namespace util::json
