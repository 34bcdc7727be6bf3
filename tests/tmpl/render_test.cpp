// The action language as rendered (fields, variables, branches, loops,
// functions, pipelines, trimming) and the errors of rendering.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tmpl/funcs.h"
#include "tmpl/tmpl.h"

namespace {

// Record for the render tests. nwarn carries kOmitEmpty, so a zero Warn is left out of JSON: the
// second row in the script case has no "nwarn" key. The template field .nwarn still reads 0.
struct Row {
  std::string Name;
  std::uint64_t Last = 0;
  std::uint64_t Warn = 0;
  bool Down = false;
  std::vector<std::string> Tags;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("last", s.Last);
    v("nwarn", s.Warn, util::json::kOmitEmpty);
    v("down", s.Down);
    v("tags", s.Tags);
  }
};

// Fixture that holds registered functions and one data map. Each case renders into a copy of the
// builder.
class Rendering : public ::testing::Test {
 protected:
  // fail always returns an error of "refused " plus its argument's text, which drives the
  // error-path tests. upper upper-cases the argument's text byte by byte.
  Rendering() {
    builder_.Func("join", 2, tmpl::Join);
    builder_.Func("joinbr", 1, tmpl::JoinBr);
    builder_.Func("fail", 1, [](std::span<const tmpl::Value> a, tmpl::Value*) -> util::Error {
      return util::Error::New("refused " + tmpl::ToText(a[0]));
    });
    builder_.Func("upper", 1, [](std::span<const tmpl::Value> a, tmpl::Value* out) -> util::Error {
      std::string s = tmpl::ToText(a[0]);
      // The cast to unsigned char keeps bytes at or above 0x80 from reaching toupper as negative
      // values, which it does not accept.
      for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      *out = tmpl::Value::Text(s);
      return {};
    });
    tmpl::Map m;
    m["title"] = tmpl::Value::Text("Sources & more");
    m["n"] = tmpl::Value::Uint(3);
    m["neg"] = tmpl::Value::Int(-2);
    m["zero"] = tmpl::Value::Int(0);
    m["empty"] = tmpl::Value::Text("");
    // The second row has angle brackets in its name, Warn 0 and no tags. That exercises HTML
    // escaping, the omitted nwarn and a null tags list in JSON.
    m["rows"] = tmpl::From(std::vector<Row>{{"db1", 100, 2, false, {"a", "b<"}}, {"web<1>", 200, 0, true, {}}});
    // Keys are given b then a. The range case expecting "a1b2" shows that a map is visited in
    // sorted key order, not the order given here.
    m["map"] = tmpl::Value::MakeMap({{"b", tmpl::Value::Int(2)}, {"a", tmpl::Value::Int(1)}});
    m["none"] = tmpl::Value::MakeList({});
    data_ = tmpl::Value::MakeMap(std::move(m));
  }

  // Copies builder_ so each case parses into a fresh builder that has the functions but none of
  // the earlier cases' texts. A parse failure returns "PARSE " plus the message. A render failure
  // appends "|ERROR " plus the message to the partial output, so a case checks both at once.
  std::string render(const std::string& text) {
    tmpl::Builder b = builder_;
    if (util::Error e = b.Parse("t", text)) return "PARSE " + e.Message();
    std::string out;
    if (util::Error e = b.Build()->Render("t", data_, &out)) return out + "|ERROR " + e.Message();
    return out;
  }

  tmpl::Builder builder_;
  tmpl::Value data_;
};

// Note these cases: len .title is 14 because it counts the bytes of "Sources & more" before
// escaping. {{'x'}} prints the character's code, 120. and/or return the operand that decides the
// result, not a bool, so and .zero .title gives 0. The "-" trim markers remove all spaces and
// newlines on their side.
TEST_F(Rendering, Language) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"{{.title}}", "Sources &amp; more"},
      {"{{.missing}}|{{.missing.deeper}}", "|"},
      {"{{(index .rows 0).name}} {{(index .rows 1).down}}", "db1 true"},
      {"{{range .rows}}[{{.name}} {{.last}} {{.nwarn}}]{{end}}", "[db1 100 2][web&lt;1&gt; 200 0]"},
      {"{{range $i, $r := .rows}}{{$i}}={{$r.name}};{{end}}", "0=db1;1=web&lt;1&gt;;"},
      {"{{range $k, $v := .map}}{{$k}}{{$v}}{{end}}", "a1b2"},
      {"{{range .none}}x{{else}}empty{{end}}|{{range .missing}}x{{else}}none{{end}}", "empty|none"},
      {"{{range .rows}}{{if .down}}{{break}}{{end}}{{.name}}{{end}}", "db1"},
      {"{{range .rows}}{{if not .down}}{{continue}}{{end}}{{.name}}{{end}}", "web&lt;1&gt;"},
      {"{{if .zero}}a{{else if .empty}}b{{else if .n}}c{{else}}d{{end}}", "c"},
      {"{{with .rows}}{{len .}}{{end}}{{with .none}}x{{else}}y{{end}}", "2y"},
      {"{{with $x := .n}}{{$x}}{{end}}", "3"},
      {"{{$x := 1}}{{if .n}}{{$x = 2}}{{end}}{{$x}}", "2"},
      {"{{range .rows}}{{$.title}}|{{end}}", "Sources &amp; more|Sources &amp; more|"},
      {"{{eq .n 3}} {{eq .neg -2}} {{eq .n 1 2 3}} {{ne .title \"x\"}} {{eq .missing nil}}", "true true true true true"},
      {"{{lt .neg .n}} {{le .n 3}} {{gt 2.5 .n}} {{ge \"b\" \"a\"}}", "true true false true"},
      {"{{and .n .title}}|{{and .zero .title}}|{{or .zero .empty .n}}|{{or .zero}}", "Sources &amp; more|0|3|0"},
      {"{{len .title}} {{len .map}} {{len .none}} {{len .missing}}", "14 2 0 0"},
      {"{{index .map \"b\"}} {{index .rows 1 \"name\"}} {{index .map \"zz\"}}", "2 web&lt;1&gt; "},
      {"{{.title | upper}} {{upper .title | len}}", "SOURCES &amp; MORE 14"},
      {"{{join (index .rows 0).tags \", \"}}", "a, b&lt;"},
      {"{{joinbr (index .rows 0).tags}}", "a<br>b&lt;"},
      {"{{\"a\\tb\"}} {{`raw\\n`}} {{'x'}} {{0x10}} {{1.5e3}} {{true}} {{nil}}", "a\tb raw\\n 120 16 1500 true "},
      {"a  {{- .n -}}  b\n {{- /* comment */ -}} \nc", "a3bc"},
      {"{{define \"row\"}}<td>{{.name}}</td>{{end}}{{range .rows}}{{template \"row\" .}}{{end}}",
       "<td>db1</td><td>web&lt;1&gt;</td>"},
      {"{{block \"b\" .n}}[{{.}}]{{end}}", "[3]"},
      {"<script>var rows = {{.rows}};</script>",
       "<script>var rows = [{\"name\":\"db1\",\"last\":100,\"nwarn\":2,\"down\":false,\"tags\":[\"a\",\"b\\u003c\"]},"
       "{\"name\":\"web\\u003c1\\u003e\",\"last\":200,\"down\":true,\"tags\":null}];</script>"},
  };
  // The expectation message carries the template text, so each failing case is named.
  for (const Case& c : cases) EXPECT_EQ(render(c.text), c.want) << c.text;
}

TEST_F(Rendering, ErrorsNameTheTemplateAndLine) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"a\n{{fail .n}}b", "a\n|ERROR t:2: error calling fail: refused 3"},
      {"{{range .rows}}{{.nosuch}}{{end}}", "|ERROR t:1: no field \"nosuch\" in record (.nosuch)"},
      {"{{.n.x}}", "|ERROR t:1: can't evaluate field x in a unsigned integer (.n.x)"},
      {"{{range .n}}{{end}}", "|ERROR t:1: range can't iterate over unsigned integer"},
      {"{{index .rows 5}}", "|ERROR t:1: error calling index: index out of range: 5"},
      {"{{lt .title 1}}", "|ERROR t:1: error calling lt: invalid types for ordering: text and integer"},
      {"{{eq .rows .rows}}", "|ERROR t:1: error calling eq: incompatible types for comparison: list and list"},
      {"{{join .n \",\"}}", "|ERROR t:1: error calling join: join wants a list, not a unsigned integer"},
      {"x{{template \"nosuch\" .}}", "x|ERROR t:1: no template named \"nosuch\""},
      {"{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\"}}", "|ERROR t:1: templates nested too deep"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.text), c.want) << c.text;
}

// The name is not in the set, so the message has no "name:line:" prefix; no template text is
// involved.
TEST_F(Rendering, UnknownTemplateNameFails) {
  std::string out;
  util::Error e = builder_.Build()->Render("nosuch.html", data_, &out);
  EXPECT_EQ(e.Message(), "no template named \"nosuch.html\"");
}

TEST_F(Rendering, BuildReportsCallsThatCannotRun) {
  ASSERT_FALSE(builder_.Parse("page.html", "<p>\n{{template \"inc/missing.html\" .}}</p>"));
  util::Error e;
  builder_.Build(&e);
  EXPECT_EQ(e.Message(), "page.html:2: no template named \"inc/missing.html\"");

  // The callee "quote" is escaped for each context it is called from. Called from HTML text its
  // lone quote is fine. Called inside a script it leaves a JS string open, so Build names both the
  // callee's line and the caller's line and context.
  tmpl::Builder b;
  ASSERT_FALSE(b.Parse("quote.html", "{{define \"quote\"}}\"{{end}}"
                                     "<p>{{template \"quote\"}}</p>\n<script>{{template \"quote\"}}</script>"));
  b.Build(&e);
  EXPECT_EQ(e.Message(), "quote.html:1: template \"quote\" ends inside a JS string, not in a script where it starts "
                         "(template \"quote\" called from quote.html:2 inside a script)");
}

TEST_F(Rendering, CalledTemplateIsEscapedForThePlaceOfTheCall) {
  tmpl::Builder b;
  ASSERT_FALSE(b.Parse("v", "{{define \"val\"}}{{.}}{{end}}<p>{{template \"val\" .}}</p>"
                            "<script>var x = {{template \"val\" .}};</script><a href=\"{{template \"val\" .}}\">"));
  util::Error e;
  auto set = b.Build(&e);
  ASSERT_FALSE(e) << e.Message();
  std::string out;
  ASSERT_FALSE(set->Render("v", tmpl::Value::Text("javascript:<x>"), &out));
  EXPECT_EQ(out, "<p>javascript:&lt;x&gt;</p><script>var x = \"javascript:\\u003cx\\u003e\";</script><a href=\"#\">");
}

// With null data the ranges in c do nothing, so the first render ends well inside 1000 steps. With
// a 100 by 100 list, a calls b twice and b calls c twice. That makes four calls of c, each with
// 10000 inner iterations, far beyond the limit.
TEST_F(Rendering, StepLimitStopsARunawayTemplate) {
  tmpl::Builder b;
  b.SetStepLimit(1000);
  ASSERT_FALSE(b.Parse("loop", "{{define \"a\"}}{{template \"b\" .}}{{template \"b\" .}}{{end}}"
                               "{{define \"b\"}}{{template \"c\" .}}{{template \"c\" .}}{{end}}"
                               "{{define \"c\"}}{{range .}}{{range .}}x{{end}}{{end}}{{end}}{{template \"a\" .}}"));
  std::string out;
  util::Error e = b.Build()->Render("loop", tmpl::Value(), &out);
  EXPECT_FALSE(e);
  // 100 lists, each of 100 default Values.
  std::vector<tmpl::Value> many(100, tmpl::Value::MakeList(std::vector<tmpl::Value>(100)));
  e = b.Build()->Render("loop", tmpl::Value::MakeList(many), &out);
  EXPECT_EQ(e.Message(), "loop:1: render stopped after 1000 steps");
}

// This Render overload hands output to a callback in string_view chunks. Streaming must give the
// same bytes as rendering to a string, and more than two writes for about 5000 lines shows the
// output is not sent in one piece.
TEST_F(Rendering, SinkGetsOutputInChunksAndItsErrorEndsTheRender) {
  ASSERT_FALSE(builder_.Parse("big", "{{range .}}<p>{{.}}</p>\n{{end}}"));
  auto set = builder_.Build();
  std::vector<tmpl::Value> lines;
  for (int i = 0; i < 5000; ++i) lines.push_back(tmpl::Value::Text("line " + std::to_string(i)));
  tmpl::Value data = tmpl::Value::MakeList(lines);

  std::string whole, streamed;
  ASSERT_FALSE(set->Render("big", data, &whole));
  int writes = 0;
  ASSERT_FALSE(set->Render("big", data, [&](std::string_view s) -> util::Error {
    ++writes;
    streamed.append(s);
    return {};
  }));
  EXPECT_EQ(streamed, whole);
  EXPECT_GT(writes, 2);

  // A connection closed after the first chunk: the render stops with the
  // writer's own error, and nothing more is written.
  const util::Error closed = util::Error::New("write tcp 127.0.0.1:80: use of closed network connection");
  // The writer accepts the first chunk and fails the second. Render returns that exact error, not
  // a wrapped one (== is checked), and never calls the writer a third time, so writes ends at 2.
  writes = 0;
  util::Error e = set->Render("big", data, [&](std::string_view) -> util::Error {
    return ++writes == 1 ? util::Error() : closed;
  });
  EXPECT_TRUE(e == closed);
  EXPECT_EQ(writes, 2);

  // A template error after output: what came before is still written.
  streamed.clear();
  // "half" is added to builder_ after set was built, so a new Build is needed to render it.
  ASSERT_FALSE(builder_.Parse("half", "before{{fail 1}}after"));
  e = builder_.Build()->Render("half", data, [&](std::string_view s) -> util::Error {
    streamed.append(s);
    return {};
  });
  EXPECT_EQ(e.Message(), "half:1: error calling fail: refused 1");
  // "before" reached the sink before fail ran, so the caller still has it when the error comes
  // back.
  EXPECT_EQ(streamed, "before");
}

}  // namespace
