// One address's share of the request bodies korvane-server's agent data
// server holds at once, seen from outside: 15 MiB of the 32 MiB, no more
// (two addresses cannot take the room of all others) and no less (a fleet
// behind one address has its reports in flight).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>
#include <vector>

#include "../common/server_tree.h"
#include "../httpd/http_client.h"

namespace apis {
namespace {

using namespace korvane_test;
using namespace httpd::testing;
using namespace std::chrono_literals;

constexpr std::size_t kShare = std::size_t{15} << 20;
// Agent data bodies at their largest (large ones: an address may hold 8 MiB
// of those), and the largest small body.
constexpr std::size_t kLarge = std::size_t{1} << 20;
constexpr std::size_t kSmall = std::size_t{64} << 10;
// The bytes of each body held back at first; one at a time they keep it
// from stalling while the test runs. A body holds room for at least the
// bytes the server has read of it, at most for its declared length.
constexpr std::size_t kHeldBack = 3;

class BodyShareTest : public ServerTree {
 protected:
  // A POST of length bytes from 127.0.0.2 to the agent data server, asked
  // for with its header alone; *said: the server's answer to the header.
  int ask(std::size_t length, std::string* said, int timeoutMs = 10000) {
    const int fd = ConnectLoopbackFrom("127.0.0.2", dataPort_);
    SendAll(fd, "POST /api/v1/agent/graphs HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                    std::to_string(length) + "\r\n\r\n");
    said->clear();
    while (said->find("\r\n\r\n") == std::string::npos && ReadMore(fd, said, timeoutMs)) {
    }
    return fd;
  }

  // A body from 127.0.0.2 let in and sent but for its last bytes.
  void hold(std::size_t length) {
    std::string said;
    const int fd = ask(length, &said);
    ASSERT_EQ(StatusLine(said), "HTTP/1.1 100 Continue") << length << "-byte body " << held_.size();
    ASSERT_TRUE(SendAll(fd, std::string(length - kHeldBack, 'x')));
    held_.push_back({fd, length, length - kHeldBack, std::chrono::steady_clock::now()});
  }

  // One more byte, once a second, of each body held that has more than its last to send.
  void nudge() {
    const auto now = std::chrono::steady_clock::now();
    for (body& b : held_) {
      if (now - b.last < 1s || b.sent + 1 >= b.length) continue;
      if (SendAll(b.fd, "x")) ++b.sent;
      b.last = now;
    }
  }

  // Whether the bytes the server holds for 127.0.0.2 are at least least, as
  // a large body it refuses says (asked for at most four times a second:
  // the server writes a few such lines a second).
  bool holdsAtLeast(std::size_t least) {
    return WaitUntil([&] {
      nudge();
      if (std::chrono::steady_clock::now() - lastAsked_ >= 250ms) {
        std::string said;
        ::close(ask(kLarge, &said));
        lastAsked_ = std::chrono::steady_clock::now();
      }
      return mostHeld() >= least;
    });
  }

  // The most bytes the server's refusals said 127.0.0.2 held.
  std::size_t mostHeld() const {
    const std::string start = "request bodies of ";
    const std::string held = " bytes held for 127.0.0.2, ";
    std::size_t most = 0;
    for (const std::string& l : logLines()) {
      const std::size_t at = l.find(start);
      const std::size_t end = at == std::string::npos ? at : l.find(held, at);
      if (end == std::string::npos) continue;
      std::size_t n = 0;
      const char* from = l.data() + at + start.size();
      if (std::from_chars(from, l.data() + end, n).ptr == l.data() + end) most = std::max(most, n);
    }
    return most;
  }

  void TearDown() override {
    for (const body& b : held_) ::close(b.fd);
    ServerTree::TearDown();
  }

  struct body {
    int fd;
    std::size_t length, sent;
    std::chrono::steady_clock::time_point last;  // when its last bytes were sent
  };
  std::vector<body> held_;
  std::chrono::steady_clock::time_point lastAsked_{};
};

// An address whose bodies hold its share less 1,000 bytes gets a body of
// 1,000 bytes in at once; one a few hundred bytes more finds no room: it
// waits, having one of the address's own slow bodies cut off for it, or is
// refused.
TEST_F(BodyShareTest, OneAddressHoldsFifteenMiBAtMost) {
  writeConfig();
  start();
  // Large bodies first: they take room only while the address holds no
  // more than 8 MiB with them.
  std::size_t least = 0, most = 0;
  for (int i = 0; i < 8; ++i) {
    ASSERT_NO_FATAL_FAILURE(hold(kLarge));
    least += kLarge - kHeldBack;
    most += kLarge;
  }
  ASSERT_TRUE(holdsAtLeast(least)) << mostHeld() << " bytes held";
  for (int i = 0; i < 112; ++i) {
    const std::size_t length = i < 111 ? kSmall : kSmall - 1000;
    ASSERT_NO_FATAL_FAILURE(hold(length));
    least += length - kHeldBack;
    most += length;
  }
  ASSERT_EQ(most, kShare - 1000);
  ASSERT_TRUE(holdsAtLeast(least)) << mostHeld() << " bytes held";
  nudge();

  // Below its share: let in at once, nothing cut off for it.
  std::string said;
  ::close(ask(kShare - most, &said));
  EXPECT_EQ(StatusLine(said), "HTTP/1.1 100 Continue");
  const std::string cutOff = "request body from 127.0.0.2:";
  EXPECT_EQ(log().find(cutOff), std::string::npos) << log();

  // At its share: a body cut off for it has its line written before the
  // room it gave back lets the waiting one in.
  const int at = ask(kShare - least + 1, &said, 30000);
  if (StatusLine(said) == "HTTP/1.1 100 Continue") {
    EXPECT_NE(log().find(cutOff), std::string::npos) << "let in at once, past its share";
  } else {
    EXPECT_EQ(StatusLine(said), "HTTP/1.1 503 Service Unavailable");
  }
  ::close(at);
}

}  // namespace
}  // namespace apis
