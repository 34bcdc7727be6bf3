#include "services/client_libs.h"

#include <mysql.h>
#include <mongoc/mongoc.h>

#include <mutex>

#include "util/log.h"

namespace services {

void InitClientLibraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (mysql_library_init(0, nullptr, nullptr) != 0) util::Logf("serviceagent: cannot initialise the MySQL client library");
    mongoc_init();
  });
}

ClientThread::ClientThread() { mysql_thread_init(); }

ClientThread::~ClientThread() { mysql_thread_end(); }

}  // namespace services
