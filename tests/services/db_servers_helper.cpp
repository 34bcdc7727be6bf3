// The PostgreSQL and MariaDB test servers of servers.h.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "servers.h"

namespace services_test {

using namespace std::chrono_literals;

namespace {

// The trailing slash lets callers append a program name directly, as in kPgBin + "initdb".
const char* kPgBin = "/usr/lib/postgresql/15/bin/";

// Gives path to the "postgres" user when running as root.
void chownToDbUser(const std::string& path) {
  // Without root the servers run as the current user (AsDbUser leaves argv unchanged too), so
  // ownership already matches.
  if (::geteuid() != 0) return;
  // A missing "postgres" user or a failed chown is ignored; the later command then fails on its
  // own.
  if (const passwd* pw = ::getpwnam("postgres")) (void)::chown(path.c_str(), pw->pw_uid, pw->pw_gid);
}

// Waits until the process in a pid file (first line) has gone.
void stopPidFile(const std::string& pid_file, int sig) {
  const std::string text = ReadFile(pid_file);
  // atol stops at the newline, so only the first line counts; text without leading digits gives 0,
  // which the next line treats as no process.
  const pid_t pid = static_cast<pid_t>(std::atol(text.c_str()));
  if (pid <= 0) return;
  // If the signal cannot be sent (process already gone, no permission), there is nothing to wait
  // for.
  if (::kill(pid, sig) != 0) return;
  const auto end = std::chrono::steady_clock::now() + 15s;
  bool killed = false;
  while (::kill(pid, 0) == 0) {
    // After 15 seconds SIGKILL is sent once; the loop keeps polling until kill(pid, 0) fails, so
    // the wait itself has no upper bound.
    if (!killed && std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace

std::vector<std::string> RealServer::AsDbUser(std::vector<std::string> argv) {
  if (::geteuid() != 0) return argv;
  // As root, every database command is wrapped so it runs as the "postgres" user, the same user
  // chownToDbUser hands the files to.
  argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
  return argv;
}

bool PostgreSQL::StartPrimary(const std::string& extra_conf) {
  std::filesystem::create_directories(Dir() + "/pg");
  chownToDbUser(Dir() + "/pg");
  std::string out;
  // Checked before any work so a missing install gives one clear message rather than an initdb
  // error.
  if (::access((std::string(kPgBin) + "initdb").c_str(), X_OK) != 0) {
    return fail("PostgreSQL 15 is not installed (scripts/install-deps.sh)");
  }
  if (RunCommand(AsDbUser({std::string(kPgBin) + "initdb", "-D", data(), "-U", "postgres", "--auth-local=trust",
                           "--auth-host=scram-sha-256", "-E", "UTF8", "--no-sync"}),
                 &out) != 0) {
    return fail("initdb failed: " + out);
  }
  // Replication connections from loopback need no password.
  const std::string hba = data() + "/pg_hba.conf";
  WriteFile(hba, "host replication all 127.0.0.1/32 trust\n" + ReadFile(hba));
  return startServer(extra_conf);
}

bool PostgreSQL::StartStandby(const PostgreSQL& primary, const std::string& extra_conf) {
  std::filesystem::create_directories(Dir() + "/pg");
  chownToDbUser(Dir() + "/pg");
  std::string out;
  // -R writes the standby settings into data(), so the copied server starts as a replica of
  // primary, which must already be running.
  if (RunCommand(AsDbUser({std::string(kPgBin) + "pg_basebackup", "-h", "127.0.0.1", "-p",
                           std::to_string(primary.Port()), "-U", "postgres", "-D", data(), "-R", "-X", "stream",
                           "--no-sync"}),
                 &out) != 0) {
    return fail("pg_basebackup failed: " + out);
  }
  return startServer(extra_conf);
}

bool PostgreSQL::startServer(const std::string& extra_conf) {
  const std::string conf = data() + "/postgresql.conf";
  // The original file is read once so that each port attempt rewrites it from scratch: if the
  // first port is taken and a second is tried, the file holds only the second port's lines, not
  // both.
  const std::string base = ReadFile(conf);
  chownToDbUser(data() + "/pg_hba.conf");
  if (!launchOnFreePort(
          [&](int port) {
            WriteFile(conf, base + fmt::format("\nport = {}\nlisten_addresses = '127.0.0.1'\n"
                                               "unix_socket_directories = '{}'\nfsync = off\n"
                                               "shared_buffers = 16MB\nmax_wal_senders = 4\n{}\n",
                                               port, Dir() + "/pg", extra_conf));
            chownToDbUser(conf);
            return AsDbUser({std::string(kPgBin) + "postgres", "-D", data()});
          },
          &port_)) {
    return false;
  }
  // The server listens before it accepts sessions ("the database system is
  // starting up"): wait until it does, generously on a loaded machine (a
  // server that fails ends, which is seen at once).
  const auto end = std::chrono::steady_clock::now() + 120s;
  std::string out;
  // pg_isready -q returns 0 only once sessions are accepted; it connects over the Unix socket in
  // Dir() + "/pg" set in the config above.
  while (RunCommand(AsDbUser({std::string(kPgBin) + "pg_isready", "-q", "-h", Dir() + "/pg", "-p",
                              std::to_string(port_), "-U", "postgres", "-d", "postgres"}),
                    &out) != 0) {
    if (std::chrono::steady_clock::now() > end) return fail("PostgreSQL never accepted sessions");
    if (proc_.Exited()) return fail("PostgreSQL ended while starting");
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

void PostgreSQL::Stop() {
  // postmaster.pid names the postgres process itself, which under runuser is not the launched
  // process; SIGINT asks it for a fast shutdown before proc_ is stopped.
  stopPidFile(data() + "/postmaster.pid", SIGINT);
  proc_.Stop();
}

std::string PostgreSQL::Sql(const std::string& sql, std::string* err) const {
  std::string out;
  // ON_ERROR_STOP=1 makes an SQL error give a nonzero exit; -A -t leave bare values, one row per
  // line.
  int rc = RunCommand(AsDbUser({"/usr/lib/postgresql/15/bin/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
                                "-h", Dir() + "/pg", "-p", std::to_string(port_), "-U", "postgres", "-d", "postgres",
                                "-c", sql}),
                      &out);
  if (rc != 0) {
    // err is written only on failure, so callers must pass it empty and test it afterwards.
    if (err) *err = out;
    return "";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool MariaDB::Start(int server_id) {
  const std::string& d = Dir();
  std::string out;
  if (::access("/usr/bin/mariadb-install-db", X_OK) != 0) {
    return fail("MariaDB is not installed (scripts/install-deps.sh)");
  }
  // One fresh data folder per process, copied for every server.
  static TempTree tmpl;  // removed at exit
  static bool made = false;
  static std::string tmpl_error;
  if (!made) {
    // Set before the install so a failed install is not retried; its message is kept in tmpl_error
    // and returned by every later Start.
    made = true;
    // Each server has a temporary folder of its own: one starting removes
    // every "#sql" file of the folder it is given, those of servers already
    // running in it too (a bootstrap losing its own fails).
    std::filesystem::create_directories(tmpl.Path() + "/tmp");
    if (RunCommand({"/usr/bin/mariadb-install-db", "--no-defaults", "--datadir=" + tmpl.Path() + "/data",
                    "--user=root", "--skip-test-db", "--auth-root-authentication-method=socket",
                    "--skip-name-resolve", "--tmpdir=" + tmpl.Path() + "/tmp"},
                   &out) != 0) {
      tmpl_error = "mariadb-install-db failed: " + out;
    }
  }
  if (!tmpl_error.empty()) return fail(tmpl_error);
  std::error_code ec;
  std::filesystem::copy(tmpl.Path() + "/data", d + "/data", std::filesystem::copy_options::recursive, ec);
  if (ec) return fail("cannot copy the data folder: " + ec.message());
  std::filesystem::create_directories(d + "/tmp", ec);
  auto argv_for = [&](int port) {
    std::vector<std::string> argv = {"/usr/sbin/mariadbd",
                                     "--no-defaults",
                                     "--datadir=" + d + "/data",
                                     "--port=" + std::to_string(port),
                                     "--bind-address=127.0.0.1",
                                     "--socket=" + d + "/mysqld.sock",
                                     "--pid-file=" + d + "/mysqld.pid",
                                     "--tmpdir=" + d + "/tmp",
                                     "--log-error=" + d + "/error.log",
                                     "--server-id=" + std::to_string(server_id),
                                     "--log-bin=" + d + "/data/binlog",
                                     "--skip-name-resolve",
                                     "--innodb-buffer-pool-size=16M",
                                     "--innodb-log-file-size=8M",
                                     "--skip-innodb-doublewrite",
                                     "--innodb-flush-log-at-trx-commit=0",
                                     "--query-cache-type=1",
                                     "--query-cache-size=1M"};
    // mariadbd will not run as root unless told to with --user=root.
    if (::geteuid() == 0) argv.push_back("--user=root");
    return argv;
  };
  if (!launchOnFreePort(argv_for, &port_)) {
    // Appends the server's own log to the error, as the launch failure alone rarely says why.
    error_ += ReadFile(d + "/error.log");
    return false;
  }
  return true;
}

bool MariaDB::ReplicateFrom(const MariaDB& primary) {
  std::string err;
  primary.Sql("CREATE USER IF NOT EXISTS repl@'127.0.0.1' IDENTIFIED BY 'replpw'; "
              "GRANT REPLICATION SLAVE ON *.* TO repl@'127.0.0.1'",
              &err);
  // Works only because err starts empty and Sql sets it just on failure.
  if (!err.empty()) return fail("cannot create the replication user: " + err);
  const std::string pos = primary.Sql("SHOW MASTER STATUS", &err);
  if (!err.empty() || pos.empty()) return fail("no binary log position: " + err);
  // "binlog.000001\t1234\t\t"
  const std::string file = pos.substr(0, pos.find('\t'));
  // For "binlog.000001\t1234\t\t", file is 13 characters, so the offset starts at 14 and runs to
  // the tab at 18: 18 - 13 - 1 = 4 characters, "1234".
  const std::string offset = pos.substr(file.size() + 1, pos.find('\t', file.size() + 1) - file.size() - 1);
  // MASTER_USE_GTID=no makes the replica follow the file and offset just read rather than GTIDs.
  Sql(fmt::format("CHANGE MASTER TO MASTER_HOST='127.0.0.1', MASTER_PORT={}, MASTER_USER='repl', "
                  "MASTER_PASSWORD='replpw', MASTER_LOG_FILE='{}', MASTER_LOG_POS={}, MASTER_USE_GTID=no; "
                  "START SLAVE",
                  primary.Port(), file, offset),
      &err);
  if (!err.empty()) return fail("cannot start the replica: " + err);
  return true;
}

std::string MariaDB::Sql(const std::string& sql, std::string* err) const {
  std::string out;
  int rc = RunCommand({"/usr/bin/mariadb", "--no-defaults", "-S", Dir() + "/mysqld.sock", "-uroot", "-N", "-B", "-e",
                       sql},
                      &out);
  if (rc != 0) {
    // A fixed message keeps err non-empty when the client prints nothing, since callers such as
    // ReplicateFrom detect failure by err.empty().
    if (err) *err = out.empty() ? "mariadb failed" : out;
    return "";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace services_test
