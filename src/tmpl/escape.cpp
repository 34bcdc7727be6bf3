/*
 * Implements the text transforms declared in escape.h; each one appends to out rather than
 * replacing it. HTML and JS string escaping walk the input byte by byte. ASCII bytes go through a
 * switch, and bytes at or above 0x80 go to util::utf8::Decode, so only well-formed sequences are
 * copied and malformed ones become a replacement. URL text is either normalised in place or fully
 * percent-encoded by util::PercentEncode, and JsValue serialises through AppendJson. The scheme
 * and CSS checks only answer yes or no and write nothing.
 */
#include "tmpl/escape.h"

#include <cctype>

#include "util/percent.h"
#include "util/utf8.h"

namespace tmpl::escape {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";
using util::utf8::kReplacement;

// Writes c as % and two uppercase hex digits, high nibble first; a space (0x20) becomes %20.
void percent(unsigned char c, std::string* out) {
  out->push_back('%');
  out->push_back(kHex[c >> 4]);
  out->push_back(kHex[c & 15]);
}

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool isJsIdentPart(unsigned char c) { return isAlnum(c) || c == '_' || c == '$' || c >= 0x80; }

}  // namespace

void Html(std::string_view s, std::string* out) {
  out->reserve(out->size() + s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // A run that needs nothing goes out in one piece.
    std::size_t run = i;
    while (run < s.size()) {
      unsigned char r = static_cast<unsigned char>(s[run]);
      // Bytes at or above 0x80 end the run so multibyte sequences get validated below, and NUL
      // ends it so it can be replaced.
      if (r >= 0x80 || r == '&' || r == '<' || r == '>' || r == '"' || r == '\'' || r == 0) break;
      ++run;
    }
    if (run > i) {
      out->append(s.substr(i, run - i));
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '&': out->append("&amp;"); break;
        case '<': out->append("&lt;"); break;
        case '>': out->append("&gt;"); break;
        case '"': out->append("&#34;"); break;
        case '\'': out->append("&#39;"); break;
        case 0: out->append(kReplacement); break;
        default: out->push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    // Decode reads one sequence starting at i. A valid one is copied byte for byte, an invalid one
    // becomes one replacement, and i moves on by the length Decode reports.
    const util::utf8::Rune r = util::utf8::Decode(s, i);
    if (!r.valid) out->append(kReplacement);
    else out->append(s.substr(i, r.len));
    i += r.len;
  }
}

bool SafeUrlScheme(std::string_view s) {
  std::size_t colon = s.find(':');
  if (colon == std::string_view::npos) return true;
  // The scheme is whatever precedes the first colon, compared in lowercase. "JavaScript:x" gives
  // "javascript" and is refused. In "a/b:c" a slash comes before the colon, so the colon sits in a
  // path and the text counts as relative.
  if (s.substr(0, colon).find('/') != std::string_view::npos) return true;  // a colon in the path
  std::string scheme;
  for (char c : s.substr(0, colon)) scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// Keeps unreserved and reserved characters and '%', so an already percent-encoded URL passes
// unchanged. Everything else, including each byte of a multibyte UTF-8 sequence, is
// percent-encoded: "a b" becomes "a%20b".
void UrlNormalize(std::string_view s, std::string* out) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '!': case '#': case '$': case '&': case '*': case '+': case ',': case '/': case ':':
      case ';': case '=': case '?': case '@': case '[': case ']': case '%':
      case '-': case '.': case '_': case '~':
        out->push_back(ch);
        continue;
      default:
        if (isAlnum(c)) out->push_back(ch);
        else percent(c, out);
    }
  }
}

void UrlQuery(std::string_view s, std::string* out) { out->append(util::PercentEncode(s)); }

void JsString(std::string_view s, std::string* out) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\': out->append("\\\\"); break;
        case '"': out->append("\\u0022"); break;
        case '\'': out->append("\\u0027"); break;
        case '`': out->append("\\u0060"); break;
        case '<': out->append("\\u003c"); break;
        case '>': out->append("\\u003e"); break;
        case '&': out->append("\\u0026"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out->append("\\u00");
            out->push_back(kHex[c >> 4] | 0x20);
            out->push_back(kHex[c & 15] | 0x20);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const util::utf8::Rune r = util::utf8::Decode(s, i);
    // U+2028 and U+2029 count as line terminators to many JavaScript parsers, so they are escaped
    // like \n instead of copied.
    if (!r.valid) out->append("\\ufffd");
    else if (r.cp == 0x2028) out->append("\\u2028");
    else if (r.cp == 0x2029) out->append("\\u2029");
    else out->append(s.substr(i, r.len));
    i += r.len;
  }
}

util::Error JsValue(const Value& v, std::string* out) {
  // A non-empty script value is copied as it is; every other value, an empty script value
  // included, goes through the JSON path.
  if (v.kind() == Value::Kind::kScript && !v.AsString().empty()) {
    out->append(v.AsString());
    return {};
  }
  std::string json;
  if (util::Error e = AppendJson(v, &json)) return e;
  // Blanks keep the JSON from fusing with neighbouring template text: true becomes " true " and 5
  // becomes " 5 ", while "\"a\"" and "[1]" start and end with punctuation and get no padding.
  bool pad = isJsIdentPart(static_cast<unsigned char>(json.front())) ||
             isJsIdentPart(static_cast<unsigned char>(json.back()));
  if (pad) out->push_back(' ');
  out->append(json);
  if (pad) out->push_back(' ');
  return {};
}

// "-1.5", ".5" and "3." pass as numbers and "-foo_1" passes as an identifier. "-", "+", "." and
// "1px" fail both forms.
bool CssSafe(std::string_view s) {
  if (s.empty()) return true;
  std::size_t i = 0;
  auto digit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  // A number: [+-] digits [. digits] or [+-] . digits.
  {
    std::size_t k = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    std::size_t start = k;
    while (digit(k)) ++k;
    bool int_part = k > start;
    bool frac_part = false;
    if (k < s.size() && s[k] == '.') {
      ++k;
      std::size_t f = k;
      while (digit(k)) ++k;
      frac_part = k > f;
    }
    if (k == s.size() && (int_part || frac_part)) return true;
  }
  // An identifier: [-] [A-Za-z_] [A-Za-z0-9_-]*.
  if (s[i] == '-') ++i;
  if (i >= s.size()) return false;
  unsigned char c = static_cast<unsigned char>(s[i]);
  // c | 0x20 folds ASCII uppercase to lowercase, so one range covers both cases.
  if (!(((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_')) return false;
  for (++i; i < s.size(); ++i) {
    c = static_cast<unsigned char>(s[i]);
    if (!(isAlnum(c) || c == '_' || c == '-')) return false;
  }
  return true;
}

}  // namespace tmpl::escape
