// The escaping of hostile values in every kind of place, with the exact text
// each must become; and how each kind of value (raw HTML, script values,
// records, numbers) is written in each place.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tmpl/tmpl.h"

namespace {

// Record type for the tests. Fields calls the visitor once per member with a JSON name. The
// expected script output {"name":...,"nwarn":3} shows that these names, in this order, are the
// keys a record gets when it is written as JSON.
struct Rec {
  std::string Name;
  std::uint64_t Warn = 0;
  // S is the record, possibly const, and V is a callable that takes a name and a member reference.
  // Because both are template parameters, the one function serves every visitor the library
  // passes.
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("nwarn", s.Warn);
  }
};

// Pairs a template name with its text. Every text holds exactly one {{.}} action, so a render
// shows how the dot is escaped in that single context and nowhere else.
struct Place {
  const char* name;
  const char* text;
};

// SetUp parses each entry as its own template under its name. HostileTextsInEveryPlace looks each
// name up with kGolden.at, which throws for an absent key, so a place added here needs a matching
// kGolden entry.
const Place kPlaces[] = {
    {"text", "<p>{{.}}</p>"},
    {"attr", "<p title=\"{{.}}\">"},
    {"sqattr", "<p title='{{.}}'>"},
    {"url", "<a href=\"{{.}}\">"},
    {"urlpath", "<a href=\"/source/{{.}}\">"},
    {"urlquery", "<a href=\"/find?q={{.}}\">"},
    {"script", "<script>var v = {{.}};</script>"},
    {"jsstr", "<script>var s = \"{{.}}\";</script>"},
    {"onclick", "<b onclick=\"f({{.}})\">"},
    {"onclickstr", "<b onclick=\"f('{{.}}')\">"},
    {"style", "<style>p { color: {{.}} }</style>"},
    {"styleattr", "<p style=\"color: {{.}}\">"},
    {"title", "<title>{{.}}</title>"},
};

// The hostile values, in the order of the expected outputs below.
const std::vector<std::string> kHostile = {
    "<img src=x onerror=alert(1)>", "\" onmouseover=", "javascript:alert(1)", "</script><script>",
    "a\u2028b",                     "a\xff" "b",
};

// Per place, six outputs in kHostile order. Note how "javascript:alert(1)" is handled: it becomes
// "#" in url, but after "/source/" only its parentheses are percent-encoded, because there it is
// no longer the start of the URL. Both style places refuse all six values with the marker
// ZrefusedZ.
const std::map<std::string, std::vector<std::string>> kGolden = {
    {"text", {"<p>&lt;img src=x onerror=alert(1)&gt;</p>",
       "<p>&#34; onmouseover=</p>",
       "<p>javascript:alert(1)</p>",
       "<p>&lt;/script&gt;&lt;script&gt;</p>",
       "<p>a\xe2""\x80""\xa8""b</p>",
       "<p>a\xef""\xbf""\xbd""b</p>"}},
    {"attr", {"<p title=\"&lt;img src=x onerror=alert(1)&gt;\">",
       "<p title=\"&#34; onmouseover=\">",
       "<p title=\"javascript:alert(1)\">",
       "<p title=\"&lt;/script&gt;&lt;script&gt;\">",
       "<p title=\"a\xe2""\x80""\xa8""b\">",
       "<p title=\"a\xef""\xbf""\xbd""b\">"}},
    {"sqattr", {"<p title='&lt;img src=x onerror=alert(1)&gt;'>",
       "<p title='&#34; onmouseover='>",
       "<p title='javascript:alert(1)'>",
       "<p title='&lt;/script&gt;&lt;script&gt;'>",
       "<p title='a\xe2""\x80""\xa8""b'>",
       "<p title='a\xef""\xbf""\xbd""b'>"}},
    {"url", {"<a href=\"%3Cimg%20src=x%20onerror=alert%281%29%3E\">",
       "<a href=\"%22%20onmouseover=\">",
       "<a href=\"#\">",
       "<a href=\"%3C/script%3E%3Cscript%3E\">",
       "<a href=\"a%E2%80%A8b\">",
       "<a href=\"a%FFb\">"}},
    {"urlpath", {"<a href=\"/source/%3Cimg%20src=x%20onerror=alert%281%29%3E\">",
       "<a href=\"/source/%22%20onmouseover=\">",
       "<a href=\"/source/javascript:alert%281%29\">",
       "<a href=\"/source/%3C/script%3E%3Cscript%3E\">",
       "<a href=\"/source/a%E2%80%A8b\">",
       "<a href=\"/source/a%FFb\">"}},
    {"urlquery", {"<a href=\"/find?q=%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E\">",
       "<a href=\"/find?q=%22%20onmouseover%3D\">",
       "<a href=\"/find?q=javascript%3Aalert%281%29\">",
       "<a href=\"/find?q=%3C%2Fscript%3E%3Cscript%3E\">",
       "<a href=\"/find?q=a%E2%80%A8b\">",
       "<a href=\"/find?q=a%FFb\">"}},
    {"script", {"<script>var v = \"\\u003cimg src=x onerror=alert(1)\\u003e\";</script>",
       "<script>var v = \"\\\" onmouseover=\";</script>",
       "<script>var v = \"javascript:alert(1)\";</script>",
       "<script>var v = \"\\u003c/script\\u003e\\u003cscript\\u003e\";</script>",
       "<script>var v = \"a\\u2028b\";</script>",
       "<script>var v = \"a\\ufffdb\";</script>"}},
    {"jsstr", {"<script>var s = \"\\u003cimg src=x onerror=alert(1)\\u003e\";</script>",
       "<script>var s = \"\\u0022 onmouseover=\";</script>",
       "<script>var s = \"javascript:alert(1)\";</script>",
       "<script>var s = \"\\u003c/script\\u003e\\u003cscript\\u003e\";</script>",
       "<script>var s = \"a\\u2028b\";</script>",
       "<script>var s = \"a\\ufffdb\";</script>"}},
    {"onclick", {"<b onclick=\"f(&#34;\\u003cimg src=x onerror=alert(1)\\u003e&#34;)\">",
       "<b onclick=\"f(&#34;\\&#34; onmouseover=&#34;)\">",
       "<b onclick=\"f(&#34;javascript:alert(1)&#34;)\">",
       "<b onclick=\"f(&#34;\\u003c/script\\u003e\\u003cscript\\u003e&#34;)\">",
       "<b onclick=\"f(&#34;a\\u2028b&#34;)\">",
       "<b onclick=\"f(&#34;a\\ufffdb&#34;)\">"}},
    {"onclickstr", {"<b onclick=\"f('\\u003cimg src=x onerror=alert(1)\\u003e')\">",
       "<b onclick=\"f('\\u0022 onmouseover=')\">",
       "<b onclick=\"f('javascript:alert(1)')\">",
       "<b onclick=\"f('\\u003c/script\\u003e\\u003cscript\\u003e')\">",
       "<b onclick=\"f('a\\u2028b')\">",
       "<b onclick=\"f('a\\ufffdb')\">"}},
    {"style", {"<style>p { color: ZrefusedZ }</style>",
       "<style>p { color: ZrefusedZ }</style>",
       "<style>p { color: ZrefusedZ }</style>",
       "<style>p { color: ZrefusedZ }</style>",
       "<style>p { color: ZrefusedZ }</style>",
       "<style>p { color: ZrefusedZ }</style>"}},
    {"styleattr", {"<p style=\"color: ZrefusedZ\">",
       "<p style=\"color: ZrefusedZ\">",
       "<p style=\"color: ZrefusedZ\">",
       "<p style=\"color: ZrefusedZ\">",
       "<p style=\"color: ZrefusedZ\">",
       "<p style=\"color: ZrefusedZ\">"}},
    {"title", {"<title>&lt;img src=x onerror=alert(1)&gt;</title>",
       "<title>&#34; onmouseover=</title>",
       "<title>javascript:alert(1)</title>",
       "<title>&lt;/script&gt;&lt;script&gt;</title>",
       "<title>a\xe2""\x80""\xa8""b</title>",
       "<title>a\xef""\xbf""\xbd""b</title>"}},
};

// Fixture that builds one set holding every place once per test and renders single values into it.
class Escaping : public ::testing::Test {
 protected:
  // ASSERT_FALSE inside SetUp ends the test as soon as any place fails to parse, since util::Error
  // tests true when it holds an error. Build then turns the builder into a const shared set that
  // every render in the test reuses.
  void SetUp() override {
    for (const Place& p : kPlaces) ASSERT_FALSE(builder_.Parse(p.name, p.text)) << p.name;
    set_ = builder_.Build();
  }
  // Returns what was written even if Render failed. The failure is a non-fatal expectation naming
  // the place, so loops over many cases go on and report every mismatch, not just the first.
  std::string render(const char* place, const tmpl::Value& v) {
    std::string out;
    util::Error e = set_->Render(place, v, &out);
    EXPECT_FALSE(e) << place << ": " << e.Message();
    return out;
  }

  tmpl::Builder builder_;
  // Shared and const, so renders read the built set and cannot change it.
  std::shared_ptr<const tmpl::Set> set_;
};

// Runs every hostile value through every place. The size assertion guards the index into want when
// kGolden and kHostile differ in length.
TEST_F(Escaping, HostileTextsInEveryPlace) {
  for (const Place& p : kPlaces) {
    const auto& want = kGolden.at(p.name);
    ASSERT_EQ(want.size(), kHostile.size());
    for (std::size_t i = 0; i < kHostile.size(); ++i) {
      // Text is the kind of value that claims nothing about its content, so each place must escape
      // it in full.
      EXPECT_EQ(render(p.name, tmpl::Value::Text(kHostile[i])), want[i]) << p.name << " value " << i;
    }
  }
}

TEST_F(Escaping, KindsOfValueInEachPlace) {
  struct Case {
    const char* place;
    tmpl::Value value;
    const char* want;
  };
  // Cases are grouped by kind of value. Note that Script("") and an empty std::vector<Rec> both
  // become a padded null, while MakeList({}) gives []. Uint's largest value prints all twenty
  // digits with no sign. A default Value() writes nothing. A leading space does not get
  // "javascript:" past the URL check, and MAILTO in capitals passes, so scheme matching ignores
  // case.
  const Case cases[] = {
      // Raw HTML stands as it is in HTML text only.
      {"text", tmpl::Value::Html("<b>x</b>"), "<p><b>x</b></p>"},
      {"attr", tmpl::Value::Html("<b>x</b>"), "<p title=\"&lt;b&gt;x&lt;/b&gt;\">"},
      {"title", tmpl::Value::Html("<b>x</b>"), "<title>&lt;b&gt;x&lt;/b&gt;</title>"},
      {"script", tmpl::Value::Html("<b>x</b>"), "<script>var v = \"\\u003cb\\u003ex\\u003c/b\\u003e\";</script>"},
      // Script values stand as they are in script expressions only.
      {"script", tmpl::Value::Script("{\"a\":[1,2]}"), "<script>var v = {\"a\":[1,2]};</script>"},
      {"onclick", tmpl::Value::Script("{\"a\":1}"), "<b onclick=\"f({&#34;a&#34;:1})\">"},
      {"jsstr", tmpl::Value::Script("{\"a\":1}"), "<script>var s = \"{\\u0022a\\u0022:1}\";</script>"},
      {"text", tmpl::Value::Script("{\"a\":\"<\"}"), "<p>{&#34;a&#34;:&#34;&lt;&#34;}</p>"},
      {"script", tmpl::Value::Script(""), "<script>var v =  null ;</script>"},
      // Records go into scripts as their JSON, with the record's JSON names.
      {"script", tmpl::From(Rec{"a</script>", 3}), "<script>var v = {\"name\":\"a\\u003c/script\\u003e\",\"nwarn\":3};</script>"},
      {"script", tmpl::From(std::vector<Rec>{}), "<script>var v =  null ;</script>"},
      {"script", tmpl::Value::MakeList({}), "<script>var v = [];</script>"},
      // Numbers and booleans: padded in scripts so they cannot merge with a neighbour.
      {"script", tmpl::Value::Int(-1), "<script>var v =  -1 ;</script>"},
      {"script", tmpl::Value::Bool(true), "<script>var v =  true ;</script>"},
      {"script", tmpl::Value::Double(2.5), "<script>var v =  2.5 ;</script>"},
      {"text", tmpl::Value::Uint(18446744073709551615ull), "<p>18446744073709551615</p>"},
      {"text", tmpl::Value(), "<p></p>"},
      // URLs: allowed schemes and relative references pass, encoded.
      {"url", tmpl::Value::Text("https://example.com/a b?x=1&y=2"), "<a href=\"https://example.com/a%20b?x=1&amp;y=2\">"},
      {"url", tmpl::Value::Text("MAILTO:ops@example.com"), "<a href=\"MAILTO:ops@example.com\">"},
      {"url", tmpl::Value::Text("/source/web 1"), "<a href=\"/source/web%201\">"},
      {"url", tmpl::Value::Text(" javascript:alert(1)"), "<a href=\"#\">"},
      {"url", tmpl::Value::Text("data:text/html,<b>"), "<a href=\"#\">"},
      {"url", tmpl::Value::Text("vbscript:x"), "<a href=\"#\">"},
      // Styles take plain numbers and identifiers only.
      {"style", tmpl::Value::Int(12), "<style>p { color: 12 }</style>"},
      {"style", tmpl::Value::Text("-1.5"), "<style>p { color: -1.5 }</style>"},
      {"styleattr", tmpl::Value::Text("dark-red"), "<p style=\"color: dark-red\">"},
      {"styleattr", tmpl::Value::Text("red;background:url(x)"), "<p style=\"color: ZrefusedZ\">"},
      {"style", tmpl::Value::Text("expression(alert(1))"), "<style>p { color: ZrefusedZ }</style>"},
  };
  // The expectation message carries the place and the wanted text, so a failure shows which case
  // broke.
  for (const Case& c : cases) EXPECT_EQ(render(c.place, c.value), c.want) << c.place << " " << c.want;
}

// NaN has no JSON form, so a Double NaN in a script place makes Render return an error. The error
// is prefixed with the template name and the line of the action ("script:1"). The output string is
// not checked.
TEST_F(Escaping, NaNInAScriptFailsTheRender) {
  std::string out;
  util::Error e = set_->Render("script", tmpl::Value::Double(std::nan("")), &out);
  EXPECT_EQ(e.Message(), "script:1: json: unsupported value: NaN");
}

}  // namespace
