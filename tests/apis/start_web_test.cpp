// apis::StartWeb and StopWeb in this process: a failed start leaves nothing
// listening, a good one serves both servers until the stop.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "apis/apis.h"
#include "../httpd/http_client.h"
#include "template_dir_env.h"
#include "util/log.h"

namespace apis {
namespace {

using namespace httpd::testing;

// A listening socket on an ephemeral loopback port.
struct PortHolder {
  PortHolder() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~PortHolder() { release(); }
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd = -1;
  int port = 0;
};

bool canBind(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

TEST(StartWebTest, BusyAgentPortFailsAndFreesTheWebUiPort) {
  PortHolder ui;
  PortHolder agent;
  const int uiPort = ui.port;
  ui.release();
  const std::string uiAddr = "127.0.0.1:" + std::to_string(uiPort);
  const std::string agentAddr = "127.0.0.1:" + std::to_string(agent.port);
  util::log::StartCapture();
  util::Error e = StartWeb(false, false, uiAddr, agentAddr, "", {}, "1.12.1", "201902210530");
  auto lines = util::log::Captured();
  util::log::StopCapture();
  ASSERT_TRUE(e);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "web: listening on " + uiAddr + " (web ui)");
  EXPECT_EQ(lines[1], "web: unable to bind to " + agentAddr + ": " + e.Message());
  EXPECT_TRUE(canBind(uiPort));
}

// Starts both servers on free ports with the log captured; the ports are
// picked again when another process took one between its release and the
// bind (the ephemeral range is shared with every outgoing connection).
bool startOnFreePorts(int* uiPort, int* agentPort) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    {
      PortHolder ui;
      PortHolder agent;
      *uiPort = ui.port;
      *agentPort = agent.port;
    }
    util::log::StartCapture();
    util::Error e = StartWeb(false, true, "127.0.0.1:" + std::to_string(*uiPort),
                             "127.0.0.1:" + std::to_string(*agentPort), "", {}, "1.12.1", "201902210530");
    if (!e) return true;
    util::log::StopCapture();
    if (e.Message().find("in use") == std::string::npos) {
      ADD_FAILURE() << e.Message();
      return false;
    }
  }
  return false;
}

TEST(StartWebTest, ServesUntilStopped) {
  int uiPort = 0, agentPort = 0;
  ASSERT_TRUE(startOnFreePorts(&uiPort, &agentPort));
  EXPECT_EQ(Fetch(uiPort, Get("/ping")).body, "OK");
  EXPECT_EQ(Fetch(agentPort, Get("/api/v1/ping")).body, "{}");
  int idle = Connect(uiPort);
  StopWeb();
  auto lines = util::log::Captured();
  util::log::StopCapture();
  EXPECT_TRUE(ClosedByPeer(idle, 2000));
  ::close(idle);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "web: listening on 127.0.0.1:" + std::to_string(uiPort) + " (web ui)",
                       "web: listening on 127.0.0.1:" + std::to_string(agentPort) + " (agent data api)",
                       "web: started",
                       "api: enabled",
                       "web: stop requested",
                       "web: waiting for in-flight requests to finish processing",
                       "web: stopped successfully",
                   }));
}

}  // namespace
}  // namespace apis
