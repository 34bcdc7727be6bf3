// The real korvane-server with the page templates of the source tree, and the
// verbs the page tests speak: fetch a page, seed sources straight into
// main.db, find an element's text.
#pragma once

#include <string>

#include "api_fixture.h"

namespace korvane_test {

class PagesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    fs::copy(fs::path(KORVANE_SOURCE_DIR) / "share/korvane/templates",
             root_ / "usr/share/korvane/templates",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }

  // A page: status 200 expected unless said otherwise.
  std::string page(const std::string& target, int status = 200) {
    Reply r = get(target);
    EXPECT_EQ(r.status, status) << target << "\n" << r.body;
    return r.body;
  }

  // A server source row with a sample time, as the intake would leave it.
  void addSource(const std::string& name, std::uint64_t last, bool custom = false, int type = 0) {
    sqlExec("INSERT INTO source (name, type, last, custom) VALUES ('" + sqlQuote(name) + "', " +
            std::to_string(type) + ", " + std::to_string(last) + ", " + (custom ? "1" : "0") + ");");
  }

  static std::string sqlQuote(const std::string& s) {
    std::string out;
    for (char c : s) {
      out += c;
      if (c == '\'') out += '\'';
    }
    return out;
  }

  static bool has(const std::string& body, const std::string& part) { return body.find(part) != std::string::npos; }
};

}  // namespace korvane_test
