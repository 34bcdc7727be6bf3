// The real korvane-server in a temporary tree, with the REST API switched on,
// and the verbs the web API and REST API tests speak: POST a body, GET with
// the "data" parameter, read a value straight from main.db, wait for samples
// reported through the REST API to be stored.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "util/percent.h"
#include "../common/server_tree.h"
#include "../httpd/http_client.h"
#include "dal/sqlite.h"
#include "util/base64.h"

namespace korvane_test {

using httpd::testing::Fetch;
using httpd::testing::Reply;

// Percent-encodes everything but the unreserved characters.
inline std::string QueryEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

inline std::string BasicAuth(const std::string& userColonPassword) {
  return "Authorization: Basic " + util::Base64Encode(userColonPassword) + "\r\n";
}

class ApiTest : public ServerTree {
 protected:
  // Starts the server with the REST API on; extra is more server.cfg lines.
  void startApi(const std::string& extra = "") {
    writeConfig("api.enable = 1\n" + extra);
    start();
  }

  Reply post(const std::string& path, const std::string& body, const std::string& headers = "") {
    return Fetch(uiPort_, httpd::testing::Post(path, body, headers));
  }
  Reply get(const std::string& target, const std::string& headers = "") {
    return Fetch(uiPort_, httpd::testing::Get(target, headers));
  }
  // GET path?data=<json>
  Reply getData(const std::string& path, const std::string& json) {
    return get(path + "?data=" + QueryEscape(json));
  }

  // The body of a web API reply, after checking its status and content type.
  std::string api(const Reply& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.count("content-type") ? r.headers.at("content-type") : "", "application/json") << r.body;
    return r.body;
  }
  // The plain words of a reply's X-Korvane-Reason ("" without one).
  static std::string reason(const Reply& r) {
    auto h = r.headers.find("x-korvane-reason");
    std::string out;
    if (h == r.headers.end() || !util::PercentDecode(h->second, &out)) return "";
    return out;
  }
  std::string apiPost(const std::string& path, const std::string& body) { return api(post(path, body)); }
  std::string apiGet(const std::string& path, const std::string& json) { return api(getData(path, json)); }

  // The first column of the first row of a query on main.db, "" when none.
  std::string sql(const std::string& query) {
    dal::sqlite::SqlError err;
    auto db = dal::sqlite::Database::Open((root_ / "var/lib/korvane/db/main.db").string(), &err);
    if (!db.IsOpen()) return "<open failed>";
    auto st = db.Prepare(query, &err);
    if (!st.IsPrepared()) return "<prepare failed: " + err.message + ">";
    return st.Step() == dal::sqlite::StepResult::kRow ? st.ColumnText(0) : "";
  }
  void sqlExec(const std::string& script) {
    dal::sqlite::SqlError err;
    auto db = dal::sqlite::Database::Open((root_ / "var/lib/korvane/db/main.db").string(), &err);
    ASSERT_TRUE(db.IsOpen());
    dal::sqlite::SqlError e = db.Exec(script);
    ASSERT_TRUE(e.message.empty()) << e.message;
  }

  // Reports one sample through the REST API and waits until storage has it.
  void report(const std::string& source, const std::string& metric, std::uint64_t at = 1700000000,
              double value = 1) {
    Reply r = post("/pubapi/v1/report", "{\"source\":\"" + source + "\",\"metric\":\"" + metric +
                                            "\",\"at\":" + std::to_string(at) + ",\"value\":" + std::to_string(value) + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(WaitUntil([&] {
      return !sql("SELECT id FROM series WHERE source='" + source + "' AND metric='" + metric + "'").empty();
    })) << "sample of " << source << " " << metric << " not stored";
  }

  // Sends an agent graphs report for source with one graph per metric.
  void agentGraphs(const std::string& source, const std::vector<std::string>& metrics) {
    std::string graphs;
    for (const auto& m : metrics) {
      if (!graphs.empty()) graphs += ",";
      graphs += R"({"id":0,"dashid":0,"gtype":0,"interval":0,"ptype":0,"name":")" + m +
                R"(","metrics":[{"stype":0,"source":")" + source + R"(","metric":")" + m + R"(","ctype":0}]})";
    }
    Reply r = Fetch(dataPort_, httpd::testing::Post("/api/v1/agent/graphs",
                                                    R"({"source":")" + source + R"(","graphs":[)" + graphs + "]}"));
    ASSERT_EQ(r.body, "{}");
  }
};

}  // namespace korvane_test
