// Source-group patterns that would end or stall the server, against the real
// server: the web API and the REST API refuse them, and one stored by an
// older server or a hand edit fails the requests that read it (GET
// /api/v1/getsgmetrics needs no credentials) in words. Names made to defeat a
// pattern cost every read linear time. The server lives on.
#include <gtest/gtest.h>

#include <future>
#include <random>
#include <string>
#include <thread>

#include "models/source_pattern.h"
#include "../../common/datagram.h"
#include "../api_fixture.h"
#include "util/percent.h"

namespace {

using namespace korvane_test;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// JSON text of s (the patterns hold backslashes).
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

class WebApiPatternsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    startApi();
    report("web1", "sys.cpu.user");
    report("db1", "sys.cpu.user");
  }
  void expectAlive(const std::string& what) {
    ASSERT_FALSE(exitStatus()) << what << ": the server ended\n" << outputTail();
    EXPECT_EQ(apiGet("/api/v1/getsgnames", "{}").rfind(R"({"sourcegroups":)", 0), 0u) << what;
  }

  struct Attack {
    std::string rx;
    const char* words;  // in the reply's text and the reason
  };
  // Patterns that ended the server (the C library's recursion ran out of
  // stack) or took it up to a minute and GiBs, and forms no linear matcher takes.
  const std::vector<Attack> attacks_ = {
      {repeat("(", 30000), "is 30000 bytes long; at most 1024 are taken"},
      {repeat("(", 15000) + repeat(")", 15000), "is 30000 bytes long; at most 1024 are taken"},
      {repeat("a|", 30000), "is 60000 bytes long"},
      {"((a{1,100}){1,100}){1,100}", "multiply to more than 1000"},
      {"((((a{1,50}){1,50}){1,50}){1,50})", "multiply to more than 1000"}, {"a{1,50}{1,50}", "multiply to more than 1000"},
      {repeat("\\w{1000,}", 5), "would be more than 12000 instructions"},
      {"a{1,30000}", "is more than 1000"},
      {"(a|aa)*\\1c", "is a back-reference (not taken)"},
      {"^db\\d+$", "is not taken: here"},
  };
};

TEST_F(WebApiPatternsTest, TheWebApiRefusesAPatternThatIsRefusedAsItRefusesOneThatDoesNotCompile) {
  ASSERT_EQ(apiPost("/api/v1/createsg", R"({"name":"px","type":2,"regex":"^web"})"), "{}");
  for (const Attack& a : attacks_) {
    const std::string what = a.rx.substr(0, 30);
    for (const auto& [path, body] :
         {std::pair{"/api/v1/createsg", R"({"name":"px2","type":2,"regex":)" + quoted(a.rx) + "}"},
          std::pair{"/api/v1/updatesg",
                    R"({"name":"px","defn":{"name":"px","type":2,"regex":)" + quoted(a.rx) + "}}"}}) {
      const Reply r = post(path, body);
      EXPECT_EQ(r.status, 200) << path << " " << what;
      EXPECT_EQ(r.body.rfind(R"({"rxerror":")", 0), 0u) << path << " " << what << ": " << r.body;
      EXPECT_NE(r.body.find(a.words), std::string::npos) << path << " " << what << ": " << r.body;
      EXPECT_NE(reason(r).find("is refused: "), std::string::npos) << path << " " << what << ": " << reason(r);
      EXPECT_NE(reason(r).find(a.words), std::string::npos) << path << " " << what << ": " << reason(r);
      expectAlive(path + std::string(" ") + what);
    }
  }
  EXPECT_EQ(sql("SELECT config FROM sourcegroup WHERE name='px'"), "^web");
  EXPECT_EQ(sql("SELECT count(*) FROM sourcegroup WHERE name='px2'"), "0");
  // Ordinary patterns keep working.
  for (const std::string& rx : {std::string("^web[0-9]{1,3}$"), std::string("(db|cache)-[a-z]+[0-9]*"),
                                std::string("^(web|db)[0-9]$"), std::string("^([a-z0-9-]{1,63}\\.){1,5}[a-z]{2,}$"),
                                std::string("^([a-z]*-?)*[0-9]$"), repeat("(", 500) + "web" + repeat(")", 500)}) {
    EXPECT_EQ(apiPost("/api/v1/updatesg", R"({"name":"px","defn":{"name":"px","type":2,"regex":)" + quoted(rx) + "}}"),
              "{}")
        << rx.substr(0, 40);
  }
  EXPECT_EQ(apiGet("/api/v1/getsgmetrics", R"({"sourcegroup":"px"})"), R"({"metrics":["sys.cpu.user"]})");
}

TEST_F(WebApiPatternsTest, TheRestApiRefusesAPatternThatIsRefusedAsAnInvalidRegex) {
  ASSERT_EQ(post("/pubapi/v1/sourcegroup/create", R"({"name":"pg","type":"posixrx","regex":"^web"})").status, 200);
  const std::string invalid = "{\n  \"message\": \"invalid regex\"\n}";
  for (const Attack& a : attacks_) {
    const std::string what = a.rx.substr(0, 30);
    for (const auto& [path, name] : {std::pair{"/pubapi/v1/sourcegroup/create", "pg2"},
                                     std::pair{"/pubapi/v1/sourcegroup/update", "pg"}}) {
      const Reply r = post(path, R"({"name":")" + std::string(name) + R"(","type":"posixrx","regex":)" +
                                     quoted(a.rx) + "}");
      EXPECT_EQ(r.status, 400) << path << " " << what;
      EXPECT_EQ(r.body, invalid) << path << " " << what;
      expectAlive(path + std::string(" ") + what);
    }
    EXPECT_TRUE(WaitUntil([&] { return log().find(a.words) != std::string::npos; })) << what << "\n" << log();
  }
  EXPECT_EQ(sql("SELECT config FROM sourcegroup WHERE name='pg'"), "^web");
  EXPECT_EQ(sql("SELECT count(*) FROM sourcegroup WHERE name='pg2'"), "0");
}

// Long source names made to defeat a pattern (any agent's datagram makes a
// source), and a pattern that the C library took milliseconds per such name
// for: GET /api/v1/getsgmetrics, which needs no credentials, ran it over
// every series row on the storage thread, for hours; then the read failed
// after a budget of 3 s and the pattern was refused for 10 minutes; then it
// held the storage thread for seconds (tens of seconds over more names).
// The names are now matched off the storage thread, once per pattern: a read
// answers, at first perhaps with words saying that the group's members are
// still being found, then with them, and other requests are served
// meanwhile.
TEST_F(WebApiPatternsTest, AGroupReadOverManyHostileNamesAnswersAndTheServerGoesOn) {
  writeFile("usr/share/korvane/www/css/site.css", "body {}\n");
  std::mt19937 rng(57);
  std::vector<std::string> names;
  for (int i = 0; i < 4000; ++i) {
    std::string n;
    for (int k = 0; k < 255; ++k) n += "ab"[rng() % 2];
    names.push_back(std::move(n));
  }
  // In batches the socket holds, each sent again until storage has it all.
  for (std::size_t from = 0; from < names.size(); from += 250) {
    const std::size_t to = std::min(names.size(), from + 250);
    const std::string want = std::to_string(2 + to);  // and web1, db1
    bool stored = false;
    for (int attempt = 0; attempt < 5 && !stored; ++attempt) {
      for (std::size_t i = from; i < to; ++i) sendUdp(BuildDatagram(names[i], "sys.cpu.user", 1700000000, 1));
      stored = WaitUntil([&] { return sql("SELECT count(*) FROM source") == want; }, std::chrono::seconds(20));
    }
    ASSERT_TRUE(stored) << sql("SELECT count(*) FROM source") << " sources, " << want << " sent";
  }
  ASSERT_EQ(apiPost("/api/v1/createsg", R"({"name":"hx","type":2,"regex":"[ab]*a[ab]{250}c"})"), "{}");
  ASSERT_EQ(apiPost("/api/v1/createsg", R"({"name":"hy","type":2,"regex":"[ab]*a[ab]{250}$"})"), "{}");
  ASSERT_EQ(apiPost("/api/v1/createsg", R"({"name":"px","type":2,"regex":"^web"})"), "{}");

  // A read of the group's metrics, asked until it answers with them; a reply
  // before says, beside the fixed "database error", that the members are
  // still being found.
  std::string pendingWords;
  const auto metricsOf = [&](const std::string& group) {
    std::string body;
    const bool answered = WaitUntil(
        [&] {
          const int fd = httpd::testing::Connect(uiPort_);
          httpd::testing::SendAll(fd, httpd::testing::Get("/api/v1/getsgmetrics?data=" +
                                                          QueryEscape(R"({"sourcegroup":")" + group + R"("})")));
          std::string rest;
          const Reply r = httpd::testing::ReadReply(fd, &rest, 180000);
          ::close(fd);
          body = api(r);
          if (body != R"({"error":"database error"})") return true;
          pendingWords = reason(r);
          return false;
        },
        std::chrono::seconds(180));
    EXPECT_TRUE(answered) << group << ": " << body << ": " << pendingWords;
    return body;
  };
  std::promise<std::string> read;
  std::future<std::string> replied = read.get_future();
  std::thread reader([&] { read.set_value(metricsOf("hx")); });
  // Meanwhile the server serves what needs storage and what does not.
  const Reply css = get("/css/site.css");
  EXPECT_EQ(apiGet("/api/v1/getsgnames", "{}").rfind(R"({"sourcegroups":)", 0), 0u);
  EXPECT_EQ(replied.get(), R"({"metrics":null})");
  reader.join();
  EXPECT_EQ(css.status, 200);
  if (!pendingWords.empty()) {
    EXPECT_NE(pendingWords.find("the members of the source group \"hx\" are still being found"), std::string::npos)
        << pendingWords;
  }
  expectAlive("after the read of hx");
  // Again, and a group that takes most of these names.
  EXPECT_EQ(metricsOf("hx"), R"({"metrics":null})");
  EXPECT_EQ(metricsOf("hy"), R"({"metrics":["sys.cpu.user"]})");
  EXPECT_EQ(log().find("the pattern took more than"), std::string::npos) << log();
  EXPECT_EQ(apiGet("/api/v1/getsgmetrics", R"({"sourcegroup":"px"})"), R"({"metrics":["sys.cpu.user"]})");
}

// A pattern the check refuses that is already stored fails each request that
// reads the group's sources, quickly, and other requests go on.
TEST_F(WebApiPatternsTest, AStoredPatternThatIsRefusedFailsTheRequestsThatReadItAndTheServerLives) {
  ASSERT_EQ(apiPost("/api/v1/createsg", R"({"name":"px","type":2,"regex":"^web"})"), "{}");
  for (const Attack& a : attacks_) {
    const std::string what = a.rx.substr(0, 30);
    sqlExec("UPDATE sourcegroup SET config='" + a.rx + "' WHERE name='px'");
    // A form a new pattern may not take that the C library read all the
    // same (an escaped letter) selects what it selected: here nothing.
    const bool read = models::StoredSourcePatternProblem(a.rx).empty();
    for (int i = 0; i < 3; i++) {
      const Reply r = getData("/api/v1/getsgmetrics", R"({"sourcegroup":"px"})");
      EXPECT_EQ(r.body, read ? R"({"metrics":null})" : R"({"error":"database error"})") << what;
      expectAlive("getsgmetrics " + what);
    }
  }
  EXPECT_NE(log().find("the pattern is refused: "), std::string::npos) << log();
  sqlExec("UPDATE sourcegroup SET config='^web' WHERE name='px'");
  EXPECT_EQ(apiGet("/api/v1/getsgmetrics", R"({"sourcegroup":"px"})"), R"({"metrics":["sys.cpu.user"]})");
}

}  // namespace
