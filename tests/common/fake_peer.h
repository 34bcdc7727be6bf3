// FakePeer: the one accept loop of every fake peer the tests run in their
// own process (HTTP receivers in place of chat and paging services, the
// Docker engine and Elasticsearch stand-ins, the fake MongoDB server, peers
// that never answer or answer forever). It listens on 127.0.0.1 at a port
// the kernel chose (or on a unix socket) and serves every connection on a
// thread of its own with the serve function the owner gives; Stop (or the
// destructor) stops accepting, shuts down every connection still open (a
// blocked read in serve then returns), wakes every Pause and joins every
// thread.
//
// The owner declares its FakePeer after everything serve uses, so that it is
// destroyed (stopped) first. serve must not close the descriptor it is
// given; FakePeer does once serve has returned. serve runs with SIGPIPE
// blocked: a write to a client that went away (or to a connection Stop shut
// down), through OpenSSL say, fails with EPIPE instead of ending the test. Start and Stop from one
// thread; Port, Stopping and Pause from any.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "net.h"

namespace korvane_test {

class FakePeer {
 public:
  using Serve = std::function<void(int conn)>;

  FakePeer() = default;
  ~FakePeer() { Stop(); }
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  // Listens on 127.0.0.1 at a port of the kernel's choice (Port()).
  bool StartTcp(Serve serve) {
    LoopbackSocket s = LoopbackSocket::Tcp();
    if (!s.Ok()) return false;
    port_ = s.Port();
    return run(s.Release(), std::move(serve));
  }

  // Listens on a unix socket at path (replacing what is there).
  bool StartUnix(const std::string& path, Serve serve) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) {
      ::close(fd);
      return false;
    }
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      ::close(fd);
      return false;
    }
    return run(fd, std::move(serve));
  }

  int Port() const { return port_; }
  bool Stopping() const { return stopping_.load(); }

  // Waits for d, or less when the peer stops; whether all of d passed.
  bool Pause(std::chrono::milliseconds d) const {
    std::unique_lock lock(mu_);
    return !stopCv_.wait_for(lock, d, [this] { return stopping_.load(); });
  }
  // Waits until the peer stops: a peer that accepts and never answers.
  void WaitForStop() const {
    std::unique_lock lock(mu_);
    stopCv_.wait(lock, [this] { return stopping_.load(); });
  }

  // The most connections that were open at once.
  int MaxOpen() const { return maxOpen_.load(); }

  void Stop() {
    if (listenFd_ < 0) return;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (auto& c : conns_) {
        if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
      }
    }
    stopCv_.notify_all();
    ::shutdown(listenFd_, SHUT_RDWR);  // wakes the blocked accept
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listenFd_);
    listenFd_ = -1;
    std::list<std::unique_ptr<conn>> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    for (auto& c : conns) c->thread.join();
  }

 private:
  struct conn {
    int fd = -1;  // -1 once serve has returned and the descriptor is closed
    bool done = false;
    std::thread thread;
  };

  bool run(int fd, Serve serve) {
    listenFd_ = fd;
    serve_ = std::move(serve);
    acceptor_ = std::thread([this] { acceptLoop(); });
    return true;
  }

  void acceptLoop() {
    for (;;) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE) {  // the test's own connections hold every descriptor
          pollfd p{listenFd_, 0, 0};
          ::poll(&p, 1, 10);
          continue;
        }
        return;
      }
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      // Threads of connections already served are joined here, so a long
      // test keeps only the open ones.
      for (auto it = conns_.begin(); it != conns_.end();) {
        if ((*it)->done) {
          (*it)->thread.join();
          it = conns_.erase(it);
        } else {
          ++it;
        }
      }
      maxOpen_ = std::max(maxOpen_.load(), ++open_);
      conns_.push_back(std::make_unique<conn>());
      conn* c = conns_.back().get();
      c->fd = fd;
      c->thread = std::thread([this, c, fd] {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        serve_(fd);
        --open_;
        std::lock_guard lock(mu_);
        ::close(fd);
        c->fd = -1;
        c->done = true;
      });
    }
  }

  Serve serve_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> open_{0};
  std::atomic<int> maxOpen_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable stopCv_;
  // Guarded by mu_: every connection not yet joined.
  std::list<std::unique_ptr<conn>> conns_;
};

}  // namespace korvane_test
