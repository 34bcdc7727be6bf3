// apis::StopServers and the root handler: a stop closes idle and busy
// connections, waits a bounded time for requests in progress, and the root
// handler then answers 503.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "../../httpd/http_client.h"
#include "../../httpd/recorder.h"
#include "apis/web/web_state.h"
#include "httpd/server.h"
#include "util/log.h"

namespace apis {
namespace {

using namespace std::chrono_literals;
using namespace httpd::testing;

// Where the slow handler waits until the test lets it go. It is shared with
// the handler, whose connection thread may still be waking up after the
// fixture is gone.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;  // guarded by mu
  bool released = false;  // guarded by mu
};

// A web-layer server on an ephemeral loopback port with a quick and a slow handler.
class StopServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_->Handle("", "/hello", [](httpd::ResponseWriter& w, httpd::Request&) { w.Write("hello"); });
    router_->Handle("", "/slow", [gate = gate_](httpd::ResponseWriter& w, httpd::Request&) {
      std::unique_lock lock(gate->mu);
      gate->entered = true;
      gate->cv.notify_all();
      gate->cv.wait(lock, [&] { return gate->released; });
      w.Write("late");
    });
    server_ =
        std::make_shared<httpd::HttpServer>("test", [router = router_, root = OurHandler(serving_, router_)](
                                                        httpd::ResponseWriter& w, httpd::Request& r) { root(w, r); });
    ASSERT_FALSE(server_->ListenAndServe("127.0.0.1:0", true));
    port_ = server_->Port();
  }
  void TearDown() override {
    {
      std::lock_guard lock(gate_->mu);
      gate_->released = true;
      gate_->cv.notify_all();
    }
    server_->CloseListener();
    server_->Tracker().CloseClients();
  }

  // The server's handler keeps the router alive for the detached connection
  // threads, as the gate for the slow handler.
  std::shared_ptr<httpd::Router> router_ = std::make_shared<httpd::Router>();
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<ServingState> serving_ = std::make_shared<ServingState>();
  std::shared_ptr<httpd::HttpServer> server_;
  int port_ = 0;
};

TEST_F(StopServersTest, ClosesIdleAndBusyConnectionsAndWaitsBoundedly) {
  int idle = Connect(port_);
  std::string pending;
  SendAll(idle, Get("/hello"));
  ASSERT_EQ(ReadReply(idle, &pending).status, 200);  // now idle on keep-alive
  int busy = Connect(port_);
  SendAll(busy, Get("/slow"));
  {
    std::unique_lock lock(gate_->mu);
    ASSERT_TRUE(gate_->cv.wait_for(lock, 5s, [&] { return gate_->entered; }));
  }
  util::log::StartCapture();
  auto start = std::chrono::steady_clock::now();
  StopServers({server_.get()}, *serving_, 300ms);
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
  OurHandler(serving_, router_)(rec, req);
  EXPECT_EQ(rec.status, 503);
  EXPECT_EQ(rec.body, "503 shutting down\n");
  EXPECT_EQ(rec.headers.Get("X-Content-Type-Options"), "nosniff");
  ::close(idle);
  ::close(busy);
}

}  // namespace
}  // namespace apis
