#include "httpd/body_room.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../common/wait.h"

namespace httpd {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// A connection's end of a socket pair (the tracker's cuts shut it), closed
// with the other end when the object goes.
class socketEnd {
 public:
  socketEnd() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_.data()) != 0) fds_ = {-1, -1};
  }
  ~socketEnd() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  socketEnd(const socketEnd&) = delete;
  socketEnd& operator=(const socketEnd&) = delete;
  int Fd() const { return fds_[0]; }

 private:
  std::array<int, 2> fds_{};
};

// The pace of a body: bytes a second over the current rate window and the
// whole one before, once it has been read for a window. The times are the
// test's own (the windows are a second long): what arrives when, and when
// the pace is asked for.
TEST(BodyPaceTest, ABodyIsJudgedOverItsLastWindowOrTwoOnceAWindowHasPassed) {
  struct step {
    double at;              // windows after the body began
    std::size_t bytes;      // arrived then; 0: the pace is asked for
    std::optional<double> pace = std::nullopt;  // what it is then (asked for)
  };
  struct {
    const char* name;
    std::vector<step> steps;
  } cases[] = {
      {"just begun", {{0.5, 0}}},
      // (a report whose first bytes just arrived is not cut off for its pace)
      {"first bytes, before a window has passed", {{0.1, 500}, {0.9, 0}}},
      {"once a window has passed", {{0.1, 500}, {1.0, 0, 500.0}}},
      {"nothing in its first window", {{1.5, 0, 0.0}}},
      // A burst counts while it lies in the current window or the one
      // before, and no longer: however rarely the pace is asked for.
      {"a burst, then a stall, asked window by window", {{0.1, 3000}, {1.5, 0, 2000.0}, {2.5, 0, 0.0}}},
      {"a burst, then a stall, asked two windows on", {{0.1, 3000}, {2.5, 0, 0.0}}},
      {"a burst, then a stall, asked ten windows on", {{0.1, 3000}, {10.5, 0, 0.0}}},
      {"bytes that keep coming",
       {{0.5, 100}, {1.0, 100}, {1.5, 100}, {2.0, 100}, {2.5, 100}, {3.0, 100}, {3.5, 0, 300.0 / 1.5}}},
  };
  for (const auto& c : cases) {
    socketEnd end;
    TrackedConn conn(end.Fd(), "127.0.0.2", 1000ms);
    const steady::time_point began = steady::now();
    auto at = [&](double windows) {
      return began + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(windows));
    };
    ASSERT_TRUE(conn.MarkBody(began)) << c.name;
    for (const step& s : c.steps) {
      if (s.bytes > 0) {
        EXPECT_TRUE(conn.BodyArrived(at(s.at), s.bytes)) << c.name;
        continue;
      }
      const std::optional<double> pace = conn.BodyRate(at(s.at));
      EXPECT_EQ(pace.has_value(), s.pace.has_value()) << c.name << " at " << s.at;
      if (pace && s.pace) {
        EXPECT_NEAR(*pace, *s.pace, 1e-6) << c.name << " at " << s.at;
      }
    }
  }
}

// How a body's pace is made for the room's tests: judged against 1000 bytes
// a second over windows of an hour, so that no window ends while a test runs.
enum class pace {
  kKeeping,  // well above the least pace
  kSlow,     // below it, with some progress
  kStalled,  // no byte for two windows: the least progress of all
  kYoung,    // begun just now: not judged yet
};
constexpr std::chrono::milliseconds kWindow = 1h;
constexpr std::size_t kMinRate = 1000;

// A body being read on its connection, holding bytes of a room.
struct heldBody {
  heldBody(BodyRoom& room, const std::string& client, pace p) : conn(end.Fd(), client, kWindow) {
    const steady::time_point now = steady::now();
    switch (p) {
      case pace::kKeeping:
        conn.MarkBody(now - kWindow - 1min);
        conn.BodyArrived(now, 100'000'000);  // about 27,000 bytes a second
        break;
      case pace::kSlow:
        conn.MarkBody(now - kWindow - 1min);
        conn.BodyArrived(now, 1'000'000);  // about 270 bytes a second
        break;
      case pace::kStalled:
        conn.MarkBody(now - 2 * kWindow - 1min);
        break;
      case pace::kYoung:
        conn.MarkBody(now);
        break;
    }
    claim = std::make_unique<BodyClaim>(room, client, &conn);
  }
  socketEnd end;
  TrackedConn conn;
  std::unique_ptr<BodyClaim> claim;
};

// A small body that finds no room has bodies cut off for it that arrive
// slower than the least pace: when the server is full, any address's; at its
// own address's share only that address's own (another's would free no room
// for it). The least progress first, of equals the one holding most, and
// only as many as make up for what it lacks; a body not read for a window
// yet is never judged. It gets its room once they give theirs back.
TEST(BodyRoomTest, ABodyThatFindsNoRoomHasTheSlowestItNeedsCutOff) {
  struct holder {
    const char* client;
    std::size_t bytes;
    pace p;
  };
  struct {
    const char* name;
    std::size_t max, perClient;
    std::vector<holder> holders;
    std::size_t wanted;               // by a body from 127.0.0.9 unless its address holds some
    const char* from;
    std::vector<std::size_t> cut;     // the holders cut off
    bool fits;                        // the waiting body gets its room (else: refused in its time)
  } cases[] = {
      {"a full server: the least progress of any address",
       1000, 600,
       {{"127.0.0.2", 300, pace::kSlow}, {"127.0.0.3", 300, pace::kStalled}, {"127.0.0.4", 300, pace::kKeeping}},
       200, "127.0.0.9", {1}, true},
      {"a full server: of equals, the one holding most; one is enough",
       1000, 600,
       {{"127.0.0.2", 200, pace::kStalled}, {"127.0.0.3", 400, pace::kStalled}, {"127.0.0.4", 300, pace::kSlow}},
       200, "127.0.0.9", {1}, true},
      {"a full server: as many as it lacks",
       1000, 600,
       {{"127.0.0.2", 300, pace::kStalled}, {"127.0.0.3", 300, pace::kSlow}, {"127.0.0.4", 300, pace::kKeeping}},
       450, "127.0.0.9", {0, 1}, true},
      {"a full server: a body not read for a window yet is not judged",
       1000, 600,
       {{"127.0.0.2", 400, pace::kYoung}, {"127.0.0.3", 200, pace::kStalled}, {"127.0.0.4", 300, pace::kKeeping}},
       200, "127.0.0.9", {1}, true},
      {"at its address's share: its own, though another's is slower",
       2000, 600,
       {{"127.0.0.2", 300, pace::kSlow}, {"127.0.0.2", 200, pace::kKeeping}, {"127.0.0.3", 300, pace::kStalled}},
       200, "127.0.0.2", {0}, true},
      {"at its address's share with none of its own slow: none, refused",
       2000, 600,
       {{"127.0.0.2", 300, pace::kKeeping}, {"127.0.0.2", 200, pace::kYoung}, {"127.0.0.3", 300, pace::kStalled}},
       200, "127.0.0.2", {}, false},
  };
  for (const auto& c : cases) {
    // A body that gets its room waits no longer than the test takes to give
    // it back; one that does not waits a moment (its cuts come at once).
    BodyRoom room(BodyRoom::Bounds{.max = c.max,
                                   .perClient = c.perClient,
                                   .smallWait = c.fits ? std::chrono::milliseconds(korvane_test::kPatience) : 300ms,
                                   .minRate = kMinRate});
    std::vector<std::unique_ptr<heldBody>> held;
    for (const holder& h : c.holders) {
      held.push_back(std::make_unique<heldBody>(room, h.client, h.p));
      ASSERT_TRUE(held.back()->claim->Take(h.bytes)) << c.name;
    }
    BodyClaim waiting(room, c.from);
    ASSERT_FALSE(waiting.Fits(c.wanted)) << c.name;
    std::future<bool> fits = std::async(std::launch::async, [&] { return waiting.FitsWaiting(c.wanted); });
    if (c.fits) {
      // The bodies cut off give their bytes back, as their connection threads do.
      EXPECT_TRUE(korvane_test::WaitUntil([&] {
        for (auto& h : held) {
          if (h->claim && h->conn.SlowBodyCut()) h->claim.reset();
        }
        return fits.wait_for(0s) == std::future_status::ready;
      })) << c.name;
    }
    EXPECT_EQ(fits.get(), c.fits) << c.name;
    std::vector<std::size_t> cut;
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (held[i]->conn.SlowBodyCut()) cut.push_back(i);
    }
    EXPECT_EQ(cut, c.cut) << c.name;
  }
}

}  // namespace
}  // namespace httpd
