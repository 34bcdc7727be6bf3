#include "services/client_libs.h"

#include <mysql.h>
#include <mongoc/mongoc.h>

#include <mutex>

#include "util/log.h"

namespace services {
namespace {

// libmongoc's own warnings and errors go to the server log, not to standard
// error (which leads nowhere once the server runs as a daemon).
void mongocLog(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  if (level > MONGOC_LOG_LEVEL_WARNING) return;
  util::Logf("mongodb: {} {}: {}", mongoc_log_level_str(level), domain ? domain : "", message ? message : "");
}

}  // namespace

void InitClientLibraries() {
  // Process-wide: the MySQL and MongoDB client libraries are initialised once per process.
  static std::once_flag once;
  std::call_once(once, [] {
    if (mysql_library_init(0, nullptr, nullptr) != 0) util::Logf("serviceagent: cannot initialise the MySQL client library");
    mongoc_log_set_handler(mongocLog, nullptr);
    mongoc_init();
  });
}

ClientThread::ClientThread() { mysql_thread_init(); }

ClientThread::~ClientThread() { mysql_thread_end(); }

}  // namespace services
