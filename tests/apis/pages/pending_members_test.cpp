// A POSIX group whose pattern is slow to match over many names made for it,
// against the real server: the group's page, its metric list and its graphs'
// samples answer within moments, saying that its members are still being
// found (the fixed replies stay, the words go in X-Korvane-Reason), while the
// server goes on serving; once the names are matched, the group reads as any.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "../pages_fixture.h"
#include "util/percent.h"

namespace {

using namespace korvane_test;

class PendingMembersTest : public PagesTest {
 protected:
  // A GET that waits as long as a loaded machine may take (a read waits up
  // to 4 s for the matching, and the machine may be busy besides).
  Reply patientGet(const std::string& target) {
    const int fd = httpd::testing::Connect(uiPort_);
    httpd::testing::SendAll(fd, httpd::testing::Get(target));
    std::string rest;
    Reply r = httpd::testing::ReadReply(fd, &rest, 120000);
    ::close(fd);
    return r;
  }
  std::string metricsOf(const std::string& group) {
    return patientGet("/api/v1/getsgmetrics?data=" + QueryEscape(R"({"sourcegroup":")" + group + R"("})")).body;
  }
};

TEST_F(PendingMembersTest, TheGroupsPageAndReadsSayTheMembersAreStillBeingFound) {
  startApi();
  report("web1", "sys.cpu.user");
  ASSERT_EQ(apiPost("/api/v1/createsg", R"({"name":"hx","type":2,"regex":"a[ab]{250}b"})"), "{}");
  stop();
  // 16,000 sources of 255 random a and b, about a millisecond a name to match.
  std::mt19937 random(11);
  std::string sql = "BEGIN;";
  for (int i = 0; i < 16000; ++i) {
    std::string name(255, 'a');
    for (char& c : name) c = (random() & 1) != 0 ? 'a' : 'b';
    sql += "INSERT INTO source (name) VALUES ('" + name + "');INSERT INTO series (source, metric) VALUES ('" + name +
           "', 'sys.cpu.user');";
  }
  sqlExec(sql + "COMMIT;");
  start();

  const std::string words = "the members of the source group \"hx\" are still being found: its pattern "
                            "\"a[ab]{250}b\" is being matched against the sources' names in the background (";
  const Reply page = patientGet("/sourcegroup/hx");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("id=\"k-members-pending\""), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("The members of the source group &#34;hx&#34; are still being found: its pattern "
                           "&#34;a[ab]{250}b&#34; is being matched"),
            std::string::npos)
      << page.body;
  EXPECT_EQ(page.body.find("Something went wrong"), std::string::npos);
  const Reply metrics = patientGet("/api/v1/getsgmetrics?data=" + QueryEscape(R"({"sourcegroup":"hx"})"));
  if (metrics.body == R"({"error":"database error"})") {
    EXPECT_NE(reason(metrics).find(words), std::string::npos) << reason(metrics);
  } else {
    EXPECT_EQ(metrics.body, R"({"metrics":["sys.cpu.user"]})");  // a machine fast enough
  }
  // Meanwhile everything else is served.
  EXPECT_EQ(apiGet("/api/v1/getsgnames", "{}"), R"({"sourcegroups":["hx"]})");
  // In the end the group reads as any other.
  // (The matcher runs at a lower priority: on a machine kept busy it takes long.)
  EXPECT_TRUE(WaitUntil([&] { return metricsOf("hx") == R"({"metrics":["sys.cpu.user"]})"; },
                        std::chrono::seconds(500)));
  EXPECT_EQ(patientGet("/sourcegroup/hx").body.find("k-members-pending"), std::string::npos);
}

}  // namespace
