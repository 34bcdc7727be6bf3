// The process-wide set-up of the database client libraries the monitors use.
// MariaDB Connector/C and libmongoc want their global initialisation once,
// before any thread uses them; MariaDB also wants mysql_thread_init and
// mysql_thread_end around each thread's use. libcurl's start-up is
// util::http::GlobalInit, which korvane-server's main runs first of all;
// libpq needs none. libmongoc's warnings and errors are sent to the server
// log with the "mongodb: " tag.
//
// InitClientLibraries is called by ServiceAgent::Start before the workers
// start (and by tests before they use a monitor); later calls do nothing.
// A ClientThread lives on each worker thread's stack for the thread's life.
#pragma once

namespace services {

void InitClientLibraries();

class ClientThread {
 public:
  ClientThread();
  ~ClientThread();
  ClientThread(const ClientThread&) = delete;
  ClientThread& operator=(const ClientThread&) = delete;
};

}  // namespace services
