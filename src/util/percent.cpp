/*
 * Decodes and encodes percent escapes byte by byte, with no check that the decoded bytes are valid
 * UTF-8. Both encoders share encode, whose keep callback either appends a byte itself or returns
 * false to have it written as %XX. ParseQuery splits a query on its separators and decodes each
 * key and value with PercentDecode in kForm.
 */
#include "util/percent.h"

#include <algorithm>

namespace util {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Any other byte gives -1, which PercentDecode takes as a malformed escape.
  return -1;
}

// The bytes a percent-encoded text keeps as they are.
bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// in with each byte that keep(c, out) does not write itself written as %XX
// (upper-case hexadecimal).
template <typename Keep>
std::string encode(std::string_view in, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    // The high and low nibbles index kHex: '/' (0x2F) becomes "%2F".
    if (!keep(c, out)) out += {'%', kHex[c >> 4], kHex[c & 15]};
  }
  return out;
}

}  // namespace

bool PercentDecode(std::string_view in, std::string* out, PercentMode mode, std::string* badEscape) {
  // *out is cleared first; on failure it holds the bytes decoded before the bad escape.
  out->clear();
  out->reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+' && mode == PercentMode::kForm) {
      out->push_back(' ');
      continue;
    }
    if (c != '%') {
      out->push_back(c);
      continue;
    }
    const int hi = i + 1 < in.size() ? hexValue(in[i + 1]) : -1;
    const int lo = i + 2 < in.size() ? hexValue(in[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      // The reported escape stops at the end of in: "%4" at the end gives "%4", while "%zz1" gives
      // "%zz".
      if (badEscape != nullptr) *badEscape = std::string(in.substr(i, std::min<std::size_t>(3, in.size() - i)));
      return false;
    }
    // Any byte value, NUL included, may come out; i += 2 plus the loop's step skips all three
    // characters.
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::string PercentEncode(std::string_view in, PercentMode mode) {
  return encode(in, [mode](unsigned char c, std::string& out) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && mode == PercentMode::kForm) {
      out += '+';
    } else {
      return false;
    }
    return true;
  });
}

std::string PercentEncodeUnprintable(std::string_view in) {
  return encode(in, [](unsigned char c, std::string& out) {
    // DEL and every byte above it are escaped along with control bytes and '%' itself, so decoding
    // gives the input back.
    if (c < 0x20 || c >= 0x7f || c == '%') return false;
    out += static_cast<char>(c);
    return true;
  });
}

util::Error ParseQuery(std::string_view raw, QueryValues* out, std::string_view separators,
                       std::string* badEscape) {
  util::Error first;
  while (!raw.empty()) {
    std::size_t sep = raw.find_first_of(separators);
    std::string_view pair = raw.substr(0, sep);
    // A trailing separator leaves raw empty and ends the loop; "a&&b" yields an empty pair that is
    // skipped.
    raw = sep == std::string_view::npos ? std::string_view() : raw.substr(sep + 1);
    if (pair.empty()) continue;
    // Only the first '=' splits: "a=b=c" gives key "a" and value "b=c"; without '=' the value
    // stays empty.
    std::size_t eq = pair.find('=');
    // *out is never cleared, so a repeated key, also across calls, collects its values in query
    // order.
    std::string key;
    std::string value;
    std::string bad;
    if (!PercentDecode(pair.substr(0, eq), &key, PercentMode::kForm, &bad) ||
        (eq != std::string_view::npos && !PercentDecode(pair.substr(eq + 1), &value, PercentMode::kForm, &bad))) {
      // Only the first malformed escape becomes the error; later bad pairs are still left out.
      if (!first) {
        first = util::Error::New("malformed escape \"" + bad + "\" in query");
        if (badEscape != nullptr) *badEscape = bad;
      }
      continue;
    }
    (*out)[key].push_back(value);
  }
  return first;
}

}  // namespace util
