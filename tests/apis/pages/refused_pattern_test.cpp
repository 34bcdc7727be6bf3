// A source group whose stored pattern the check of a pattern refuses (stored
// by an older server, or by hand), against the real server: the start names
// it once; the reads of its members keep their fixed replies and say in
// X-Korvane-Reason that the pattern is refused and why; its page, the group
// list and the group editor show the words beside it. Mended through the
// editor's request, the group reads as any other.
#include <gtest/gtest.h>

#include <string>

#include "../pages_fixture.h"
#include "models/source_pattern.h"
#include "util/percent.h"

namespace {

using namespace korvane_test;

constexpr const char* kBackReference = "(a)\\1";

class RefusedPatternTest : public PagesTest {
 protected:
  static std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  // The text as the pages write it in HTML.
  static std::string html(const std::string& text) {
    std::string out;
    for (char c : text) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
      }
    }
    return out;
  }
};

TEST_F(RefusedPatternTest, TheStartThePagesAndEveryReadSayWhichGroupAndWhy) {
  startApi();
  report("web1", "sys.cpu.user");
  ASSERT_EQ(apiPost("/api/v1/createsg", R"({"name":"px","type":2,"regex":"^web"})"), "{}");
  ASSERT_EQ(apiPost("/api/v1/createsg", R"({"name":"fine","type":2,"regex":"^web"})"), "{}");
  sqlExec(std::string("UPDATE sourcegroup SET config='") + kBackReference + "' WHERE name='px'");
  stop();
  const std::size_t from = log().size();
  start();
  const std::string words = models::SourcePatternProblem(kBackReference);
  ASSERT_FALSE(words.empty());

  // The start: one line for the group, none for the other.
  std::size_t lines = 0;
  for (const std::string& l : logLines(from)) {
    if (l.find("source group \"fine\"") != std::string::npos) ADD_FAILURE() << l;
    if (l.find("\"px\"") == std::string::npos) continue;
    ++lines;
    EXPECT_EQ(l, "dal: source group \"px\": its pattern is refused: " + words +
                     "; the group shows no members and its thresholds are not checked until its pattern is edited "
                     "(Manage Source Groups)");
  }
  EXPECT_EQ(lines, 1u) << log().substr(from);

  // The reads keep their replies; their reasons say why.
  const std::string refused = "the pattern is refused: " + words +
                              "; edit the pattern of the source group \"px\" (Manage Source Groups)";
  const Reply metrics = getData("/api/v1/getsgmetrics", R"({"sourcegroup":"px"})");
  EXPECT_EQ(api(metrics), R"({"error":"database error"})");
  EXPECT_EQ(reason(metrics), "the metrics of the source group \"px\" could not be read: " + refused);
  const Reply points =
      get("/api/v1/datapoints?source=px&metric=sys.cpu.user&from=1&to=2000000000&graphType=0&interval=0&stype=1&ctype=1");
  EXPECT_EQ(api(points), R"({"error":"database error"})");
  EXPECT_EQ(reason(points), "the samples of \"sys.cpu.user\" could not be read: " + refused);
  EXPECT_EQ(apiGet("/api/v1/getsgmetrics", R"({"sourcegroup":"fine"})"), R"({"metrics":["sys.cpu.user"]})");

  // The group's page: the pattern and the words, not the error page.
  const Reply page = get("/sourcegroup/px");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<code>" + html(kBackReference) + "</code>, is refused: " + html(words)), std::string::npos)
      << page.body;
  EXPECT_EQ(page.body.find("Something went wrong"), std::string::npos);
  // It names the group, in its title too, and leads to the group's form in the editor (the form's id).
  EXPECT_NE(page.body.find("<title>px · Korvane</title>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("The pattern of the source group px, <code>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find(R"(href="/manage/sourcegroups#k-sg-px")"), std::string::npos) << page.body;
  // The list: the words by the group's name, for its script.
  const Reply list = get("/sourcegroups");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(count(list.body, R"("px":)"), 1u) << list.body;
  EXPECT_EQ(count(list.body, R"("fine":)"), 0u) << list.body;
  // The editor: the words beside the pattern of that group only.
  const Reply editor = get("/manage/sourcegroups");
  EXPECT_EQ(editor.status, 200);
  EXPECT_EQ(count(editor.body, "data-pattern-refused"), 1u) << editor.body;
  EXPECT_NE(editor.body.find(R"(id="k-sg-px")"), std::string::npos) << "the form the group's page leads to";
  const std::size_t card = editor.body.find(R"(data-sourcegroup="px")");
  const std::size_t note = editor.body.find("This pattern is refused: " + html(words));
  ASSERT_NE(card, std::string::npos);
  ASSERT_NE(note, std::string::npos) << editor.body;
  EXPECT_LT(card, note);
  EXPECT_LT(note, editor.body.find("</article>", card));

  // Mended through the editor's request: no word of it is left.
  ASSERT_EQ(apiPost("/api/v1/updatesg", R"({"name":"px","defn":{"name":"px","type":2,"regex":"^web"}})"), "{}");
  EXPECT_EQ(apiGet("/api/v1/getsgmetrics", R"({"sourcegroup":"px"})"), R"({"metrics":["sys.cpu.user"]})");
  EXPECT_EQ(get("/manage/sourcegroups").body.find("data-pattern-refused"), std::string::npos);
  EXPECT_EQ(get("/sourcegroups").body.find(R"("px":)"), std::string::npos);
}

// A group stored with an escaped letter (an older server took "\\d" as a
// position that takes no byte, as the C library read it): it selects what it
// did (its other branch's hosts), and its page and its form in the editor say
// why a new pattern may not be written so.
TEST_F(RefusedPatternTest, AStoredEscapedLetterSelectsAsBeforeWithTheWordsBesideIt) {
  startApi();
  report("web1", "sys.cpu.user");
  report("db1", "sys.cpu.user");
  ASSERT_EQ(apiPost("/api/v1/createsg", R"({"name":"mixed","type":2,"regex":"^web"})"), "{}");
  const std::string rx = "^web[0-9]+$|^db\\d+$";
  sqlExec("UPDATE sourcegroup SET config='" + rx + "' WHERE name='mixed'");
  const std::string advice = models::SourcePatternAdvice(rx);
  ASSERT_FALSE(advice.empty());
  EXPECT_EQ(models::StoredSourcePatternProblem(rx), "");

  EXPECT_EQ(apiGet("/api/v1/getsgmetrics", R"({"sourcegroup":"mixed"})"), R"({"metrics":["sys.cpu.user"]})");
  const Reply page = get("/sourcegroup/mixed");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("id=\"k-pattern-advice\""), std::string::npos) << page.body;
  EXPECT_NE(page.body.find(html(advice)), std::string::npos) << page.body;
  const Reply editor = get("/manage/sourcegroups");
  EXPECT_EQ(count(editor.body, "data-pattern-advice"), 1u) << editor.body;
  EXPECT_NE(editor.body.find(html(advice)), std::string::npos);
  EXPECT_EQ(count(editor.body, "data-pattern-refused"), 0u);
  // A new pattern written so is refused, in words.
  const std::string quoted = "\"^web[0-9]+$|^db\\\\d+$\"";
  EXPECT_NE(apiPost("/api/v1/createsg", R"({"name":"again","type":2,"regex":)" + quoted + "}").find("rxerror"),
            std::string::npos);
}

}  // namespace
