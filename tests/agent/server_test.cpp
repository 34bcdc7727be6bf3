// End to end on loopback: the korvane-server and korvane-agent of this build
// in one install-like tree; the host must appear as a source with its own
// dashboard of the agent's graphs, and its series must fill.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "../common/listen_lines.h"
#include "../common/temp_tree.h"
#include "../common/wait.h"
#include "agent/text.h"
#include "process.h"
#include "util/log.h"

namespace {

using namespace std::chrono_literals;
using agent_test::AgentProcess;

// Runs one query on main.db and returns the rows, columns joined by '|'.
std::vector<std::string> query(const std::string& db, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return rows;
  }
  sqlite3_busy_timeout(h, 2000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) row += '|';
        const unsigned char* text = sqlite3_column_text(st, i);
        row += text ? reinterpret_cast<const char*>(text) : "";
      }
      rows.push_back(row);
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return rows;
}

TEST(EndToEnd, HostAppearsWithItsDashboardAndSeriesFill) {
  korvane_test::TempTree tree("korvane-e2e");
  const std::string& root = tree.Path();
  for (const char* d : {"/usr/sbin", "/etc/korvane", "/var/log/korvane", "/var/lib/korvane/db"}) {
    std::filesystem::create_directories(root + d);
  }
  const std::string share = std::string(KORVANE_TEST_DATA) + "/../../../share/korvane";
  if (std::filesystem::exists(share)) {
    std::filesystem::create_directories(root + "/usr/share");
    std::filesystem::copy(share, root + "/usr/share/korvane", std::filesystem::copy_options::recursive);
  }
  const std::string cwd = root + "/usr/sbin";
  const std::string db = root + "/var/lib/korvane/db/main.db";
  const std::string server_log = root + "/var/log/korvane/korvane-server.log";
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  {
    // The server on ports of the kernel's choice, waited for until it listens
    // (generously, but no longer once it has ended); the agent is told the
    // ports it logged.
    std::ofstream(root + "/etc/korvane/server.cfg")
        << "listen.web-ui = 127.0.0.1:0\nlisten.agent-metrics = 127.0.0.1:0\nlisten.agent-data = 127.0.0.1:0\n";
    auto server = std::make_unique<AgentProcess>(cwd, std::vector<std::string>{"-f"}, "src/server/korvane-server");
    bool ended = false;
    ASSERT_TRUE(korvane_test::WaitUntil([&] {
      ended = server->Wait(0ms).has_value();
      return ended || read(server_log).find("udp: started, listening on") != std::string::npos;
    })) << "server not started\n" << read(server_log);
    ASSERT_FALSE(ended) << "server ended while starting\n" << read(server_log) << server->Stderr();
    const std::string text = read(server_log);
    std::vector<std::string> lines;
    for (std::string_view l : agent::SplitLines(text)) lines.emplace_back(l.size() > 27 ? l.substr(27) : l);
    const int udp_port = korvane_test::ListenPort(lines, "udp");
    const int data_port = korvane_test::ListenPort(lines, "agent data api");
    ASSERT_TRUE(udp_port > 0 && data_port > 0) << read(server_log);
    std::ofstream(root + "/etc/korvane/agent.cfg") << fmt::format(
        "server = 127.0.0.1\nname = e2e-host\nreportinterval = 20\nport.agent-metrics = {}\nport.agent-data = {}\n"
        "metadata.probe = 0\n",
        udp_port, data_port);
    AgentProcess agent(cwd, {"-f"});

    // The first pass comes within the 20-second initial delay; wait for two
    // samples of one series, which take one more interval (generously).
    auto deadline = std::chrono::steady_clock::now() + 180s;
    std::vector<std::string> dash, points;
    while (std::chrono::steady_clock::now() < deadline) {
      dash = query(db, "select d.type, count(g.id) from source s join dash d on d.id = s.dashid "
                       "join graph g on g.dashid = d.id where s.name = 'e2e-host' group by d.id");
      auto series = query(db, "select id from series where source = 'e2e-host' and metric = 'sys.mem.free'");
      points.clear();
      if (!series.empty()) {
        int id = std::stoi(series[0]);
        auto file = fmt::format("{}/var/lib/korvane/db/{:02d}/{:05d}.db", root, id % 100, id);
        if (std::filesystem::exists(file)) points = query(file, "select * from datapoints");
      }
      if (!dash.empty() && points.size() >= 2) break;
      std::this_thread::sleep_for(500ms);
    }
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(30s), 0);
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(30s), 0);

    ASSERT_EQ(query(db, "select name, type from source"), std::vector<std::string>{"e2e-host|0"});
    ASSERT_EQ(dash.size(), 1u) << "no dashboard for the host";
    // A source's own dashboard (type 0) with at least the always-present graphs.
    EXPECT_EQ(dash[0].substr(0, 2), "0|");
    EXPECT_GE(std::stoi(dash[0].substr(2)), 6);
    auto titles = query(db, "select g.name from graph g join source s on s.dashid = g.dashid order by g.id");
    ASSERT_GE(titles.size(), 6u);
    EXPECT_EQ(titles[0], "Load Average");
    EXPECT_EQ(titles[1], "CPU Usage");
    EXPECT_GE(points.size(), 2u) << "sys.mem.free series did not fill";
    EXPECT_GT(std::stoi(query(db, "select count(*) from series where source = 'e2e-host'").at(0)), 10);
    auto info = query(db, "select info from source where name = 'e2e-host'");
    EXPECT_NE(info.at(0).find("\"av\":\"1.12.1\""), std::string::npos) << info.at(0);
  }
}

}  // namespace
