// The shared text codecs: UTF-8 decoding, percent-decoding and -encoding,
// query strings, and Base64.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "util/base64.h"
#include "util/percent.h"
#include "util/utf8.h"

namespace {

TEST(Utf8Test, DecodeTable) {
  struct {
    const char* name;
    std::string text;
    char32_t cp;
    std::size_t len;
    bool valid;
  } cases[] = {
      {"ascii", "A", U'A', 1, true},
      {"two bytes", "\xC3\xA9", 0xE9, 2, true},
      {"three bytes", "\xE2\x82\xAC", 0x20AC, 3, true},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"highest code point", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"continuation byte alone", "\x80", 0xFFFD, 1, false},
      {"overlong slash", "\xC0\xAF", 0xFFFD, 1, false},
      {"overlong three bytes", "\xE0\x80\xAF", 0xFFFD, 1, false},
      {"surrogate", "\xED\xA0\x80", 0xFFFD, 1, false},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", 0xFFFD, 1, false},
      {"cut short", "\xE2\x82", 0xFFFD, 1, false},
      {"bad continuation", "\xE2\x41\x41", 0xFFFD, 1, false},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", 0xFFFD, 1, false},
  };
  // Decoding at offset 0 gives the code point, the bytes consumed and a validity flag. Every
  // invalid case (overlong, surrogate, above U+10FFFF, cut short, bad continuation, five-byte
  // lead) consumes exactly one byte and yields U+FFFD, so a caller resumes at the next byte.
  for (const auto& c : cases) {
    util::utf8::Rune r = util::utf8::Decode(c.text, 0);
    EXPECT_EQ(r.cp, c.cp) << c.name;
    EXPECT_EQ(r.len, c.len) << c.name;
    EXPECT_EQ(r.valid, c.valid) << c.name;
  }
  // An offset equal to the text length consumes nothing, which tells a caller the text has ended.
  EXPECT_EQ(util::utf8::Decode("A", 1).len, 0u);  // at the end: nothing to take
}

TEST(Utf8Test, ValidSanitizeCount) {
  EXPECT_TRUE(util::utf8::Valid(""));
  EXPECT_TRUE(util::utf8::Valid("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  EXPECT_FALSE(util::utf8::Valid("ab\xFF"));
  // Each invalid step becomes the three bytes of U+FFFD. "\xE2\x82" gives two replacements,
  // because the lead byte fails alone and then the lone continuation byte fails too.
  EXPECT_EQ(util::utf8::Sanitize("a\xFF\xC3\xA9\xE2\x82"), "a\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD");
  // Invalid bytes count as one rune each: h, é, \xFF and ! make 4.
  EXPECT_EQ(util::utf8::Count("h\xC3\xA9\xFF!"), 4u);
  EXPECT_EQ(util::utf8::Count(""), 0u);
}

TEST(PercentDecodeTest, Table) {
  struct {
    const char* in;
    util::PercentMode mode;
    bool ok;
    const char* want;  // the decoded text, or the malformed escape
  } cases[] = {
      {"plain", util::PercentMode::kPlain, true, "plain"},
      {"%3C%26%3e", util::PercentMode::kPlain, true, "<&>"},
      {"a+b", util::PercentMode::kPlain, true, "a+b"},
      {"a+b%2B", util::PercentMode::kForm, true, "a b+"},
      {"end%41", util::PercentMode::kPlain, true, "endA"},
      {"%zz", util::PercentMode::kPlain, false, "%zz"},
      {"ab%4", util::PercentMode::kForm, false, "%4"},
      {"ab%", util::PercentMode::kPlain, false, "%"},
      {"%4g%41", util::PercentMode::kPlain, false, "%4g"},
  };
  for (const auto& c : cases) {
    std::string out;
    std::string bad;
    // On failure the malformed escape goes into bad: the percent sign plus up to two following
    // characters. Only the first one is kept, as "%4g%41" shows. Only kForm turns '+' into a
    // space.
    EXPECT_EQ(util::PercentDecode(c.in, &out, c.mode, &bad), c.ok) << c.in;
    EXPECT_EQ(c.ok ? out : bad, c.want) << c.in;
  }
  std::string out;
  // The mode and bad-escape arguments are left out here. %00 decodes to a NUL byte kept inside the
  // string, giving length 2.
  ASSERT_TRUE(util::PercentDecode("%00x", &out));
  EXPECT_EQ(out, std::string("\0x", 2));
}

TEST(PercentEncodeTest, Table) {
  struct {
    const char* in;
    util::PercentMode mode;
    const char* want;
  } cases[] = {
      {"AZaz09-._~", util::PercentMode::kPlain, "AZaz09-._~"},
      {"a/b c", util::PercentMode::kPlain, "a%2Fb%20c"},
      {"a/b c", util::PercentMode::kForm, "a%2Fb+c"},
      {"+%&=?#", util::PercentMode::kForm, "%2B%25%26%3D%3F%23"},
      {"caf\xC3\xA9", util::PercentMode::kPlain, "caf%C3%A9"},
      {"", util::PercentMode::kForm, ""},
  };
  // Unreserved characters pass through. kForm writes a space as '+' and therefore must escape a
  // literal '+' as %2B.
  for (const auto& c : cases) EXPECT_EQ(util::PercentEncode(c.in, c.mode), c.want) << c.in;
  EXPECT_EQ(util::PercentEncode(std::string("\0\x7f\xff", 3)), "%00%7F%FF");
  // What the encoder writes, the decoder reads back.
  const std::string all = [] {
    std::string s;
    for (int c = 0; c < 256; ++c) s.push_back(static_cast<char>(c));
    return s;
  }();
  // All 256 byte values encoded and then decoded in the same mode must come back unchanged.
  for (util::PercentMode mode : {util::PercentMode::kPlain, util::PercentMode::kForm}) {
    std::string back;
    ASSERT_TRUE(util::PercentDecode(util::PercentEncode(all, mode), &back, mode));
    EXPECT_EQ(back, all);
  }
}

TEST(ParseQueryTest, FormRules) {
  util::QueryValues q;
  // Both '&' and ';' separate pairs here. A repeated key collects its values in order, an empty
  // pair is skipped, and a key with no '=' gets an empty value.
  ASSERT_FALSE(util::ParseQuery("a=1&b=x+y;a=2&&c&d=%3C%26%3E", &q));
  EXPECT_EQ(q["a"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(q["b"], std::vector<std::string>{"x y"});
  EXPECT_EQ(q["c"], std::vector<std::string>{""});
  EXPECT_EQ(q["d"], std::vector<std::string>{"<&>"});
  EXPECT_EQ(q.count("missing"), 0u);
  util::QueryValues bad;
  util::Error e = util::ParseQuery("a=%zz&b=1", &bad);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "malformed escape \"%zz\" in query");
}

TEST(ParseQueryTest, SeparatorsAndMalformedPairs) {
  struct {
    const char* name;
    const char* raw;
    std::string_view separators;
    util::QueryValues want;
    const char* error;  // "" for none
  } cases[] = {
      {"form: ';' separates", "a=1;b=2", util::kFormQuerySeparators, {{"a", {"1"}}, {"b", {"2"}}}, ""},
      {"URL: ';' is part of the value", "a=1;b=2", util::kUrlQuerySeparators, {{"a", {"1;b=2"}}}, ""},
      {"URL: '&' separates", "full&json=1&a=b+c", util::kUrlQuerySeparators,
       {{"full", {""}}, {"json", {"1"}}, {"a", {"b c"}}}, ""},
      {"an escaped separator", "a=1%262", util::kFormQuerySeparators, {{"a", {"1&2"}}}, ""},
      {"'=' in a value", "a=b=c", util::kFormQuerySeparators, {{"a", {"b=c"}}}, ""},
      {"empty pairs", "&&a=1&", util::kUrlQuerySeparators, {{"a", {"1"}}}, ""},
      {"bad key dropped, first error kept", "%g=1&b=%4&c=3", util::kUrlQuerySeparators, {{"c", {"3"}}},
       "malformed escape \"%g\" in query"},
      {"empty", "", util::kFormQuerySeparators, {}, ""},
  };
  for (const auto& c : cases) {
    util::QueryValues got;
    // A pair with a bad escape in its key or value is dropped while later pairs are still parsed,
    // and only the first error is returned. kUrlQuerySeparators splits on '&' alone, and only the
    // first '=' of a pair splits key from value.
    util::Error e = util::ParseQuery(c.raw, &got, c.separators);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(e ? e.Message() : "", c.error) << c.name;
  }
}

TEST(Base64Test, RoundTripAndKnownText) {
  EXPECT_EQ(util::Base64Encode("user:pw"), "dXNlcjpwdw==");
  // Lengths 0 to 4 cover every padding case, and the last string adds an embedded NUL and a 0xFF
  // byte.
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("a:b\0c\xff", 6)}) {
    std::string out;
    ASSERT_FALSE(util::Base64Decode(util::Base64Encode(s), &out)) << s;
    EXPECT_EQ(out, s);
  }
}

TEST(Base64Test, StrictDecodingRefuses) {
  struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"dXNlcjpwdw", "invalid base64 data at byte 8"},
      {"dXNl*jpw", "invalid base64 data at byte 4"},
      {"dX==cjpw", "invalid base64 data at byte 2"},
      {"=AAA", "invalid base64 data at byte 0"},
      {"AA=A", "invalid base64 data at byte 2"},
      {"A===", "invalid base64 data at byte 1"},
      {" QUJD", "invalid base64 data at byte 4"},
      {"QUJD    ", "invalid base64 data at byte 4"},
      {"QU\nD", "invalid base64 data at byte 2"},
  };
  for (const auto& c : cases) {
    std::string out = "kept?";
    // Decoding is strict: it requires padding and refuses whitespace or '=' inside the data. Any
    // failure leaves out empty, so "kept?" must not survive. For "dXNlcjpwdw" the error is at byte
    // 8, the start of the unpadded final group.
    util::Error e = util::Base64Decode(c.text, &out);
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e.Message(), c.error) << c.text;
    EXPECT_EQ(out, "") << c.text;
  }
}

}  // namespace
