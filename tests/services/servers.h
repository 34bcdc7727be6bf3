// Test helpers of the service monitor tests: real servers (nginx, Redis,
// memcached, HAProxy, PHP-FPM, PostgreSQL, MariaDB) started in a temporary
// folder and stopped by pid, a scripted fake HTTP server for the cases no
// real server shows (hangs, odd replies, the Docker engine on a unix socket,
// Elasticsearch), a fake MongoDB server that speaks the wire protocol, and a
// test CA made with the openssl command. Temporary folders, ports and the
// fakes' accept loop come from the shared kit (tests/common).
//
// Every server listens on 127.0.0.1 only. A helper that cannot start its
// server returns false from Start with the reason in Error(); tests then fail.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../common/fake_peer.h"
#include "../common/launch.h"
#include "../common/net.h"
#include "../common/temp_tree.h"

namespace services_test {

using korvane_test::ReadFile;
using korvane_test::TempTree;
using korvane_test::WriteFile;

// Stops a process with SIGSTOP and waits until every one of its threads has
// stopped (the signal acts asynchronously); false, and the process resumed,
// when that takes over 5 s.
bool FreezeProcess(pid_t pid);
// The state letter of each of a process's threads ("T" stopped, "S" asleep,
// ...), from /proc; empty when the process is gone.
std::string ThreadStates(pid_t pid);
// Runs a command to its end; returns its exit status, output in *out.
int RunCommand(const std::vector<std::string>& argv, std::string* out = nullptr);
// Sends text to 127.0.0.1:port and reads until the peer closes or `until` is seen.
std::string TcpExchange(int port, const std::string& text, const std::string& until = "");

// A child process started from argv, its output in log_path; stopped (SIGTERM,
// then SIGKILL after 5 seconds) by Stop or the destructor.
class Process {
 public:
  Process() = default;
  ~Process() { Stop(); }
  // env: more environment entries ("NAME=value") besides this process's.
  bool Start(const std::vector<std::string>& argv, const std::string& log_path,
             const std::vector<std::string>& env = {});
  void Stop();
  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // Whether the process has ended (reaped; Running() turns false).
  bool Exited();

 private:
  pid_t pid_ = -1;
};

// A test CA and a server certificate for 127.0.0.1 and localhost, made in dir.
struct TestCA {
  std::string ca_cert, server_cert, server_key;
  bool Make(const std::string& dir);
};

// A real server of one kind, configured and started in its own temp folder.
class RealServer {
 public:
  virtual ~RealServer() = default;
  // A command line run as the unprivileged "postgres" user when the test
  // runs as root (PostgreSQL refuses root), else as it is.
  static std::vector<std::string> AsDbUser(std::vector<std::string> argv);
  const std::string& Error() const { return error_; }
  const std::string& Dir() const { return dir_.Path(); }
  // Stops the server; its ports stay held (bound, not listening) while the
  // object lives, so that a connection to them is refused, as to a server
  // that went away, and no other process's server answers there instead.
  virtual void Stop() {
    proc_.Stop();
    holdPorts();
  }

 protected:
  // Starts argv and waits until it (or a process it started) listens on
  // every one of ports; fails at once when the process ends before that. A
  // port that answers for another process does not count.
  bool launch(const std::vector<std::string>& argv, const std::vector<int>& ports);
  // Starts argv (with env entries added) and waits until ready() holds (what
  // names that state in the failure); fails at once when the process ends
  // before that.
  bool launchUntil(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& what,
                   const std::function<bool()>& ready);
  // launch on count free ports (korvane_test::LaunchOnFreePorts), with the
  // command line argv_for(ports) (which may also write the ports into a
  // configuration file); other ports when the server ends before listening,
  // as it does when another process took a port between its choice and the
  // server's bind. *ports are the ports used.
  bool launchOnFreePorts(int count, const std::function<std::vector<std::string>(const std::vector<int>&)>& argv_for,
                         std::vector<int>* ports);
  // launchOnFreePorts with one port.
  bool launchOnFreePort(const std::function<std::vector<std::string>(int)>& argv_for, int* port);
  bool fail(const std::string& why);
  void holdPorts();

  TempTree dir_{"korvane-svc"};
  Process proc_;
  std::string error_;
  bool ended_early_ = false;  // the last launch failed because the process ended
  std::vector<int> ports_;      // of the last launch
  std::vector<korvane_test::LoopbackSocket> held_;
};

class Nginx : public RealServer {
 public:
  // server_blocks(port): the inside of the http block (server { ... }
  // blocks), whose first listen directive is on 127.0.0.1:port; {dir} in it
  // stands for the temp folder. Started on a free port, Port().
  bool Start(const std::function<std::string(int port)>& server_blocks);
  // One HTTPS server with the CA's server certificate; locations is the
  // inside of its server block.
  bool StartTls(const TestCA& ca, const std::string& locations);
  int Port() const { return port_; }

 private:
  int port_ = 0;
};

class Redis : public RealServer {
 public:
  bool Start(const std::string& password = "");
  int Port() const { return port_; }

 private:
  int port_ = 0;
};

class Memcached : public RealServer {
 public:
  bool Start();
  int Port() const { return port_; }

 private:
  int port_ = 0;
};

class HAProxy : public RealServer {
 public:
  // config(ports): a full configuration with a listener on each of count
  // free ports; {dir} stands for the temp folder. Ports() are the ports used.
  bool Start(int count, const std::function<std::string(const std::vector<int>& ports)>& config);
  const std::vector<int>& Ports() const { return ports_; }

 private:
  std::vector<int> ports_;
};

class PhpFpm : public RealServer {
 public:
  // Listens on the unix socket Socket() with pm.status_path /status.
  bool Start();
  std::string Socket() const { return dir_.File("fpm.sock"); }
};

// A PostgreSQL 15 server with its own data folder, run as the unprivileged
// "postgres" system user when the test runs as root. Connections over TCP
// need a password (scram-sha-256); the test's own statements go over the
// server's unix socket, which trusts the "postgres" role.
class PostgreSQL : public RealServer {
 public:
  ~PostgreSQL() override { Stop(); }
  // A new cluster (initdb) with extra postgresql.conf lines.
  bool StartPrimary(const std::string& extra_conf);
  // A streaming standby of primary, copied with pg_basebackup.
  bool StartStandby(const PostgreSQL& primary, const std::string& extra_conf);
  // Stops the postmaster (fast shutdown) and waits for it.
  void Stop() override;
  int Port() const { return port_; }
  // Runs SQL with psql as the postgres role; the output, or "" after a failure (in *err).
  std::string Sql(const std::string& sql, std::string* err = nullptr) const;

 private:
  bool startServer(const std::string& extra_conf);
  std::string data() const { return Dir() + "/pg/data"; }

  int port_ = 0;
};

// A MariaDB 10.11 server with its own data folder (binary log on); root
// reaches it over its unix socket, the monitors over TCP on Port().
class MariaDB : public RealServer {
 public:
  ~MariaDB() override { RealServer::Stop(); }
  bool Start(int server_id);
  // Makes this server a replica of primary (user repl, password "replpw").
  bool ReplicateFrom(const MariaDB& primary);
  // Runs SQL with the mariadb client as root; the output, or "" after a failure (in *err).
  std::string Sql(const std::string& sql, std::string* err = nullptr) const;
  int Port() const { return port_; }

 private:
  int port_ = 0;
};

// A fake MongoDB server on 127.0.0.1: answers hello over OP_QUERY and every
// command over OP_QUERY or OP_MSG with the BSON document that the handler
// gives as extended JSON ({"$numberLong": "5"}, {"$date": ...}); hello and
// ping are answered by the fake itself unless the handler answers them.
// A reply of "hang" answers nothing.
class FakeMongo {
 public:
  // (database, command name, the command as relaxed extended JSON) -> reply
  using Handler = std::function<std::string(const std::string& db, const std::string& cmd, const std::string& json)>;
  explicit FakeMongo(Handler h) : handler_(std::move(h)) {}
  bool Start() {
    return peer_.StartTcp([this](int conn) { serve(conn); });
  }
  void Stop() { peer_.Stop(); }
  int Port() const { return peer_.Port(); }
  // "db.command" of every command received, in order.
  std::vector<std::string> Commands() const;
  // The JSON of every command received, in order.
  std::vector<std::string> Documents() const;

 private:
  void serve(int conn);

  Handler handler_;
  mutable std::mutex mu_;
  // Guarded by mu_: what was received.
  std::vector<std::string> commands_, documents_;
  korvane_test::FakePeer peer_;  // last: stopped before the rest goes
};

// A bare TCP peer on 127.0.0.1, on a port the kernel chose, for the odd
// peers of the text protocols (Redis, memcached): every connection runs the
// script on a thread of its own (the kit's FakePeer) and is closed when the
// script returns. A script ends when its client has gone (SendAll false,
// WaitForClose true) or once Stopping(); Stop and the destructor wait for
// every script.
class TcpPeer {
 public:
  using Script = std::function<void(TcpPeer& peer, int fd)>;
  explicit TcpPeer(Script script) : script_(std::move(script)) {}
  bool Start() {
    return peer_.StartTcp([this](int fd) { script_(*this, fd); });
  }
  void Stop() { peer_.Stop(); }
  int Port() const { return peer_.Port(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(Port()); }
  bool Stopping() const { return peer_.Stopping(); }

  // Sends all of data; false once the client has gone or the peer stops.
  bool SendAll(int fd, std::string_view data) const;
  // Reads until text has arrived (true) or the client has gone (false).
  bool ReadUntil(int fd, std::string_view text) const;
  // Waits until the client closes its end (true), or limit passes or the
  // peer stops (false); whatever the client sends meanwhile is dropped.
  bool WaitForClose(int fd, std::chrono::milliseconds limit) const;

 private:
  Script script_;
  korvane_test::FakePeer peer_;  // last: stopped before the rest goes
};

// One request as the fake server read it.
struct FakeRequest {
  std::string method, target, version;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string Header(const std::string& lower_name) const;
};

// What the fake server does with a request: send `raw` (a whole HTTP reply,
// or any bytes), then close; or, with hang, accept and never answer.
struct FakeReply {
  std::string raw;
  bool hang = false;
  std::chrono::milliseconds delay{0};  // before sending raw
  static FakeReply Status(int code, const std::string& body, const std::string& extra_headers = "");
  static FakeReply Hang();
};

// A scripted HTTP/1.x server on 127.0.0.1 (or a unix socket): every connection
// gets one request and the handler's reply.
class FakeHttpServer {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;
  explicit FakeHttpServer(Handler h) : handler_(std::move(h)) {}
  bool StartTcp() {
    return peer_.StartTcp([this](int conn) { serve(conn); });
  }
  bool StartUnix(const std::string& path) {
    return peer_.StartUnix(path, [this](int conn) { serve(conn); });
  }
  void Stop() { peer_.Stop(); }
  int Port() const { return peer_.Port(); }
  std::string Url(const std::string& path = "/") const;
  std::vector<FakeRequest> Requests() const;
  // The highest number of connections open at once.
  int MaxOpen() const { return peer_.MaxOpen(); }

 private:
  void serve(int conn);

  Handler handler_;
  mutable std::mutex mu_;
  // Guarded by mu_: the requests seen.
  std::vector<FakeRequest> requests_;
  korvane_test::FakePeer peer_;  // last: stopped before the rest goes
};

}  // namespace services_test
