/*
 * Exercises util::json, whose encoder and decoder are driven by each record's static Fields(s, v)
 * template; each v call pairs a key with a member and optional flags such as kOmitEmpty,
 * kArrayIfEmpty and kNullIfNotFinite. ToJson and Encode write keys in the order Fields lists them,
 * and Decode matches keys without regard to case, leaving missing or null fields untouched. List
 * and Map remember whether an empty container was made, Raw keeps a value's compact text, and
 * Document with Node gives a read-only view of a parsed tree. The error wording is pinned too,
 * because callers log it.
 */
#include "util/json.h"

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using util::json::Decode;
using util::json::Encode;
using util::json::ToJson;

// A nested record; kOmitEmpty drops N when it is zero, so Inner{"k", 0} encodes as just its key.
struct Inner {
  std::string Key;
  std::uint64_t N = 0;
  // The order of the v calls is the order of the keys in the output, as the expected texts below
  // show.
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("key", s.Key);
    v("n", s.N, util::json::kOmitEmpty);
  }
};

// Outer's Fields calls this list first, so name and ts lead Outer's output.
struct Base {
  std::string Name;
  std::uint64_t Ts = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("ts", s.Ts, util::json::kOmitEmpty);
  }
};

struct Outer : Base {
  std::int64_t Signed = 0;
  double D = 0;
  bool B = false;
  std::vector<std::string> List;
  std::vector<Inner> Items;
  std::map<std::string, double> Map;
  std::optional<Inner> Opt;
  std::vector<int> Always;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    // The base's keys are visited first, which puts name and ts ahead of Outer's own members.
    Base::Fields(s, v);
    v("signed", s.Signed);
    v("d", s.D);
    v("b", s.B);
    v("list", s.List);
    v("items", s.Items, util::json::kOmitEmpty);
    v("map", s.Map, util::json::kOmitEmpty);
    v("opt", s.Opt, util::json::kOmitEmpty);
    // kArrayIfEmpty writes an empty vector as [], where an unflagged one such as list writes null.
    v("always", s.Always, util::json::kArrayIfEmpty);
  }
};

// A record with no fields encodes as {}, with or without indent.
struct Empty {
  template <class S, class V>
  static void Fields(S&, V&) {}
};

// Both members carry kArrayIfEmpty, so the indent test can show that an empty array stays [] on
// one line.
struct Status {
  std::vector<int> Down, Breach;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("down", s.Down, util::json::kArrayIfEmpty);
    v("breach", s.Breach, util::json::kArrayIfEmpty);
  }
};

// Raw takes a value's text as parsed and writes it back without decoding it; an unset Raw writes
// null.
struct Holder {
  util::json::Raw Data;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("data", s.Data);
  }
};

TEST(JsonEncode, FieldOrderOmitEmptyNullAndEmbedding) {
  Outer o;
  // In a default Outer, kOmitEmpty drops ts, items, map and opt, while list, an empty vector
  // without a flag, becomes null.
  EXPECT_EQ(ToJson(o), R"({"name":"","signed":0,"d":0,"b":false,"list":null,"always":[]})");

  o.Name = "web";
  o.Ts = 7;
  o.Signed = -3;
  o.D = 2.5;
  o.B = true;
  o.List = {"a", "b"};
  o.Items = {{"k", 0}, {"q", 4}};
  o.Map = {{"warnub", 3}, {"critub", 5}};
  o.Opt = Inner{"x", 1};
  o.Always = {1};
  // The map's keys come out as critub before warnub because std::map sorts them, and the first
  // item loses n because it is zero.
  EXPECT_EQ(ToJson(o),
            R"({"name":"web","ts":7,"signed":-3,"d":2.5,"b":true,"list":["a","b"],)"
            R"("items":[{"key":"k"},{"key":"q","n":4}],"map":{"critub":5,"warnub":3},)"
            R"("opt":{"key":"x","n":1},"always":[1]})");
  EXPECT_EQ(ToJson(Empty{}), "{}");
}

TEST(JsonEncode, EmptyListsAsArraysOption) {
  std::vector<std::string> none;
  EXPECT_EQ(ToJson(none), "null");
  // empty_lists_as_arrays writes every empty list as [], as though each field had kArrayIfEmpty.
  EXPECT_EQ(ToJson(none, {.empty_lists_as_arrays = true}), "[]");
  Outer o;
  EXPECT_EQ(ToJson(o, {.empty_lists_as_arrays = true}),
            R"({"name":"","signed":0,"d":0,"b":false,"list":[],"always":[]})");
}

// List wraps a vector and adds a made mark, which decides between [] and null when the list is
// empty.
struct Lists {
  util::json::List<std::string> Names;
  util::json::List<Inner> Items;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("names", s.Names);
    v("items", s.Items, util::json::kOmitEmpty);
  }
};

// A List read from [] or marked as made is written [], one never filled null;
// omitempty still leaves out every empty list.
TEST(JsonList, EmptyListsKeepWhetherTheyWereMade) {
  // In each row, the input goes to Decode and the want is its re-encoding: "NAMES":[] matches
  // names despite the case and yields a made list, while "items":[] is still dropped by kOmitEmpty
  // even though it was made.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({})", R"({"names":null})"},
      {R"({"names":null})", R"({"names":null})"},
      {R"({"NAMES":[]})", R"({"names":[]})"},
      {R"({"names":["a"],"items":[]})", R"({"names":["a"]})"},
      {R"({"names":[],"items":[{"key":"k"}]})", R"({"names":[],"items":[{"key":"k"}]})"},
  };
  for (const Case& c : cases) {
    Lists l;
    ASSERT_FALSE(Decode(c.in, &l)) << c.in;
    EXPECT_EQ(ToJson(l), c.want) << c.in;
    // The copy must carry the mark too, or it would write null where the original writes [].
    Lists copy = l;
    EXPECT_EQ(ToJson(copy), c.want) << "copy of " << c.in;
  }
}

TEST(JsonList, MadeResetAndPlainVectors) {
  Lists l;
  // MarkMade alone, with no elements added, turns the empty output from null into [], and Reset
  // turns it back.
  l.Names.MarkMade();
  EXPECT_EQ(ToJson(l), R"({"names":[]})");
  l.Names.Reset();
  EXPECT_EQ(ToJson(l), R"({"names":null})");
  EXPECT_EQ(ToJson(util::json::List<int>::Made()), "[]");
  EXPECT_EQ(ToJson(util::json::List<int>{}), "null");

  // A List stands wherever a std::vector is taken, and takes one in.
  std::vector<std::string> plain = {"x", "y"};
  l.Names = plain;
  const std::vector<std::string>& view = l.Names;
  EXPECT_EQ(view, plain);
  EXPECT_EQ(l.Names, plain);
  // Assigning a plain vector, even an empty one, clears the mark, so the field writes null again.
  l.Names = std::vector<std::string>{};
  EXPECT_EQ(ToJson(l), R"({"names":null})");
  util::json::List<std::string> made = util::json::List<std::string>::Made();
  EXPECT_EQ(made, util::json::List<std::string>{}) << "equality ignores the mark";
}

// Map carries the same made mark over a string-keyed map; unlike List, an empty unflagged Map
// writes {} rather than null, as the always field shows.
struct Bounds {
  util::json::Map<double> Limits;
  util::json::Map<double> Always;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("limits", s.Limits, util::json::kOmitEmpty);
    v("always", s.Always);
  }
};

// A Map read from {} knows it was given; what is written does not change.
TEST(JsonMap, EmptyMapsKeepWhetherTheyWereGiven) {
  // limitsMade says whether Decode saw an object for limits; null or a missing key leaves the map
  // unmade, and the written text never shows the difference, since kOmitEmpty drops an empty
  // limits either way.
  struct Case {
    const char* in;
    bool limitsMade;
    const char* want;
  } cases[] = {
      {R"({})", false, R"({"always":{}})"},
      {R"({"limits":null})", false, R"({"always":{}})"},
      {R"({"LIMITS":{}})", true, R"({"always":{}})"},
      {R"({"limits":{"b":2,"a":1}})", true, R"({"limits":{"a":1,"b":2},"always":{}})"},
  };
  for (const Case& c : cases) {
    Bounds b;
    ASSERT_FALSE(Decode(c.in, &b)) << c.in;
    EXPECT_EQ(b.Limits.IsMade(), c.limitsMade) << c.in;
    Bounds copy = b;
    EXPECT_EQ(copy.Limits.IsMade(), c.limitsMade) << "copy of " << c.in;
    EXPECT_EQ(ToJson(b), c.want) << c.in;
  }
  Bounds b;
  b.Limits.MarkMade();
  EXPECT_TRUE(b.Limits.IsMade());
  EXPECT_EQ(b.Limits, util::json::Map<double>{}) << "equality ignores the mark";
  b.Limits = std::map<std::string, double>{};
  EXPECT_FALSE(b.Limits.IsMade()) << "a plain map assigned drops the mark";
  Bounds bad;
  // A value of the wrong type fails the decode and does not set the mark.
  EXPECT_TRUE(Decode(R"({"limits":[1]})", &bad));
  EXPECT_FALSE(bad.Limits.IsMade());
}

// Each double is encoded, compared with its shortest expected text and decoded back to the
// identical value; plain notation holds from 0.000001 up to 1e20, and exponent form is used
// outside that range, for example at 1e21 and 1e-7.
TEST(JsonEncode, Numbers) {
  struct Case {
    double d;
    const char* want;
  } cases[] = {
      {1, "1"},           {2.0, "2"},           {2.5, "2.5"},          {-0.25, "-0.25"},
      {0.1, "0.1"},       {1e20, "100000000000000000000"}, {1e21, "1e+21"}, {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"}, {1e-7, "1e-7"},  {1.25e-10, "1.25e-10"}, {123456789.125, "123456789.125"},
      {0, "0"},
      // Above 2^53 too: the shortest digits, not the full binary expansion.
      {1.2345678901234568e20, "123456789012345680000"}, {-1.2345678901234568e20, "-123456789012345680000"},
      {9007199254740993.0, "9007199254740992"}, {1152921504606846976.0, "1152921504606847000"},
      {1.7976931348623157e308, "1.7976931348623157e+308"}, {5e-324, "5e-324"},
  };
  for (const Case& c : cases) {
    std::string got;
    ASSERT_FALSE(Encode(c.d, &got)) << c.want;
    EXPECT_EQ(got, c.want) << c.want;
    double back = 0;
    ASSERT_FALSE(Decode(got, &back)) << c.want;
    EXPECT_EQ(back, c.d) << c.want;
  }
  // Negative zero keeps its sign, written and read back.
  EXPECT_EQ(ToJson(-0.0), "-0");
  EXPECT_EQ(util::json::FormatNumber(-0.0), "-0");
  Outer neg;
  // The same -0 becomes 0 in the integer field while the double keeps its sign bit; name gets the
  // string "-0", which shows that strings are left as given.
  ASSERT_FALSE(Decode(R"({"d":-0,"signed":-0,"name":"-0"})", &neg));
  EXPECT_TRUE(std::signbit(neg.D));
  EXPECT_EQ(neg.Signed, 0);
  EXPECT_EQ(neg.Name, "-0");
  EXPECT_NE(ToJson(neg).find(R"("d":-0)"), std::string::npos) << ToJson(neg);
  std::vector<double> list;
  ASSERT_FALSE(Decode("[-0,-0.5,-0e0,0]", &list));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_TRUE(std::signbit(list[0]));
  EXPECT_EQ(list[1], -0.5);
  EXPECT_FALSE(std::signbit(list[3]));
  // Integers are written from their own type, so the 64-bit extremes print every digit, which a
  // double could not hold.
  EXPECT_EQ(ToJson(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(ToJson(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
}

// Encode refuses NaN and infinities with an error and leaves the output string as it was; ToJson,
// which returns only text, writes such a field as null instead.
TEST(JsonEncode, NonFiniteNumbersFail) {
  std::string out = "unchanged";
  util::Error e = Encode(std::nan(""), &out);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "json: unsupported value: NaN");
  EXPECT_EQ(out, "unchanged");
  Outer o;
  o.D = std::numeric_limits<double>::infinity();
  e = Encode(o, &out);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "json: unsupported value: +Inf");
  EXPECT_NE(ToJson(o).find(R"("d":null)"), std::string::npos);
}

// A record whose numbers may be anything a sample holds.
struct NonFinite {
  double Value = 0;
  double Threshold = 0;
  double Plain = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    // kNullIfNotFinite writes null for NaN or an infinity and reads null back as NaN; the
    // threshold row shows that a non-finite value is not empty, so kOmitEmpty still writes its
    // null.
    v("value", s.Value, util::json::kNullIfNotFinite);
    v("threshold", s.Threshold, util::json::kNullIfNotFinite | util::json::kOmitEmpty);
    v("plain", s.Plain);
  }
};

// Fields marked kNullIfNotFinite carry NaN and infinities as null, written
// without an error and read back as NaN; an unmarked field still fails.
TEST(JsonEncode, FieldsMarkedNullIfNotFinite) {
  struct Case {
    double value;
    const char* want;
  } cases[] = {
      {std::numeric_limits<double>::infinity(), R"({"value":null,"threshold":null,"plain":1})"},
      {-std::numeric_limits<double>::infinity(), R"({"value":null,"threshold":null,"plain":1})"},
      {std::nan(""), R"({"value":null,"threshold":null,"plain":1})"},
      {2.5, R"({"value":2.5,"threshold":2.5,"plain":1})"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_FALSE(Encode(NonFinite{c.value, c.value, 1}, &out)) << c.value;
    EXPECT_EQ(out, c.want) << c.value;
    // Starting every field at 7 shows which ones the decode overwrites.
    NonFinite back{7, 7, 7};
    ASSERT_FALSE(Decode(out, &back)) << out;
    // Non-finite values do not come back as themselves: null always reads as NaN, so +Inf and -Inf
    // are lost in the round trip.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(back.Value, c.value) << out;
    } else {
      EXPECT_TRUE(std::isnan(back.Value)) << out;
      EXPECT_TRUE(std::isnan(back.Threshold)) << out;
    }
    EXPECT_EQ(back.Plain, 1) << out;
  }
  NonFinite missing{7, 7, 7};
  // A missing key for value, and null for the unmarked plain field, both leave the 7s in place.
  ASSERT_FALSE(Decode(R"({"plain":null})", &missing));
  EXPECT_EQ(missing.Value, 7) << "a missing key still leaves the field";
  EXPECT_EQ(missing.Plain, 7) << "null leaves an unmarked field";
  std::string out = "unchanged";
  EXPECT_TRUE(Encode(NonFinite{1, 1, std::numeric_limits<double>::infinity()}, &out)) << "an unmarked field fails";
  EXPECT_EQ(out, "unchanged");
}

TEST(JsonEncode, StringEscapes) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xC2\xB0""C", "\"\xC2\xB0""C\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},         // overlong form
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"cut\xE2\x82", R"("cut\ufffd\ufffd")"},    // truncated sequence
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const Case& c : cases) EXPECT_EQ(ToJson(c.in), c.want) << c.want;
}

TEST(JsonEncode, Indent) {
  // With indent on, each member goes on its own line with two spaces per level, but an empty array
  // or object stays on one line as [] or {}.
  EXPECT_EQ(ToJson(Status{}, {.indent = true}), "{\n  \"down\": [],\n  \"breach\": []\n}");
  EXPECT_EQ(ToJson(Status{{1, 2}, {}}, {.indent = true}),
            "{\n  \"down\": [\n    1,\n    2\n  ],\n  \"breach\": []\n}");
  EXPECT_EQ(ToJson(Empty{}, {.indent = true}), "{}");
}

TEST(JsonDecode, KeysMatchWithoutCaseAndUnknownKeysAreIgnored) {
  Outer o;
  // Keys such as NAME, SIGNED and List match their fields despite the case, the unknown key is
  // skipped along with its nested value, and 1e2 is accepted for a double.
  ASSERT_FALSE(Decode(R"({"NAME":"a","Ts":5,"SIGNED":-9,"d":1e2,"B":true,"List":["x"],)"
                      R"("items":[{"KEY":"k","n":2}],"Map":{"CritUB":1.5},"opt":{"key":"o"},"unknown":{"deep":[1,2]}})",
                      &o));
  EXPECT_EQ(o.Name, "a");
  EXPECT_EQ(o.Ts, 5u);
  EXPECT_EQ(o.Signed, -9);
  EXPECT_EQ(o.D, 100);
  EXPECT_TRUE(o.B);
  EXPECT_EQ(o.List, std::vector<std::string>{"x"});
  ASSERT_EQ(o.Items.size(), 1u);
  EXPECT_EQ(o.Items[0].Key, "k");
  EXPECT_EQ(o.Items[0].N, 2u);
  // Map keys are data, kept as written.
  EXPECT_EQ(o.Map.count("CritUB"), 1u);
  ASSERT_TRUE(o.Opt);
  EXPECT_EQ(o.Opt->Key, "o");
}

// Case folding covers the two non-ASCII letters that fold to ASCII ones, and
// nothing else outside ASCII.
TEST(JsonDecode, KeysFoldTheLongSAndTheKelvinSign) {
  Inner in;
  ASSERT_FALSE(Decode("{\"\xE2\x84\xAA\x45y\":\"kelvin\",\"n\":1}", &in));
  EXPECT_EQ(in.Key, "kelvin");
  Base b;
  ASSERT_FALSE(Decode("{\"name\":\"a\",\"t\xC5\xBF\":4}", &b));
  EXPECT_EQ(b.Ts, 4u);
  Base other;
  // None of these keys reaches name: a key with other non-ASCII bytes, a longer key and a shorter
  // one all leave Name empty.
  ASSERT_FALSE(Decode("{\"n\xC3\xA4me\":\"x\",\"names\":\"y\",\"nam\":\"z\"}", &other));
  EXPECT_EQ(other.Name, "");
}

TEST(JsonDecode, LastMatchingKeyWins) {
  Base b;
  // Both keys match Name and are applied in document order, so the later one overwrites the first.
  ASSERT_FALSE(Decode(R"({"name":"first","Name":"second"})", &b));
  EXPECT_EQ(b.Name, "second");
}

TEST(JsonDecode, MissingKeysAndNullLeaveFields) {
  Outer o;
  o.Name = "keep";
  o.Ts = 3;
  o.List = {"kept"};
  // null leaves a field's value as it was, and a document that is just null succeeds and changes
  // nothing.
  ASSERT_FALSE(Decode(R"({"name":null,"list":null})", &o));
  EXPECT_EQ(o.Name, "keep");
  EXPECT_EQ(o.Ts, 3u);
  EXPECT_EQ(o.List, std::vector<std::string>{"kept"});
  ASSERT_FALSE(Decode("null", &o));
  EXPECT_EQ(o.Name, "keep");
}

// Unsigned fields reject negatives, fractions, even 1.0 and 1e3, values past 2^64-1 and quoted
// numbers, and the signed field rejects 2^63. Strings, bools, lists, maps and optionals reject the
// wrong JSON type, and a top-level array cannot fill a record. Every such error starts with "json:
// ".
TEST(JsonDecode, StrictTypes) {
  struct Case {
    const char* in;
  } bad[] = {
      {R"({"ts":-1})"},
      {R"({"ts":1.5})"},
      {R"({"ts":1.0})"},
      {R"({"ts":1e3})"},
      {R"({"ts":18446744073709551616})"},
      {R"({"ts":"5"})"},
      {R"({"signed":9223372036854775808})"},
      {R"({"name":5})"},
      {R"({"b":1})"},
      {R"({"d":"1"})"},
      {R"({"list":"a"})"},
      {R"({"list":[1]})"},
      {R"({"items":{}})"},
      {R"({"map":[]})"},
      {R"({"opt":7})"},
      {R"([])"},
  };
  for (const Case& c : bad) {
    Outer o;
    util::Error e = Decode(c.in, &o);
    EXPECT_TRUE(e) << c.in;
    EXPECT_EQ(e.Message().rfind("json: ", 0), 0u) << c.in << ": " << e.Message();
  }
  // A type error does not stop the other fields from being filled.
  Outer o;
  EXPECT_TRUE(Decode(R"({"ts":-1,"name":"still"})", &o));
  EXPECT_EQ(o.Name, "still");
  // The largest values fit.
  ASSERT_FALSE(Decode(R"({"ts":18446744073709551615,"signed":-9223372036854775808})", &o));
  EXPECT_EQ(o.Ts, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(o.Signed, std::numeric_limits<std::int64_t>::min());
}

TEST(JsonDecode, TypeErrorsQuoteOnlyNumbersReadAsNumbers) {
  // Logged by its callers: a number sent where a text belongs may be a password.
  Outer o;
  util::Error e = Decode(R"({"name":271828182})", &o);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), R"(json: cannot unmarshal number into string field "name")");
  e = Decode(R"({"list":[314159265]})", &o);
  ASSERT_TRUE(e);
  // Inside a list, too, the offending number is left out of the message.
  EXPECT_EQ(e.Message().find("314159265"), std::string::npos) << e.Message();
  // Out of range for its number: the number says why.
  e = Decode(R"({"ts":-1})", &o);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("number -1"), std::string::npos) << e.Message();
}

TEST(JsonDecode, SyntaxErrorsLeaveTheRecordUnchanged) {
  const char* bad[] = {"", " ", "{", R"({"name":"a",})", R"({"name":"a"} x)", "{'name':'a'}", "nul", R"({"name":"\x"})"};
  for (const char* in : bad) {
    Base b;
    b.Name = "orig";
    // A syntax error anywhere, even after a complete object or inside an escape, fails the whole
    // decode with nothing filled, unlike a type error, which lets the other fields be set.
    EXPECT_TRUE(Decode(in, &b)) << in;
    EXPECT_EQ(b.Name, "orig") << in;
  }
}

TEST(JsonDecode, SyntaxErrorsDoNotQuoteTheDocument) {
  // The error is logged by its callers: a secret of a broken document must not show in it.
  for (const char* in : {R"({"pass":"s3cret-value)", R"({"pass":"s3cret-value"x})", R"({"pass":s3cret-value})"}) {
    Base b;
    util::Error e = Decode(in, &b);
    ASSERT_TRUE(e) << in;
    EXPECT_EQ(e.Message().find("s3cret"), std::string::npos) << e.Message();
    // The message gives only a line and a column, which is enough to find the fault without
    // quoting any text.
    EXPECT_EQ(e.Message().rfind("json: parse error at line 1, column ", 0), 0u) << e.Message();
  }
}

TEST(JsonDecode, InvalidUtf8IsReplaced) {
  Base b;
  ASSERT_FALSE(Decode("{\"name\":\"a\xff" "b\"}", &b));
  // Invalid UTF-8 inside a string is replaced by the bytes of U+FFFD rather than failing the
  // decode.
  EXPECT_EQ(b.Name, "a\xEF\xBF\xBD" "b");
}

// Nesting beyond the layer's limit is a decoding error, whatever the record
// (a 100 KB body of brackets once overflowed a connection thread's stack).
TEST(JsonDecode, NestingDeeperThanTheLimitIsRefused) {
  // nested(3, "[", "]") gives [[[1]]]; placed as x's value inside the outer object, a depth of
  // kMaxDepth-1 plus that object reaches exactly kMaxDepth levels, which is accepted, and one more
  // is refused.
  auto nested = [](std::size_t depth, const char* open, const char* close) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open;
    s += "1";
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  struct {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"arrays at the limit", R"({"name":"n","x":)" + nested(util::json::kMaxDepth - 1, "[", "]") + "}", true},
      {"objects at the limit", R"({"name":"n","x":)" + nested(util::json::kMaxDepth - 1, R"({"a":)", "}") + "}", true},
      {"brackets inside texts", R"({"name":"[[[[{{{{\"[[[[","x":1})", true},
      {"arrays one past", R"({"name":"n","x":)" + nested(util::json::kMaxDepth, "[", "]") + "}", false},
      {"50,000 arrays and a member after",
       R"({"x":)" + std::string(50000, '[') + std::string(50000, ']') + R"(,"name":"n"})", false},
      {"50,000 objects unclosed", nested(50000, R"({"a":)", ""), false},
  };
  for (const auto& c : cases) {
    Base b;
    util::Error e = Decode(c.text, &b);
    EXPECT_EQ(!e, c.ok) << c.name << ": " << e.Message();
    if (!c.ok) {
      // Depth is checked before syntax: the unclosed case gets the nesting message, not a parse
      // error.
      EXPECT_EQ(e.Message(), "json: nesting deeper than " + std::to_string(util::json::kMaxDepth) + " levels")
          << c.name;
      // A refused document fills nothing, even a name member that comes after the deep part or
      // before it.
      EXPECT_EQ(b.Name, "") << c.name;
    }
  }
}

// The same on a thread of its own, as on a connection thread.
TEST(JsonDecode, DeepNestingOnAThreadDoesNotCrash) {
  // The same 50,000-deep input is decoded on a new thread, and the test passes only if Decode
  // returns an error there instead of crashing.
  std::string deep = R"({"x":)" + std::string(50000, '[') + std::string(50000, ']') + R"(,"name":"n"})";
  util::Error e;
  std::thread([&] {
    Base b;
    e = Decode(deep, &b);
  }).join();
  EXPECT_TRUE(e);
}

// Object builds a record on the fly: Add appends a key with a value and optional flags, returns
// the Object for chaining, keeps insertion order, and treats values by the same rules as record
// fields.
TEST(JsonEncode, AdHocObject) {
  using util::json::Object;
  EXPECT_EQ(ToJson(Object().Add("error", "bad input")), R"({"error":"bad input"})");
  EXPECT_EQ(ToJson(Object().Add("exists", true)), R"({"exists":true})");
  EXPECT_EQ(ToJson(Object()), "{}");
  Object o;
  // The empty string carries kOmitEmpty, so none never appears in the output.
  o.Add("dashExists", false).Add("dashId", std::uint64_t{7}).Add("none", std::string(), util::json::kOmitEmpty);
  o.Add("list", std::vector<int>{}).Add("arr", std::vector<int>{}, util::json::kArrayIfEmpty).Add("rec", Inner{"k", 1});
  EXPECT_EQ(ToJson(o), R"({"dashExists":false,"dashId":7,"list":null,"arr":[],"rec":{"key":"k","n":1}})");
  EXPECT_EQ(ToJson(Object().Add("min", 1.5).Add("nested", Object().Add("a", "<")), {.indent = true}),
            "{\n  \"min\": 1.5,\n  \"nested\": {\n    \"a\": \"\\u003c\"\n  }\n}");
  std::string out;
  // A NaN value in an Object fails Encode just as a record field does.
  EXPECT_TRUE(Encode(Object().Add("v", std::nan("")), &out));
}

// Document owns a parsed tree, and a Node is a view into it; a lookup that finds nothing gives a
// Node whose Exists is false rather than an error.
TEST(JsonDocument, NodesLookIntoTheParsedDocument) {
  util::json::Document doc;
  EXPECT_TRUE(doc.Root().IsNull()) << "an empty document holds null";
  ASSERT_FALSE(util::json::Parse(R"({"b":1.5,"List":[true,"x",null,{}],"a":{"k":-0}})", &doc));
  // The failing parse follows a good one, so the check below shows that the earlier tree survives.
  EXPECT_TRUE(util::json::Parse("{broken", &doc));
  const util::json::Node root = doc.Root();
  ASSERT_TRUE(root.IsObject()) << "a failed parse leaves the document as it was";
  ASSERT_EQ(root.Size(), 3u);
  EXPECT_EQ(root.KeyAt(0), "b") << "members in document order";
  EXPECT_EQ(root.KeyAt(1), "List");
  // Dump writes a node compactly, and it writes -0 as -0.0, unlike ToJson's -0.
  EXPECT_EQ(root.ValueAt(2).Dump(), R"({"k":-0.0})");
  const util::json::Node list = root.Find("List");
  struct Case {
    const char* name;
    util::json::Node node;
    const char* type;
    std::size_t size;
    std::string dump;
  };
  // Rows with an empty type are lookups that found nothing, giving Exists false, an empty
  // TypeName, Size 0 and an empty Dump; Find matches keys exactly, so a difference in case misses.
  const Case cases[] = {
      {"number", root.Find("b"), "number", 0, "1.5"},
      {"array", list, "array", 4, R"([true,"x",null,{}])"},
      {"bool", list.At(0), "boolean", 0, "true"},
      {"string", list.At(1), "string", 0, R"("x")"},
      {"null", list.At(2), "null", 0, "null"},
      {"empty object", list.At(3), "object", 0, "{}"},
      {"a key differing in case is not found", root.Find("list"), "", 0, ""},
      {"a key of no member", root.Find("c"), "", 0, ""},
      {"a key looked up in an array", list.Find("b"), "", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.node.Exists(), *c.type != '\0') << c.name;
    EXPECT_STREQ(c.node.TypeName(), c.type) << c.name;
    EXPECT_EQ(c.node.Size(), c.size) << c.name;
    EXPECT_EQ(c.node.Dump(), c.dump) << c.name;
  }
  EXPECT_EQ(root.Find("b").Number(), 1.5);
  // Number on a node that is not a number gives 0 rather than an error.
  EXPECT_EQ(list.At(1).Number(), 0) << "not a number";
  // KeysMatch compares without regard to case but still needs the whole key, so name does not
  // match names.
  EXPECT_TRUE(util::json::KeysMatch("Name", "nAME"));
  EXPECT_FALSE(util::json::KeysMatch("name", "names"));
}

// ParseFirst stops after the first complete value and ignores anything after it; on any error the
// document stays null.
TEST(JsonDocument, ParseFirstReadsOnlyTheFirstValue) {
  struct Case {
    const char* text;
    std::string root;  // empty: an error
  };
  const Case cases[] = {
      {R"({"a":1} trailing)", R"({"a":1})"},
      {"[1,2][3]", "[1,2]"},
      {" 7 ", "7"},
      {"", ""},
      {R"({"a":)", ""},
      {"nonsense", ""},
  };
  for (const Case& c : cases) {
    util::json::Document doc;
    const util::Error e = util::json::ParseFirst(c.text, &doc);
    if (c.root.empty()) {
      ASSERT_TRUE(e) << c.text;
      EXPECT_EQ(e.Message().rfind("json: ", 0), 0u) << e.Message();
      EXPECT_TRUE(doc.Root().IsNull()) << c.text;
    } else {
      ASSERT_FALSE(e) << c.text << ": " << e.Message();
      EXPECT_EQ(doc.Root().Dump(), c.root) << c.text;
    }
  }
}

TEST(JsonRoundTrip, RawText) {
  Holder h;
  ASSERT_FALSE(Decode(R"({"data": {"a": [1, 2]}})", &h));
  // Raw keeps the value's text with the whitespace removed, and ToJson writes that text back in
  // place unchanged.
  EXPECT_EQ(h.Data.text, R"({"a":[1,2]})");
  EXPECT_EQ(ToJson(h), R"({"data":{"a":[1,2]}})");
  EXPECT_EQ(ToJson(Holder{}), R"({"data":null})");
}

}  // namespace
