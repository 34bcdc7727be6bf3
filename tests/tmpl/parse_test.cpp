// Parse errors (with the text's name and the line) and the places where the
// escaping analysis refuses an action, plus the places it accepts.
#include <gtest/gtest.h>

#include <string>

#include "tmpl/tmpl.h"

namespace {

// Fixture that parses texts, all named page.html, into one builder and compares only the error
// messages.
class Parsing : public ::testing::Test {
 protected:
  // Registers fmtDuration with one argument so the arity cases have a user function to check. Its
  // body, which always yields "1m", never runs, because these tests only parse.
  Parsing() {
    builder_.Func("fmtDuration", 1, [](std::span<const tmpl::Value>, tmpl::Value* out) -> util::Error {
      *out = tmpl::Value::Text("1m");
      return {};
    });
  }
  // Gives "(no error)" for a successful parse, so success and failure are both compared as
  // strings.
  std::string parseError(const std::string& text) {
    util::Error e = builder_.Parse("page.html", text);
    return e ? e.Message() : "(no error)";
  }
  tmpl::Builder builder_;
};

TEST_F(Parsing, SyntaxErrorsNameTheTextAndLine) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"a\n{{.x", "page.html:2: unclosed action (opened at line 2)"},
      {"a\n\n{{if .x}}b", "page.html:3: unclosed {{if}} (no {{end}} for it)"},
      {"{{range .x}}\n{{else}}\n", "page.html:1: unclosed {{range}} (no {{end}} for it)"},
      {"{{with .x}}{{else}}{{else}}{{end}}", "page.html:1: {{else}} after {{else}} in {{with}}"},
      {"x\n{{end}}", "page.html:2: unexpected {{end}}"},
      {"{{define \"a\"}}x", "page.html:1: unclosed {{define}} or {{block}} of \"a\""},
      {"{{if .a}}{{define \"b\"}}{{end}}{{end}}", "page.html:1: {{define}} is allowed only at the top level of a text"},
      {"\n{{printf \"%d\" 1}}", "page.html:2: function \"printf\" not defined"},
      {"{{$x}}", "page.html:1: undefined variable \"$x\""},
      {"{{if .a}}{{$y := 1}}{{end}}{{$y}}", "page.html:1: undefined variable \"$y\""},
      {"{{break}}", "page.html:1: {{break}} outside {{range}}"},
      {"{{.a 1}}", "page.html:1: can't give argument to non-function .a"},
      {"{{.a | .b}}", "page.html:1: can't give argument to non-function .b"},
      {"{{fmtDuration}}", "page.html:1: wrong number of arguments for fmtDuration: want 1 got 0"},
      {"{{fmtDuration 1 2}}", "page.html:1: wrong number of arguments for fmtDuration: want 1 got 2"},
      {"{{1 | fmtDuration 2}}", "page.html:1: wrong number of arguments for fmtDuration: want 1 got 2"},
      {"{{eq 1}}", "page.html:1: wrong number of arguments for eq: want at least 2 got 1"},
      {"{{}}", "page.html:1: missing value for command"},
      {"{{template .x}}", "page.html:1: unexpected \".x\" , expected a quoted template name after {{template}}"},
      {"{{\"a}}", "page.html:1: unterminated quoted string"},
      {"{{3x}}", "page.html:1: bad number syntax: \"3x\""},
      {"{{(1}}", "page.html:1: unclosed left parenthesis"},
      {"{{/* x }}", "page.html:1: unclosed comment (opened at line 1)"},
      {"{{.a.b 1}}", "page.html:1: can't give argument to non-function .a.b"},
      {"{{1.x}}", "page.html:1: bad number syntax: \"1.x\""},
      {"{{else if .x}}", "page.html:1: unexpected {{else}}"},
      {"{{if .a}}{{else with .b}}{{end}}", "page.html:1: {{else with}} inside {{if}}"},
      {"{{#}}", "page.html:1: unexpected \"#\" in action"},
  };
  for (const Case& c : cases) EXPECT_EQ(parseError(c.text), c.want) << c.text;
}

// These are contexts for which the escaper has no escaping, so the template is rejected while
// parsing, before any render. When the branches of an {{if}} or {{range}} can end in different
// contexts, no single escaping fits the text after them, and the parse fails naming both contexts.
TEST_F(Parsing, ActionsWhereNoEscapingIsSafeAreRefused) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"<a href={{.u}}>", "page.html:1: action in an unquoted attribute value"},
      {"<a href=x{{.u}}>", "page.html:1: action in an unquoted attribute value"},
      {"<a {{.attrs}}>", "page.html:1: action inside a tag, where only quoted attribute values may hold actions"},
      {"<a b{{.x}}=\"\">", "page.html:1: action inside a tag, where only quoted attribute values may hold actions"},
      {"<di{{.x}}v>", "page.html:1: action inside a tag name"},
      {"x <{{.tag}}>", "page.html:1: \"<\" at the end of text, before an action or a branch"},
      {"\n\n<!-- {{.x}} -->", "page.html:3: action inside an HTML comment"},
      {"<!DOCTYPE {{.x}}>", "page.html:1: action inside an HTML declaration"},
      {"<script>// {{.x}}\n</script>", "page.html:1: action inside a JS comment"},
      {"<script>/* {{.x}} */</script>", "page.html:1: action inside a JS comment"},
      {"<script>var s = `{{.x}}`;</script>", "page.html:1: action inside a JS template literal"},
      {"<script>var r = /{{.x}}/;</script>", "page.html:1: action inside a JS regular expression"},
      {"<script>\nvar a = 1;\n", "page.html:3: template \"page.html\" ends inside a script, not in HTML text where it starts"},
      {"<p title=\"x", "page.html:1: template \"page.html\" ends inside an attribute value, not in HTML text where it starts"},
      {"{{if .a}}<p title=\"{{end}}x\">",
       "page.html:1: {{if}}: branches end in different places: an attribute value and HTML text"},
      {"<a href=\"{{if .a}}/x?{{end}}{{.b}}\">",
       "page.html:1: action in a URL after a branch that may or may not have ended its path"},
      {"<a{{if .a}} hr{{end}}ef=\"{{.u}}\">",
       "page.html:1: attribute name text right after an attribute that a branch may leave out"},
      {"<input{{if .a}} checked{{end}}=\"{{.u}}\">",
       "page.html:1: \"=\" after an attribute that a branch may leave out"},
      {"{{range .a}}<p title=\"{{end}}", "page.html:1: {{range}}: branches end in different places: HTML text and an attribute value"},
      {"<script>var a = 1 </scr", "page.html:1: text ends inside a possible </script> end tag"},
  };
  for (const Case& c : cases) EXPECT_EQ(parseError(c.text), c.want) << c.text;
}

// Each text must parse without error. In the script cases a "/" after "=" starts a regular
// expression, so its quote opens no string, while "/" after a name or an action is division. Text
// inside textarea is raw, so its quote opens no attribute, and "&quot;" inside onclick counts as a
// JS quote.
TEST_F(Parsing, PlacesThatParse) {
  const char* texts[] = {
      "<input{{if .a}} checked{{end}} name=\"{{.n}}\">",
      "<script>var re = /\"/; var s = {{.x}};</script>",
      "<script>var a = b / 2; var s = {{.x}} / {{.y}};</script>",
      "<script>var t = `a ${ {{.x}} } b`;</script>",
      "<script>// note \"\nvar s = \"{{.x}}\";</script>",
      "<b onclick=\"f(&quot;{{.x}}&quot;)\">",
      "<textarea><a href=\"{{.x}}</textarea>",
      "<a href=\"{{.u}}\" title='{{.t}}' data-x=\"{{.d}}\">{{.t}}</a>",
      "{{range .rows}}<tr><td>{{.name}}</td></tr>{{else}}<p>none</p>{{end}}",
      "<script>var rows = [{{range .rows}}{{.}},{{end}}];</script>",
      "{{define \"x\"}}<b>{{.}}</b>{{end}}<p>{{template \"x\" .a}}</p>",
      "<a href=\"/s/{{.a}}?q={{.b}}#{{.c}}\">",
      "<!-- {{/* a comment */}} -->",
  };
  // The text itself is the failure message, so a broken case is easy to find.
  for (const char* t : texts) EXPECT_EQ(parseError(t), "(no error)") << t;
}

}  // namespace
