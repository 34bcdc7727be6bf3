// apis::StopServers and the root handler: a stop closes idle and busy
// connections, waits a bounded time for requests in progress, and the root
// handler then answers 503.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "../httpd/http_client.h"
#include "../httpd/recorder.h"
#include "apis/web_state.h"
#include "httpd/server.h"
#include "util/log.h"

namespace apis {
namespace {

using namespace std::chrono_literals;
using namespace httpd::testing;

// A web-layer server on an ephemeral loopback port with a quick and a slow handler.
class StopServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Handle("", "/hello", [](httpd::ResponseWriter& w, httpd::Request&) { w.Write("hello"); });
    router_.Handle("", "/slow", [this](httpd::ResponseWriter& w, httpd::Request&) {
      std::unique_lock lock(mu_);
      slowEntered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return slowRelease_; });
      w.Write("late");
    });
    server_ = std::make_shared<httpd::HttpServer>("test", OurHandler(&router_));
    ASSERT_FALSE(server_->ListenAndServe("127.0.0.1:0", true));
    port_ = server_->Port();
  }
  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      slowRelease_ = true;
      cv_.notify_all();
    }
    server_->CloseListener();
    server_->Tracker().CloseClients();
  }

  httpd::Router router_;
  std::shared_ptr<httpd::HttpServer> server_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool slowEntered_ = false;
  bool slowRelease_ = false;
};

TEST_F(StopServersTest, ClosesIdleAndBusyConnectionsAndWaitsBoundedly) {
  int idle = Connect(port_);
  std::string pending;
  SendAll(idle, Get("/hello"));
  ASSERT_EQ(ReadReply(idle, &pending).status, 200);  // now idle on keep-alive
  int busy = Connect(port_);
  SendAll(busy, Get("/slow"));
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 5s, [&] { return slowEntered_; }));
  }
  util::log::StartCapture();
  auto start = std::chrono::steady_clock::now();
  StopServers({server_.get()}, Web(), 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  auto lines = util::log::Captured();
  util::log::StopCapture();
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(ClosedByPeer(idle, 2000));
  EXPECT_TRUE(ClosedByPeer(busy, 2000));
  EXPECT_EQ(Connect(port_), -1);  // no longer accepting
  EXPECT_EQ(lines, (std::vector<std::string>{"web: stop requested",
                                             "web: waiting for in-flight requests to finish processing"}));
  // Requests reaching the root handler now get the shutting-down reply.
  Recorder rec;
  httpd::Request req = MakeRequest("GET", "/hello");
  OurHandler(&router_)(rec, req);
  EXPECT_EQ(rec.status, 503);
  EXPECT_EQ(rec.body, "503 shutting down\n");
  EXPECT_EQ(rec.headers.Get("X-Content-Type-Options"), "nosniff");
  Web().shuttingDown.store(0);
  ::close(idle);
  ::close(busy);
}

}  // namespace
}  // namespace apis
